#!/usr/bin/env bash
# Checks of scripts/bootstrap.sh's own logic on the build machine (no Wine, no archive): the pinned
# versions, the fallback, the reuse of a prefix, stale stages and the logs a failure names. The
# archive tools are stand-ins on PATH that offer and serve what each case says; every prefix, stage
# and log lives in a scratch folder.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
held() { printf 'ok: %s\n' "$*"; }

# Stand-ins for the archive. STUB_OFFERED: versions apt-cache lists; STUB_COMPLETE: pkg=version pairs
# whose .dsc can be fetched; STUB_GTEST: the installed googletest version; STUB_MISSING: the packages
# not installed; STUB_INSTALLS: the file that apt-get install writes what it was asked for to.
stubs=$scratch/stubs
mkdir -p "$stubs"
cat >"$stubs/apt-cache" <<'STUB'
#!/usr/bin/env bash
for v in $STUB_OFFERED; do printf 'Package: %s\nVersion: %s\n\n' "$2" "$v"; done
STUB
cat >"$stubs/apt-get" <<'STUB'
#!/usr/bin/env bash
[[ $1 == update ]] && exit 0
if [[ $1 == install ]]; then shift; echo "$*" >>"$STUB_INSTALLS"; exit 0; fi
want=${!#}
for ok in $STUB_COMPLETE; do [[ $ok == "$want" ]] && { touch "${want%%=*}.dsc"; exit 0; }; done
exit 100
STUB
cat >"$stubs/dpkg-source" <<'STUB'
#!/usr/bin/env bash
mkdir -p "${!#}"
STUB
cat >"$stubs/dpkg-query" <<'STUB'
#!/usr/bin/env bash
if [[ $2 == '-f=${Status}' ]]; then
  for p in $STUB_MISSING; do [[ $p == "$3" ]] && exit 1; done
  printf 'install ok installed'
else
  printf '%s' "$STUB_GTEST"
fi
STUB
cat >"$stubs/cmake" <<'STUB'
#!/usr/bin/env bash
echo "stand-in cmake: configure error"; exit 1
STUB
chmod +x "$stubs"/*
export PATH="$stubs:$PATH"
export VELLUMIR_CACHE=$scratch/cache VELLUMIR_DEPS_PREFIX="" VELLUMIR_WINE_TEMPLATE=""
# shellcheck source=../../scripts/bootstrap.sh
source "$root/scripts/bootstrap.sh"
VELLUMIR_ROOT=$root
_vb_apt_updated=1

pin_openssl=$(_vb_pin openssl)
pin_gtest=$(_vb_pin googletest)
[[ -n $pin_openssl && -n $pin_gtest ]] || fail "cmake/deps-revision.txt pins openssl and googletest"

# Fetching: each row is a case, the versions offered, the complete ones, fallback asked or not, and
# what must come of it: the version recorded (or "-" for a stop) and a pattern of what is said
# (an extended regular expression over all of it, lines included).
newer=9.9.9-1~deb12u9
older=3.0.1-1~deb12u1
fetch_case() {
  local label=$1 offered=$2 complete=$3 fallback=$4 want_recorded=$5 want_said=$6 dest said recorded
  dest=$(mktemp -d "$scratch/dest.XXXXXX")
  said=$(STUB_OFFERED=$offered STUB_COMPLETE=$complete VELLUMIR_DEPS_FALLBACK=$fallback \
         _vb_fetch_source openssl "$dest" 2>&1)
  recorded=$(awk '{print $2}' "$dest/VERSIONS" 2>/dev/null)
  [[ -n $recorded ]] || recorded=-
  if [[ $recorded != "$want_recorded" ]]; then
    fail "$label: recorded '$recorded', expected '$want_recorded' (said: $said)"
  elif [[ ! $said =~ $want_said ]]; then
    fail "$label: said '$said', expected it to match '$want_said'"
  elif [[ $want_recorded != - && ! -d $dest/src-openssl ]]; then
    fail "$label: no unpacked source"
  elif compgen -G "$dest/fetch-*" >/dev/null; then
    fail "$label: left its fetch folder behind"
  else
    held "$label"
  fi
}
fetch_case "pinned version complete: taken, though a newer one is offered" \
  "$newer $pin_openssl" "openssl=$newer openssl=$pin_openssl" 0 "$pin_openssl" "\[bootstrap\] openssl $pin_openssl$"
fetch_case "pinned version incomplete, no fallback: stops naming the pin and what is offered" \
  "$newer $pin_openssl $older" "openssl=$newer openssl=$older" 0 - \
  "error: openssl $pin_openssl, which revision r[0-9]+ pins .* offers: $newer, $pin_openssl, $older\..*VELLUMIR_DEPS_FALLBACK=1"
fetch_case "pinned version not offered, no fallback: stops" \
  "$newer" "openssl=$newer" 0 - "error: openssl $pin_openssl, which revision"
fetch_case "fallback asked: the newest complete one, with a warning naming both versions" \
  "9.9.10-1 $newer $pin_openssl" "openssl=$newer" 1 "$newer" \
  "9\.9\.10-1: not complete.*warning: openssl $pin_openssl, pinned by revision r[0-9]+, cannot be had: building openssl $newer instead"

gtest_case() {
  local label=$1 installed=$2 fallback=$3 want_rc=$4 want_said=$5 dest said rc
  dest=$(mktemp -d "$scratch/dest.XXXXXX")
  said=$(STUB_GTEST=$installed VELLUMIR_DEPS_FALLBACK=$fallback _vb_record_googletest "$dest" 2>&1)
  rc=$?
  said+=$'\n'$(cat "$dest/VERSIONS" 2>/dev/null)
  if [[ $rc != "$want_rc" || ! $said =~ $want_said ]]; then
    fail "$label: exit $rc, said '$said'"
  else
    held "$label"
  fi
}
gtest_case "googletest at its pin: recorded without a word" "$pin_gtest" 0 0 $'^\n'"googletest $pin_gtest$"
gtest_case "googletest at another version: stops naming both" "1.99-1" 0 1 \
  "googletest 1.99-1 is installed, revision r[0-9]+ pins $pin_gtest: apt-get install googletest=$pin_gtest"
gtest_case "googletest at another version, fallback asked: warned and recorded as built" "1.99-1" 1 0 \
  "warning: googletest $pin_gtest, pinned .* building googletest 1\.99-1 instead.*googletest 1\.99-1$"

# Installing: each row names the packages missing and what apt-get must be asked to install (nothing
# at all when none is missing). GoogleTest is built from the installed package's sources, so it is
# installed at its pinned version, never the newest the archive has.
install_case() {
  local label=$1 absent=$2 want=$3 installs=$scratch/installs said
  rm -f "$installs"
  if ! said=$(STUB_MISSING=$absent STUB_INSTALLS=$installs _vb_install_packages 2>&1); then
    fail "$label: failed, said '$said'"
  elif [[ $(cat "$installs" 2>/dev/null) != "$want" ]]; then
    fail "$label: apt-get install was asked for '$(cat "$installs" 2>/dev/null)', expected '$want'"
  else
    held "$label"
  fi
}
# The root check asks id; the stand-in answers as root whoever runs the checks.
id() { echo 0; }
install_case "nothing missing: apt-get not asked" "" ""
install_case "googletest missing: its pinned version" "googletest" "-y -qq googletest=$pin_gtest"
install_case "googletest and cmake missing: cmake as it comes, googletest pinned" "cmake googletest" \
  "-y -qq cmake googletest=$pin_gtest"
unset -f id

# Reuse: a prefix is taken only when it holds exactly the pins; with a fallback asked for, one that
# holds others is taken with a warning naming both.
prefix=$scratch/cache/deps-test
mkdir -p "$prefix"
touch "$prefix/.complete"
_vb_pins | sort -r >"$prefix/VERSIONS"
said=$(_vb_prefix_usable "$prefix" 2>&1) && [[ -z $said ]] && held "prefix with the pinned versions (any order) reused quietly" \
  || fail "prefix with the pinned versions not reused: $said"
_vb_pins | sed "s/^openssl .*/openssl $older/" >"$prefix/VERSIONS"
if said=$(_vb_prefix_usable "$prefix" 2>&1); then
  fail "prefix with openssl $older reused without a fallback"
elif grep -q "holds openssl $older;*, not the versions revision r[0-9]* pins: building them" <<<"$said"; then
  held "prefix with other versions rebuilt, and said why"
else
  fail "prefix with other versions: said '$said'"
fi
if said=$(VELLUMIR_DEPS_FALLBACK=1 _vb_prefix_usable "$prefix" 2>&1) \
   && grep -q "warning: $prefix holds openssl $older where revision r[0-9]* pins openssl $pin_openssl: used" <<<"$said"; then
  held "prefix with other versions, fallback asked: reused with a warning naming both"
else
  fail "prefix with other versions, fallback asked: said '$said'"
fi
rm "$prefix/.complete"
_vb_pins >"$prefix/VERSIONS"
_vb_prefix_usable "$prefix" 2>/dev/null && fail "incomplete prefix reused" || held "incomplete prefix not reused"

# Stale stages: a bootstrap killed mid-build leaves its stage; the next one removes it once it holds
# the lock, and not while another bootstrap holds it.
mkdir -p "$prefix.stage.killed/prefix"
(
  exec 8>"$prefix.lock"
  flock 8
  touch "$scratch/holding"
  while [[ ! -e $scratch/release ]]; do sleep 0.05; done
) &
holder=$!
while [[ ! -e $scratch/holding ]]; do sleep 0.05; done
(_vb_lock "$prefix" 2>"$scratch/lock.err"; touch "$scratch/locked") &
waiter=$!
sleep 0.5
if [[ -e $scratch/locked || ! -d $prefix.stage.killed ]]; then
  fail "a second bootstrap went on (or removed the stage) while the first held the lock"
elif ! grep -q "another bootstrap is building $prefix; waiting for it" "$scratch/lock.err"; then
  fail "the waiting bootstrap did not say why it waits: $(cat "$scratch/lock.err")"
else
  held "a second bootstrap waits for the lock and says so"
fi
touch "$scratch/release"
wait "$holder" "$waiter"
if [[ -d $prefix.stage.killed ]]; then
  fail "stale stage $prefix.stage.killed not removed"
elif ! grep -q "removing $prefix.stage.killed, left by a bootstrap that did not finish" "$scratch/lock.err"; then
  fail "stale stage removed without a word"
else
  held "a stale stage is removed once the lock is held"
fi

# A failed build names a log that is still there.
mkdir -p "$prefix.logs"
said=$(_vb_cmake_build "$scratch/src-fmtlib" "$prefix.stage.x/build" "$prefix" "$prefix.logs/fmt.log" 2>&1)
log=$(sed -n 's/.*failed (log: \(.*\))$/\1/p' <<<"$said")
if [[ -z $log ]] || ! grep -q "stand-in cmake: configure error" "$log"; then
  fail "failed build: said '$said', log '$log'"
else
  held "a failed build names its log, and the log holds the failure"
fi

if [[ $failures != 0 ]]; then
  echo "$failures bootstrap check(s) failed"
  exit 1
fi
