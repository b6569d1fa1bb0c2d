#!/usr/bin/env bash
# Runs a Windows program under wine64 in the build's own Wine prefix and passes its exit code on.
#
#   wine-run.sh --prefix DIR PROGRAM [ARGS...]   run PROGRAM (created from the cached template on first use)
#   wine-run.sh --prefix DIR --start             start that prefix's wineserver and services detached
#                                                from this shell's output (a test run's first step)
#   wine-run.sh --prefix DIR --stop              stop that prefix's wineserver, and only that one
#
# The user's ~/.wine is never touched: WINEPREFIX is always the given folder (a relative DIR is taken
# from the current folder).
set -euo pipefail

[[ ${1:-} == --prefix && -n ${2:-} ]] || { echo "usage: $0 --prefix DIR (PROGRAM [ARGS...] | --start | --stop)" >&2; exit 2; }
# Wine refuses a relative WINEPREFIX.
WINEPREFIX=$(realpath -m -- "$2")
export WINEPREFIX
shift 2
export WINEDEBUG=${VELLUMIR_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# Wine's loader script asks for the 32-bit wine unless told which one to use.
export WINELOADER=${WINELOADER:-/usr/lib/wine/wine64}
wine=$WINELOADER
[[ -x $wine ]] || wine=$(command -v wine64 || command -v wine)

if [[ ${1:-} == --stop ]]; then
  [[ -d $WINEPREFIX ]] && wineserver -k 2>/dev/null || true
  exit 0
fi

if [[ ! -f $WINEPREFIX/.complete ]]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [[ ! -f $WINEPREFIX/.complete ]]; then
    rm -rf "$WINEPREFIX"
    # The template bootstrap.sh makes, under the dependency revision it names it by.
    read -r revision <"$(dirname "${BASH_SOURCE[0]}")/../cmake/deps-revision.txt"
    template=${VELLUMIR_WINE_TEMPLATE:-${VELLUMIR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vellumir}/wine-template-$revision}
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
  wineserver -p </dev/null >/dev/null 2>&1
  "$wine" wineboot.exe </dev/null >/dev/null 2>&1 || true
  exit 0
fi

program=$1
shift
set +e
"$wine" "$program" "$@"
rc=$?
exit $rc
