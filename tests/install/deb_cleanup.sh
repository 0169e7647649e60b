#!/usr/bin/env bash
# Cleanup step after the .deb test: if a test installed the packages and did not
# get to remove them (killed at its timeout, say), remove them now.
[ "$(id -u)" -eq 0 ] || exit 0
state=/tmp/plcapp-deb-test
[ -d "$state" ] || exit 0
exec 9>"$state/lock"
flock -w 600 9 || exit 0
if [ -e "$state/installed-by-test" ]; then
  echo "removing the plcapp packages left installed by a test"
  dpkg --purge plcapp-tools libplcapp-dev libplcapp0 libplcapp || true
  rm -f "$state/installed-by-test"
fi
exit 0
