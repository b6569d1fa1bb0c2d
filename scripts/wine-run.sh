#!/usr/bin/env bash
# Runs a Windows program under wine64 in the build's own Wine prefix and passes its exit code on.
#
#   wine-run.sh --prefix DIR PROGRAM [ARGS...]   run PROGRAM (created from the cached template on first use)
#   wine-run.sh --prefix DIR --start             start that prefix's wineserver and services detached
#                                                from this shell's output (a test run's first step)
#   wine-run.sh --prefix DIR --stop              stop that prefix's wineserver, and only that one
#
# The user's ~/.wine is never touched: WINEPREFIX is always the given folder (a relative DIR is taken
# from the current folder). A run that ends without its stop step, killed or interrupted, still ends
# the prefix's wineserver and every Windows process in it: see --start and the program's traps below.
set -euo pipefail

[[ ${1:-} == --prefix && -n ${2:-} ]] || { echo "usage: $0 --prefix DIR (PROGRAM [ARGS...] | --start | --stop)" >&2; exit 2; }
# Wine refuses a relative WINEPREFIX.
WINEPREFIX=$(realpath -m -- "$2")
export WINEPREFIX
shift 2
# Names the run that started the prefix (see --start); --stop and a later --start take it back.
run_token_file=$WINEPREFIX.run
export WINEDEBUG=${VELLUMIR_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# Wine's loader script asks for the 32-bit wine unless told which one to use.
export WINELOADER=${WINELOADER:-/usr/lib/wine/wine64}
wine=$WINELOADER
[[ -x $wine ]] || wine=$(command -v wine64 || command -v wine)

if [[ ${1:-} == --stop ]]; then
  rm -f "$run_token_file"
  [[ -d $WINEPREFIX ]] && wineserver -k 2>/dev/null || true
  exit 0
fi

if [[ ! -f $WINEPREFIX/.complete ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [[ ! -f $WINEPREFIX/.complete ]]; then
    rm -rf "$WINEPREFIX"
    # The template bootstrap.sh makes, where scripts/locations.sh says it is.
    source "$(dirname "${BASH_SOURCE[0]}")/locations.sh"
    template=$VELLUMIR_WINE_TEMPLATE
    if [[ -f $template/.complete ]]; then
      cp -a "$template" "$WINEPREFIX.tmp"
    else
      mkdir -p "$WINEPREFIX.tmp"
      WINEPREFIX="$WINEPREFIX.tmp" wineboot --init >/dev/null 2>&1
      WINEPREFIX="$WINEPREFIX.tmp" wineserver -w || true
    fi
    touch "$WINEPREFIX.tmp/.complete"
    mv "$WINEPREFIX.tmp" "$WINEPREFIX"
  fi
  exec 9>&-
fi

if [[ ${1:-} == --start ]]; then
  # The wineserver and the services the first Windows program brings up outlive that program. Started
  # here with no link to the caller's output, they cannot hold a test runner's output pipe open.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  # With no Windows process left, what earlier runs of the test programs left in the temporary
  # folders goes: a run that was killed could not remove its own scratch files.
  for temp in "$WINEPREFIX"/drive_c/users/*/Temp; do
    rm -rf "$temp"/VellumirBench-* "$temp"/VellumirProcessTests-*
  done
  wineserver -p </dev/null >/dev/null 2>&1
  "$wine" wineboot.exe </dev/null >/dev/null 2>&1 || true
  # A watcher outlives this step and waits for the run that called it (ctest, or a shell). When that
  # run ends without the stop step (killed, or its runner interrupted) the watcher stops the
  # wineserver, and with it the services and any fixture tree a test program left running. The stop
  # step or a later start takes the token back, and the watcher then leaves quietly.
  token="$$-$(date +%s%N)"
  echo "$token" >"$run_token_file"
  setsid bash -c '
    owned() { [[ $(cat "$2" 2>/dev/null) == "$3" ]]; }
    while kill -0 "$1" 2>/dev/null; do
      sleep 2
      owned "$@" || exit 0
    done
    owned "$@" && rm -f "$2" && wineserver -k
  ' watcher "$PPID" "$run_token_file" "$token" </dev/null >/dev/null 2>&1 &
  exit 0
fi

program=$1
shift
# Interrupted (Ctrl-C reaches the whole process group) or told to end, the program's run is over:
# stopping the prefix's wineserver ends the program and whatever it started, which would otherwise
# run on and hold the runner's output open. The program then counts as failed, not as passed.
interrupted() {
  echo "wine-run.sh: interrupted ($1); stopping the Wine prefix $WINEPREFIX" >&2
  wineserver -k 2>/dev/null || true
  exit "$2"
}
trap 'interrupted SIGINT 130' INT
trap 'interrupted SIGTERM 143' TERM
trap 'interrupted SIGHUP 129' HUP
set +e
# In the background so that a signal runs the trap at once instead of after the program; its
# standard input is given explicitly, as a background job would otherwise read /dev/null.
"$wine" "$program" "$@" <&0 &
wait $!
rc=$?
exit $rc
