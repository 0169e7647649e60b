"""plcctl run --modbus writes: answered soon after the change is in a
traced cycle (at a 500 ms tick, well under a second), a multiple write
applied whole or not at all under five concurrent writers, function codes
0x80 and above refused with exception 01 under their own code, and
--modbus-writes value: a write sets the value and leaves no force, the
force coils force. Each applied write is noted in the log.
usage: writes_test.py PLCCTL"""
import struct
import sys
import threading
import time

from pymodbus.client import ModbusTcpClient

from plcctl_server import Server, check, connect, transact

plcctl = sys.argv[1]
UNIT = 1
IN, OUT = 0, 16
LOG_LEVEL2 = 9 + 2 * 2  # input registers: the log's count at level 2, low word first


def inputs(client):
    r = client.read_discrete_inputs(0, 31, slave=UNIT)
    assert not r.isError(), r
    return r.bits[:31]


def log_notes(client):
    r = client.read_input_registers(LOG_LEVEL2, 2, slave=UNIT).registers
    return r[0] | r[1] << 16


def notes_reach(client, expected, limit=2.0):
    """The log's count at level 2 reaches `expected` within `limit` s (the
    run loop reads the log between its rounds), and goes no further."""
    deadline = time.monotonic() + limit
    while log_notes(client) < expected and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.1)
    return log_notes(client) == expected


def exception_of(response):
    return getattr(response, "exception_code", None) if response.isError() else None


# ---- a 500 ms tick: each write is answered within the bound, and shown ----
server = Server(plcctl, ticktime_ms=500)
try:
    client = ModbusTcpClient("127.0.0.1", port=server.port, timeout=5)
    check(client.connect(), "a client connects (500 ms tick)")
    longest = 0.0
    for k, value in enumerate([True, False, True, False]):
        started = time.monotonic()
        response = client.write_coil(5, value, slave=UNIT)
        took = time.monotonic() - started
        longest = max(longest, took)
        check(not response.isError(), f"write {k} of coil 5 = {value} answered without an exception")
        bits = inputs(client)
        check(bits[IN + 5] == value and bits[OUT + 5] == value, f"write {k}: the next read shows IN5 and OUT5 {value}")
    print(f"longest write answer at a 500 ms tick: {longest * 1000:.0f} ms")
    check(longest < 0.9, f"every write answered within 0.9 s at a 500 ms tick (longest {longest:.3f} s)")
    check(not client.write_coil(105, False, slave=UNIT).isError(), "the force released")
    client.close()
finally:
    server.stop()

# ---- a 1.5 s tick: the answer still comes within the bound ----
server = Server(plcctl, ticktime_ms=1500)
try:
    client = ModbusTcpClient("127.0.0.1", port=server.port, timeout=5)
    client.connect()
    started = time.monotonic()
    response = client.write_coil(5, True, slave=UNIT)
    took = time.monotonic() - started
    check(not response.isError() and took < 0.9, f"at a 1.5 s tick a write is answered within 0.9 s ({took:.3f} s)")
    deadline = time.monotonic() + 5
    while not inputs(client)[IN + 5] and time.monotonic() < deadline:
        time.sleep(0.05)
    check(inputs(client)[IN + 5], "the next traced cycle shows it")
    client.close()
finally:
    summary = server.stop()
check("1 writes answered before a traced cycle showed them" in summary, "the summary counts the early answer")

# ---- five writers of 17 coils at once: all or nothing, never a mix ----
server = Server(plcctl, ticktime_ms=2)
try:
    patterns = [[(w >> (k % 5)) & 1 == 1 if k % 2 else (w + k) % 3 == 0 for k in range(17)] for w in range(5)]
    patterns = [[bool(b) for b in p] for p in patterns]
    errors, answered = [], [0] * 5
    stop = threading.Event()

    def writer(w):
        c = ModbusTcpClient("127.0.0.1", port=server.port, timeout=5)
        if not c.connect():
            errors.append(f"writer {w} cannot connect")
            return
        for _ in range(40):
            r = c.write_coils(0, patterns[w], slave=UNIT)
            if r.isError():
                errors.append(f"writer {w}: {r}")
                break
            answered[w] += 1
        c.close()

    mixes = []

    def watcher():
        c = ModbusTcpClient("127.0.0.1", port=server.port, timeout=5)
        c.connect()
        while not stop.is_set():
            r = c.read_coils(0, 17, slave=UNIT)
            if r.isError():
                continue
            bits = [bool(b) for b in r.bits[:17]]
            if bits != [False] * 17 and bits not in patterns:
                mixes.append(bits)
        c.close()

    w = threading.Thread(target=watcher)
    w.start()
    writers = [threading.Thread(target=writer, args=(k,)) for k in range(5)]
    for t in writers:
        t.start()
    for t in writers:
        t.join(120)
    stop.set()
    w.join(30)
    check(not errors, "five writers at once, no write refused: " + ("; ".join(errors[:3]) or "none"))
    check(answered == [40] * 5, f"every writer got all its 40 answers: {answered}")
    check(not mixes, f"every traced cycle shows one writer's 17 coils whole ({len(mixes)} mixes, e.g. {mixes[:1]})")
    client = ModbusTcpClient("127.0.0.1", port=server.port, timeout=5)
    client.connect()
    last = [bool(b) for b in client.read_coils(0, 17, slave=UNIT).bits[:17]]
    check(last in patterns, "the last state is one writer's whole pattern")
    check(client.read_holding_registers(0, 1, slave=UNIT).registers == [17], "17 forces, each variable once")

    # Function codes 0x80 and above: exception 01 under the request's own code.
    s = connect(server.port)
    for tid, code in enumerate([0x80, 0x81, 0x90, 0xFF], start=1):
        answer = transact(s, bytes([code, 0, 0, 0, 1]), tid)
        check(answer == bytes([code | 0x80, 0x01]), f"function 0x{code:02X}: exception 01 as 0x{code | 0x80:02X} (got {answer.hex()})")
    check(transact(s, struct.pack(">BHH", 0x02, 0, 1), 9)[:2] == b"\x02\x01", "the connection is served on")
    s.close()
    client.write_register(0, 0, slave=UNIT)
    client.close()
finally:
    server.stop()

# ---- --modbus-writes value: a write sets the value, the force coils force ----
server = Server(plcctl, "--modbus-writes", "value")
check(any("writes set values" in line for line in server.lines), "value writes are announced")
try:
    client = ModbusTcpClient("127.0.0.1", port=server.port, timeout=5)
    client.connect()
    time.sleep(0.1)
    notes = log_notes(client)
    check(not client.write_coil(5, True, slave=UNIT).isError(), "value mode: coil 5 written TRUE")
    bits = inputs(client)
    check(bits[IN + 5] and bits[OUT + 5], "IN5 and OUT5 follow the written BIT5")
    check(not client.read_coils(105, 1, slave=UNIT).bits[0], "coil 105: BIT5 is not forced")
    check(client.read_holding_registers(0, 1, slave=UNIT).registers == [0], "no force at all")
    check(notes_reach(client, notes + 1), "the write is noted in the log")
    check(not client.write_coil(5, False, slave=UNIT).isError(), "a momentary button: coil 5 back to FALSE")
    bits = inputs(client)
    check(not bits[IN + 5] and not bits[OUT + 5], "IN5 and OUT5 FALSE again, nothing left behind")

    # Forcing is a separate act: coil 105 TRUE forces BIT5 at its value now.
    check(not client.write_coil(105, True, slave=UNIT).isError(), "coil 105 TRUE forces BIT5")
    check(client.read_coils(105, 1, slave=UNIT).bits[0], "coil 105 shows BIT5 forced")
    time.sleep(0.1)
    notes = log_notes(client)
    check(not client.write_coil(5, True, slave=UNIT).isError(), "a write to the forced BIT5 is answered")
    check(not inputs(client)[IN + 5], "the force holds: IN5 stays FALSE")
    check(notes_reach(client, notes + 1), "and the log says the force stays")
    check(not client.write_coil(105, False, slave=UNIT).isError(), "coil 105 FALSE releases it")
    check(not client.read_coils(105, 1, slave=UNIT).bits[0], "released")

    # A global the program writes: the value holds one cycle, then the program's own.
    check(not client.write_coil(1002, True, slave=UNIT).isError(), "coil 1002 writes the global IN2")
    time.sleep(0.2)
    check(not inputs(client)[IN + 2], "the program writes IN2 from BIT2 again: a write is no force")
    # A bound variable: what it points at is not its own to keep.
    check(exception_of(client.write_coil(1000 + 50, True, slave=UNIT)) == 3,
          "coil 1050 (INSTANCE0.IN2, bound): exception 03")
    check(not client.write_coils(0, [True, False, True], slave=UNIT).isError(), "coils 0..2 written at once")
    bits = inputs(client)
    check(not bits[IN + 0] and bits[IN + 1] and bits[IN + 2], "IN0, IN1 (inverted) and IN2 follow")
    check(client.read_holding_registers(0, 1, slave=UNIT).registers == [0], "still no force")
    client.close()
finally:
    server.stop()
print("all passed")
