#!/bin/sh
# Ctrl-C (SIGINT), SIGTERM and SIGHUP stop a running plcctl cleanly: the PLC is
# stopped, the threads end, the exit code is 0 and the summary is printed.
#   plcctl_signal_test.sh PLCCTL
set -u
plcctl=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for sig in INT TERM HUP; do
  : >"$out"  # emptied here: the last run's lines must not count as this one's
  "$plcctl" run --ticktime-ms 5 --format csv >"$out" 2>&1 &
  pid=$!
  # Wait for traced cycles, then signal.
  i=0
  while [ $i -lt 100 ] && [ "$(grep -c '^[0-9]' "$out")" -lt 3 ]; do sleep 0.1; i=$((i + 1)); done
  kill -s "$sig" "$pid"
  i=0
  while [ $i -lt 100 ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
  if kill -0 "$pid" 2>/dev/null; then
    kill -s KILL "$pid"
    echo "FAIL: plcctl still running 10 s after SIG$sig"
    cat "$out"
    exit 1
  fi
  wait "$pid"
  rc=$?
  if [ "$rc" -ne 0 ] || ! grep -q 'stopped after' "$out"; then
    echo "FAIL: SIG$sig gave exit $rc"
    cat "$out"
    exit 1
  fi
  echo "SIG$sig: exit 0, $(grep -c '^[0-9]' "$out") cycles traced"
done
