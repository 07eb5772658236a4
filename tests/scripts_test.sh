#!/usr/bin/env bash
# The scripts' refusals as a person meets them: a command line that names a build the
# wrong way ends with exit code 2 and says which variable takes what, before anything is
# set up, built or made.
# Usage: scripts_test.sh <the repository>
set -uo pipefail
top=$1
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
cd "$here"
failed=0

# expect <exit code> <a line of its stderr> <command...>
expect() {
  local code=$1 line=$2
  shift 2
  local err status
  err=$("$@" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne "$code" ] || ! grep -qxF -- "$line" <<<"$err"; then
    echo "FAIL: $* gave $status and: $err"
    echo "      wanted $code and: $line"
    failed=1
  fi
}

expect 2 "TOVASK_BUILD takes a build folder, not the build name x64-lua54: say TOVASK_BUILDS=x64-lua54 for the build in build/x64-lua54, or TOVASK_BUILD=./x64-lua54 for a folder of that name here" \
  env TOVASK_BUILD=x64-lua54 "$top/scripts/build"
expect 2 "TOVASK_BUILDS takes build names (x86-lua51 x64-lua51 x64-lua53 x64-lua54), not x64" \
  env TOVASK_BUILDS=x64 "$top/scripts/test"
expect 2 "TOVASK_BUILD_KIND takes a build name (x86-lua51 x64-lua51 x64-lua53 x64-lua54), not lua54" \
  env TOVASK_BUILD="$here/mine" TOVASK_BUILD_KIND=lua54 "$top/scripts/bench"
expect 2 "demo: one build at a time, not x86-lua51 x64-lua51" env TOVASK_BUILDS="x86-lua51 x64-lua51" "$top/scripts/demo"
expect 2 "front: there is no $here/none/bin/tovask_front.exe yet: scripts/terminal (or scripts/build) builds it" \
  env TOVASK_BUILD="$here/none" TOVASK_BUILD_KIND=x64-lua51 "$top/scripts/front" ping Tovask 'C:\QUIK'
if [ -n "$(ls -A "$here")" ]; then
  echo "FAIL: a refused run made $(ls -A "$here")"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "passed"
exit "$failed"
