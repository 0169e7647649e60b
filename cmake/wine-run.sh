#!/bin/sh
# Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
# Runs a Windows program under wine for ctest. wine's background services
# would inherit ctest's pipes and keep ctest waiting, so the server and
# wineboot start detached with their output elsewhere; the program itself
# then starts in about 0.1 s. The server lingers 30 s after the last program.
WINEPREFIX=$1
shift
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p30 </dev/null >/dev/null 2>&1
setsid wineboot </dev/null >/dev/null 2>&1 &
exec wine "$@"
