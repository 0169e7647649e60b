#!/bin/sh
# The live view in a real terminal: plcctl runs inside a detached tmux
# session of a private tmux server; the test reads the screen, presses `e`
# to toggle BIT14's force and expects OUT14 (IN14 OR IN15) to light, then
# quits with `q` and expects exit 0; then the same run ends with Ctrl-C.
#   plcctl_live_view_test.sh PLCCTL
set -u
plcctl=$1
server=plcctl-live-test-$$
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
    tm capture-pane -p -t live >"$screen" 2>/dev/null
    grep -Eq "$1" "$screen" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

tm new-session -d -s live -x 140 -y 45 \
  "'$plcctl' run --ticktime-ms 10; echo \"exit \$?\" >'$status'; sleep 30" || fail "tmux did not start"
wait_for 'tick [0-9]+ ' || fail "no live view"
wait_for '\[ \] OUT14' || fail "OUT14 lit before any force"
tm send-keys -t live e
wait_for '\[\*\] BIT14 F' || fail "BIT14 not forced TRUE after pressing e"
wait_for '\[\*\] OUT14' || fail "OUT14 not lit with BIT14 forced"
grep -Eq '\[ \] OUT13' "$screen" || fail "OUT13 lit too"
tm send-keys -t live e
wait_for '\[ \] OUT14' || fail "OUT14 still lit after BIT14 was forced FALSE"
tm send-keys -t live q
i=0
while [ $i -lt 100 ] && ! [ -s "$status" ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$status" ] || fail "plcctl did not quit on q"
grep -q '^exit 0$' "$status" || fail "plcctl quit with $(cat "$status")"
tm kill-session -t live

# Ctrl-C in the live view stops the PLC cleanly too.
: >"$status"
tm new-session -d -s live -x 140 -y 45 \
  "'$plcctl' run --ticktime-ms 10; echo \"exit \$?\" >'$status'; sleep 30" || fail "tmux did not start"
wait_for 'tick [0-9]+ ' || fail "no live view the second time"
tm send-keys -t live C-c
i=0
while [ $i -lt 100 ] && ! [ -s "$status" ]; do sleep 0.1; i=$((i + 1)); done
[ -s "$status" ] || fail "plcctl did not stop on Ctrl-C"
grep -q '^exit 0$' "$status" || fail "plcctl stopped on Ctrl-C with $(cat "$status")"
echo "live view: BIT14 toggled, OUT14 followed, q and Ctrl-C quit with exit 0"
