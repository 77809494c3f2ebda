#!/usr/bin/env bash
# Installs what is missing, builds everything in Release and runs every test:
# the GoogleTest suites through CTest, the AddressSanitizer, ThreadSanitizer
# and fuzz smoke runs. CTest's summary closes the output of a passing run; a
# failing one ends with a line that names the failed steps.
set -euo pipefail
cd "$(dirname "$0")"

# Each long step and the smoke builder run in process groups of their own,
# in the background: bash runs a trap only once the foreground command has
# returned, but at once during `wait`, so a signal to this script alone
# (timeout, kill, a CI runner's time limit, a closed terminal) or Ctrl-C to
# its group ends the run within moments, and the trap ends every process of
# those groups. The install alone runs in the foreground: a signal to this
# script lets it finish, and then ends the run.
builder=
step=
stop_groups() {
  local group
  for group in $step $builder; do kill -TERM -- "-$group" 2>/dev/null || true; done
}
trap stop_groups EXIT
trap 'stop_groups; exit 130' INT
trap 'stop_groups; exit 143' TERM
trap 'stop_groups; exit 129' HUP
# Starts "$@" (a command or a function) in the background as a process group
# of its own, whose id is $!; a background group must not read the terminal.
start_group() {
  set -m
  "$@" </dev/null &
  set +m
}
# Runs "$@" as a step and returns its exit status.
run_step() {
  local code=0
  start_group "$@"
  step=$!
  wait "$step" || code=$?
  step=
  return "$code"
}

# The steps that failed, named on the output's last line.
failed=()
# Exits with $1, after a line naming the failed steps if any.
finish() {
  if [[ ${#failed[@]} -ne 0 ]]; then
    local list
    printf -v list '%s, ' "${failed[@]}"
    echo "test.sh: failed: ${list%, }"
  fi
  exit "$1"
}
# Ends the run with status $2, naming the failed step $1.
end_failed() {
  failed+=("$1")
  finish "$2"
}

# In the foreground: sudo may ask for a password, and apt is best not cut
# short.
DROVIK_WITH_TEST_TOOLS=1 scripts/install-deps.sh || end_failed install $?
jobs=$(nproc)
# Nothing in a CI run uses the benchmarks: it leaves them out of the build.
bench=ON
[[ "${CI:-}" == true ]] && bench=OFF
# The test build's dev fee settings: a table whose pools are on 127.0.0.1,
# "localhost" as the home pool domain and the test attestation key.
run_step cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DDROVIK_BUILD_BENCH="$bench" \
  -DDROVIK_DEVFEE_TABLE="$PWD/tests/client/devfee_test_table.json" \
  -DDROVIK_HOME_POOL_DOMAIN=localhost \
  -DDROVIK_ATTESTATION_PUBLIC_KEY=c7a152cd71e88423f395f31f4d5fdb6c077e71181c502d47c73f05996d747daf ||
  end_failed configure $?
run_step cmake --build build -j "$jobs" || end_failed build $?

# The sanitizer and fuzz trees build in the background at niceness 10 while
# the tests run: those mostly wait on sockets, timers and child programs, and
# leave the processors to the compiler, which gives way to them. Not at the
# lowest priority: the CPU workers of the programs the binary tests start
# mine there, and would take half of what the tests leave. Each tree's run
# goes beside the next trees' builds: the AddressSanitizer tree's, the
# longest, first; the thread-heavy suites run last, alone.
smokes=()
for smoke in asan fuzz tsan; do
  [[ -x scripts/$smoke-smoke.sh ]] && smokes+=("$smoke")
done
rm -f build/smoke-*.built build/smoke-*.built.new
# Stopping the run (a signal, a failure, the end) ends the builder's group,
# the compilers of a tree included. Builds the trees not built yet at
# niceness $1.
build_smokes() {
  for smoke in "${smokes[@]}"; do
    [[ -e "build/smoke-$smoke.built" ]] && continue
    code=0
    nice -n "$1" "scripts/$smoke-smoke.sh" build >"build/smoke-$smoke-build.log" 2>&1 || code=$?
    # Whole or not at all: the builder may be ended at any moment.
    echo "$code" >"build/smoke-$smoke.built.new"
    mv "build/smoke-$smoke.built.new" "build/smoke-$smoke.built"
  done
}
start_group build_smokes 10
builder=$!

# Waits for the builder's marker of a tree; false when the builder ended
# without writing it (killed, out of memory).
smoke_built() {
  local marker="build/smoke-$1.built"
  while [[ ! -e "$marker" ]]; do
    if ! kill -0 "$builder" 2>/dev/null; then
      [[ -e "$marker" ]]
      return
    fi
    sleep 1
  done
}

run_step ctest --test-dir build -j "$jobs" --timeout 600 --output-on-failure >build/ctest.log 2>&1 ||
  failed+=(ctest)

# With the tests done, the rest builds at the normal priority: beside other
# work on a busy machine, a niced build gets next to no processor time. A
# process may not lower its own niceness, so the builder starts over; the
# trees keep what was built, a tree cut short goes on where it was.
if kill -0 "$builder" 2>/dev/null; then
  kill -TERM -- "-$builder" 2>/dev/null || true
  wait "$builder" 2>/dev/null || true
  start_group build_smokes 0
  builder=$!
fi

for smoke in "${smokes[@]}"; do
  if ! smoke_built "$smoke"; then
    tail -n 80 "build/smoke-$smoke-build.log" 2>/dev/null || true
    echo "$smoke-smoke: the builder ended before this tree was built (log: build/smoke-$smoke-build.log)"
    failed+=("$smoke-smoke build")
    break
  fi
  if [[ "$(cat "build/smoke-$smoke.built")" != 0 ]]; then
    tail -n 80 "build/smoke-$smoke-build.log"
    echo "$smoke-smoke: the build failed (log: build/smoke-$smoke-build.log)"
    failed+=("$smoke-smoke build")
    continue
  fi
  run_step "scripts/$smoke-smoke.sh" run || failed+=("$smoke-smoke run")
done
wait "$builder" 2>/dev/null || true

# CTest's report closes the output, above the failed steps if any.
cat build/ctest.log
finish $((${#failed[@]} == 0 ? 0 : 1))
