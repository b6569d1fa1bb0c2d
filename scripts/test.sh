#!/usr/bin/env bash
# The test command: installs what is missing, builds the dependencies (cached), configures, builds
# and runs the whole suite under Wine. Safe to rerun; exits non-zero on any failure. Usage: --help.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

usage() {
  cat <<'EOF'
usage: scripts/test.sh [PRESET] [extra ctest arguments...]
       scripts/test.sh --help

Installs what is missing, builds the dependencies (cached), configures, builds and runs the whole
suite under Wine; exits non-zero on any failure.
  PRESET   debug (default) or release-test. A first argument starting with "-" is a ctest
           argument (debug preset), as in: scripts/test.sh -R Crypto
One test run at a time in a build folder: a run holds build/PRESET/test.lock, and a second run in
that folder says so and waits for the first to finish. SIGINT, SIGTERM or SIGHUP ends the step that
is running and everything it started (the suite's Windows programs included), and exits 130, 143 or
129.
EOF
}
if [[ ${1:-} == --help || ${1:-} == -h ]]; then
  usage
  exit 0
fi

preset=debug
if [[ $# -gt 0 && $1 != -* ]]; then
  preset=$1
  shift
fi

# Each step runs in its own process group, so that a signal to this script ends the step and all
# it started. No step inherits the build folder's lock (fd 7): a wineserver a test starts outlives
# the run and would hold the lock for ever.
step_group=
step() {
  set -m
  "$@" 7>&- &
  step_group=$!
  set +m
  local rc=0
  wait "$step_group" || rc=$?
  step_group=
  return "$rc"
}
ended() {
  trap '' INT TERM HUP
  echo "test.sh: interrupted ($1); ending what this run started" >&2
  if [[ -n $step_group ]]; then
    kill -"${1#SIG}" -- -"$step_group" 2>/dev/null || true
    # Windows programs end within moments of their wine-run.sh; whatever is left after that is ended.
    for _ in {1..100}; do
      kill -0 -- -"$step_group" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- -"$step_group" 2>/dev/null || true
  fi
  exit "$2"
}
trap 'ended SIGINT 130' INT
trap 'ended SIGTERM 143' TERM
trap 'ended SIGHUP 129' HUP

# Two runs in one build folder would build over the programs the other is running.
VELLUMIR_ROOT=$(cd "$here/.." && pwd)
build=$VELLUMIR_ROOT/build/$preset
mkdir -p "$build"
exec 7>"$build/test.lock"
if ! flock -n 7; then
  echo "test.sh: another test run holds $build/test.lock; this one waits for it to finish" >&2
  # A background flock takes the lock for this script's own open of the file (which it shares),
  # and the wait can be interrupted.
  set -m
  flock 7 &
  step_group=$!
  set +m
  wait "$step_group"
  step_group=
  echo "test.sh: the other test run finished; this one goes on" >&2
fi

# shellcheck source=bootstrap.sh
source "$here/bootstrap.sh"
step vellumir_bootstrap
cd "$VELLUMIR_ROOT"
# The prefix just bootstrapped, on every configure: a build folder never keeps an older one.
step cmake --preset "$preset" -DVELLUMIR_DEPS_PREFIX="$VELLUMIR_DEPS_PREFIX" >/dev/null
step cmake --build --preset "$preset"
step ctest --preset "$preset" "$@"
