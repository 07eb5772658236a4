#!/usr/bin/env bash
# tovask_terminal in a console, as a person runs it: each run in a tmux pane of a tmux
# server of its own, under the build's Wine prefix, Ctrl-C typed into the pane, the
# program's output and exit code read from a file.
#   1. Ctrl-C stops the real agent in order: OnStop, main's end, the log closed, exit 0.
#   2. A script whose main does not end at OnStop: a second Ctrl-C ends the program at
#      once, with exit code 4.
# Usage: tovask_terminal_console_test.sh <folder of tovask_terminal.exe and the DLL> <Wine prefix>
set -euo pipefail
bin=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
command -v tmux >/dev/null || { echo "FAIL: tmux is not installed (scripts/setup installs it)"; exit 1; }
work=$(mktemp -d)
socket="tovask-console-$$"
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
folder=$(winepath -w "$work")
failed=0

# Runs tovask_terminal with `arguments` in a new pane named `name`; the output goes to
# $work/<name>.out, then the line "exit <code>".
start() {
  local name=$1
  shift
  local command="wine '$bin/tovask_terminal.exe' --folder '$folder'"
  for a in "$@"; do command+=" '$a'"; done
  tmux -L "$socket" new-session -d -s "$name" -x 160 -y 40 "$command > '$work/$name.out' 2>&1; echo \"exit \$?\" >> '$work/$name.out'"
}

# Waits up to 60 s for a line of the run's output that matches `pattern`.
waitFor() {
  local name=$1 pattern=$2
  for _ in $(seq 600); do
    grep -qE -- "$pattern" "$work/$name.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL: $name: no line matching '$pattern' came:"
  cat "$work/$name.out" 2>/dev/null || true
  return 1
}

# The run's lines without the log's time stamps, in order; checks that `expected` lines
# come in this order (others between).
expectInOrder() {
  local name=$1
  shift
  local lines
  lines=$(sed -E 's/^\[log\] [0-9.]+ [0-9:]+  /[log] /' "$work/$name.out")
  local rest=$lines
  for want in "$@"; do
    if ! grep -qxF -- "$want" <<<"$rest"; then
      echo "FAIL: $name: no '$want' in order in:"
      echo "$lines"
      failed=1
      return
    fi
    rest=$(awk -v w="$want" 'found { print } $0 == w && !found { found = 1 }' <<<"$rest")
  done
}

# 1. The agent, stopped in order by Ctrl-C.
start orderly --set AgentName=Console --set CommandBuffer=4096 --forever
waitFor orderly 'main started'
tmux -L "$socket" send-keys -t orderly C-c
waitFor orderly '^exit '
expectInOrder orderly "[log] main started" "[terminal] Ctrl-C: the script is stopped (Ctrl-C again ends at once)" \
  "[log] OnStop" "[log] Exit request" "[log] main stopped" "[log] *** Log closed" "[terminal] script stopped" "exit 0"

# 2. A main that does not end at OnStop: the second Ctrl-C ends the program.
cat >"$work/stubborn.lua" <<'LUA'
function main()
  message("stubborn main", 1)
  while true do sleep(20) end
end
function OnStop() message("OnStop, and main goes on", 1) end
LUA
start stubborn --launcher "$(winepath -w "$work/stubborn.lua")" --forever
waitFor stubborn 'stubborn main'
tmux -L "$socket" send-keys -t stubborn C-c
waitFor stubborn 'OnStop, and main goes on'
tmux -L "$socket" send-keys -t stubborn C-c
waitFor stubborn '^exit '
expectInOrder stubborn "[terminal] Ctrl-C: the script is stopped (Ctrl-C again ends at once)" \
  "[message icon 1] OnStop, and main goes on" "exit 4"
if grep -q 'script stopped' "$work/stubborn.out"; then
  echo "FAIL: stubborn: the script stopped"
  failed=1
fi

[ "$failed" -eq 0 ] && echo "passed"
exit "$failed"
