#!/usr/bin/env bash
# test.sh's orchestration of its steps and background smoke builds, run on a
# copy of it beside stub smoke scripts, install script, cmake and ctest:
#   - a passing run ends with CTest's report; failing tests, a failing smoke
#     build or run and a failing build end with a line naming the failed
#     step, CTest's report (when the tests ran) just above it;
#   - a builder killed before it marks a tree built fails the run at once,
#     naming the tree, and leaves nothing of its group running;
#   - Ctrl-C (SIGINT to test.sh's process group, as a terminal sends it), or
#     SIGINT, SIGTERM or SIGHUP to test.sh alone (as timeout, kill, a CI
#     runner's time limit or a closed terminal send it), during the install,
#     the build, the tests or while it waits for a tree, ends the run with the
#     signal's code and leaves no process of test.sh's group or of any group
#     a stub ran in;
#   - a smoke run's suites, in timeout's process groups, end with the smoke
#     script's group.
# Limits only a hang reaches; prints PASS or FAIL for each case.
#   tests/scripts/test_sh_test.sh [path of test.sh]
set -uo pipefail
source_sh="${1:-$(cd "$(dirname "$0")/../.." && pwd)/test.sh}"
limit=120  # seconds: only a hang reaches it, as kPatience in tests/support/patience.h

work=$(mktemp -d)
[[ -n "$work" && -d "$work" ]] || exit 1
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $case_name: $*"
  [[ -f "$work/out" ]] && sed 's/^/  | /' "$work/out"
  failures=$((failures + 1))
}

# Waits (up to the limit) until `$@` holds.
eventually() {
  local end=$((SECONDS + limit))
  until "$@"; do
    [[ $SECONDS -ge $end ]] && return 1
    sleep 0.05
  done
}
# The live processes of process group $1, one "pid command" a line (from
# /proc: procps need not be installed).
members() {
  local stat pid rest state pgrp
  for stat in /proc/[0-9]*/stat; do
    read -r pid rest 2>/dev/null <"$stat" || continue
    read -r state _ pgrp _ <<<"${rest##*) }"
    [[ $pgrp == "$1" && $state != Z ]] || continue
    echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}
gone() { [[ -z "$(members "$1")" ]]; }
# Process $1 has exited (a zombie until this shell reaps it).
ended() {
  local state
  read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || return 0
  [[ $state == Z ]]
}

# A tree with a copy of test.sh; each stub appends what it does to
# $work/trace and writes the process group it runs in to $work/<name>.pgid.
# $1: what the asan stub's build does; $2: what the ctest stub does;
# $3: what the cmake stub's build (not its configure) does; $4: what the
# install script does; $5: what the asan stub's run does; $6: the smoke whose
# build does $1 instead (asan when not given).
make_tree() {
  rm -rf "$work/repo" "$work/bin" "$work/trace" "$work/out" "$work"/*.pgid "$work"/*.nice \
    "$work/release" "$work/configure"
  mkdir -p "$work/repo/scripts" "$work/repo/build" "$work/bin"
  cp "$source_sh" "$work/repo/test.sh"
  stub "$work/repo/scripts/install-deps.sh" install-deps "${4:-exit 0}"
  stub "$work/bin/cmake" 'cmake build' "${3:-exit 0}" '[[ $1 == --build ]]'
  echo "[[ \$1 == --build ]] || echo \"\$*\" >>\"$work/configure\"" >>"$work/bin/cmake"
  stub "$work/bin/ctest" ctest "$2"
  local smoke build
  for smoke in fuzz asan tsan; do
    build='exit 0'
    [[ $smoke == "${6:-asan}" ]] && build="$1"
    stub "$work/repo/scripts/$smoke-smoke.sh" "$smoke build" "$build" '[[ $1 == build ]]'
    stub_run='exit 0'
    [[ $smoke == asan ]] && stub_run="${5:-exit 0}"
    printf '[[ $1 == run ]] && echo "%s run" >>"%s" && %s\n' "$smoke" "$work/trace" "$stub_run" \
      >>"$work/repo/scripts/$smoke-smoke.sh"
  done
  chmod +x "$work/repo/test.sh" "$work/repo/scripts/"*.sh "$work/bin/"*
}
# A stub at $1 that, when $4 (a bash test, true when not given) holds, traces
# $2, writes its process group to $work/<first word of $2>.pgid, appends its
# niceness to $work/<first word>.nice and runs $3 (which finds its niceness
# in ${stat[18]}).
stub() {
  local name="${2%% *}"
  cat >"$1" <<EOF
#!/usr/bin/env bash
if ${4:-true}; then
  echo "$2" >>"$work/trace"
  read -ra stat </proc/\$\$/stat
  echo "\${stat[4]}" >"$work/$name.pgid"
  echo "\${stat[18]}" >>"$work/$name.nice"
  $3
fi
EOF
}
# The process groups the stubs ran in, one a line.
stub_groups() { cat "$work"/*.pgid 2>/dev/null | sort -u; }
# Ends whatever a failed case left.
kill_all() {
  local group
  kill -KILL -- "-$pid" 2>/dev/null
  for group in $(stub_groups); do kill -KILL -- "-$group" 2>/dev/null; done
  wait "$pid" 2>/dev/null
}

# Starts test.sh in a process group of its own with the signals' default
# handling, as at a terminal, whatever this script's launcher ignored (a
# script's background job ignores SIGINT, nohup SIGHUP, and bash cannot trap
# a signal ignored when it starts); its pid is the group's id. CI is $1,
# unset when not given, whatever this script's environment holds.
start_test_sh() {
  set -m
  env --default-signal=HUP,INT,QUIT,TERM -u CI ${1:+CI=$1} PATH="$work/bin:$PATH" \
    "$work/repo/test.sh" >"$work/out" 2>&1 &
  pid=$!
  set +m
}

# 1. Runs to the end: name, what the ctest stub, the cmake stub's build and
#    the asan stub's build and run do, the exit code, the output's last lines
#    (separated by ";") and the steps run. The trees build beside the tests:
#    only the runs' order is fixed, and a tree whose build the end of the
#    tests cut short builds again.
all_steps="install-deps|cmake build|asan build|fuzz build|tsan build|ctest|asan run|fuzz run|tsan run"
end_cases=(
  "a passing run|echo ctest report|exit 0|exit 0|exit 0|0|ctest report|$all_steps"
  "failing tests|echo ctest report; exit 8|exit 0|exit 0|exit 0|1|ctest report;test.sh: failed: ctest|$all_steps"
  "a failing smoke run|echo ctest report|exit 0|exit 0|exit 3|1|ctest report;test.sh: failed: asan-smoke run|$all_steps"
  "a failing smoke build|echo ctest report|exit 0|exit 3|exit 0|1|ctest report;test.sh: failed: asan-smoke build|${all_steps/|asan run/}"
  "failing tests and smoke run|echo ctest report; exit 8|exit 0|exit 0|exit 3|1|ctest report;test.sh: failed: ctest, asan-smoke run|$all_steps"
  "a failing build|echo ctest report|exit 2|exit 0|exit 0|2|test.sh: failed: build|install-deps|cmake build"
)
sorted() { tr '|' '\n' | sort -u | tr '\n' ' '; }
for row in "${end_cases[@]}"; do
  IFS='|' read -r case_name ctest build smoke_build smoke_run expected last steps <<<"$row"
  make_tree "$smoke_build" "$ctest" "$build" 'exit 0' "$smoke_run"
  start_test_sh
  if ! eventually ended "$pid"; then
    fail "test.sh still runs after ${limit}s"
    kill_all
    continue
  fi
  wait "$pid"
  code=$?
  ran=$(paste -sd '|' "$work/trace")
  runs=$(grep ' run$' "$work/trace" | paste -sd '|')
  want_runs=$(tr '|' '\n' <<<"$steps" | grep ' run$' | paste -sd '|')
  if [[ $code -ne $expected ]]; then
    fail "test.sh ended with $code, not $expected"
  elif [[ "$(tail -n "$(tr ';' '\n' <<<"$last" | wc -l)" "$work/out" | paste -sd ';')" != "$last" ]]; then
    fail "the output does not end with \"$last\""
  elif [[ "$(sorted <<<"$ran")" != "$(sorted <<<"$steps")" || $runs != "$want_runs" ]]; then
    fail "steps run: $ran"
  else
    echo "PASS: $case_name"
  fi
done

# 1b. The trees build at niceness 10 while the tests run and at test.sh's
#     own once they are done: the asan tree's build holds while it
#     is niced and the tests hold until it has written its niceness (the last
#     thing its stub writes before it holds: a niced stub on a loaded machine
#     may be stopped between its first line and that one).
case_name="the trees left after the tests build at the normal priority"
read -ra own </proc/$$/stat
base=${own[18]}
make_tree "[[ \${stat[18]} == $base ]] && exit 0; exec sleep 600" \
  "until [[ -s $work/asan.nice ]]; do sleep 0.05; done; echo ctest report"
start_test_sh
if ! eventually ended "$pid"; then
  fail "test.sh still runs after ${limit}s"
  kill_all
else
  wait "$pid"
  code=$?
  niced=$((base + 10 > 19 ? 19 : base + 10))
  if [[ $code -ne 0 ]]; then
    fail "test.sh ended with $code"
  elif [[ "$(paste -sd ' ' "$work/asan.nice")" != "$niced $base" ]]; then
    fail "the asan tree built at niceness $(paste -sd ' ' "$work/asan.nice"), not $niced then $base"
  elif [[ "$(tail -n 1 "$work/tsan.nice")" != "$base" ]]; then
    fail "the tsan tree built at niceness $(cat "$work/tsan.nice")"
  else
    echo "PASS: $case_name"
  fi
fi

# 1c. A CI run (CI=true) leaves the benchmarks, which nothing in it uses, out
#     of the Release build; a run elsewhere builds them.
for ci in true ""; do
  case_name="the benchmarks of a run with CI=$ci"
  make_tree 'exit 0' 'echo ctest report'
  start_test_sh "$ci"
  if ! eventually ended "$pid"; then
    fail "test.sh still runs after ${limit}s"
    kill_all
    continue
  fi
  wait "$pid"
  want=ON
  [[ $ci == true ]] && want=OFF
  if ! grep -q -- "-DDROVIK_BUILD_BENCH=$want " "$work/configure" 2>/dev/null; then
    fail "configured with: $(cat "$work/configure" 2>/dev/null)"
  else
    echo "PASS: $case_name"
  fi
done

# 2. The fuzz tree's build, the second, kills the builder (its parent) and
#    leaves a long "compiler" behind in the builder's group: the asan tree,
#    built before, runs, and no tree after it.
case_name="a builder killed before its marker"
make_tree 'kill -KILL $PPID; exec sleep 600' 'echo ctest stub' 'exit 0' 'exit 0' 'exit 0' fuzz
start_test_sh
if ! eventually ended "$pid"; then
  fail "test.sh still waits ${limit}s after its builder was killed"
  kill_all
else
  wait "$pid"
  code=$?
  builder_group=$(cat "$work/fuzz.pgid")
  if [[ $code -eq 0 ]]; then
    fail "test.sh ended with 0"
  elif ! grep -q "fuzz-smoke: the builder ended before this tree was built" "$work/out"; then
    fail "no message names the tree"
  elif ! grep -qx "asan run" "$work/trace" || grep -q "tsan\|fuzz run" "$work/trace"; then
    fail "runs other than the asan tree's: $(tr '\n' ' ' <"$work/trace")"
  elif ! eventually gone "$builder_group"; then
    fail "the builder's group still runs: $(members "$builder_group")"
    kill -KILL -- "-$builder_group"
  else
    echo "PASS: $case_name"
  fi
fi

# 3. Stopped by a signal, the asan tree's build never ending.
# Each case: name, what the cmake stub's build and the ctest stub do, what
# shows test.sh is where the case stops it, the signal, whom it goes to
# (group: test.sh's process group, as a terminal's Ctrl-C; pid: test.sh
# alone), the exit code and what the install script does (by default it ends
# at once). The install script's sleep is a child of its own, as apt-get is;
# an install the test holds ends once released after the signal: a signal to
# test.sh alone lets it finish (apt is best not cut short) and then ends the
# run before the build.
installing() { test -s "$work/install-deps.pgid"; }
building() { test -s "$work/cmake.pgid"; }
testing() { test -s "$work/asan.pgid" && test -s "$work/ctest.pgid"; }
# The tests are done and the builder started again at the normal priority
# builds the asan tree.
waiting() {
  grep -qsx ctest "$work/trace" && [[ "$(tail -n 1 "$work/asan.nice" 2>/dev/null)" == "$base" ]]
}
held_install="until [[ -e $work/release ]]; do sleep 0.05; done; kill -0 \$PPID && echo 'install done' >>$work/trace"
signal_cases=(
  "Ctrl-C during the install|exit 0|echo ctest stub|installing|INT|group|130|sleep 600"
  "SIGTERM to test.sh during the install|exit 0|echo ctest stub|installing|TERM|pid|143|$held_install"
  "SIGHUP to test.sh during the install|exit 0|echo ctest stub|installing|HUP|pid|129|$held_install"
  "Ctrl-C during the build|exec sleep 600|echo ctest stub|building|INT|group|130"
  "Ctrl-C while the tests run|exit 0|exec sleep 600|testing|INT|group|130"
  "SIGINT to test.sh during the build|exec sleep 600|echo ctest stub|building|INT|pid|130"
  "SIGTERM to test.sh during the build|exec sleep 600|echo ctest stub|building|TERM|pid|143"
  "SIGINT to test.sh while the tests run|exit 0|exec sleep 600|testing|INT|pid|130"
  "SIGTERM to test.sh while the tests run|exit 0|exec sleep 600|testing|TERM|pid|143"
  "SIGINT to test.sh while it waits for a tree|exit 0|echo ctest stub|waiting|INT|pid|130"
  "SIGTERM to test.sh while it waits for a tree|exit 0|echo ctest stub|waiting|TERM|pid|143"
  "SIGHUP to test.sh while the tests run|exit 0|exec sleep 600|testing|HUP|pid|129"
)
for row in "${signal_cases[@]}"; do
  IFS='|' read -r case_name build ctest ready signal target expected deps <<<"$row"
  make_tree 'exec sleep 600' "$ctest" "$build" "${deps:-exit 0}"
  start_test_sh
  if ! eventually "$ready"; then
    fail "test.sh never got there"
    kill_all
    continue
  fi
  if [[ $target == group ]]; then
    kill -"$signal" -- "-$pid"
  else
    kill -"$signal" "$pid"
  fi
  touch "$work/release"
  # test.sh ends at once; the limit only catches a hang.
  if ! eventually ended "$pid"; then
    fail "test.sh still runs ${limit}s after SIG$signal"
    kill_all
    continue
  fi
  wait "$pid"
  code=$?
  left=""
  for group in $pid $(stub_groups); do
    eventually gone "$group" || left+=" $(members "$group")"
  done
  if [[ $code -ne $expected ]]; then
    fail "test.sh ended with $code, not $expected"
    kill_all
  elif [[ -n $left ]]; then
    fail "still running:$left"
    kill_all
  elif [[ $ready == installing ]] && grep -qx "cmake build" "$work/trace"; then
    fail "the build ran after the install"
  elif [[ ${deps:-} == "$held_install" ]] && ! grep -qx "install done" "$work/trace"; then
    fail "the install was cut short or outlived test.sh"
  else
    echo "PASS: $case_name"
  fi
done

# 4. A smoke run's suites, which timeout runs in process groups of their
#    own, end with the smoke script's group when test.sh stops it.
case_name="SIGTERM to a smoke run's group ends its suites"
rm -rf "$work/smoke" "$work"/*.pgid
mkdir -p "$work/smoke/tree"
cat >"$work/smoke/tree/suite" <<EOF
#!/usr/bin/env bash
read -r _ _ _ _ group _ </proc/\$\$/stat && echo "\$group" >"$work/suite.pgid"
exec sleep 600
EOF
chmod +x "$work/smoke/tree/suite"
cat >"$work/smoke/smoke.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
declare -A suites=([suite]='*')
source "$(dirname "$source_sh")/scripts/run-suites.sh"
run_suites smoke "$work/smoke/tree" "no report"
EOF
set -m
bash "$work/smoke/smoke.sh" >"$work/out" 2>&1 &
pid=$!
set +m
if ! eventually test -s "$work/suite.pgid"; then
  fail "the suite never started"
  kill_all
else
  kill -TERM -- "-$pid"
  left=""
  for group in $pid $(stub_groups); do
    eventually gone "$group" || left+=" $(members "$group")"
  done
  wait "$pid" 2>/dev/null
  if [[ -n $left ]]; then
    fail "still running:$left"
    kill_all
  else
    echo "PASS: $case_name"
  fi
fi

if [[ $failures -ne 0 ]]; then
  echo "test.sh orchestration: $failures case(s) failed"
  exit 1
fi
echo "test.sh orchestration: all cases passed"
