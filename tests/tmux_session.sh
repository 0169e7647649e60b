# Sourced by the tests that run plcctl in a real terminal: one detached
# tmux session at a time, 140x45, on a private tmux server, its screen and
# plcctl's exit line in temporary files, all removed on exit.
#   tmux_server=NAME-$$; . "$(dirname "$0")/tmux_session.sh"
# Then: start_session COMMAND, press KEY, wait_for REGEX, wait_exit WHAT,
# stop_session, and fail MESSAGE, which shows the last screen read.
status=$(mktemp)
screen=$(mktemp)
tm() { tmux -L "$tmux_server" "$@"; }
cleanup() { tm kill-server 2>/dev/null; rm -f "$status" "$screen"; }
trap cleanup EXIT

fail() {
  echo "FAIL: $1"
  echo "--- screen ---"
  cat "$screen"
  exit 1
}

# Runs a shell COMMAND in the session; its exit line goes to $status, and
# the pane stays open a while after it so that its last screen can be read.
start_session() {
  : >"$status"
  tm new-session -d -s plcctl -x 140 -y 45 "$1; echo \"exit \$?\" >'$status'; sleep 30" ||
    fail "tmux did not start"
}
stop_session() { tm kill-session -t plcctl; }
press() { tm send-keys -t plcctl "$1"; }

# Polls the screen until it matches an extended regex, for up to 10 s.
wait_for() {
  i=0
  while [ $i -lt 100 ]; do
    tm capture-pane -p -t plcctl >"$screen" 2>/dev/null
    grep -Eq "$1" "$screen" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# Waits up to 10 s for the exit line, which must say exit 0; WHAT is what
# should have stopped plcctl, for the failure message.
wait_exit() {
  i=0
  while [ $i -lt 100 ] && ! [ -s "$status" ]; do sleep 0.1; i=$((i + 1)); done
  [ -s "$status" ] || fail "plcctl did not stop on $1"
  grep -q '^exit 0$' "$status" || fail "plcctl stopped on $1 with $(cat "$status")"
}
