#!/usr/bin/env bash
# tovask_front's command line as a person meets it, with no agent to find: what goes to
# stdout and to stderr, and the exit code, for help, usage errors and the errors that
# need no agent. Each case runs the program once under Wine.
# Usage: usage_test.sh BIN_FOLDER WINE_RUN
set -uo pipefail
bin=$1
wine_run=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run ARGS...: runs tovask_front; $code, $out and $err hold its exit code and output.
run() {
  "$wine_run" "$bin/tovask_front.exe" "$@" >"$work/out" 2>"$work/err" </dev/null
  code=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

# matches TEXT PATTERN: whether the whole of TEXT, with a line end after it, matches
# the extended regular expression PATTERN, in which ~ stands for a line end.
matches() {
  local re="^${2//\~/$'\n'}\$"
  [[ "$1"$'\n' =~ $re ]]
}

# expect NAME CODE OUT ERR: the last run's exit code and outputs; OUT and ERR are
# patterns for matches ("" for no output at all).
expect() {
  local name=$1 want_code=$2 want_out=$3 want_err=$4 problem=""
  [ "$code" = "$want_code" ] || problem+=" exit code $code, not $want_code;"
  if [ -z "$want_out" ]; then [ -z "$out" ] || problem+=" stdout not empty;"
  else matches "$out" "$want_out" || problem+=" stdout does not match;"; fi
  if [ -z "$want_err" ]; then [ -z "$err" ] || problem+=" stderr not empty;"
  else matches "$err" "$want_err" || problem+=" stderr does not match;"; fi
  if [ -n "$problem" ]; then
    echo "FAIL $name:$problem"
    echo "  stdout: $out"
    echo "  stderr: $err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# The commands of tests only, and their options, are not offered to a person.
hidden='hold|--die|--linger|--delay|--check|--full|--until|--pause|--stop-after|--stay'

run --help
expect help_to_stdout 0 'usage: tovask_front COMMAND NAME FOLDER .*trades +NAME FOLDER~.*--help tells .*~' ''
if grep -Eq -- "$hidden" <<<"$out"; then echo "FAIL help_offers_test_tools: $out"; failures=$((failures + 1)); fi

run
expect no_command 1 '' 'usage: tovask_front COMMAND .*~'

run bogus Tovask 'C:\QUIK'
expect unknown_command 1 '' 'unknown command bogus~usage: tovask_front COMMAND .*~'

for command in deals book securities order kill trades subscribe params; do
  run "$command" --help
  expect "help_of_$command" 0 "usage: tovask_front $command NAME FOLDER [^~]*~.*" ''
  if grep -Eq -- "$hidden" <<<"$out"; then
    echo "FAIL help_of_${command}_offers_test_tools: $out"
    failures=$((failures + 1))
  fi
done

# A wrong argument: what is wrong, then the usage of that command alone.
run order Tovask 'C:\QUIK' L01 CL1 SBER TQBR X 250 1
expect bad_operation 1 '' 'the operation is B or S \(buy or sell\), not X~'\
'usage: tovask_front order NAME FOLDER ACCOUNT CLIENT_CODE SEC CLASS B\|S PRICE QUANTITY '\
'\[--follow S\] \[--timeout S \(10\)\] \[--no-wait\]~'
run kill Tovask 'C:\QUIK' SBER TQBR 5000000001 --follow
expect option_without_value 1 '' '--follow needs a value: --follow S~usage: tovask_front kill [^~]*~'
run kill Tovask 'C:\QUIK' SBER TQBR 5000000001 --follow soon
expect option_bad_value 1 '' 'bad seconds of --follow: soon~usage: tovask_front kill [^~]*~'
run book Tovask 'C:\QUIK' SBER
expect missing_argument 1 '' 'missing CLASS~usage: tovask_front book NAME FOLDER SEC CLASS [^~]*~'
run ping Tovask 'C:\QUIK' extra
expect extra_argument 1 '' 'unexpected argument extra~usage: tovask_front ping NAME FOLDER~'
run deals Tovask 'C:\QUIK' --bogus
expect unknown_option 1 '' 'unknown option --bogus~usage: tovask_front deals NAME FOLDER [^~]*~'
run securities Tovask 'C:\QUIK' --format xml
expect unknown_format 1 '' 'unknown format xml \(csv or json\)~usage: tovask_front securities [^~]*~'

# Errors of the run: "error KIND: text" on stderr, exit code 2, nothing on stdout.
run securities Tovask 'C:\QUIK-none' --out 'Z:\absent-folder-of-tovask\s.csv'
expect bad_out 2 '' 'error Output: cannot write Z:\\absent-folder-of-tovask\\s\.csv: No such file or directory~'
run ping NoSuchAgent 'C:\QUIK-none\'
expect not_found 2 '' "error NotFound: no agent NoSuchAgent serves in C:\\\\QUIK-none: the agent's name "\
"\(AgentName\) and the terminal's working folder must be the terminal's exactly, letter case included "\
"\(OpenFileMappingA: no object named NoSuchAgent\\\$C::QUIK-none\\\$mem\)~"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
