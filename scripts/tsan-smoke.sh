#!/usr/bin/env bash
# Builds the thread-heavy suites (channel, miner engine, stratum IO loop, a
# stratum session under a share flood, the client loop's reconnects, the
# Xelis and CapStash clients listening and submitting on four threads, the
# store of found node blocks) and the program with ThreadSanitizer in their
# own build tree and runs them for a bounded time, the program stopped at
# moments of its start-up among them.
# Any race report, or any failing test, fails the run. The tree also selects
# only the portable hash kernels, so the hash known-answer tests run there
# check those paths as a processor without extensions would run them.
#   scripts/tsan-smoke.sh [build|run]   (both when not given)
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"

build=build-tsan
jobs="${DROVIK_TSAN_JOBS:-$(nproc)}"
source scripts/smoke-tree.sh

declare -A suites=(
  [tests/common/common_tests]='Channel*:Notify*'
  [tests/miner/miner_tests]='*'
  [tests/client/stratum/client_stratum_tests]='StratumIoLoop*:StratumMining.CapstashShareFlood*:Threads/StratumCapstashListen.*'
  [tests/main/client_loop_session_tests]='ClientLoopSession.*'
  # The gRPC client's case runs in the AddressSanitizer smoke only: gRPC's
  # core is not built with ThreadSanitizer, so the hand-over of every call
  # operation to gRPC's threads looks like a race to it.
  [tests/client/xelis_rpc/client_xelis_rpc_tests]='XelisFourThreads.*'
  [tests/client/capstash_rpc/client_capstash_rpc_tests]='CapstashFourThreads.*'
  [tests/client/client_node_tests]='*'
  [tests/crypto/crypto_tests]='*'
  # Stop requests, which the program's main thread takes, while the run
  # time's threads start it.
  [tests/main/stop_binary_tests]='*'
)
source scripts/run-suites.sh
targets=()
for binary in $(chosen_suites); do targets+=("$(basename "$binary")"); done
if [[ "$mode" != run ]]; then
  # Only the stop tests run the program, and none the back-end modules: the
  # tree builds the program and the library those tests preload, not what
  # the other suites' binary tests would run.
  cmake -S . -B "$build" "${smoke_tree_args[@]}" \
    -DDROVIK_TSAN=ON -DDROVIK_PORTABLE_KERNELS=ON -DDROVIK_BUILD_BENCH=OFF \
    -DDROVIK_TEST_PROGRAMS=OFF -DDROVIK_HASHING_FLAGS=-O1 >/dev/null
  smoke_build "$build" -j "$jobs" --target "${targets[@]}" tsan_suppression_check \
    drovik_test_program drovik_test_slow_start
fi
[[ "$mode" == build ]] && exit 0

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export DROVIK_TEST_BINARY_DIR="$PWD/$build"
status=0
run_suites tsan-smoke "$build" "WARNING: ThreadSanitizer" || status=1

# The suites' suppression drops Asio's fenced release and nothing else: that
# false report must go, a use after free of an executor must stay.
check="$build/tests/support/tsan_suppression_check"
log="$build/tsan_suppression_check.log"
if ! "$check" fenced >"$log" 2>&1 || grep -q "WARNING: ThreadSanitizer" "$log"; then
  cat "$log" >&2
  echo "tsan-smoke: the suppression leaves Asio's fenced release reported" >&2
  status=1
fi
TSAN_OPTIONS="$TSAN_OPTIONS halt_on_error=0" "$check" unlocked >"$log" 2>&1 || true
if ! grep -q "WARNING: ThreadSanitizer: heap-use-after-free" "$log"; then
  cat "$log" >&2
  echo "tsan-smoke: the suppression hides a use after free of an executor" >&2
  status=1
fi
exit $status
