#!/usr/bin/env bash
# Installs the Debian 12 packages that drovik builds and tests with; packages
# already present are left alone, so a second run installs nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev libfmt-dev nlohmann-json3-dev
  libsodium-dev libssl-dev libcurl4-openssl-dev ca-certificates zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  pci.ids
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
)
if [[ "${DROVIK_WITH_TEST_TOOLS:-0}" == 1 ]]; then
  # libFuzzer and the sanitizer run-times of clang live in libclang-rt-14-dev;
  # g++'s ThreadSanitizer run-time in libtsan2; lld links the smoke trees.
  packages+=(clang libclang-rt-14-dev lld python3 openssl curl libtsan2 litecoind)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
