#!/usr/bin/env bash
# The facts of TovaskAgent.dll that let it load from a terminal folder with nothing
# beside it: a PE DLL of the build's machine (PE32 i386 for x86, PE32+ x86-64 for x64),
# one export, imports of the build's Lua DLL and Windows system DLLs only.
# Usage: dll_facts.sh TovaskAgent.dll i686|x86_64 <Lua DLL file name>
set -euo pipefail
dll="$1"
machine="${2:-i686}"
lua_dll="${3:-qlua.dll}"
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
headers=$($objdump -p "$dll")
fail() { echo "FAIL: $*"; exit 1; }

format=$($objdump -f "$dll" | sed -n 's/.*file format //p')
magic=$(sed -n 's/^Magic\s*//p' <<<"$headers" | head -1)
characteristics=$(grep -A12 '^Characteristics' <<<"$headers")
grep -qw 'DLL' <<<"$characteristics" || fail "not a DLL"
case "$machine" in
  i686)
    [ "$format" = "pei-i386" ] || fail "file format $format, not pei-i386"
    [[ "$magic" == 010b* ]] || fail "optional header $magic, not PE32"
    grep -q '32 bit words' <<<"$characteristics" || fail "not marked 32-bit"
    ;;
  x86_64)
    [ "$format" = "pei-x86-64" ] || fail "file format $format, not pei-x86-64"
    [[ "$magic" == 020b* ]] || fail "optional header $magic, not PE32+"
    ;;
  *) fail "unknown machine $machine" ;;
esac

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^\s*\[ *[0-9]*\] //p')
[ "$exports" = "luaopen_TovaskAgent" ] || fail "exports: $exports"

lua_pattern=$(sed 's/\./\\./g' <<<"$lua_dll")
allowed="^($lua_pattern|KERNEL32\.dll|msvcrt\.dll|RPCRT4\.dll|ADVAPI32\.dll|USER32\.dll|ntdll\.dll)$"
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
while read -r name; do
  [[ "$name" =~ $allowed ]] || fail "imports $name"
done <<<"$imports"
grep -qxF "$lua_dll" <<<"$imports" || fail "does not import $lua_dll"

# From the Lua DLL only the Lua interface: a terminal's interpreter exports nothing else
# (the lock counter of the simulator's Lua DLL is for the benchmarks).
lua_names=$(sed -n "/DLL Name: $lua_pattern\$/,/DLL Name:/p" <<<"$headers" | awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print $3}')
[ -n "$lua_names" ] || fail "no names imported from $lua_dll"
while read -r name; do
  [[ "$name" =~ ^luaL?_ ]] || fail "imports $name from $lua_dll"
done <<<"$lua_names"

echo "format: $format ($magic)"
echo "exports: $exports"
echo "imports: $(tr '\n' ' ' <<<"$imports")"
echo "1 passed, 0 failed"
