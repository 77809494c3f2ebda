#!/usr/bin/env bash
# test.sh's orchestration of the background smoke builds, run on a copy of it
# beside stub smoke scripts, install script, cmake and ctest:
#   - a builder killed before it marks a tree built fails the run at once,
#     naming the tree, and leaves nothing of its group running;
#   - Ctrl-C (SIGINT to test.sh's process group, as a terminal sends it), or
#     SIGINT or SIGTERM to test.sh alone, while a tree builds ends the run
#     with the signal's code and leaves no process of test.sh's or the
#     builder's group.
# Limits only a hang reaches; prints PASS or FAIL for each case.
#   tests/scripts/test_sh_test.sh [path of test.sh]
set -uo pipefail
source_sh="${1:-$(cd "$(dirname "$0")/../.." && pwd)/test.sh}"
limit=60  # seconds

work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $case_name: $*"
  [[ -f "$work/out" ]] && sed 's/^/  | /' "$work/out"
  failures=$((failures + 1))
}

# Waits (up to the limit) until `$@` holds.
eventually() {
  local end=$((SECONDS + limit))
  until "$@"; do
    [[ $SECONDS -ge $end ]] && return 1
    sleep 0.05
  done
}
# The live processes of process group $1, one "pid command" a line (from
# /proc: procps need not be installed).
members() {
  local stat pid rest state pgrp
  for stat in /proc/[0-9]*/stat; do
    read -r pid rest 2>/dev/null <"$stat" || continue
    read -r state _ pgrp _ <<<"${rest##*) }"
    [[ $pgrp == "$1" && $state != Z ]] || continue
    echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}
gone() { [[ -z "$(members "$1")" ]]; }
# Process $1 has exited (a zombie until this shell reaps it).
ended() {
  local state
  read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || return 0
  [[ $state == Z ]]
}

# A tree with a copy of test.sh; stubs write what they did to $work/trace.
# $1: what the asan stub's build does; $2: what the ctest stub does.
make_tree() {
  rm -rf "$work/repo" "$work/bin" "$work/trace" "$work/out" "$work"/*.pgid
  mkdir -p "$work/repo/scripts" "$work/repo/build" "$work/bin"
  cp "$source_sh" "$work/repo/test.sh"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$work/repo/scripts/install-deps.sh"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$work/bin/cmake"
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/bin/ctest"
  for smoke in fuzz asan tsan; do
    local build='exit 0'
    [[ $smoke == asan ]] && build="$1"
    cat >"$work/repo/scripts/$smoke-smoke.sh" <<EOF
#!/usr/bin/env bash
echo "$smoke \$1" >>"$work/trace"
if [[ \$1 == build ]]; then
  read -r _ _ _ _ group _ </proc/\$\$/stat && echo "\$group" >"$work/$smoke.pgid"
  $build
fi
EOF
  done
  chmod +x "$work/repo/test.sh" "$work/repo/scripts/"*.sh "$work/bin/"*
}

# Starts test.sh in a process group of its own (job control gives it SIGINT's
# default handling, as at a terminal); its pid is the group's id.
start_test_sh() {
  set -m
  PATH="$work/bin:$PATH" "$work/repo/test.sh" >"$work/out" 2>&1 &
  pid=$!
  set +m
}

# 1. The asan tree's build kills the builder (its parent) and leaves a
#    long "compiler" behind in the builder's group.
case_name="a builder killed before its marker"
make_tree 'kill -KILL $PPID; exec sleep 600' 'echo ctest stub'
start_test_sh
if ! eventually ended "$pid"; then
  fail "test.sh still waits ${limit}s after its builder was killed"
  kill -KILL -- "-$pid" 2>/dev/null
  kill -KILL -- "-$(cat "$work/asan.pgid" 2>/dev/null)" 2>/dev/null
  wait "$pid" 2>/dev/null
else
  wait "$pid"
  code=$?
  builder_group=$(cat "$work/asan.pgid")
  if [[ $code -eq 0 ]]; then
    fail "test.sh ended with 0"
  elif ! grep -q "asan-smoke: the builder ended before this tree was built" "$work/out"; then
    fail "no message names the tree"
  elif ! grep -qx "fuzz run" "$work/trace" || grep -q "tsan\|asan run" "$work/trace"; then
    fail "runs other than the fuzz tree's: $(tr '\n' ' ' <"$work/trace")"
  elif ! eventually gone "$builder_group"; then
    fail "the builder's group still runs: $(members "$builder_group")"
    kill -KILL -- "-$builder_group"
  else
    echo "PASS: $case_name"
  fi
fi

# 2. Stopped by a signal while the asan tree builds (its build never ends).
# Each case: name, what the ctest stub does, what shows test.sh is where the
# case stops it, the signal, whom it goes to (group: test.sh's process
# group, as a terminal's Ctrl-C; pid: test.sh alone) and the exit code.
started() { test -s "$work/asan.pgid"; }
waiting() { started && grep -qsx "fuzz run" "$work/trace"; }
signal_cases=(
  "Ctrl-C while the tests run|exec sleep 600|started|INT|group|130"
  "SIGINT to test.sh while it waits for a tree|echo ctest stub|waiting|INT|pid|130"
  "SIGTERM to test.sh while it waits for a tree|echo ctest stub|waiting|TERM|pid|143"
)
for row in "${signal_cases[@]}"; do
  IFS='|' read -r case_name ctest ready signal target expected <<<"$row"
  make_tree 'exec sleep 600' "$ctest"
  start_test_sh
  if ! eventually "$ready"; then
    fail "test.sh never got there"
    kill -KILL -- "-$pid" 2>/dev/null
    kill -KILL -- "-$(cat "$work/asan.pgid" 2>/dev/null)" 2>/dev/null
    wait "$pid" 2>/dev/null
    continue
  fi
  builder_group=$(cat "$work/asan.pgid")
  if [[ $target == group ]]; then
    kill -"$signal" -- "-$pid"
  else
    kill -"$signal" "$pid"
  fi
  if ! eventually ended "$pid"; then
    fail "test.sh still runs ${limit}s after SIG$signal"
    kill -KILL -- "-$pid" 2>/dev/null
    kill -KILL -- "-$builder_group"
    wait "$pid" 2>/dev/null
    continue
  fi
  wait "$pid"
  code=$?
  if [[ $code -ne $expected ]]; then
    fail "test.sh ended with $code, not $expected"
  elif [[ $builder_group == "$pid" ]]; then
    fail "the builder shares test.sh's process group"
  elif ! eventually gone "$builder_group"; then
    fail "the builder's group still runs: $(members "$builder_group")"
    kill -KILL -- "-$builder_group"
  elif ! eventually gone "$pid"; then
    fail "test.sh's group still runs: $(members "$pid")"
    kill -KILL -- "-$pid"
  else
    echo "PASS: $case_name"
  fi
done

if [[ $failures -ne 0 ]]; then
  echo "test.sh orchestration: $failures case(s) failed"
  exit 1
fi
echo "test.sh orchestration: all cases passed"
