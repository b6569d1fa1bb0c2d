#!/usr/bin/env bash
# The demo's own rules, apart from its steps so they can be checked without Wine or a build:
# which secret it seals, which build folder it may take, and whether a command line fits Windows.
# Sourced by scripts/demo.sh and tests/Scripts/DemoChecks.sh.

demo_default_secret="Vellumir demo secret: correct horse battery staple"

# Sets `secret` to the one argument given, kept as it is (an empty one is the empty secret), or to
# the default text. Several arguments are refused: the words after the first would be dropped.
demo_secret() {
  if (($# > 1)); then
    printf 'demo: give at most one argument, the secret text, got %d; quote a secret of several words:' "$#" >&2
    printf ' scripts/demo.sh "two words"\n' >&2
    return 1
  fi
  # shellcheck disable=SC2034 # the caller's variable
  if (($# == 1)); then secret=$1; else secret=$demo_default_secret; fi
}

# Says why the demo may not take `build`, or nothing when it may: the demo configures the debug
# preset there, which would quietly turn a folder of another build type into a Debug build.
demo_build_problem() {
  local build=$1 type
  [[ -f $build/CMakeCache.txt ]] || return 0
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [[ $type == Debug ]] && return 0
  local as="as a $type build"
  [[ -n $type ]] || as="with no build type"
  printf '%s is configured %s (CMAKE_BUILD_TYPE in its CMakeCache.txt), and the demo would make it a Debug' \
    "$build" "$as"
  printf ' build of the debug preset: give the demo a folder of its own with VELLUMIR_DEMO_BUILD\n'
}

# A Windows command line holds at most 32767 UTF-16 units, its NUL included.
command_line_limit=32767
utf16_length() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | wc -c | awk '{print $1 / 2}'; }
# The length of the command line that quotes each argument (a quote doubled inside one counts twice).
command_line_length() {
  local total=0 arg
  for arg in "$@"; do
    arg=${arg//\"/\"\"}
    total=$((total + $(utf16_length "$arg") + 3))
  done
  echo $((total + 1))
}
# Prints the length of the arguments' command line; fails when a Windows command line cannot hold it.
command_line_fits() {
  local length
  length=$(command_line_length "$@")
  echo "$length"
  ((length <= command_line_limit))
}
