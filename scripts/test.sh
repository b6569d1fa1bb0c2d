#!/usr/bin/env bash
# The test command: installs what is missing, builds the dependencies (cached), configures, builds
# and runs the whole suite under Wine. Safe to rerun; exits non-zero on any failure.
#
#   scripts/test.sh [PRESET] [extra ctest arguments...]     PRESET: debug (default) or release-test;
#                                                           a first argument starting with "-" is
#                                                           a ctest argument (debug preset), as in
#                                                           scripts/test.sh -R Crypto
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bootstrap.sh
source "$here/bootstrap.sh"
vellumir_bootstrap

preset=debug
if [[ $# -gt 0 && $1 != -* ]]; then
  preset=$1
  shift
fi
cd "$VELLUMIR_ROOT"
# The prefix just bootstrapped, on every configure: a build folder never keeps an older one.
cmake --preset "$preset" -DVELLUMIR_DEPS_PREFIX="$VELLUMIR_DEPS_PREFIX" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" "$@"
