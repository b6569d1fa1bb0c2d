#!/usr/bin/env bash
# Runs a Windows program under wine64 in the build's own Wine prefix and passes its exit code on.
#
#   wine-run.sh --prefix DIR PROGRAM [ARGS...]   run PROGRAM (created from the cached template on first use)
#   wine-run.sh --prefix DIR --start             start that prefix's wineserver and services detached
#                                                from this shell's output (a test run's first step)
#   wine-run.sh --prefix DIR --stop              stop that prefix's wineserver, and only that one
#
# The user's ~/.wine is never touched: WINEPREFIX is always the given folder (a relative DIR is taken
# from the current folder). Runs in one prefix never end each other's programs: every program run
# holds DIR.lock shared for the program's lifetime, and whatever stops the prefix's wineserver (--start,
# --stop, the watcher --start leaves, an interrupted run) holds it exclusively, so --start and --stop
# wait for the programs running in the prefix to end. A run that ends without its stop step, killed or
# interrupted, still ends the prefix's wineserver and every Windows process in it once no program runs.
# An interrupted program never counts as passed, nor, in a prefix that --start brought up, one whose
# wineserver went away under it: wine64 reports exit code 0 for a program whose wineserver was ended.
set -euo pipefail

[[ ${1:-} == --prefix && -n ${2:-} ]] || { echo "usage: $0 --prefix DIR (PROGRAM [ARGS...] | --start | --stop)" >&2; exit 2; }
# Wine refuses a relative WINEPREFIX.
WINEPREFIX=$(realpath -m -- "$2")
export WINEPREFIX
shift 2
# Names the run that started the prefix (see --start); --stop and a later --start take it back.
run_token_file=$WINEPREFIX.run
lock_file=$WINEPREFIX.lock
export WINEDEBUG=${VELLUMIR_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# Wine's loader script asks for the 32-bit wine unless told which one to use.
export WINELOADER=${WINELOADER:-/usr/lib/wine/wine64}
wine=$WINELOADER
[[ -x $wine ]] || wine=$(command -v wine64 || command -v wine)

# The prefix's lock is fd 8. No Windows process or wineserver may inherit it: the wineserver outlives
# its programs and would hold the lock for ever; every command started below closes it (8>&-).
# Taking it exclusively says so when programs must end first, as that wait can be long.
lock_exclusive() {
  flock -n -x 8 && return 0
  echo "wine-run.sh: waiting for the programs running in the Wine prefix $WINEPREFIX to end" >&2
  flock -x 8
}

if [[ ${1:-} == --stop ]]; then
  if [[ -d $WINEPREFIX ]]; then
    exec 8>"$lock_file"
    lock_exclusive
    wineserver -k 8>&- 2>/dev/null || true
  fi
  rm -f "$run_token_file"
  exit 0
fi

mkdir -p "$(dirname "$WINEPREFIX")"
exec 8>"$lock_file"
if [[ ! -f $WINEPREFIX/.complete ]]; then
  flock -x 8
  if [[ ! -f $WINEPREFIX/.complete ]]; then
    rm -rf "$WINEPREFIX"
    # The template bootstrap.sh makes, where scripts/locations.sh says it is.
    source "$(dirname "${BASH_SOURCE[0]}")/locations.sh"
    template=$VELLUMIR_WINE_TEMPLATE
    if [[ -f $template/.complete ]]; then
      cp -a "$template" "$WINEPREFIX.tmp"
    else
      mkdir -p "$WINEPREFIX.tmp"
      WINEPREFIX="$WINEPREFIX.tmp" wineboot --init >/dev/null 2>&1 8>&-
      WINEPREFIX="$WINEPREFIX.tmp" wineserver -w 8>&- || true
    fi
    touch "$WINEPREFIX.tmp/.complete"
    mv "$WINEPREFIX.tmp" "$WINEPREFIX"
  fi
fi
if [[ ${1:-} == --start ]]; then lock_exclusive; else flock -s 8; fi

if [[ ${1:-} == --start ]]; then
  # The wineserver and the services the first Windows program brings up outlive that program. Started
  # here with no link to the caller's output, they cannot hold a test runner's output pipe open.
  wineserver -k 8>&- 2>/dev/null || true
  wineserver -w 8>&- 2>/dev/null || true
  # With no Windows process left, what earlier runs of the test programs left in the temporary
  # folders goes: a run that was killed could not remove its own scratch files.
  for temp in "$WINEPREFIX"/drive_c/users/*/Temp; do
    rm -rf "$temp"/VellumirBench-* "$temp"/VellumirProcessTests-*
  done
  wineserver -p </dev/null >/dev/null 2>&1 8>&-
  "$wine" wineboot.exe </dev/null >/dev/null 2>&1 8>&- || true
  # A watcher outlives this step and waits for the run that called it (ctest, or a shell). When that
  # run ends without the stop step (killed, or its runner interrupted) the watcher waits for the
  # programs still running in the prefix and then stops the wineserver, and with it the services and
  # any fixture tree a test program left running. The stop step or a later start takes the token
  # back, and the watcher then leaves quietly.
  token="$$-$(date +%s%N)"
  echo "$token" >"$run_token_file"
  setsid bash -c '
    owned() { [[ $(cat "$2" 2>/dev/null) == "$3" ]]; }
    while kill -0 "$1" 2>/dev/null; do
      sleep 2
      owned "$@" || exit 0
    done
    exec 8>"$4"
    flock -x 8
    owned "$@" && rm -f "$2" && wineserver -k 8>&-
  ' watcher "$PPID" "$run_token_file" "$token" "$lock_file" </dev/null >/dev/null 2>&1 8>&- &
  exit 0
fi

program=$1
shift
pid=
server_watch=
# Interrupted (Ctrl-C reaches the whole process group) or told to end, the program's run is over and
# the program is ended. When no other program runs in the prefix, its wineserver is stopped too, which
# ends whatever the program started (that would otherwise run on and hold the runner's output open);
# otherwise the run's stop step or watcher does that once those programs end.
interrupted() {
  trap '' INT TERM HUP
  echo "wine-run.sh: interrupted ($1); ending $program" >&2
  [[ -z $pid ]] || { kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
  [[ -z $server_watch ]] || kill "$server_watch" 2>/dev/null
  flock -u 8
  if flock -n -x 8; then
    wineserver -k 8>&- 2>/dev/null || true
  fi
  exit "$2"
}
trap 'interrupted SIGINT 130' INT
trap 'interrupted SIGTERM 143' TERM
trap 'interrupted SIGHUP 129' HUP
# The prefix's wineserver, started here (if none runs) detached from the caller's output.
wineserver </dev/null >/dev/null 2>&1 8>&- || true
# In a prefix that --start brought up (its token stays while this run holds the lock) the wineserver
# is persistent and never leaves on its own: a waiter on it tells when it goes, which a program's own
# exit code cannot. Elsewhere (a program run by hand) a wineserver leaves a second or two after its
# last program, timed from that program's end or from an earlier one's, so its going says nothing
# about the program.
if [[ -e $run_token_file ]]; then
  wineserver -w </dev/null >/dev/null 2>&1 8>&- &
  server_watch=$!
fi
set +e
# In the background so that a signal runs the trap at once instead of after the program; its
# standard input is given explicitly, as a background job would otherwise read /dev/null.
"$wine" "$program" "$@" <&0 8>&- &
pid=$!
wait "$pid"
rc=$?
# wine64 reports 0 for a program its wineserver ended. Ended from outside (wineserver -k), the
# wineserver ends its programs and exits about half a second later; started by --start, it runs on.
# So a persistent wineserver gone within a second of a program's success went away under it.
if [[ $rc == 0 && -n $server_watch ]]; then
  for _ in {1..20}; do
    if ! kill -0 "$server_watch" 2>/dev/null; then
      echo "wine-run.sh: the wineserver of the Wine prefix $WINEPREFIX went away while $program ran;" \
        "the program did not end by itself" >&2
      exit 1
    fi
    sleep 0.05
  done
fi
[[ -z $server_watch ]] || kill "$server_watch" 2>/dev/null
exit $rc
