"""plcctl run --modbus with pymodbus clients: the map's reads, a coil write
that forces BIT5 (IN5 and OUT5 follow) and its release, every exception a
request can earn, several clients at once whose every response must hold
one cycle's values, and --modbus-read-only.
usage: clients_test.py PLCCTL"""
import re
import struct
import sys
import threading

from pymodbus.client import ModbusTcpClient

from plcctl_server import Server, check, connect, transact

plcctl = sys.argv[1]
IN, OUT = 0, 16          # discrete inputs: IN0..IN15, then OUT0..OUT14
BIT5, BIT5_FORCED = 5, 105
UNIT = 1


def one_cycle(bits):
    """INSTANCE1 copies IN0..IN13 to OUT0..OUT13 and sets OUT14 to IN14 OR IN15
    in the same cycle: a response that mixes two cycles breaks this."""
    return all(bits[OUT + n] == bits[IN + n] for n in range(14)) and \
        bits[OUT + 14] == (bits[IN + 14] or bits[IN + 15])


def inputs(client):
    r = client.read_discrete_inputs(0, 31, slave=UNIT)
    assert not r.isError(), r
    return r.bits[:31]


def exception_of(response):
    return getattr(response, "exception_code", None) if response.isError() else None


server = Server(plcctl)
try:
    client = ModbusTcpClient("127.0.0.1", port=server.port, timeout=5)
    check(client.connect(), "a client connects")
    bits = inputs(client)
    check(bits[IN + 5] is False and bits[OUT + 5] is False and one_cycle(bits),
          "IN5 and OUT5 start FALSE, the outputs follow the inputs")
    check(bits[IN + 0] and bits[IN + 1], "IN0 and IN1 are BIT0 and BIT1 inverted")

    check(not client.write_coil(BIT5, True, slave=UNIT).isError(), "writing coil 5 (BIT5) TRUE")
    bits = inputs(client)
    check(bits[IN + 5] and bits[OUT + 5], "the next read shows IN5 and OUT5 TRUE")
    check(client.read_coils(BIT5, 1, slave=UNIT).bits[0], "coil 5 reads BIT5 TRUE")
    check(client.read_coils(BIT5_FORCED, 1, slave=UNIT).bits[0], "coil 105 shows BIT5 forced")
    check(client.read_holding_registers(0, 1, slave=UNIT).registers == [1], "holding register 0: one force")

    check(not client.write_coil(BIT5_FORCED, False, slave=UNIT).isError(), "writing coil 105 FALSE")
    check(not client.read_coils(BIT5_FORCED, 1, slave=UNIT).bits[0], "coil 105 shows BIT5 released")
    check(client.read_holding_registers(0, 1, slave=UNIT).registers == [0], "holding register 0: no force")
    bits = inputs(client)
    check(bits[IN + 5] and bits[OUT + 5], "released, BIT5 keeps its last value, as the debugger leaves it")
    check(not client.write_coil(BIT5, False, slave=UNIT).isError(), "writing coil 5 FALSE")
    check(not client.write_coil(BIT5_FORCED, False, slave=UNIT).isError(), "and releasing it")
    bits = inputs(client)
    check(not bits[IN + 5] and not bits[OUT + 5] and one_cycle(bits), "IN5 and OUT5 are FALSE again")

    # A forced global holds against the program; released, the program writes it again.
    check(not client.write_coil(1002, True, slave=UNIT).isError(), "coil 1002 forces the global IN2")
    bits = inputs(client)
    check(bits[IN + 2] and bits[OUT + 2], "IN2 and OUT2 TRUE although BIT2 is FALSE")
    check(not client.write_coil(2002, False, slave=UNIT).isError(), "coil 2002 releases IN2")
    bits = inputs(client)
    check(not bits[IN + 2] and not bits[OUT + 2], "released, the program writes IN2 from BIT2 again")

    # Several coils at once, then every force released through holding register 0.
    check(not client.write_coils(2, [True, False, True], slave=UNIT).isError(), "coils 2..4 written at once")
    bits = inputs(client)
    check(bits[IN + 2] and not bits[IN + 3] and bits[IN + 4] and one_cycle(bits), "IN2, IN3, IN4 follow")
    check(client.read_holding_registers(0, 1, slave=UNIT).registers == [3], "three forces")
    check(not client.write_register(0, 0, slave=UNIT).isError(), "holding register 0 written 0")
    check(client.read_holding_registers(0, 1, slave=UNIT).registers == [0], "no force left")
    check(not client.write_coils(2, [False] * 3, slave=UNIT).isError(), "coils 2..4 written FALSE")
    check(not client.write_coils(102, [False] * 3, slave=UNIT).isError(), "coils 102..104 release them")
    check(client.read_coils(102, 3, slave=UNIT).bits[:3] == [False] * 3, "none of them forced")
    bits = inputs(client)
    check(not bits[IN + 2] and not bits[IN + 4] and one_cycle(bits), "IN2 and IN4 are FALSE again")

    # A variable by debug index: 1036 is BIT5 (index 36), discrete input 1021 is OUT5 (index 21).
    check(not client.write_coil(1036, True, slave=UNIT).isError(), "coil 1036 forces debug index 36")
    check(client.read_discrete_inputs(1021, 1, slave=UNIT).bits[0], "discrete input 1021 (OUT5) TRUE")
    check(not client.write_coil(1036, False, slave=UNIT).isError(), "coil 1036 forces it FALSE")
    check(not client.read_discrete_inputs(1021, 1, slave=UNIT).bits[0], "OUT5 FALSE again")
    check(client.read_coils(2036, 1, slave=UNIT).bits[0], "coil 2036 shows debug index 36 forced")
    check(not client.write_coil(2036, False, slave=UNIT).isError(), "coil 2036 releases it")
    check(not client.read_coils(2036, 1, slave=UNIT).bits[0], "coil 2036 shows it released")

    regs = client.read_input_registers(0, 17, slave=UNIT).registers
    tick = regs[0] | regs[1] << 16
    again = client.read_input_registers(0, 2, slave=UNIT).registers
    check(tick > 0 and (again[0] | again[1] << 16) >= tick, "the tick, low word first, moves on")
    check((regs[2] | regs[3] << 16) > 0, "cycles measured")
    check(regs[6] <= regs[7] <= 65535 and regs[8] > 0, "wake-up latency p50 <= p99, a max")
    check(regs[9 + 2 * 2] | regs[9 + 2 * 2 + 1] << 16 >= 6, "the log counts plcctl's force notes at level 2")

    # Every exception a request can earn.
    cases = [
        ("discrete inputs past the globals", client.read_discrete_inputs(30, 2, slave=UNIT), 2),
        ("discrete input 1096", client.read_discrete_inputs(1096, 1, slave=UNIT), 2),
        ("coil 17", client.read_coils(17, 1, slave=UNIT), 2),
        ("writing coil 117", client.write_coil(117, True, slave=UNIT), 2),
        ("writing coils past BIT16", client.write_coils(15, [True] * 3, slave=UNIT), 2),
        ("input registers past the last", client.read_input_registers(10, 8, slave=UNIT), 2),
        ("holding register 1", client.read_holding_registers(1, 1, slave=UNIT), 2),
        ("writing holding register 1", client.write_register(1, 0, slave=UNIT), 2),
        ("writing 1 to holding register 0", client.write_register(0, 1, slave=UNIT), 3),
        ("writing coil 105 TRUE", client.write_coil(BIT5_FORCED, True, slave=UNIT), 3),
        ("126 input registers", client.read_input_registers(0, 126, slave=UNIT), 3),
        ("2001 coils", client.read_coils(0, 2001, slave=UNIT), 3),
    ]
    for what, response, code in cases:
        check(exception_of(response) == code, f"{what}: exception {code} (got {response})")

    # What no client library sends: raw frames on one connection, which stays served.
    s = connect(server.port)
    raw = [
        ("function 0x41", bytes([0x41]), 0x01),
        ("function 0x2B with its data", bytes([0x2B, 0x0E, 0x01, 0x00]), 0x01),
        ("function 0x07 (read exception status)", bytes([0x07]), 0x01),
        ("a single coil written 0x1234", struct.pack(">BHH", 0x05, 5, 0x1234), 0x03),
        ("reading 0 coils", struct.pack(">BHH", 0x01, 0, 0), 0x03),
        ("reading 0 input registers", struct.pack(">BHH", 0x04, 0, 0), 0x03),
        ("20 coils with a byte count of 1", struct.pack(">BHHBB", 0x0F, 0, 20, 1, 0xFF), 0x03),
        ("2 registers with a byte count of 2", struct.pack(">BHHBH", 0x10, 0, 2, 2, 0), 0x03),
        ("coils at the last address", struct.pack(">BHH", 0x01, 65535, 1), 0x02),
    ]
    for tid, (what, pdu, code) in enumerate(raw, start=10):
        answer = transact(s, pdu, tid)
        check(answer == bytes([pdu[0] | 0x80, code]), f"{what}: exception {code:02d} (got {answer.hex()})")
    check(transact(s, struct.pack(">BHH", 0x02, 0, 1), 99)[:2] == b"\x02\x01", "the connection is still served")
    s.close()
    check(not inputs(client)[IN + 5], "nothing above forced anything")

    # 16 clients at once, each response one cycle's, while one client toggles BIT5.
    errors, served = [], [0] * 16
    connected = threading.Barrier(16)
    stop = threading.Event()

    def reader(k):
        c = ModbusTcpClient("127.0.0.1", port=server.port, timeout=5)
        if not c.connect():
            errors.append(f"client {k} cannot connect")
            return
        r = c.read_discrete_inputs(0, 31, slave=UNIT)  # connected and served: all 16 are at once
        connected.wait(30)
        for _ in range(60):
            r = c.read_discrete_inputs(0, 31, slave=UNIT)
            if r.isError():
                errors.append(f"client {k}: {r}")
                break
            if not one_cycle(r.bits[:31]):
                errors.append(f"client {k}: a response mixes cycles: {r.bits[:31]}")
                break
            served[k] += 1
        c.close()

    def toggler():
        c = ModbusTcpClient("127.0.0.1", port=server.port, timeout=5)
        c.connect()
        value = True
        while not stop.is_set():
            if c.write_coil(BIT5, value, slave=UNIT).isError():
                errors.append("the toggling client's write failed")
                break
            value = not value
        c.close()

    t = threading.Thread(target=toggler)
    t.start()
    readers = [threading.Thread(target=reader, args=(k,)) for k in range(16)]
    for r in readers:
        r.start()
    for r in readers:
        r.join(60)
    stop.set()
    t.join(30)
    check(not errors, "16 clients at once: " + ("; ".join(errors[:3]) or "no error"))
    check(served == [60] * 16, f"every client got all its 60 answers: {served}")
    client.close()
finally:
    summary = server.stop()
check("modbus: " in summary and "answered with an exception" in summary, "the summary counts the requests")
peak = re.search(r"at most (\d+) at once", summary)
check(peak and int(peak.group(1)) >= 16, "the summary saw 16 clients at once: " + summary)

# Read-only: every write refused with exception 01, reads still served.
server = Server(plcctl, "--modbus-read-only")
try:
    client = ModbusTcpClient("127.0.0.1", port=server.port, timeout=5)
    client.connect()
    for what, response in [("write_coil", client.write_coil(BIT5, True, slave=UNIT)),
                           ("write_coils", client.write_coils(0, [True], slave=UNIT)),
                           ("write_register", client.write_register(0, 0, slave=UNIT)),
                           ("write_registers", client.write_registers(0, [0], slave=UNIT))]:
        check(exception_of(response) == 1, f"read-only: {what} gets exception 01")
    check(not inputs(client)[IN + 5], "read-only: reads are served and nothing was forced")
    client.close()
finally:
    summary = server.stop()
check("serving on 127.0.0.1:" in summary and "read-only" in summary, "read-only is announced")
print("all passed")
