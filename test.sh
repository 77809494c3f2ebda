#!/usr/bin/env bash
# Installs what is missing, builds everything in Release and runs every test:
# the fuzz smoke run and the ThreadSanitizer run first, then the GoogleTest
# suites through CTest, whose summary closes the output.
set -euo pipefail
cd "$(dirname "$0")"
DROVIK_WITH_TEST_TOOLS=1 scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
status=0
if [[ -x scripts/fuzz-smoke.sh ]]; then
  scripts/fuzz-smoke.sh || status=1
fi
if [[ -x scripts/tsan-smoke.sh ]]; then
  scripts/tsan-smoke.sh || status=1
fi
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 || status=1
exit $status
