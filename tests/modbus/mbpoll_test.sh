#!/bin/sh
# plcctl run --modbus with Debian's mbpoll: reads the discrete inputs,
# writes coil 5 (BIT5), sees IN5 and OUT5 TRUE, then sees the release on
# coil 105. Addresses as the map gives them (mbpoll -0). Bounded: every
# mbpoll call has a limit, plcctl runs 60 s at most.
#   mbpoll_test.sh PLCCTL
set -u
plcctl=$1
err=$(mktemp)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -f "$err"' EXIT
fail() { echo "FAIL: $*"; cat "$err"; exit 1; }

"$plcctl" run --modbus 0 --duration 60 --ticktime-ms 5 --trace OUT0 >/dev/null 2>"$err" &
pid=$!
i=0
while [ $i -lt 200 ] && ! grep -q 'serving on' "$err"; do sleep 0.1; i=$((i + 1)); done
port=$(sed -n 's/.*modbus: serving on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$err")
[ -n "$port" ] || fail "plcctl did not start serving"

# mbpoll [options] host [values to write]
mb() { timeout 10 mbpoll -m tcp -a 1 -0 -1 -p "$port" "$@"; }
h=127.0.0.1
# The value mbpoll prints for reference $1 (one read of $2 from address $3 on).
value() { echo "$1" | sed -n "s/^\[$2\]:[[:space:]]*\([0-9-]*\).*/\1/p"; }

inputs=$(mb -t 1 -r 0 -c 31 $h) || fail "mbpoll could not read the discrete inputs: $inputs"
[ "$(value "$inputs" 5)" = 0 ] && [ "$(value "$inputs" 21)" = 0 ] || fail "IN5/OUT5 not FALSE at first: $inputs"
[ "$(value "$inputs" 0)" = 1 ] && [ "$(value "$inputs" 16)" = 1 ] || fail "IN0/OUT0 not TRUE (BIT0 inverted): $inputs"

written=$(mb -t 0 -r 5 $h 1) || fail "mbpoll could not write coil 5: $written"
inputs=$(mb -t 1 -r 0 -c 31 $h) || fail "mbpoll could not read the discrete inputs: $inputs"
[ "$(value "$inputs" 5)" = 1 ] && [ "$(value "$inputs" 21)" = 1 ] || fail "IN5/OUT5 not TRUE after the write: $inputs"
forced=$(mb -t 0 -r 105 -c 1 $h) || fail "mbpoll could not read coil 105"
[ "$(value "$forced" 105)" = 1 ] || fail "coil 105 does not show BIT5 forced: $forced"

# Forced FALSE, then released: the release shows on coil 105 and BIT5 stays FALSE.
mb -t 0 -r 5 $h 0 >/dev/null || fail "mbpoll could not write coil 5 FALSE"
mb -t 0 -r 105 $h 0 >/dev/null || fail "mbpoll could not write coil 105 (release)"
forced=$(mb -t 0 -r 105 -c 1 $h) || fail "mbpoll could not read coil 105"
[ "$(value "$forced" 105)" = 0 ] || fail "coil 105 still shows BIT5 forced after the release: $forced"
inputs=$(mb -t 1 -r 0 -c 31 $h) || fail "mbpoll could not read the discrete inputs"
[ "$(value "$inputs" 5)" = 0 ] && [ "$(value "$inputs" 21)" = 0 ] || fail "IN5/OUT5 not FALSE after the release: $inputs"
regs=$(mb -t 3 -r 0 -c 17 $h) || fail "mbpoll could not read the input registers: $regs"
[ "$(value "$regs" 2)" -gt 0 ] || fail "input register 2 (cycles) is 0: $regs"

kill -s TERM "$pid"
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "plcctl exited $rc"
grep -q 'modbus: [0-9]* requests from [0-9]* connections' "$err" || fail "no modbus summary"

# At a 500 ms tick a write is answered within mbpoll's own limit (1 s).
"$plcctl" run --modbus 0 --duration 60 --ticktime-ms 500 --trace OUT0 >/dev/null 2>"$err" &
pid=$!
i=0
while [ $i -lt 200 ] && ! grep -q 'serving on' "$err"; do sleep 0.1; i=$((i + 1)); done
port=$(sed -n 's/.*modbus: serving on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$err")
[ -n "$port" ] || fail "plcctl did not start serving at a 500 ms tick"
slow() { timeout 10 mbpoll -m tcp -a 1 -0 -1 -p "$port" "$@"; }
for value in 1 0 1; do
  written=$(slow -t 0 -r 5 $h $value) || fail "at a 500 ms tick mbpoll's write of coil 5 = $value failed: $written"
done
inputs=$(slow -t 1 -r 0 -c 31 $h) || fail "mbpoll could not read the discrete inputs at a 500 ms tick"
[ "$(value "$inputs" 5)" = 1 ] || fail "IN5 not TRUE after the writes at a 500 ms tick: $inputs"
kill -s TERM "$pid"
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "plcctl at a 500 ms tick exited $rc"
echo "passed"
