#!/usr/bin/env bash
# tovask_terminal and tovask_front as a person sees them on a console: Wine's console in
# tmux panes, read back with capture-pane. The terminal serves the agent with its demo's
# lists, trading and a book of SBER that changes four times a second; the front-end's
# commands run against it, each in a pane of its own. Skipped (exit code 77) without tmux.
# Usage: console_test.sh BIN_FOLDER WINE_RUN LAUNCHER
set -uo pipefail
bin=$1
wine_run=$2
launcher=$3
if ! command -v tmux >/dev/null; then
  echo "SKIPPED: tmux is not installed (scripts/setup installs it)"
  exit 77
fi
export LC_ALL=C.UTF-8  # the panes, and Wine's console in them, in UTF-8
socket=tovask-console-$$
work=$(mktemp -d)
tmx() { tmux -L "$socket" "$@"; }
trap 'tmx kill-server 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
windows() { local p=${1//\//\\}; echo "Z:$p"; }

# pane NAME WIDTH HEIGHT PROGRAM ARGS...: runs a program of the build in a new pane,
# which then says "EXIT=<code>" and stays.
pane() {
  local name=$1 width=$2 height=$3 program=$4
  shift 4
  local command
  command=$(printf '%q ' "$wine_run" "$bin/$program" "$@")
  tmx new-session -d -s "$name" -x "$width" -y "$height" "$command; echo EXIT=\$?; sleep 3600"
}
screen() { tmx capture-pane -p -t "$1"; }
everything() { tmx capture-pane -p -S -5000 -t "$1"; }  # with what scrolled off
# shows NAME TEXT [SECONDS]: waits until the pane (with what scrolled off) holds TEXT.
shows() {
  local end=$((SECONDS + ${3:-60}))
  while [ $SECONDS -lt $end ]; do
    everything "$1" | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  return 1
}

pane terminal 200 50 tovask_terminal.exe --launcher "$(windows "$launcher")" --seconds 600 --lists 3 --trading \
  --books 4 --quiet
if ! shows terminal "[terminal] working folder "; then
  fail "terminal_start: $(everything terminal)"
  exit 1
fi
folder=$(everything terminal | sed -n 's/^\[terminal\] working folder //p' | head -1)
front() { "$wine_run" "$bin/tovask_front.exe" "$@" </dev/null; }
until front ping Tovask "$folder" >/dev/null 2>&1; do
  [ $SECONDS -lt 60 ] || { fail "the agent did not serve: $(everything terminal)"; exit 1; }
  sleep 0.2
done

# ---- Cyrillic on a console, from both programs ----
if shows terminal "[message icon 1] Tovask запущен." 5; then echo "ok   terminal_message"; else
  fail "terminal_message: $(everything terminal | head -5)"; fi

pane list 150 20 tovask_front.exe securities Tovask "$folder"
if shows list "EXIT=0" && screen list | grep -qxF "SBER0,Сбербанк 0,TQBR,МБ ФР: Т+: Акции и ДР,0.01"; then
  echo "ok   list_on_the_console"
else
  fail "list_on_the_console: $(screen list)"
fi

# A list on the console itself: its records are whole, no progress line over them.
pane json 150 20 tovask_front.exe accounts Tovask "$folder" --format json
if shows json "EXIT=0" &&
   screen json | grep -qxF '{"client_code":"10002","trading_account":"L01-102","class_codes":["TQBR","EQOB"]}' &&
   screen json | grep -qx ']' && ! screen json | grep -qE 'records, [0-9]+ rows'; then
  echo "ok   list_records_whole_on_the_console"
else
  fail "list_records_whole_on_the_console: $(screen json)"
fi

pane refused 150 10 tovask_front.exe kill Tovask "$folder" SBER TQBR 5999999999
if shows refused "EXIT=5" && screen refused | grep -qE '^refused T[0-9]+: Заявка 5999999999 не найдена или не активна$'; then
  echo "ok   refusal_on_the_console"
else
  fail "refusal_on_the_console: $(screen refused)"
fi

# ---- the list's progress line: gone once the summary is there ----
pane progress 120 10 tovask_front.exe securities Tovask "$folder" --out "$(windows "$work/s.csv")"
if shows progress "EXIT=0"; then
  text=$(screen progress)
  if grep -qE 'records, [0-9]+ rows' <<<"$text" ||
     ! grep -qE '^securities: 5 records from 6 rows in 1 batches, [0-9.]+ ms$' <<<"$text"; then
    fail "progress_cleared: $text"
  elif ! grep -qF "SBER0,Сбербанк 0," "$work/s.csv"; then
    fail "progress_file_in_utf8: $(cat "$work/s.csv")"
  else
    echo "ok   progress_cleared"
  fi
else
  fail "progress_cleared: $(screen progress)"
fi

# ---- the live book: each drawing one whole snapshot ----
# book_ok OFFERS BIDS: whether stdin is a drawing of OFFERS offers and BIDS bids of the
# terminal's book, which has ten levels a side a price step (0.01) apart around a mid
# price: each side in steps of 0.01 from the highest price down, 0.02 between the sides.
book_ok() {
  awk -v offers="$1" -v bids="$2" '
    /^SBER TQBR  snapshot [0-9]+  offers 10  bids 10/ { title = 1 }
    $1 == "offer" { o[n++] = int($2 * 100 + 0.5) }
    $1 == "bid" { b[m++] = int($2 * 100 + 0.5) }
    END {
      if (!title) { print "no title"; exit 1 }
      if (n != offers || m != bids) { print n " offers and " m " bids"; exit 1 }
      for (i = 1; i < n; ++i) if (o[i - 1] - o[i] != 1) { print "offers apart at " i; exit 1 }
      for (i = 1; i < m; ++i) if (b[i - 1] - b[i] != 1) { print "bids apart at " i; exit 1 }
      if (o[n - 1] - b[0] != 2) { print "the sides " o[n - 1] - b[0] " steps apart"; exit 1 }
    }'
}

# check_book NAME OFFERS BIDS: five drawings of different snapshots, each read when the
# pane held still for three reads in a row (a drawing on its way to the pane is no fault
# of the program), must each be a whole book.
check_book() {
  local name=$1 seen=0 last="" end=$((SECONDS + 60)) a b c snapshot problem
  while [ $seen -lt 5 ] && [ $SECONDS -lt $end ]; do
    a=$(screen "$name"); sleep 0.05; b=$(screen "$name"); sleep 0.05; c=$(screen "$name")
    [ "$a" = "$b" ] && [ "$b" = "$c" ] || continue
    snapshot=$(sed -n 's/^SBER TQBR  snapshot \([0-9]*\) .*/\1/p' <<<"$a")
    [ -n "$snapshot" ] && [ "$snapshot" != "$last" ] || continue
    last=$snapshot
    seen=$((seen + 1))
    if ! problem=$(book_ok "$2" "$3" <<<"$a"); then
      fail "book_$name: $problem in snapshot $snapshot:"
      echo "$a"
      return
    fi
  done
  if [ $seen -lt 5 ]; then
    fail "book_$name: $seen snapshots held still: $(screen "$name")"
  else
    echo "ok   book_$name"
  fi
}

pane tall 100 40 tovask_front.exe book Tovask "$folder" SBER TQBR --seconds 600
shows tall "SBER TQBR  snapshot" || fail "book_tall: no drawing: $(screen tall)"
check_book tall 10 10
# A pane shorter than the book: the levels nearest the spread.
pane short 80 12 tovask_front.exe book Tovask "$folder" SBER TQBR --seconds 600
shows short "SBER TQBR  snapshot" || fail "book_short: no drawing: $(screen short)"
check_book short 4 4
if ! screen short | grep -qF "(nearest the spread: 4 and 4)"; then fail "book_short_title: $(screen short)"; fi

# ---- pipes: what a command was asked for on stdout, the rest on stderr ----
front deals Tovask "$folder" --print --seconds 0.5 >"$work/out" 2>"$work/err"
if [ -s "$work/out" ] || ! grep -qE '^joined [0-9a-f-]{36} / [0-9a-f-]{36}' "$work/err" ||
   ! grep -qE '^received [0-9]+ lost 0' "$work/err"; then
  fail "streams_of_a_pipe: stdout $(cat "$work/out"), stderr $(cat "$work/err")"
else
  echo "ok   streams_of_a_pipe"
fi

# The script stops; the book says so, and the terminal ends in order.
front request Tovask "$folder" 0x8003 >/dev/null
if shows tall "error Stopped: the agent Tovask in $folder stopped" && shows tall "EXIT=2"; then
  echo "ok   book_told_of_the_stop"
else
  fail "book_told_of_the_stop: $(screen tall)"
fi
shows terminal "EXIT=0" || fail "terminal_end: $(screen terminal)"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
