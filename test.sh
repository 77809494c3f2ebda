#!/usr/bin/env bash
# Installs what is missing, builds everything in Release and runs every test:
# the fuzz smoke run and the ThreadSanitizer and AddressSanitizer runs first,
# then the GoogleTest suites through CTest, whose summary closes the output.
set -euo pipefail
cd "$(dirname "$0")"
DROVIK_WITH_TEST_TOOLS=1 scripts/install-deps.sh
jobs=$(nproc)
# The test build's dev fee settings: a table whose pools are on 127.0.0.1,
# "localhost" as the home pool domain and the test attestation key.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DDROVIK_DEVFEE_TABLE="$PWD/tests/client/devfee_test_table.json" \
  -DDROVIK_HOME_POOL_DOMAIN=localhost \
  -DDROVIK_ATTESTATION_PUBLIC_KEY=c7a152cd71e88423f395f31f4d5fdb6c077e71181c502d47c73f05996d747daf
cmake --build build -j "$jobs"
status=0
if [[ -x scripts/fuzz-smoke.sh ]]; then
  scripts/fuzz-smoke.sh || status=1
fi
if [[ -x scripts/tsan-smoke.sh ]]; then
  scripts/tsan-smoke.sh || status=1
fi
if [[ -x scripts/asan-smoke.sh ]]; then
  scripts/asan-smoke.sh || status=1
fi
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 || status=1
exit $status
