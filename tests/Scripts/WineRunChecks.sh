#!/usr/bin/env bash
# Checks of scripts/wine-run.sh and scripts/test.sh that need no Windows program. wine and wineserver
# are stand-ins: the stand-in wineserver keeps a generation number that -k moves on (as a wineserver
# ended), -w waits for that, and the stand-in wine's programs end early with 0 when their wineserver
# is ended, as wine64 does. test.sh runs from a copy beside a stand-in bootstrap, with stand-in cmake
# and ctest. Every prefix, lock and log lives in a scratch folder; nothing outlives the check.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
run=$root/scripts/wine-run.sh
scratch=$(mktemp -d)
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
held() { printf 'ok: %s\n' "$*"; }

# Every process of this check names the scratch folder on its command line (the stand-ins, the
# watchers --start leaves, the wine-run.sh runs); none may be left when the check ends.
ours() {
  local p args
  for p in /proc/[0-9]*; do
    [[ ${p#/proc/} == "$$" ]] && continue
    mapfile -d '' args <"$p/cmdline" 2>/dev/null || continue
    [[ "${args[*]}" == *"$scratch"* ]] && echo "${p#/proc/}"
  done
}
cleanup() {
  touch "$scratch/release"
  local left
  for _ in {1..60}; do
    left=$(ours)
    [[ -z $left ]] && break
    sleep 0.1
  done
  if [[ -n $left ]]; then
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null
    echo "FAIL: processes left running: $left"
    failures=$((failures + 1))
  fi
  rm -rf "$scratch"
  ((failures == 0)) || exit 1
}
trap cleanup EXIT

stubs=$scratch/stubs
mkdir -p "$stubs"
cat >"$stubs/wineserver" <<'STUB'
#!/usr/bin/env bash
generation() { cat "$STUB_STATE/generation" 2>/dev/null || echo 0; }
echo "wineserver $*" >>"$STUB_STATE/log"
case ${1:-} in
  -k) echo $(($(generation) + 1)) >"$STUB_STATE/generation.new"
      mv "$STUB_STATE/generation.new" "$STUB_STATE/generation"
      rm -f "$STUB_STATE/up" ;;
  -w) [[ -e $STUB_STATE/up ]] || exit 0
      seen=$(generation)
      for _ in {1..600}; do [[ $(generation) == "$seen" ]] || exit 0; sleep 0.05; done ;;
  *) [[ -e $STUB_STATE/up ]] && exit 2
     touch "$STUB_STATE/up" ;;
esac
STUB
cat >"$stubs/wine" <<'STUB'
#!/usr/bin/env bash
generation() { cat "$STUB_STATE/generation" 2>/dev/null || echo 0; }
case $1 in
  wineboot.exe) ;;
  exit) exit "$2" ;;
  cat) exec cat ;;
  prefix) printf '%s\n' "$WINEPREFIX" ;;
  handover)
    # The wineserver that ran when the program started leaves on its own (its last program had just
    # ended), and the program runs to its end on the new one its start brought up.
    echo $(($(generation) + 1)) >"$STUB_STATE/generation"
    touch "$STUB_STATE/up" ;;
  sleep)
    # sleep NAME SECONDS: runs SECONDS, or until its wineserver is ended.
    seen=$(generation)
    echo $$ >"$STUB_STATE/$2.pid"
    for ((i = 0; i < $3 * 20; i++)); do
      [[ $(generation) == "$seen" ]] || { echo "$2 ended" >>"$STUB_STATE/log"; exit 0; }
      sleep 0.05
    done
    echo "$2 finished" >>"$STUB_STATE/log" ;;
esac
STUB
chmod +x "$stubs"/*
export PATH="$stubs:$PATH" WINELOADER=$stubs/wine

# A case's prefix (already complete) and the stand-ins' state.
new_case() {
  export STUB_STATE=$scratch/$1/state
  prefix=$scratch/$1/prefix
  mkdir -p "$STUB_STATE" "$prefix"
  touch "$prefix/.complete"
}
wait_for() { # FILE SECONDS
  for ((i = 0; i < $2 * 20; i++)); do [[ -e $1 ]] && return 0; sleep 0.05; done
  return 1
}
# Waits up to SECONDS for a background PID and gives its exit code; ended at the limit, it gives 124.
finish() { # PID SECONDS
  for ((i = 0; i < $2 * 20; i++)); do kill -0 "$1" 2>/dev/null || { wait "$1"; return; }; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null
  wait "$1"
  return 124
}
# Launched with job control on, so that SIGINT is not ignored in the run (as for any background job).
launch() { # OUT ARGS...
  local out=$1
  shift
  set -m
  "$@" >"$out" 2>&1 &
  launched=$!
  set +m
}
count() { grep -cxF -- "$1" "$STUB_STATE/log"; }

# Exit codes, standard input, and a relative prefix made from the template.
new_case codes
for code in 0 5; do
  "$run" --prefix "$prefix" exit "$code" </dev/null
  rc=$?
  [[ $rc == "$code" ]] && held "exit code $code passed on" || fail "exit code $code came back as $rc"
done
input=$'line one\nline two with  spaces\n'
said=$(printf '%s' "$input" | "$run" --prefix "$prefix" cat)
[[ $said$'\n' == "$input" ]] && held "the program's standard input is passed through" \
  || fail "standard input did not reach the program; it read: '$said'"
mkdir -p "$scratch/template" "$scratch/cwd"
touch "$scratch/template/.complete" "$scratch/template/from-template"
said=$(cd "$scratch/cwd" && VELLUMIR_WINE_TEMPLATE=$scratch/template "$run" --prefix rel/prefix prefix </dev/null)
if [[ $said == "$scratch/cwd/rel/prefix" && -e $scratch/cwd/rel/prefix/from-template ]]; then
  held "a relative --prefix is made absolute and created from the template"
else
  fail "a relative --prefix gave WINEPREFIX '$said' (template copied: $(ls "$scratch/cwd/rel/prefix" 2>&1))"
fi

# Told to end, a run ends its program and counts as failed; with no other program in the prefix,
# it also stops the wineserver, which ends what the program started.
for row in "TERM 143" "INT 130" "HUP 129"; do
  read -r sig code <<<"$row"
  new_case "signal-$sig"
  launch "$STUB_STATE/out" "$run" --prefix "$prefix" sleep program 20
  wait_for "$STUB_STATE/program.pid" 5
  kill -"$sig" "$launched"
  finish "$launched" 5
  rc=$?
  program=$(cat "$STUB_STATE/program.pid" 2>/dev/null)
  if [[ $rc == "$code" ]] && grep -qF "interrupted (SIG$sig); ending sleep" "$STUB_STATE/out" \
    && ! kill -0 "$program" 2>/dev/null && [[ $(count "wineserver -k") == 1 ]]; then
    held "SIG$sig ends the program, stops the idle prefix and exits $code"
  else
    fail "SIG$sig: exit $rc (wanted $code), program ${program:-?} $(kill -0 "$program" 2>/dev/null && echo alive || echo gone)," \
      "stops $(count "wineserver -k"), said: $(cat "$STUB_STATE/out")"
  fi
done

# Runs in one prefix never end each other's programs: an interrupted run leaves the wineserver to a
# program still running, and --start and --stop wait for it to end.
new_case neighbour
"$run" --prefix "$prefix" sleep other 2 </dev/null >"$STUB_STATE/other.out" 2>&1 &
other=$!
wait_for "$STUB_STATE/other.pid" 5
launch "$STUB_STATE/out" "$run" --prefix "$prefix" sleep program 20
wait_for "$STUB_STATE/program.pid" 5
kill -TERM "$launched"
finish "$launched" 5
rc=$?
finish "$other" 10
other_rc=$?
if [[ $rc == 143 && $other_rc == 0 && $(count "other finished") == 1 && $(count "wineserver -k") == 0 ]]; then
  held "an interrupted run leaves another run's program in the prefix running"
else
  fail "an interrupted run beside another: exit $rc, the other exit $other_rc, log: $(tr '\n' ';' <"$STUB_STATE/log")"
fi
for step in --start --stop; do
  new_case "neighbour$step"
  "$run" --prefix "$prefix" sleep other 2 </dev/null >"$STUB_STATE/other.out" 2>&1 &
  other=$!
  wait_for "$STUB_STATE/other.pid" 5
  launch "$STUB_STATE/step.out" "$run" --prefix "$prefix" "$step"
  finish "$launched" 20
  rc=$?
  said=$(cat "$STUB_STATE/step.out")
  [[ $step == --start ]] && "$run" --prefix "$prefix" --stop
  finish "$other" 10
  other_rc=$?
  first_stop=$(grep -nxF "wineserver -k" "$STUB_STATE/log" | head -1 | cut -d: -f1)
  finished=$(grep -nxF "other finished" "$STUB_STATE/log" | cut -d: -f1)
  if [[ $rc == 0 && $other_rc == 0 && -n $finished && ${first_stop:-0} -gt $finished \
    && $said == *"waiting for the programs running in the Wine prefix $prefix to end"* ]]; then
    held "$step waits for a program running in the prefix, and says so"
  else
    fail "$step beside a running program: exit $rc, the program's exit $other_rc, said '$said', log: $(tr '\n' ';' <"$STUB_STATE/log")"
  fi
done

# Outside a prefix that --start brought up, a wineserver leaves on its own a second or two after its
# last program, even while the next run's program is starting: that ends no program.
new_case handover
wineserver
"$run" --prefix "$prefix" handover </dev/null >"$STUB_STATE/out" 2>&1
rc=$?
if [[ $rc == 0 ]] && ! grep -qF "went away" "$STUB_STATE/out"; then
  held "a wineserver that leaves on its own in a prefix not started by --start fails no program"
else
  fail "a program beside a wineserver leaving on its own: exit $rc, said: $(cat "$STUB_STATE/out")"
fi

# A program whose wineserver is ended from outside did not end by itself: wine64 reports 0 for it.
new_case went-away
"$run" --prefix "$prefix" --start
"$run" --prefix "$prefix" sleep program 20 </dev/null >"$STUB_STATE/out" 2>&1 &
runner=$!
wait_for "$STUB_STATE/program.pid" 5
wineserver -k
finish "$runner" 5
rc=$?
"$run" --prefix "$prefix" --stop
if [[ $rc == 1 ]] && grep -qF "the wineserver of the Wine prefix $prefix went away while sleep ran" "$STUB_STATE/out"; then
  held "a program whose wineserver went away counts as failed, and the run says why"
else
  fail "a program whose wineserver went away: exit $rc, said: $(cat "$STUB_STATE/out")"
fi

# --start clears what killed runs left in the temporary folders, and nothing else there.
new_case temp
temp=$prefix/drive_c/users/someone/Temp
mkdir -p "$temp/VellumirBench-1" "$temp/VellumirProcessTests-2" "$temp/Other-3"
touch "$temp/VellumirBench-1/f" "$temp/VellumirProcessTests-2/f" "$temp/Other-3/f"
"$run" --prefix "$prefix" --start
"$run" --prefix "$prefix" --stop
if [[ ! -e $temp/VellumirBench-1 && ! -e $temp/VellumirProcessTests-2 && -e $temp/Other-3/f ]]; then
  held "--start clears the test programs' Temp leftovers and keeps the rest"
else
  fail "--start left Temp as: $(ls "$temp" | tr "\n" " ")"
fi

# The watcher --start leaves: the run that called --start ends without the stop step while a program
# runs; the watcher waits for that program, then stops the wineserver. After a stop step it does not.
new_case watcher
bash -c '"$0" --prefix "$1" --start; while [[ ! -e $2 ]]; do sleep 0.05; done' \
  "$run" "$prefix" "$STUB_STATE/parent-ends" &
parent=$!
for _ in {1..100}; do [[ -e $prefix.run ]] && break; sleep 0.05; done
"$run" --prefix "$prefix" sleep program 3 </dev/null >"$STUB_STATE/out" 2>&1 &
runner=$!
wait_for "$STUB_STATE/program.pid" 5
touch "$STUB_STATE/parent-ends"
wait "$parent"
finish "$runner" 10
rc=$?
for _ in {1..100}; do [[ $(count "wineserver -k") == 2 ]] && break; sleep 0.05; done
last_stop=$(grep -nxF "wineserver -k" "$STUB_STATE/log" | tail -1 | cut -d: -f1)
finished=$(grep -nxF "program finished" "$STUB_STATE/log" | cut -d: -f1)
if [[ $rc == 0 && -n $finished && $(count "wineserver -k") == 2 && $last_stop -gt $finished && ! -e $prefix.run ]]; then
  held "a run that ends without its stop step has the prefix stopped once its programs end"
else
  fail "the watcher: program exit $rc, log: $(tr '\n' ';' <"$STUB_STATE/log")"
fi
new_case watcher-stopped
bash -c '"$0" --prefix "$1" --start && "$0" --prefix "$1" --stop' "$run" "$prefix"
sleep 3
[[ $(count "wineserver -k") == 2 ]] && held "after the stop step the watcher leaves the prefix alone" \
  || fail "after the stop step: log: $(tr '\n' ';' <"$STUB_STATE/log")"

# test.sh, from a copy beside a stand-in bootstrap; the stand-in ctest can run a long step.
fake=$scratch/root
mkdir -p "$fake/scripts"
cp "$root/scripts/test.sh" "$fake/scripts/test.sh"
cat >"$fake/scripts/bootstrap.sh" <<'STUB'
vellumir_bootstrap() { echo bootstrap >>"$STUB_STATE/log"; }
VELLUMIR_DEPS_PREFIX=/deps
STUB
cat >"$stubs/cmake" <<'STUB'
#!/usr/bin/env bash
echo "cmake $*" >>"$STUB_STATE/log"
STUB
cat >"$stubs/ctest" <<'STUB'
#!/usr/bin/env bash
echo "ctest $*" >>"$STUB_STATE/log"
if [[ ${STUB_CTEST_LONG:-} == 1 ]]; then
  bash -c 'echo $$ >"$STUB_STATE/test.pid"; sleep 30; echo test finished >>"$STUB_STATE/log"' "$scratch" &
  echo $$ >"$STUB_STATE/ctest.pid"
  wait
fi
STUB
chmod +x "$stubs/cmake" "$stubs/ctest"
export scratch

new_case test-help
said=$(bash "$fake/scripts/test.sh" --help 2>&1)
rc=$?
if [[ $rc == 0 && $said == *"usage: scripts/test.sh"* && $said == *"waits for the first to finish"* && ! -e $STUB_STATE/log ]]; then
  held "test.sh --help prints its usage and builds nothing"
else
  fail "test.sh --help: exit $rc, ran: $(cat "$STUB_STATE/log" 2>/dev/null), said: $said"
fi

new_case test-lock
mkdir -p "$fake/build/debug"
(
  exec 7>"$fake/build/debug/test.lock"
  flock 7
  touch "$STUB_STATE/holding"
  while [[ ! -e $STUB_STATE/release ]]; do sleep 0.05; done
) &
holder=$!
wait_for "$STUB_STATE/holding" 5
launch "$STUB_STATE/out" bash "$fake/scripts/test.sh" -R Crypto
for _ in {1..100}; do grep -qF "waits for it to finish" "$STUB_STATE/out" && break; sleep 0.05; done
sleep 0.3
ran_while_held=$(cat "$STUB_STATE/log" 2>/dev/null)
touch "$STUB_STATE/release"
wait "$holder"
finish "$launched" 10
rc=$?
if [[ $rc == 0 && -z $ran_while_held && $(tail -1 "$STUB_STATE/log") == "ctest --preset debug -R Crypto" ]] \
  && grep -qF "test.sh: another test run holds $fake/build/debug/test.lock; this one waits for it to finish" "$STUB_STATE/out"; then
  held "a second test.sh in a build folder says it waits, and runs once the first is done"
else
  fail "a second test.sh: exit $rc, ran while held: '$ran_while_held', ran: $(tr '\n' ';' <"$STUB_STATE/log"), said: $(cat "$STUB_STATE/out")"
fi

new_case test-term
export STUB_CTEST_LONG=1
launch "$STUB_STATE/out" bash "$fake/scripts/test.sh"
unset STUB_CTEST_LONG
wait_for "$STUB_STATE/test.pid" 10
kill -TERM "$launched"
finish "$launched" 5
rc=$?
tree="$(cat "$STUB_STATE/ctest.pid" "$STUB_STATE/test.pid" 2>/dev/null)"
alive=
for p in $tree; do kill -0 "$p" 2>/dev/null && alive+=" $p"; done
if [[ $rc == 143 && -z $alive && $(echo $tree | wc -w) == 2 ]] && grep -qF "interrupted (SIGTERM)" "$STUB_STATE/out"; then
  held "SIGTERM to test.sh ends the ctest it started and its tests, and exits 143"
else
  fail "SIGTERM to test.sh: exit $rc, still running:${alive:- none} of ${tree//$'\n'/ }, said: $(cat "$STUB_STATE/out")"
fi
