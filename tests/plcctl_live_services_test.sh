#!/bin/sh
# The live view shows where the services are reached, which plcctl printed
# before the view covered the screen: the web monitor's address, its URL
# with the token only after # is pressed (and hidden again by #), and the
# Modbus address. After q both are printed again, below what the start
# printed.
#   plcctl_live_services_test.sh PLCCTL
set -u
plcctl=$1
tmux_server=plcctl-live-services-$$
. "$(dirname "$0")/tmux_session.sh"

start_session "'$plcctl' run --ticktime-ms 10 --web 127.0.0.1:0 --modbus 127.0.0.1:0"
wait_for 'tick [0-9]+ ' || fail "no live view"
wait_for '^web monitor: http://127\.0\.0\.1:[1-9][0-9]*/   \(# shows the URL with its token\)' ||
  fail "the live view does not show the web monitor's address"
grep -Eq '^modbus: 127\.0\.0\.1:[1-9][0-9]*$' "$screen" || fail "the live view does not show the Modbus address"
grep -Eq '# web token' "$screen" || fail "the keys line does not name #"
! grep -q 'token=' "$screen" || fail "the token shows before # was pressed"
press '#'
wait_for '^web monitor: http://127\.0\.0\.1:[1-9][0-9]*/#token=[0-9a-f]{64}   \(# hides the token\)' ||
  fail "# does not show the URL with its token"
url=$(sed -n 's|^web monitor: \(http://[^ ]*#token=[0-9a-f]*\) .*|\1|p' "$screen")
press '#'
wait_for '^web monitor: http://127\.0\.0\.1:[1-9][0-9]*/   \(# shows' || fail "a second # does not hide the token"
! grep -q 'token=' "$screen" || fail "the token still shows after the second #"
press q
wait_exit q
tm capture-pane -p -t plcctl >"$screen"
# Printed at the start and again at the exit: the same URL twice.
[ "$(grep -cF "plcctl: web monitor: $url" "$screen")" -eq 2 ] ||
  fail "the web monitor's URL with its token ($url) is not printed again at exit"
[ "$(grep -Ec '^plcctl: modbus: 127\.0\.0\.1:[1-9][0-9]*$' "$screen")" -eq 1 ] ||
  fail "the Modbus address is not printed again at exit"
stop_session
echo "live view: the services' addresses shown, the token behind #, both printed again at exit"
