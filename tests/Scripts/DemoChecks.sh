#!/usr/bin/env bash
# Checks of scripts/demo.sh that need no build of its own: a second demo in a build folder that a
# demo holds stops at once and says so, naming that folder as an absolute path although it was given
# relative to the current folder (Wine takes absolute paths only).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scratch=$(mktemp -d)
trap 'touch "$scratch/release"; wait; rm -rf "$scratch"' EXIT
mkdir -p "$scratch/build/demo2"
(
  exec 7>"$scratch/build/demo2/demo.lock"
  flock 7
  touch "$scratch/holding"
  while [[ ! -e $scratch/release ]]; do sleep 0.05; done
) &
while [[ ! -e $scratch/holding ]]; do sleep 0.05; done

cd "$scratch"
said=$(VELLUMIR_DEMO_BUILD=build/demo2 timeout 300 bash "$root/scripts/demo.sh" 2>&1)
rc=$?
expected="demo: another demo runs in $scratch/build/demo2 (it holds $scratch/build/demo2/demo.lock)"
if [[ $rc != 1 || $said != *"$expected"* ]]; then
  printf 'FAIL: a second demo in a held build folder: exit %s, said:\n%s\n' "$rc" "$said"
  exit 1
fi
if [[ -e $scratch/build/demo2/CMakeCache.txt ]]; then
  echo "FAIL: the second demo configured the build folder the first one holds"
  exit 1
fi
echo "ok: a second demo in a held build folder (given relative) stops and names it absolutely"
