#!/usr/bin/env bash
# Where the dependency prefix and the Wine template live: the one place that works out their
# defaults. bootstrap.sh and wine-run.sh source it; configure runs it to learn the default prefix:
#
#   scripts/locations.sh deps-prefix | wine-template | revision
#
# Settings (environment):
#   VELLUMIR_CACHE          cache root          (default ${XDG_CACHE_HOME:-$HOME/.cache}/vellumir)
#   VELLUMIR_DEPS_PREFIX    dependency prefix   (default $VELLUMIR_CACHE/deps-<revision>)
#   VELLUMIR_WINE_TEMPLATE  Wine prefix template (default $VELLUMIR_CACHE/wine-template-<revision>)
# The revision is the first line of cmake/deps-revision.txt. Relative settings are taken from the
# current folder and made absolute, since the build and Wine use them from other folders.

read -r VELLUMIR_DEPS_REVISION <"$(dirname "${BASH_SOURCE[0]}")/../cmake/deps-revision.txt" || true
if [[ ! ${VELLUMIR_DEPS_REVISION:-} =~ ^[A-Za-z0-9._-]+$ ]]; then
  printf 'error: cmake/deps-revision.txt must hold the dependency revision on its first line\n' >&2
  return 1 2>/dev/null || exit 1
fi
VELLUMIR_CACHE=$(realpath -m -- "${VELLUMIR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vellumir}")
VELLUMIR_DEPS_PREFIX=$(realpath -m -- "${VELLUMIR_DEPS_PREFIX:-$VELLUMIR_CACHE/deps-$VELLUMIR_DEPS_REVISION}")
VELLUMIR_WINE_TEMPLATE=$(realpath -m -- "${VELLUMIR_WINE_TEMPLATE:-$VELLUMIR_CACHE/wine-template-$VELLUMIR_DEPS_REVISION}")
export VELLUMIR_DEPS_REVISION VELLUMIR_CACHE VELLUMIR_DEPS_PREFIX VELLUMIR_WINE_TEMPLATE

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  case ${1:-} in
    deps-prefix) printf '%s\n' "$VELLUMIR_DEPS_PREFIX" ;;
    wine-template) printf '%s\n' "$VELLUMIR_WINE_TEMPLATE" ;;
    revision) printf '%s\n' "$VELLUMIR_DEPS_REVISION" ;;
    *) printf 'usage: %s deps-prefix | wine-template | revision\n' "$0" >&2; exit 2 ;;
  esac
fi
