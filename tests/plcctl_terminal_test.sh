#!/bin/sh
# Terminals the live view cannot use, in a real terminal (tmux): with
# TERM=dumb or a TERM nobody knows plcctl says why before the PLC starts and
# prints one line per traced cycle instead, and Ctrl-C still stops it with
# exit 0. Then the live view proper shows what --trace names in a panel.
#   plcctl_terminal_test.sh PLCCTL
set -u
plcctl=$1
server=plcctl-term-test-$$
status=$(mktemp)
screen=$(mktemp)
tm() { tmux -L "$server" "$@"; }
cleanup() { tm kill-server 2>/dev/null; rm -f "$status" "$screen"; }
trap cleanup EXIT

fail() {
  echo "FAIL: $1"
  echo "--- screen ---"
  cat "$screen"
  exit 1
}

# Polls the screen until it matches an extended regex, for up to 10 s.
wait_for() {
  i=0
  while [ $i -lt 100 ]; do
    tm capture-pane -p -t term >"$screen" 2>/dev/null
    grep -Eq "$1" "$screen" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# Waits up to 10 s for the exit line plcctl's shell writes.
wait_exit() {
  i=0
  while [ $i -lt 100 ] && ! [ -s "$status" ]; do sleep 0.1; i=$((i + 1)); done
  [ -s "$status" ] || fail "$1: plcctl did not stop on Ctrl-C"
  grep -q '^exit 0$' "$status" || fail "$1: plcctl stopped with $(cat "$status")"
}

for term in dumb no-such-terminal-type; do
  : >"$status"
  tm new-session -d -s term -x 140 -y 45 \
    "TERM=$term '$plcctl' run --ticktime-ms 10 --trace OUT3; echo \"exit \$?\" >'$status'; sleep 30" ||
    fail "tmux did not start"
  case $term in
    dumb) why='the terminal type TERM=dumb cannot move the cursor' ;;
    *) why="the terminal type TERM=$term is not known here" ;;
  esac
  wait_for "$why: one line per traced cycle instead of the live view" || fail "TERM=$term: no reason given"
  wait_for '^ +tick +OUT3$' || fail "TERM=$term: no line output"
  wait_for '^ +[0-9]+ +(TRUE|FALSE)$' || fail "TERM=$term: no traced cycle"
  tm send-keys -t term C-c
  wait_exit "TERM=$term"
  tm kill-session -t term
done

# The live view: --trace adds a panel of its own.
: >"$status"
tm new-session -d -s term -x 140 -y 45 \
  "'$plcctl' run --ticktime-ms 10 --trace OUT3 --trace INSTANCE1.IN7; echo \"exit \$?\" >'$status'; sleep 30" ||
  fail "tmux did not start"
wait_for '^traced' || fail "no traced panel"
wait_for '\[[ *]\] OUT3 .*\[[ *]\] INSTANCE1.IN7' || fail "the traced panel lacks OUT3 and INSTANCE1.IN7"
tm send-keys -t term q
wait_exit "live view"
echo "TERM=dumb and an unknown TERM fall back to lines; --trace shows in the live view"
