#!/usr/bin/env bash
# The main job, end to end under Wine: builds the debug preset, makes a demo Wine prefix, installs the
# sample remote-shell host Brunevo.exe (signed as the maker under a test PKI made here) at its
# admitted path with Vellumir.dll beside it, renews the store password, seals a secret, and runs the
# host, which reads the secret back through ReadSecret and calls the other exports. Then an unsigned
# copy of the host at the same path is refused at load. Everything is a real call; nothing is canned.
#
#   scripts/demo.sh ["secret text"]        (an empty text is sealed as the empty secret)
#
# Settings (environment): VELLUMIR_DEMO_BUILD  build folder (default build/debug, the debug preset's;
#                                              a relative one is taken from the current folder)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=demo-helpers.sh
source "$here/demo-helpers.sh"
demo_secret "$@" || exit 1
# shellcheck source=bootstrap.sh
source "$here/bootstrap.sh"
vellumir_bootstrap

# Wine wants absolute paths (WINEPREFIX above all), and the demo works from the source folder.
default_build=$(realpath -m -- "$VELLUMIR_ROOT/build/debug")
build=$(realpath -m -- "${VELLUMIR_DEMO_BUILD:-$default_build}")
cd "$VELLUMIR_ROOT"
prefix=$build/demo-wineprefix
wine_run=$VELLUMIR_ROOT/scripts/wine-run.sh
# Arguments reach Windows programs as UTF-8 only under a UTF-8 locale.
export LC_ALL=C.UTF-8

step() { printf '\n==> %s\n' "$*"; }
# Wine's server outlives the programs it runs: it must not inherit the demo's lock (fd 7).
run() { "$wine_run" --prefix "$prefix" "$@" 7>&- | tr -d '\r'; return "${PIPESTATUS[0]}"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

problem=$(demo_build_problem "$build")
[[ -z $problem ]] || die "$problem"
# Two demos in one build folder would build, install and run over each other.
mkdir -p "$build"
exec 7>"$build/demo.lock"
flock -n 7 || die "another demo runs in $build (it holds $build/demo.lock); wait for it to finish," \
  "or give this one its own folder with VELLUMIR_DEMO_BUILD"

step "Building the debug preset in $build"
if [[ $build == "$default_build" ]]; then
  cmake --preset debug -DVELLUMIR_DEPS_PREFIX="$VELLUMIR_DEPS_PREFIX" >/dev/null
else
  cmake --preset debug -B "$build" -DVELLUMIR_DEPS_PREFIX="$VELLUMIR_DEPS_PREFIX" >/dev/null
fi
cmake --build "$build"

fixture_bin=$build/tests/Security/fixtures/bin
dll=$build/library/Vellumir.dll
install_dir="$prefix/drive_c/Program Files (x86)/Quillfen/Tovrelin"
host_windows='C:\Program Files (x86)\Quillfen\Tovrelin\Applications\Brunevo\Brunevo.exe'
service_windows='C:\Program Files (x86)\Quillfen\Tovrelin\TovrelinService.exe'

step "Demo Wine prefix $prefix, test PKI, signed fixtures, test root trusted in the prefix"
bash "$VELLUMIR_ROOT/tests/Security/fixtures/make-fixtures.sh" "$fixture_bin" "$build/demo-fixtures" "$prefix" 7>&-
signed=$build/demo-fixtures/signed
# Started as the suite starts its prefix: the wineserver then stays until the demo's stop step (or,
# should the demo end early, until its watcher stops it), so a program it ends never counts as done.
"$wine_run" --prefix "$prefix" --start 7>&-

step "Installing the signed host, the DLL and the signed host service at the install path"
mkdir -p "$install_dir/Applications/Brunevo"
cp "$signed/brunevo-maker.exe" "$install_dir/Applications/Brunevo/Brunevo.exe"
cp "$dll" "$install_dir/Applications/Brunevo/Vellumir.dll"
cp "$signed/service-maker.exe" "$install_dir/TovrelinService.exe"
ls -l "$install_dir" "$install_dir/Applications/Brunevo"

step "Renewing the store password (Credential Manager entry Quillfen/Tovrelin)"
run "$fixture_bin/VellumirSeal.exe" renew

step "Sealing the secret: \"$secret\""
seal_windows="Z:${fixture_bin//\//\\}\\VellumirSeal.exe"
length=$(command_line_fits "$seal_windows" seal "$secret") \
  || die "the secret makes a command line of $length characters for VellumirSeal.exe, past the" \
    "$command_line_limit a Windows command line holds: give a shorter secret"
sealed=$(run "$fixture_bin/VellumirSeal.exe" seal "$secret") || die "VellumirSeal.exe could not seal the secret"
echo "sealed text: $sealed"
# The demo hands the sealed text to the host on its command line, through the host service's.
length=$(command_line_fits "$service_windows" "$host_windows" demo "$sealed") \
  || die "the sealed text is ${#sealed} characters: the host service's command line to the host would" \
    "be $length, past the $command_line_limit a Windows command line holds, and the demo passes the" \
    "sealed text there: give a shorter secret"

step "Running the host through its host service (ReadSecret with size 0, then the learned size)"
output=$(run "$service_windows" "$host_windows" demo "$sealed") || { echo "$output"; exit 1; }
echo "$output"
grep -qxF "secret: $secret" <<<"$output" || { echo "demo: the secret did not read back" >&2; exit 1; }
grep -qxF "CheckParentProcess: 1" <<<"$output" || { echo "demo: the host service was not admitted as parent" >&2; exit 1; }

step "Running the host directly: its parent is not the host service"
run "$host_windows" check-parent || true

step "An unsigned copy of the host at the admitted path is refused at load"
cp "$signed/brunevo-unsigned.exe" "$install_dir/Applications/Brunevo/Brunevo.exe"
set +e
run "$host_windows" demo "$sealed"
rc=$?
set -e
cp "$signed/brunevo-maker.exe" "$install_dir/Applications/Brunevo/Brunevo.exe"
if [[ $rc != 10 ]]; then
  echo "demo: the unsigned host was not refused (exit $rc)" >&2
  exit 1
fi
echo "unsigned host: LoadLibrary refused (error 1114, DllMain returned FALSE), exit code $rc"

"$wine_run" --prefix "$prefix" --stop 7>&-
step "Done: secret read back by the signed host; unsigned host refused."
