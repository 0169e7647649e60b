#!/bin/sh
# Real-time requests on Linux:
# - a real-time priority the process may not use is named in words, with
#   the remedy, and the PLC runs on (exit 0) without the library's error
#   number; as root the capability is dropped for the run (setpriv)
# - while the PLC runs, --low-latency keeps /dev/cpu_dma_latency open,
#   where this process may open it
# - the cycle thread is named plc-cycle
#   plcctl_realtime_test.sh PLCCTL
set -u
plcctl=$1
out=$(mktemp)
held=$(mktemp)  # the second run's own file: the first run's lines must not be read as its
trap 'rm -f "$out" "$held"' EXIT
fail() {
  echo "FAIL: $1"
  cat "$out"
  exit 1
}

run_unprivileged() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --bounding-set=-sys_nice "$@"
  else
    "$@"
  fi
}
if [ "$(ulimit -r 2>/dev/null)" = unlimited ] || [ "$(ulimit -r 2>/dev/null || echo 0)" -ge 80 ] 2>/dev/null; then
  echo "RLIMIT_RTPRIO allows priority 80 here: the refusal is not checked"
else
  run_unprivileged "$plcctl" run --rt-priority 80 --cycles 2 --ticktime-ms 5 --trace OUT0 >"$out" 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || fail "exit $rc"
  grep -q 'plcctl: --rt-priority 80 refused: this process may not use real-time priorities (it needs the CAP_SYS_NICE capability, or an RLIMIT_RTPRIO of at least 80' "$out" ||
    fail "the refusal is not explained"
  grep -q 'ulimit -r 80' "$out" || fail "no remedy named"
  grep -q 'error: 5' "$out" && fail "the library's error number is still shown"
  grep -q 'stopped after [0-9]* cycles' "$out" || fail "the PLC did not run"
  echo "refused priority explained"
fi

out=$held
"$plcctl" run --low-latency --duration 3 --ticktime-ms 5 --trace OUT0 >"$out" 2>&1 &
pid=$!
i=0
while [ $i -lt 100 ] && ! grep -q 'low-latency hold\|holding /dev/cpu_dma_latency' "$out"; do sleep 0.1; i=$((i + 1)); done
if grep -q 'holding /dev/cpu_dma_latency at 0' "$out"; then
  ls -l "/proc/$pid/fd" 2>/dev/null | grep -q '/dev/cpu_dma_latency' || { kill "$pid"; fail "the latency file is not held open"; }
  echo "latency file held open while running"
else
  grep -q 'no low-latency hold (cannot open /dev/cpu_dma_latency: .*); carrying on without it' "$out" ||
    { kill "$pid"; fail "neither held nor explained"; }
  echo "latency file not available here: explained, carried on"
fi
# The cycle thread carries its name, for ps -L, top -H and chrt -p.
grep -qx 'plc-cycle' /proc/"$pid"/task/*/comm 2>/dev/null || { kill "$pid"; fail "no thread named plc-cycle"; }
echo "cycle thread named plc-cycle"
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || fail "--low-latency run gave exit $rc"
