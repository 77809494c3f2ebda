#!/usr/bin/env bash
# Installs what is missing, builds drovik in Release and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh >&2
mkdir -p build
# Build output goes to a log so that drovik's own output stays clean; it is
# shown when the build fails.
if [[ ! -x build/src/main/drovik ]]; then
  echo "run.sh: building drovik (the first build takes a few minutes)..." >&2
fi
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DDROVIK_DEVFEE_TABLE="$PWD/src/client/devfee_table.json" \
         -DDROVIK_HOME_POOL_DOMAIN= -DDROVIK_ATTESTATION_PUBLIC_KEY= &&
       cmake --build build --target drovik; } >build/run-build.log 2>&1; then
  cat build/run-build.log >&2
  echo "run.sh: build failed" >&2
  exit 1
fi
exec build/src/main/drovik "$@"
