#!/bin/sh
# The live view in a real terminal: plcctl runs inside a detached tmux
# session of a private tmux server; the test reads the screen, presses `e`
# to toggle BIT14's force and expects OUT14 (IN14 OR IN15) to light, then
# quits with `q` and expects exit 0; then the same run ends with Ctrl-C.
#   plcctl_live_view_test.sh PLCCTL
set -u
plcctl=$1
tmux_server=plcctl-live-test-$$
. "$(dirname "$0")/tmux_session.sh"

start_session "'$plcctl' run --ticktime-ms 10"
wait_for 'tick [0-9]+ ' || fail "no live view"
wait_for '\[ \] OUT14' || fail "OUT14 lit before any force"
press e
wait_for '\[\*\] BIT14 F' || fail "BIT14 not forced TRUE after pressing e"
wait_for '\[\*\] OUT14' || fail "OUT14 not lit with BIT14 forced"
grep -Eq '\[ \] OUT13' "$screen" || fail "OUT13 lit too"
press e
wait_for '\[ \] OUT14' || fail "OUT14 still lit after BIT14 was forced FALSE"
press q
wait_exit q
stop_session

# Ctrl-C in the live view stops the PLC cleanly too.
start_session "'$plcctl' run --ticktime-ms 10"
wait_for 'tick [0-9]+ ' || fail "no live view the second time"
press C-c
wait_exit Ctrl-C
echo "live view: BIT14 toggled, OUT14 followed, q and Ctrl-C quit with exit 0"
