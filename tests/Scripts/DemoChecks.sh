#!/usr/bin/env bash
# Checks of scripts/demo.sh that need no build of its own: the rules of scripts/demo-helpers.sh (the
# secret it seals, the build folders it takes, the command lines Windows holds) case by case, and
# the demo itself stopping before it builds: on several arguments, on a folder of another build
# type, and in a build folder that another demo holds, naming that folder as an absolute path
# although it was given relative to the current folder (Wine takes absolute paths only).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scratch=$(mktemp -d)
trap 'touch "$scratch/release"; wait; rm -rf "$scratch"' EXIT
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
held() { printf 'ok: %s\n' "$*"; }
# shellcheck source=../../scripts/demo-helpers.sh
source "$root/scripts/demo-helpers.sh"
export LC_ALL=C.UTF-8

# The secret: each row gives the secret expected (or "-" for a refusal), then the demo's arguments.
secret_case() {
  local label=$1 want=$2 said rc
  shift 2
  secret="(unset)"
  said=$(demo_secret "$@" 2>&1 && printf '%s' "$secret")
  rc=$?
  if [[ $want == - ]]; then
    if [[ $rc == 0 || $said != "demo: give at most one argument, the secret text, got $#; quote"* ]]; then
      fail "$label: exit $rc, said '$said', expected a refusal"
    else
      held "$label"
    fi
  elif [[ $rc != 0 || $said != "$want" ]]; then
    fail "$label: exit $rc, secret '$said', expected '$want'"
  else
    held "$label"
  fi
}
secret_case "no argument: the default secret" "$demo_default_secret"
secret_case "an empty argument: the empty secret, not the default" "" ""
secret_case "one argument of several words: all of it" "two words" "two words"
secret_case "two arguments: refused, not the first one sealed" - two words

# Lengths in UTF-16 units of the command line that quotes every argument, its NUL included.
length_case() {
  local label=$1 want=$2 got
  shift 2
  got=$(command_line_length "$@")
  if [[ $got == "$want" ]]; then held "$label: $got"; else fail "$label: length $got, expected $want"; fi
}
length_case "one ASCII argument: quotes, separator, NUL" 7 abc
length_case "an empty argument still takes its quotes" 4 ""
length_case "a quote inside an argument counts twice" 8 'a"b'
length_case "two-byte UTF-8, one UTF-16 unit" 5 "é"
length_case "a character past U+FFFF is a surrogate pair: two units" 6 "😀"
length_case "two arguments" 11 ab "😀"

# The limit: 32767 units fit, 32768 do not, counted in UTF-16 units.
fits_case() {
  local label=$1 want=$2 arg=$3 got rc
  got=$(command_line_fits "$arg")
  rc=$?
  if [[ $got != "$want" ]]; then
    fail "$label: length $got, expected $want"
  elif ((want <= 32767 && rc != 0 || want > 32767 && rc == 0)); then
    fail "$label: length $got, fits answered $rc"
  else
    held "$label"
  fi
}
x32761=$(printf 'x%.0s' $(seq 32761))
fits_case "32767 units fit" 32767 "${x32761}xx"
fits_case "32768 units do not fit" 32768 "${x32761}xxx"
fits_case "32767 units, a surrogate pair the last two, fit" 32767 "${x32761}😀"
fits_case "32768 units, a surrogate pair the last two, do not fit" 32768 "${x32761}x😀"

# The build folder: each row makes a folder (configured for a build type, or not at all) and gives
# what the demo must say of it (a pattern, or nothing when it takes the folder).
build_case() {
  local label=$1 type=$2 want=$3 dir said
  dir=$(mktemp -d "$scratch/build.XXXXXX")
  case $type in
    none) rmdir "$dir" ;;
    unconfigured) ;;
    *) printf 'CMAKE_BUILD_TYPE:STRING=%s\nCMAKE_GENERATOR:INTERNAL=Ninja\n' "$type" >"$dir/CMakeCache.txt" ;;
  esac
  said=$(demo_build_problem "$dir")
  if [[ -z $want && -n $said ]] || [[ -n $want && ! $said =~ $want ]]; then
    fail "$label: said '$said', expected '${want:-nothing}'"
  else
    held "$label"
  fi
}
build_case "a folder not made yet: taken" none ""
build_case "a folder not configured: taken" unconfigured ""
build_case "a Debug build: taken" Debug ""
build_case "a Release build: refused" Release \
  "^$scratch/build\.[^ ]+ is configured as a Release build \(CMAKE_BUILD_TYPE in its CMakeCache\.txt\), and the demo would make it a Debug build of the debug preset: give the demo a folder of its own with VELLUMIR_DEMO_BUILD$"
build_case "a RelWithDebInfo build: refused" RelWithDebInfo "is configured as a RelWithDebInfo build"
build_case "a build of no type: refused" "" "is configured with no build type"

# The demo itself. A stand-in cmake on PATH stops any run that gets past its checks before it builds.
stubs=$scratch/stubs
mkdir -p "$stubs"
printf '#!/usr/bin/env bash\necho "stand-in cmake: the demo went on to build"; exit 1\n' >"$stubs/cmake"
chmod +x "$stubs/cmake"
demo() { PATH="$stubs:$PATH" timeout 300 bash "$root/scripts/demo.sh" "$@" 2>&1; }
cd "$scratch" || exit 1

said=$(VELLUMIR_DEMO_BUILD=build/two-words demo two words)
rc=$?
if [[ $rc != 1 || $said != "demo: give at most one argument, the secret text, got 2;"* ]]; then
  fail "demo with two arguments: exit $rc, said: $said"
elif [[ -e $scratch/build/two-words ]]; then
  fail "demo with two arguments: went on to its build folder"
else
  held "demo with two arguments stops before anything else"
fi

mkdir -p "$scratch/build/release"
printf 'CMAKE_BUILD_TYPE:STRING=Release\n' >"$scratch/build/release/CMakeCache.txt"
said=$(VELLUMIR_DEMO_BUILD=build/release demo)
rc=$?
expected="demo: $scratch/build/release is configured as a Release build"
if [[ $rc != 1 || $said != *"$expected"* ]]; then
  fail "demo in a Release build folder: exit $rc, said: $said"
elif [[ $(cat "$scratch/build/release/CMakeCache.txt") != "CMAKE_BUILD_TYPE:STRING=Release" ]] \
     || [[ -e $scratch/build/release/demo.lock ]]; then
  fail "demo in a Release build folder: the folder was changed"
else
  held "demo in a Release build folder (given relative) stops, names it absolutely and leaves it as it was"
fi

mkdir -p "$scratch/build/demo2"
(
  exec 7>"$scratch/build/demo2/demo.lock"
  flock 7
  touch "$scratch/holding"
  while [[ ! -e $scratch/release ]]; do sleep 0.05; done
) &
while [[ ! -e $scratch/holding ]]; do sleep 0.05; done
said=$(VELLUMIR_DEMO_BUILD=build/demo2 demo)
rc=$?
expected="demo: another demo runs in $scratch/build/demo2 (it holds $scratch/build/demo2/demo.lock)"
if [[ $rc != 1 || $said != *"$expected"* ]]; then
  fail "a second demo in a held build folder: exit $rc, said: $said"
elif [[ -e $scratch/build/demo2/CMakeCache.txt ]]; then
  fail "the second demo configured the build folder the first one holds"
else
  held "a second demo in a held build folder (given relative) stops and names it absolutely"
fi

if [[ $failures != 0 ]]; then
  echo "$failures demo check(s) failed"
  exit 1
fi
