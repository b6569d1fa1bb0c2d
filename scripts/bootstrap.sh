#!/usr/bin/env bash
# Shared setup of the test and demo commands: Debian packages, then the mingw builds of
# OpenSSL (libcrypto), fmt, spdlog and GoogleTest in a versioned cache prefix outside the tree.
#
# Sourced by scripts/test.sh and scripts/demo.sh (they call vellumir_bootstrap); it can also be run
# on its own. After it, VELLUMIR_DEPS_PREFIX names the complete prefix.
#
# Settings (environment):
#   VELLUMIR_CACHE, VELLUMIR_DEPS_PREFIX  where the prefix lives (scripts/locations.sh)
#   VELLUMIR_DEPS_FALLBACK=1              where a pinned version cannot be had, build the newest
#                                         complete one the archive offers instead (with a warning)
#
# cmake/deps-revision.txt names the revision on its first line (the prefix and the Wine template
# are named by it) and, on the lines after it, the exact Debian version of each dependency that
# revision is built from. A prefix is reused only when its VERSIONS file says it holds exactly
# those. New versions mean a new revision: a new prefix is then built beside the old one.
# shellcheck source=locations.sh
source "$(dirname "${BASH_SOURCE[0]}")/locations.sh" || { return 1 2>/dev/null || exit 1; }

VELLUMIR_PACKAGES=(
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine wine64 osslsigncode cmake ninja-build googletest openssl
  dpkg-dev make perl xz-utils ca-certificates
)

_vb_log() { printf '[bootstrap] %s\n' "$*" >&2; }
_vb_warn() { printf '[bootstrap] warning: %s\n' "$*" >&2; }
_vb_die() { printf '[bootstrap] error: %s\n' "$*" >&2; return 1; }

# The pinned versions, "package version" a line, in build order.
_vb_pins() { tail -n +2 "$VELLUMIR_ROOT/cmake/deps-revision.txt" | grep -Ev '^[[:space:]]*$'; }
_vb_pin() { _vb_pins | awk -v p="$1" '$1 == p {print $2}'; }
_vb_fallback() { [[ ${VELLUMIR_DEPS_FALLBACK:-0} == 1 ]]; }

_vb_apt_updated=0
_vb_apt_update_once() {
  if [[ $_vb_apt_updated == 0 ]]; then
    _vb_log "apt-get update"
    apt-get update -qq >&2 || _vb_die "apt-get update failed" || return 1
    _vb_apt_updated=1
  fi
}

_vb_install_packages() {
  local missing=() p
  for p in "${VELLUMIR_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
    # GoogleTest is built from the binary package's sources: it is installed at its pinned version.
    if [[ $p == googletest ]]; then p="googletest=$(_vb_pin googletest)"; fi
    missing+=("$p")
  done
  [[ ${#missing[@]} == 0 ]] && return 0
  [[ $(id -u) == 0 ]] || _vb_die "packages missing (${missing[*]}); run as root or install them" || return 1
  _vb_apt_update_once || return 1
  _vb_log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2 \
    || _vb_die "apt-get install ${missing[*]} failed"
}

# apt-get source needs deb-src entries; add them for the machine's own suites when none exist.
_vb_ensure_deb_src() {
  if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  local list=/etc/apt/sources.list.d/vellumir-deb-src.sources tmp
  tmp=$(mktemp)
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    # Copy each stanza that carries binary packages from Debian, as deb-src.
    awk 'BEGIN{RS=""; ORS="\n\n"} /Types:[^\n]*deb/ && /debian/ {sub(/Types:[^\n]*/, "Types: deb-src"); print}' "$f" >>"$tmp"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb .*debian' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$tmp.list" || true
    [[ -s $tmp.list ]] && mv "$tmp.list" /etc/apt/sources.list.d/vellumir-deb-src.list
    rm -f "$tmp.list"
  fi
  [[ -s $tmp ]] && mv "$tmp" "$list"
  rm -f "$tmp"
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list.d/ \
    || _vb_die "no Debian source entry could be derived from /etc/apt" || return 1
  _vb_apt_updated=0
  _vb_apt_update_once
}

_vb_source_versions() { apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -rV | uniq; }

# Fetches and unpacks one version of a source package into work/src; dpkg-source checks every file
# against the .dsc checksums while it unpacks. The security suite sometimes lists a version whose
# .dsc is not (yet) in the archive: that version fails here.
_vb_try_source() {
  local pkg=$1 version=$2 work=$3
  rm -rf "${work:?}"/*
  (cd "$work" && apt-get source -qq --download-only "$pkg=$version" >/dev/null 2>&1) \
    && ls "$work"/*.dsc >/dev/null 2>&1 \
    && (cd "$work" && dpkg-source -x ./*.dsc src >/dev/null 2>&1)
}

# Fetches the pinned version of a source package into dest/src-pkg and records what it took in
# dest/VERSIONS. A pin that cannot be had stops the bootstrap, unless a fallback is asked for.
_vb_fetch_source() {
  local pkg=$1 dest=$2 want work offered v candidate
  want=$(_vb_pin "$pkg")
  [[ -n $want ]] || _vb_die "cmake/deps-revision.txt pins no version of $pkg" || return 1
  offered=$(_vb_source_versions "$pkg")
  if ! grep -qxF -- "$want" <<<"$offered"; then
    _vb_apt_update_once || return 1
    offered=$(_vb_source_versions "$pkg")
  fi
  work=$(mktemp -d "$dest/fetch-$pkg.XXXXXX")
  if grep -qxF -- "$want" <<<"$offered" && _vb_try_source "$pkg" "$want" "$work"; then
    v=$want
  elif ! _vb_fallback; then
    rm -rf "$work"
    _vb_die "$pkg $want, which revision $VELLUMIR_DEPS_REVISION pins (cmake/deps-revision.txt), cannot be" \
      "fetched complete from the archive, which offers: $(paste -sd ' ' <<<"$offered" | sed 's/ /, /g')." \
      "Pin versions it has under a new revision (README: \"Dependency versions\"), or set" \
      "VELLUMIR_DEPS_FALLBACK=1 to build the newest complete one instead." || return 1
  else
    v=""
    for candidate in $offered; do
      [[ $candidate == "$want" ]] && continue
      if _vb_try_source "$pkg" "$candidate" "$work"; then v=$candidate; break; fi
      _vb_log "$pkg $candidate: not complete in the archive"
    done
    [[ -n $v ]] || { rm -rf "$work"; _vb_die "no complete source of $pkg could be fetched"; return 1; }
    _vb_warn "$pkg $want, pinned by revision $VELLUMIR_DEPS_REVISION, cannot be had: building $pkg $v" \
      "instead (VELLUMIR_DEPS_FALLBACK=1)"
  fi
  _vb_log "$pkg $v"
  echo "$pkg $v" >>"$dest/VERSIONS"
  mv "$work/src" "$dest/src-$pkg"
  rm -rf "$work"
}

# GoogleTest comes from the installed binary package; its version must be the pinned one too.
_vb_record_googletest() {
  local dest=$1 want have
  want=$(_vb_pin googletest)
  have=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null)
  if [[ $have != "$want" ]]; then
    _vb_fallback || _vb_die "googletest $have is installed, revision $VELLUMIR_DEPS_REVISION pins $want:" \
      "apt-get install googletest=$want, or set VELLUMIR_DEPS_FALLBACK=1 to build $have" || return 1
    _vb_warn "googletest $want, pinned by revision $VELLUMIR_DEPS_REVISION, is not installed: building" \
      "googletest $have instead (VELLUMIR_DEPS_FALLBACK=1)"
  fi
  echo "googletest $have" >>"$dest/VERSIONS"
}

# Logs live beside the prefix, not in the stage, so the folder a failure names still exists.
_vb_cmake_build() {
  local src=$1 build=$2 prefix=$3 log=$4
  shift 4
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$VELLUMIR_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$log" 2>&1 \
    && cmake --build "$build" -j"$(nproc)" >>"$log" 2>&1 \
    && cmake --install "$build" >>"$log" 2>&1 \
    || { tail -30 "$log" >&2; _vb_die "building $(basename "$src") failed (log: $log)"; }
}

_vb_build_deps() {
  local prefix=$1 stage logs="$1.logs"
  stage=$(mktemp -d "$prefix.stage.XXXXXX")
  local out="$stage/prefix" jobs
  jobs=$(nproc)
  rm -rf "$logs"
  mkdir -p "$out" "$logs"
  _vb_fetch_source openssl "$stage" && _vb_fetch_source fmtlib "$stage" && _vb_fetch_source spdlog "$stage" \
    && _vb_record_googletest "$stage" \
    || { rm -rf "$stage"; return 1; }

  _vb_log "building OpenSSL libcrypto for x86_64-w64-mingw32"
  (cd "$stage/src-openssl" \
     && ./Configure mingw64 no-shared no-tests --prefix="$out" --libdir=lib \
          --cross-compile-prefix=x86_64-w64-mingw32- >"$logs/openssl.log" 2>&1 \
     && make -j"$jobs" build_libs >>"$logs/openssl.log" 2>&1 \
     && make install_dev >>"$logs/openssl.log" 2>&1) \
    || { tail -30 "$logs/openssl.log" >&2; rm -rf "$stage"
         _vb_die "building OpenSSL failed (log: $logs/openssl.log)"; return 1; }

  _vb_log "building fmt"
  _vb_cmake_build "$stage/src-fmtlib" "$stage/build-fmt" "$out" "$logs/fmt.log" -DFMT_TEST=OFF -DFMT_DOC=OFF \
    || { rm -rf "$stage"; return 1; }
  _vb_log "building spdlog (compiled library, external fmt)"
  _vb_cmake_build "$stage/src-spdlog" "$stage/build-spdlog" "$out" "$logs/spdlog.log" -DSPDLOG_FMT_EXTERNAL=ON \
      -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_SHARED=OFF \
    || { rm -rf "$stage"; return 1; }
  _vb_log "building GoogleTest and GoogleMock from /usr/src/googletest"
  _vb_cmake_build /usr/src/googletest "$stage/build-gtest" "$out" "$logs/googletest.log" -Dgtest_disable_pthreads=OFF \
    || { rm -rf "$stage"; return 1; }

  cp "$stage/VERSIONS" "$out/VERSIONS"
  touch "$out/.complete"
  # Only a finished prefix ever appears under its final name.
  rm -rf "$prefix"
  mv "$out" "$prefix"
  rm -rf "$stage" "$logs"
}

# Whether the prefix is complete and holds exactly the pinned versions. One that holds others is
# rebuilt, or, when a fallback is asked for, used with a warning that names both.
_vb_prefix_usable() {
  local prefix=$1 have want
  [[ -f $prefix/.complete && -f $prefix/VERSIONS ]] || return 1
  have=$(sort "$prefix/VERSIONS")
  want=$(_vb_pins | sort)
  [[ $have == "$want" ]] && return 0
  local differs
  differs=$(diff <(echo "$want") <(echo "$have") | sed -n 's/^> //p' | tr '\n' ';')
  if _vb_fallback; then
    _vb_warn "$prefix holds ${differs%;} where revision $VELLUMIR_DEPS_REVISION pins" \
      "$(diff <(echo "$want") <(echo "$have") | sed -n 's/^< //p' | tr '\n' ';' | sed 's/;$//'): used as it is" \
      "(VELLUMIR_DEPS_FALLBACK=1)"
    return 0
  fi
  _vb_log "$prefix holds ${differs%;}, not the versions revision $VELLUMIR_DEPS_REVISION pins: building them"
  return 1
}

# Holds an exclusive lock on path.lock in fd 8 for the rest of the caller's step, saying so when
# another bootstrap holds it. A killed holder's lock goes with its process; what it left behind
# (its stage folders) is then removed, since no one else can be building while the lock is held.
_vb_lock() {
  local path=$1
  exec 8>"$path.lock"
  if ! flock -n 8; then
    _vb_log "another bootstrap is building $path; waiting for it"
    flock 8
  fi
  local stale
  for stale in "$path".stage.*; do
    [[ -e $stale ]] || continue
    _vb_log "removing $stale, left by a bootstrap that did not finish"
    rm -rf "$stale"
  done
}
_vb_unlock() { exec 8>&-; }

# A Wine prefix initialised once and copied into each build; wineboot is the slow step.
_vb_wine_template() {
  local template=$VELLUMIR_WINE_TEMPLATE
  [[ -f $template/.complete ]] && return 0
  _vb_lock "$template"
  [[ -f $template/.complete ]] && { _vb_unlock; return 0; }
  _vb_log "creating the Wine prefix template (wineboot --init)"
  local stage log="$template.log"
  stage=$(mktemp -d "$template.stage.XXXXXX")
  WINEPREFIX="$stage" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    wineboot --init >"$log" 2>&1 \
    || { cat "$log" >&2; rm -rf "$stage"; _vb_unlock; _vb_die "wineboot failed (log: $log)"; return 1; }
  WINEPREFIX="$stage" wineserver -w || true
  touch "$stage/.complete"
  rm -rf "$template"
  mv "$stage" "$template"
  rm -f "$log"
  _vb_unlock
}

vellumir_bootstrap() {
  VELLUMIR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export VELLUMIR_ROOT
  mkdir -p "$VELLUMIR_CACHE" "$(dirname "$VELLUMIR_DEPS_PREFIX")"

  _vb_install_packages || return 1
  _vb_lock "$VELLUMIR_DEPS_PREFIX"
  if ! _vb_prefix_usable "$VELLUMIR_DEPS_PREFIX"; then
    _vb_ensure_deb_src && _vb_build_deps "$VELLUMIR_DEPS_PREFIX" || { _vb_unlock; return 1; }
  fi
  _vb_unlock
  _vb_wine_template || return 1
  _vb_log "dependencies: $VELLUMIR_DEPS_PREFIX ($(tr '\n' ';' <"$VELLUMIR_DEPS_PREFIX/VERSIONS"))"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  vellumir_bootstrap
  echo "VELLUMIR_DEPS_PREFIX=$VELLUMIR_DEPS_PREFIX"
fi
