#!/usr/bin/env bash
# Installs what is missing, builds everything in Release and runs every test:
# the GoogleTest suites through CTest, the AddressSanitizer, ThreadSanitizer
# and fuzz smoke runs; CTest's summary closes the output.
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

# The sanitizer and fuzz trees build in the background at the lowest priority
# while the tests run: those mostly wait on sockets, timers and child
# programs, and leave the processors to the compiler. Each tree's run goes
# beside the next tree's build; the thread-heavy suites run last, alone.
smokes=()
for smoke in fuzz asan tsan; do
  [[ -x scripts/$smoke-smoke.sh ]] && smokes+=("$smoke")
done
rm -f build/smoke-*.built
# The builder is a process group of its own: stopping the run (Ctrl-C, a
# failure, the end) ends the group, the compilers of a tree included.
build_smokes() {
  for smoke in "${smokes[@]}"; do
    code=0
    nice -n 19 "scripts/$smoke-smoke.sh" build >"build/smoke-$smoke-build.log" 2>&1 || code=$?
    echo "$code" >"build/smoke-$smoke.built"
  done
}
set -m
build_smokes </dev/null &
builder=$!
set +m
stop_builder() { kill -TERM -- "-$builder" 2>/dev/null || true; }
trap stop_builder EXIT
trap 'stop_builder; exit 130' INT
trap 'stop_builder; exit 143' TERM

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

ctest --test-dir build -j "$jobs" --timeout 600 --output-on-failure >build/ctest.log 2>&1 || status=1

for smoke in "${smokes[@]}"; do
  if ! smoke_built "$smoke"; then
    tail -n 80 "build/smoke-$smoke-build.log" 2>/dev/null || true
    echo "$smoke-smoke: the builder ended before this tree was built (log: build/smoke-$smoke-build.log)"
    status=1
    break
  fi
  if [[ "$(cat "build/smoke-$smoke.built")" != 0 ]]; then
    tail -n 80 "build/smoke-$smoke-build.log"
    echo "$smoke-smoke: the build failed (log: build/smoke-$smoke-build.log)"
    status=1
    continue
  fi
  "scripts/$smoke-smoke.sh" run || status=1
done
wait "$builder" 2>/dev/null || true

# CTest's report closes the output.
cat build/ctest.log
exit $status
