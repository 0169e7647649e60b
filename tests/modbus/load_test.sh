#!/bin/sh
# The load test: plcctl cycling at 1 ms, first with no Modbus client, then
# with CLIENTS clients polling every table as fast as they can for SECONDS
# (plc-modbus-load), and the cycle statistics of both runs side by side.
# Asserts only what must hold on any machine: both runs exit 0 and no
# request failed or mixed two cycles. The figures are for BENCHMARKS.md.
#   load_test.sh PLCCTL PLC-MODBUS-LOAD SECONDS [CLIENTS [PLCCTL-OPTIONS]]
# e.g. load_test.sh ... 10 8 "--rt-priority 80" for the cycle under a real-time policy.
set -u
plcctl=$1 load=$2 seconds=$3 clients=${4:-8} options=${5:-}
err=$(mktemp)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -f "$err"' EXIT
fail() { echo "FAIL: $*"; cat "$err"; exit 1; }

# One run of plcctl for $1 seconds; with $2 = clients, the load meanwhile.
run() {
  : >"$err"  # emptied here: the background start would empty it only later, after the last run's port was read
  # shellcheck disable=SC2086
  "$plcctl" run --modbus 0 --duration "$1" --ticktime-ms 1 --trace OUT0 $options >/dev/null 2>"$err" &
  pid=$!
  i=0
  while [ $i -lt 200 ] && ! grep -q 'serving on' "$err"; do sleep 0.1; i=$((i + 1)); done
  port=$(sed -n 's/.*modbus: serving on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$err")
  [ -n "$port" ] || fail "plcctl did not start serving"
  if [ "$2" = clients ]; then
    timeout $((seconds + 30)) "$load" 127.0.0.1 "$port" "$seconds" "$clients" || fail "the load run failed"
  fi
  wait "$pid"
  rc=$?
  pid=
  [ "$rc" -eq 0 ] || fail "plcctl exited $rc"
  sed -n 's/^plcctl: \(cycle statistics: cycles.*\)/\1/p; s/^plcctl: \(modbus: .*\)/\1/p' "$err"
}

echo "without clients:"
run "$seconds" none
echo "with $clients clients:"
run $((seconds + 1)) clients
echo "passed"
