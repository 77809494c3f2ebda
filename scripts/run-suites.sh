# Sourced by the sanitizer smoke scripts: runs each suite binary of the
# associative array `suites` (binary under the build tree -> GoogleTest
# filter) for a bounded time. A failing suite, or a log line matching the
# sanitizer's report pattern, fails the run.
#   run_suites <smoke name> <build tree> <report pattern (grep -E)>
run_suites() {
  local name="$1" build="$2" report="$3" status=0 binary log
  for binary in "${!suites[@]}"; do
    echo "$name: $(basename "$binary") (${suites[$binary]})"
    log="$build/$(basename "$binary").log"
    if ! timeout 900 "$build/$binary" --gtest_filter="${suites[$binary]}" >"$log" 2>&1; then
      tail -n 80 "$log" >&2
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
    grep -E "^\[  PASSED  \]" "$log" || true
  done
  return $status
}
