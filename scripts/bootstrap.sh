#!/usr/bin/env bash
# Shared setup of the test and demo commands: Debian packages, then the mingw builds of
# OpenSSL (libcrypto), fmt, spdlog and GoogleTest in a versioned cache prefix outside the tree.
#
# Sourced by scripts/test.sh and scripts/demo.sh (they call vellumir_bootstrap); it can also be run
# on its own. After it, VELLUMIR_DEPS_PREFIX names the complete prefix.
#
# Settings (environment): VELLUMIR_CACHE and VELLUMIR_DEPS_PREFIX, as scripts/locations.sh describes.

# The revision names the dependency prefix and the Wine template; locations.sh reads it for the
# build and the Wine runner alike. Bump it when the way the dependencies are built changes: a new
# prefix is then built beside the old one.
# shellcheck source=locations.sh
source "$(dirname "${BASH_SOURCE[0]}")/locations.sh" || { return 1 2>/dev/null || exit 1; }

VELLUMIR_PACKAGES=(
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine wine64 osslsigncode cmake ninja-build googletest openssl
  dpkg-dev make perl xz-utils ca-certificates
)

_vb_log() { printf '[bootstrap] %s\n' "$*" >&2; }
_vb_die() { printf '[bootstrap] error: %s\n' "$*" >&2; return 1; }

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
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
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

# Fetches and unpacks the newest version of a source package whose files all exist in the archive
# (the security suite sometimes serves a newer orig tarball before its .dsc). dpkg-source checks
# every file against the .dsc checksums while it unpacks.
_vb_fetch_source() {
  local pkg=$1 dest=$2 work versions v
  work=$(mktemp -d "$dest.fetch.XXXXXX")
  versions=$(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/{print $2}' | sort -rV | uniq)
  if [[ -z $versions ]]; then
    _vb_apt_update_once || return 1
    versions=$(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/{print $2}' | sort -rV | uniq)
  fi
  [[ -n $versions ]] || _vb_die "no source package $pkg known to apt" || return 1
  for v in $versions; do
    rm -rf "${work:?}"/*
    if (cd "$work" && apt-get source -qq --download-only "$pkg=$v" >/dev/null 2>&1) \
       && ls "$work"/*.dsc >/dev/null 2>&1 \
       && (cd "$work" && dpkg-source -x ./*.dsc src >/dev/null 2>&1); then
      _vb_log "$pkg $v"
      echo "$pkg $v" >>"$dest/VERSIONS"
      mv "$work/src" "$dest/src-$pkg"
      rm -rf "$work"
      return 0
    fi
    _vb_log "$pkg $v: not complete in the archive, trying an older version"
  done
  rm -rf "$work"
  _vb_die "no complete source of $pkg could be fetched"
}

_vb_cmake_build() {
  local src=$1 build=$2 prefix=$3
  shift 3
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$VELLUMIR_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$build.log" 2>&1 \
    && cmake --build "$build" -j"$(nproc)" >>"$build.log" 2>&1 \
    && cmake --install "$build" >>"$build.log" 2>&1 \
    || { tail -30 "$build.log" >&2; _vb_die "building $(basename "$src") failed (log: $build.log)"; }
}

_vb_build_deps() {
  local prefix=$1 stage
  stage=$(mktemp -d "$prefix.stage.XXXXXX")
  local out="$stage/prefix" jobs
  jobs=$(nproc)
  mkdir -p "$out"
  _vb_fetch_source openssl "$stage" && _vb_fetch_source fmtlib "$stage" && _vb_fetch_source spdlog "$stage" \
    || { rm -rf "$stage"; return 1; }

  _vb_log "building OpenSSL libcrypto for x86_64-w64-mingw32"
  (cd "$stage/src-openssl" \
     && ./Configure mingw64 no-shared no-tests --prefix="$out" --libdir=lib \
          --cross-compile-prefix=x86_64-w64-mingw32- >"$stage/openssl.log" 2>&1 \
     && make -j"$jobs" build_libs >>"$stage/openssl.log" 2>&1 \
     && make install_dev >>"$stage/openssl.log" 2>&1) \
    || { tail -30 "$stage/openssl.log" >&2; rm -rf "$stage"; _vb_die "building OpenSSL failed"; return 1; }

  _vb_log "building fmt"
  _vb_cmake_build "$stage/src-fmtlib" "$stage/build-fmt" "$out" -DFMT_TEST=OFF -DFMT_DOC=OFF \
    || { rm -rf "$stage"; return 1; }
  _vb_log "building spdlog (compiled library, external fmt)"
  _vb_cmake_build "$stage/src-spdlog" "$stage/build-spdlog" "$out" -DSPDLOG_FMT_EXTERNAL=ON \
      -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_SHARED=OFF \
    || { rm -rf "$stage"; return 1; }
  _vb_log "building GoogleTest and GoogleMock from /usr/src/googletest"
  echo "googletest $(dpkg-query -W -f='${Version}' googletest)" >>"$stage/VERSIONS"
  _vb_cmake_build /usr/src/googletest "$stage/build-gtest" "$out" -Dgtest_disable_pthreads=OFF \
    || { rm -rf "$stage"; return 1; }

  cp "$stage/VERSIONS" "$out/VERSIONS"
  touch "$out/.complete"
  # Only a finished prefix ever appears under its final name.
  rm -rf "$prefix"
  mv "$out" "$prefix"
  rm -rf "$stage"
}

# A Wine prefix initialised once and copied into each build; wineboot is the slow step.
_vb_wine_template() {
  local template=$VELLUMIR_WINE_TEMPLATE
  [[ -f $template/.complete ]] && return 0
  _vb_log "creating the Wine prefix template (wineboot --init)"
  local stage
  stage=$(mktemp -d "$template.stage.XXXXXX")
  WINEPREFIX="$stage" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    wineboot --init >"$stage.log" 2>&1 || { cat "$stage.log" >&2; rm -rf "$stage"; _vb_die "wineboot failed"; return 1; }
  WINEPREFIX="$stage" wineserver -w || true
  touch "$stage/.complete"
  rm -rf "$template"
  mv "$stage" "$template"
  rm -f "$stage.log"
}

vellumir_bootstrap() {
  VELLUMIR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export VELLUMIR_ROOT
  mkdir -p "$VELLUMIR_CACHE" "$(dirname "$VELLUMIR_DEPS_PREFIX")"

  _vb_install_packages || return 1
  if [[ ! -f $VELLUMIR_DEPS_PREFIX/.complete ]]; then
    _vb_ensure_deb_src || return 1
    _vb_build_deps "$VELLUMIR_DEPS_PREFIX" || return 1
  fi
  _vb_wine_template || return 1
  _vb_log "dependencies: $VELLUMIR_DEPS_PREFIX ($(tr '\n' ';' <"$VELLUMIR_DEPS_PREFIX/VERSIONS"))"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -euo pipefail
  vellumir_bootstrap
  echo "VELLUMIR_DEPS_PREFIX=$VELLUMIR_DEPS_PREFIX"
fi
