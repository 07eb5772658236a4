#!/usr/bin/env bash
# The facts of TovaskAgent.dll that let it load from a terminal folder with nothing
# beside it: a 32-bit PE DLL, one export, imports of qlua.dll and Windows system DLLs only.
set -euo pipefail
dll="$1"
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
headers=$($objdump -p "$dll")
fail() { echo "FAIL: $*"; exit 1; }

$objdump -f "$dll" | grep -q 'file format pei-i386' || fail "not a PE32 i386 file"
grep -A12 '^Characteristics' <<<"$headers" | grep -qw 'DLL' || fail "not a DLL"
grep -A12 '^Characteristics' <<<"$headers" | grep -q '32 bit words' || fail "not 32-bit"

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^\s*\[ *[0-9]*\] //p')
[ "$exports" = "luaopen_TovaskAgent" ] || fail "exports: $exports"

allowed='^(qlua\.dll|KERNEL32\.dll|msvcrt\.dll|RPCRT4\.dll|ADVAPI32\.dll|USER32\.dll|ntdll\.dll)$'
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
while read -r name; do
  [[ "$name" =~ $allowed ]] || fail "imports $name"
done <<<"$imports"
grep -qx 'qlua.dll' <<<"$imports" || fail "does not import qlua.dll"

# From qlua.dll only the Lua interface: a terminal's interpreter exports nothing else
# (the lock counter of the simulator's qlua.dll is for the benchmarks).
qlua_names=$(sed -n '/DLL Name: qlua.dll/,/DLL Name:/p' <<<"$headers" | awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print $3}')
[ -n "$qlua_names" ] || fail "no names imported from qlua.dll"
while read -r name; do
  [[ "$name" =~ ^luaL?_ ]] || fail "imports $name from qlua.dll"
done <<<"$qlua_names"

echo "exports: $exports"
echo "imports: $(tr '\n' ' ' <<<"$imports")"
echo "1 passed, 0 failed"
