#!/usr/bin/env bash
# Runs the ThreadSanitizer and AddressSanitizer smoke suites with every test
# repeated on two pinned cores beside busy loops, as a busy two-core CI
# machine runs them, and names each test that failed with the number of rounds
# it failed in. A developer tool: ./test.sh does not run it.
#
#   scripts/stress-smoke.sh [rounds (20)]
# Environment:
#   DROVIK_STRESS_CPUS       cores the suites run on (default 0,1)
#   DROVIK_STRESS_BUSY       busy loops (default: one per other core; one on the
#                            suites' cores on a two-core machine)
#   DROVIK_STRESS_BUSY_CPUS  cores the busy loops run on (default: the other
#                            cores, or the suites' cores when there are none)
#   DROVIK_STRESS_SECONDS    time bound of each suite binary (default 3600)
#   DROVIK_STRESS_SMOKES     which smokes (default "tsan asan")
#   DROVIK_STRESS_ONLY       a bash regex: only the suite binaries it matches
#                            are built and run
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${1:-20}"
cpus="${DROVIK_STRESS_CPUS:-0,1}"
seconds="${DROVIK_STRESS_SECONDS:-3600}"
smokes="${DROVIK_STRESS_SMOKES:-tsan asan}"

# The other cores: all online ones not in $cpus (a list like 0,1 or 0-1).
pinned=$(python3 -c 'import sys
s=set()
for p in sys.argv[1].split(","):
  a,_,b=p.partition("-"); s.update(range(int(a),int(b or a)+1))
print(" ".join(map(str,sorted(s))))' "$cpus")
others=()
for core in $(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))'); do
  [[ " $pinned " == *" $core "* ]] || others+=("$core")
done
if [[ ${#others[@]} -gt 0 ]]; then
  busy_cpus="${DROVIK_STRESS_BUSY_CPUS:-$(IFS=,; echo "${others[*]}")}"
  busy="${DROVIK_STRESS_BUSY:-${#others[@]}}"
else
  busy_cpus="${DROVIK_STRESS_BUSY_CPUS:-$cpus}"
  busy="${DROVIK_STRESS_BUSY:-1}"
fi

busy_pids=()
stop_busy() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_busy EXIT
read -r -a busy_list <<<"${busy_cpus//,/ }"
for ((i = 0; i < busy; ++i)); do
  core="${busy_list[i % ${#busy_list[@]}]}"
  taskset -c "$core" bash -c 'while :; do :; done' &
  busy_pids+=("$!")
done
echo "stress-smoke: $rounds rounds on cores $cpus beside $busy busy loop(s) on $busy_cpus"

export DROVIK_SMOKE_REPEAT="$rounds" DROVIK_SMOKE_WRAP="taskset -c $cpus"
export DROVIK_SMOKE_TIMEOUT="$seconds" DROVIK_SMOKE_ONLY="${DROVIK_STRESS_ONLY:-}"
export DROVIK_TSAN_JOBS="${DROVIK_TSAN_JOBS:-4}" DROVIK_ASAN_JOBS="${DROVIK_ASAN_JOBS:-4}"
status=0
start=$SECONDS
for smoke in $smokes; do
  scripts/"$smoke"-smoke.sh || status=1
done
echo "stress-smoke: $((SECONDS - start)) s, $([[ $status -eq 0 ]] && echo "no failures" || echo "failures above")"
exit $status
