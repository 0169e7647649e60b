#!/bin/sh
# Terminals the live view cannot use, in a real terminal (tmux): with
# TERM=dumb or a TERM nobody knows plcctl says why before the PLC starts and
# prints one line per traced cycle instead, and Ctrl-C still stops it with
# exit 0. Then the live view proper shows what --trace names in a panel.
#   plcctl_terminal_test.sh PLCCTL
set -u
plcctl=$1
tmux_server=plcctl-term-test-$$
. "$(dirname "$0")/tmux_session.sh"

for term in dumb no-such-terminal-type; do
  start_session "TERM=$term '$plcctl' run --ticktime-ms 10 --trace OUT3"
  case $term in
    dumb) why='the terminal type TERM=dumb cannot move the cursor' ;;
    *) why="the terminal type TERM=$term is not known here" ;;
  esac
  wait_for "$why: one line per traced cycle instead of the live view" || fail "TERM=$term: no reason given"
  wait_for '^ +tick +OUT3$' || fail "TERM=$term: no line output"
  wait_for '^ +[0-9]+ +(TRUE|FALSE)$' || fail "TERM=$term: no traced cycle"
  press C-c
  wait_exit "Ctrl-C with TERM=$term"
  stop_session
done

# The live view: --trace adds a panel of its own.
start_session "'$plcctl' run --ticktime-ms 10 --trace OUT3 --trace INSTANCE1.IN7"
wait_for '^traced' || fail "no traced panel"
wait_for '\[[ *]\] OUT3 .*\[[ *]\] INSTANCE1.IN7' || fail "the traced panel lacks OUT3 and INSTANCE1.IN7"
press q
wait_exit "q in the live view"
echo "TERM=dumb and an unknown TERM fall back to lines; --trace shows in the live view"
