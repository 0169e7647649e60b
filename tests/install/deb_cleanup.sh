#!/usr/bin/env bash
# Cleanup step after the .deb test: if a test installed libplcapp and did not
# get to remove it (killed at its timeout, say), remove it now.
[ "$(id -u)" -eq 0 ] || exit 0
state=/tmp/plcapp-deb-test
[ -d "$state" ] || exit 0
exec 9>"$state/lock"
flock -w 600 9 || exit 0
if [ -e "$state/installed-by-test" ]; then
  echo "removing libplcapp left installed by a test"
  dpkg --purge libplcapp || true
  rm -f "$state/installed-by-test"
fi
exit 0
