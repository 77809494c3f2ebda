# Sourced by the sanitizer smoke scripts: runs each suite binary of the
# associative array `suites` (binary under the build tree -> GoogleTest
# filter; the scripts build only those DROVIK_SMOKE_ONLY selects) for a bounded time, as many at once as there are processors (most
# suites keep one busy at a time, and their waits leave the rest idle). The
# binaries of the array `first`, when set, start first, in its order: the
# longest runs, so that the short ones fill in beside them rather than one
# long run ending the smoke alone. A failing suite, or a log line matching
# the sanitizer's report pattern, fails the run. Results are told in the
# order the suites started once all have ended.
#   run_suites <smoke name> <build tree> <report pattern (grep -E)>
# scripts/stress-smoke.sh sets DROVIK_SMOKE_REPEAT (--gtest_repeat),
# DROVIK_SMOKE_WRAP (a command line prefix, such as taskset),
# DROVIK_SMOKE_TIMEOUT (seconds per suite, 900 by default) and
# DROVIK_SMOKE_ONLY (a bash regex: only the suite binaries it matches run);
# DROVIK_SMOKE_JOBS sets how many suites run at once.
# The suite binaries that DROVIK_SMOKE_ONLY selects, one a line.
chosen_suites() {
  local binary
  local -A listed=()
  for binary in ${first[@]+"${first[@]}"} "${!suites[@]}"; do
    [[ -n ${listed[$binary]:-} || -z ${suites[$binary]+set} ]] && continue
    listed[$binary]=1
    [[ -n "${DROVIK_SMOKE_ONLY:-}" && ! "$binary" =~ $DROVIK_SMOKE_ONLY ]] && continue
    echo "$binary"
  done
}

run_suites() {
  local name="$1" build="$2" report="$3" status=0 binary log run_status
  local jobs="${DROVIK_SMOKE_JOBS:-$(nproc)}" running=0
  local repeat=() wrap=() chosen=()
  [[ -n "${DROVIK_SMOKE_REPEAT:-}" ]] && repeat=(--gtest_repeat="$DROVIK_SMOKE_REPEAT")
  read -r -a wrap <<<"${DROVIK_SMOKE_WRAP:-}"
  mapfile -t chosen < <(chosen_suites)
  for binary in "${chosen[@]}"; do
    if [[ $running -ge $jobs ]]; then
      wait -n || true
      running=$((running - 1))
    fi
    echo "$name: $(basename "$binary") (${suites[$binary]})"
    log="$build/$(basename "$binary").log"
    rm -f "$log.status"
    (
      # timeout puts the suite in a process group of its own, which a signal
      # to this script's group (test.sh stopping the run) does not reach: the
      # TERM goes on to timeout, which ends that group.
      suite=
      trap '[[ -z $suite ]] || kill -TERM "$suite" 2>/dev/null; exit 143' TERM
      code=0
      timeout "${DROVIK_SMOKE_TIMEOUT:-900}" "${wrap[@]}" "$build/$binary" \
        --gtest_filter="${suites[$binary]}" "${repeat[@]}" >"$log" 2>&1 &
      suite=$!
      wait "$suite" || code=$?
      echo "$code" >"$log.status"
    ) &
    running=$((running + 1))
  done
  wait
  for binary in "${chosen[@]}"; do
    log="$build/$(basename "$binary").log"
    run_status=$(cat "$log.status" 2>/dev/null || echo 1)
    echo "$name: $(basename "$binary") ended"
    if [[ ${#repeat[@]} -gt 0 ]]; then
      echo "$name: $(grep -c '^Repeating all tests' "$log" || true) rounds run"
    fi
    if [[ $run_status -ne 0 ]]; then
      tail -n 80 "$log" >&2
      [[ $run_status -eq 124 ]] && echo "$name: $(basename "$binary") ran out of time" >&2
      # Each failed test with the number of rounds it failed in.
      grep -E '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" | sed -E 's/^\[  FAILED  \] //; s/ \([0-9]+ ms\)$//' |
        sort | uniq -c | sed "s/^/$name: failed: /" >&2 || true
      echo "$name: $(basename "$binary") failed (log: $log)" >&2
      status=1
      continue
    fi
    if grep -qE "$report" "$log"; then
      grep -E -A 40 "$report" "$log" | head -n 80 >&2
      echo "$name: $(basename "$binary") has a sanitizer report" >&2
      status=1
      continue
    fi
    grep -E "^\[  PASSED  \]" "$log" | tail -n 1 || true
  done
  return $status
}
