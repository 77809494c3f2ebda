#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own small build tree and
# runs them for a bounded time shared between them (DROVIK_FUZZ_SECONDS, default
# 40, split evenly). Any crash,
# sanitizer report or failed check fails the run; the input that caused it is
# kept under build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz-smoke: clang++ not found; skipping the fuzz run"
  exit 0
fi

seconds="${DROVIK_FUZZ_SECONDS:-40}"
build=build-fuzz
source scripts/smoke-tree.sh
cmake -S . -B "$build" "${smoke_tree_args[@]}" \
  -DDROVIK_FUZZ=ON -DDROVIK_BUILD_TESTS=OFF -DDROVIK_BUILD_BENCH=OFF >/dev/null

targets=(stratum_codec_fuzz autotune_cache_fuzz protowire_fuzz downloads_manifest_fuzz)
seconds=$(( seconds / ${#targets[@]} > 0 ? seconds / ${#targets[@]} : 1 ))
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  name="${target%_fuzz}"
  work=$(mktemp -d)
  cp fuzz/corpus/"$name"/* "$work"/
  dict=()
  [[ -f fuzz/"$name".dict ]] && dict=(-dict=fuzz/"$name".dict)
  [[ -f fuzz/stratum.dict && "$name" == stratum* ]] && dict=(-dict=fuzz/stratum.dict)
  # The stratum codec's seeds hold a line near its 1 MiB bound: room for it.
  max_len=4096
  [[ "$name" == stratum_codec ]] && max_len=$(( 1024 * 1024 + 4096 ))
  echo "fuzz-smoke: $target for ${seconds}s"
  status=0
  "$build/fuzz/$target" "$work" "${dict[@]}" -max_total_time="$seconds" -max_len="$max_len" \
    -artifact_prefix="$build/artifacts/" -print_final_stats=1 2>"$build/$target.log" || status=$?
  rm -rf "$work"
  if [[ $status -ne 0 ]]; then
    tail -n 60 "$build/$target.log" >&2
    echo "fuzz-smoke: $target found a failure (see $build/artifacts/)" >&2
    exit 1
  fi
  grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$build/$target.log" | tail -n 2
done
