#!/usr/bin/env bash
# The Wine server of a prefix that several scripts use at once (a test run beside a
# benchmark, or two test runs): the last of them to end stops it, never one that ends
# while another still runs its programs. wineserver and wineboot are stand-ins here that
# write down how they were called.
# Usage: wine_env_test.sh <the repository>
set -uo pipefail
top=$1
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
mkdir -p "$here/bin" "$here/build/wineprefix"
: >"$here/build/wineprefix/system.reg"  # a prefix that exists
for tool in wineserver wineboot; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$here" >"$here/bin/$tool"
  chmod +x "$here/bin/$tool"
done
export PATH="$here/bin:$PATH"
: >"$here/calls"
failed=0

# A script's use of the prefix: sources wine-env, runs its body, ends.
use() {
  build="$here/build" top="$top" bash -c "source \"$top/scripts/wine-env\"; $1"
}
# expect <what> <the stand-ins' calls so far, one a line>
expect() {
  local calls
  calls=$(cat "$here/calls")
  if [ "$calls" != "$2" ]; then
    echo "FAIL: $1: the calls were"
    sed 's/^/      /' "$here/calls"
    echo "      wanted"
    sed 's/^/      /' <<<"$2"
    failed=1
  fi
}

# A long run that is told when to end, and a short one that starts and ends meanwhile.
mkfifo "$here/ready" "$here/end"
use "echo >\"$here/ready\"; read -r _ <\"$here/end\"" &
long=$!
read -r _ <"$here/ready"
use ":"
expect "a run that ends while another runs" "wineserver -p
wineboot 
wineserver -p
wineboot "
echo >"$here/end"
wait "$long"
expect "the last run to end" "wineserver -p
wineboot 
wineserver -p
wineboot 
wineserver -k
wineserver -w"

# The mark of a script that was killed (a process that has ended) holds nothing.
bash -c 'exit 0' &
gone=$!
wait "$gone"
: >"$here/build/wineprefix/tovask-users/$gone"
: >"$here/calls"
use ":"
expect "a run beside the mark of a killed one" "wineserver -p
wineboot 
wineserver -k
wineserver -w"
if [ -n "$(ls "$here/build/wineprefix/tovask-users")" ]; then
  echo "FAIL: marks left: $(ls "$here/build/wineprefix/tovask-users")"
  failed=1
fi

[ "$failed" -eq 0 ] && echo "passed"
