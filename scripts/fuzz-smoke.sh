#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own small build tree and
# runs them for a bounded time shared between them (DROVIK_FUZZ_SECONDS, default
# 40, split evenly between the runs). Any crash, sanitizer report or failed
# check fails the run; the input that caused it is kept under
# build-fuzz/artifacts/.
#   scripts/fuzz-smoke.sh [build|run]   (both when not given)
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz-smoke: clang++ not found; skipping the fuzz run"
  exit 0
fi

seconds="${DROVIK_FUZZ_SECONDS:-40}"
build=build-fuzz
source scripts/smoke-tree.sh

targets=(stratum_codec_fuzz autotune_cache_fuzz protowire_fuzz downloads_manifest_fuzz peer_text_fuzz
         bounded_json_fuzz)
# Seeds longer than the usual input bound (the stratum codec's line near its
# 1 MiB limit) run apart, with a bound of their own: among the short seeds
# they would take most of the run's time, one slow input after another.
short_len=4096
runs=()
for target in "${targets[@]}"; do
  runs+=("$target:short")
  name="${target%_fuzz}"
  if find fuzz/corpus/"$name" -type f -size +"$short_len"c | grep -q .; then
    runs+=("$target:long")
  fi
done
seconds=$(( seconds / ${#runs[@]} > 0 ? seconds / ${#runs[@]} : 1 ))
if [[ "$mode" != run ]]; then
  # The parsers build optimised (fuzz/CMakeLists.txt); what runs around them
  # needs no speed.
  cmake -S . -B "$build" "${smoke_tree_args[@]}" \
    -DDROVIK_FUZZ=ON -DDROVIK_BUILD_TESTS=OFF -DDROVIK_BUILD_BENCH=OFF >/dev/null
  smoke_build "$build" -j "$(nproc)" --target "${targets[@]}"
fi
[[ "$mode" == build ]] && exit 0

mkdir -p "$build/artifacts"
for run in "${runs[@]}"; do
  target="${run%:*}"
  kind="${run#*:}"
  name="${target%_fuzz}"
  work=$(mktemp -d)
  if [[ "$kind" == short ]]; then
    find fuzz/corpus/"$name" -type f ! -size +"$short_len"c -exec cp {} "$work"/ \;
    max_len=$short_len
  else
    find fuzz/corpus/"$name" -type f -size +"$short_len"c -exec cp {} "$work"/ \;
    max_len=$(( 1024 * 1024 + 4096 ))
  fi
  dict=()
  [[ -f fuzz/"$name".dict ]] && dict=(-dict=fuzz/"$name".dict)
  [[ -f fuzz/stratum.dict && "$name" == stratum* ]] && dict=(-dict=fuzz/stratum.dict)
  # The node answer reader works within small budgets: far less than this
  # (AddressSanitizer's quarantine of freed memory included) or a fault.
  limits=()
  [[ "$name" == bounded_json ]] && limits=(-rss_limit_mb=512)
  echo "fuzz-smoke: $target ($kind inputs) for ${seconds}s"
  log="$build/$target.$kind.log"
  status=0
  "$build/fuzz/$target" "$work" "${dict[@]}" "${limits[@]}" -max_total_time="$seconds" -max_len="$max_len" \
    -artifact_prefix="$build/artifacts/" -print_final_stats=1 2>"$log" || status=$?
  rm -rf "$work"
  if [[ $status -ne 0 ]]; then
    tail -n 60 "$log" >&2
    echo "fuzz-smoke: $target found a failure (see $build/artifacts/)" >&2
    exit 1
  fi
  grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$log" | tail -n 2
done
