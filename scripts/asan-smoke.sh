#!/usr/bin/env bash
# Builds the program and the suites that run client sessions and the program
# with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer in their
# own build tree (only those targets), and runs those suites. Any report, from
# a suite or from a program a suite starts, or any failing test fails the run.
#   scripts/asan-smoke.sh [build|run]   (both when not given)
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"

build=build-asan
jobs="${DROVIK_ASAN_JOBS:-$(nproc)}"
source scripts/smoke-tree.sh

# Suite binary -> GoogleTest filter. The binary tests start the sanitized
# program, whose reports reach the suite through its captured output.
declare -A suites=(
  [tests/main/main_tests]='*'
  [tests/main/stop_binary_tests]='*'
  # The long simulated runs of reconnects take minutes under the sanitizers
  # for paths the other cases take; the Release run keeps them.
  [tests/client/client_devfee_tests]='*-DevfeeSchedule.ReconnectsKeepTheShareAtThePercent'
  [tests/client/client_devfee_standby_tests]='*-DevfeeStandby.OnePercentOverReconnectsEvery195Seconds'
  [tests/client/client_node_tests]='*'
  [tests/client/grpc/client_grpc_tests]='*'
  [tests/client/xelis_rpc/client_xelis_rpc_tests]='*'
  [tests/client/stratum/client_stratum_tests]='*'
  # The found blocks of the real program against nodes that lose answers or
  # hang.
  [tests/found_blocks/found_blocks_tests]='*'
  # Bounds on memory (templates of tens of megabytes, address-space limits)
  # hold only without the sanitizer's quarantine and shadow memory; the
  # Release run keeps them.
  [tests/client/capstash_rpc/client_capstash_rpc_tests]='*-*CapstashBinaryLargeTemplates.*:CapstashBinary.MinesUnderAnAddressLimitOf512MiB'
)
# Minutes each, the rest seconds to a minute.
first=(tests/client/capstash_rpc/client_capstash_rpc_tests tests/client/grpc/client_grpc_tests
       tests/found_blocks/found_blocks_tests)
source scripts/run-suites.sh
targets=()
for binary in $(chosen_suites); do targets+=("$(basename "$binary")"); done
if [[ "$mode" != run && ${#targets[@]} -gt 0 ]]; then
  cmake -S . -B "$build" "${smoke_tree_args[@]}" -DDROVIK_SANITIZE=ON -DDROVIK_BUILD_BENCH=OFF \
    -DDROVIK_HASHING_FLAGS=-O1 >/dev/null
  smoke_build "$build" -j "$jobs" --target "${targets[@]}"
fi
[[ "$mode" == build ]] && exit 0

export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1 exitcode=66 strict_string_checks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 exitcode=66 ${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="exitcode=66 ${LSAN_OPTIONS:-}"
export DROVIK_TEST_BINARY_DIR="$PWD/$build"
report='ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: UndefinedBehaviorSanitizer|: runtime error: '
run_suites asan-smoke "$build" "$report"
