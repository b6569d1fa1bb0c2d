#!/usr/bin/env bash
# Checks the built Vellumir.dll with objdump: a PE32+ image that exports exactly CheckParentProcess,
# GetParentProcessId, IsValidQuillfenSignature and ReadSecret at ordinals 1-4 by plain names, and
# imports nothing but system DLLs (the C++ runtime and the libraries are linked in).
#
#   check-exports.sh OBJDUMP Vellumir.dll
set -euo pipefail
objdump=$1 dll=$2
dump=$("$objdump" -p "$dll")
fail=0
problem() { echo "FAIL: $*"; fail=1; }

grep -Eq '^Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)' <<<"$dump" || problem "not a PE32+ image"
grep -Eq 'file format pei-x86-64' < <("$objdump" -f "$dll") || problem "not an x86-64 image"

base=$(awk '/^Ordinal Base/ {print $3; exit}' <<<"$dump")
[[ -n $base ]] || problem "no export table"
# "[Ordinal/Name Pointer] Table" lists "[index] name" with ordinal = base + index.
actual=$(awk -v base="${base:-0}" '
  /^\[Ordinal\/Name Pointer\] Table/ {inside=1; next}
  inside && /^[[:space:]]*\[/ {gsub(/[][]/, " "); print base + $1, $2; next}
  inside {inside=0}' <<<"$dump")
expected=$'1 CheckParentProcess\n2 GetParentProcessId\n3 IsValidQuillfenSignature\n4 ReadSecret'
if [[ $actual != "$expected" ]]; then
  problem "exports differ"
  echo "expected:"; echo "$expected"
  echo "actual:"; echo "$actual"
fi
count=$(grep -c '+base\[' <<<"$dump" || true)
[[ $count == 4 ]] || problem "export address table has $count entries, expected 4"

allowed='^(ADVAPI32|CRYPT32|KERNEL32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|ole32|OLEAUT32|SHELL32|USER32|WINTRUST|WS2_32|bcrypt|ntdll|taskschd|RPCRT4)\.dll$'
while read -r dll_name; do
  grep -Eiq "$allowed" <<<"$dll_name" || problem "imports a non-system DLL: $dll_name"
done < <(awk '/DLL Name:/ {print $3}' <<<"$dump")

if [[ $fail == 0 ]]; then
  echo "Vellumir.dll: PE32+, exports:"; echo "$actual"
  echo "imports: $(awk '/DLL Name:/ {printf "%s ", $3}' <<<"$dump")"
fi
exit $fail
