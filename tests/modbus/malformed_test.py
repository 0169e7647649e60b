"""plcctl run --modbus against frames no sound client sends: each such
client is dropped, and a good client is served afterwards (and, for the
many connections, meanwhile). Raw sockets only.
usage: malformed_test.py PLCCTL"""
import select
import struct
import sys
import time

from plcctl_server import Server, check, closed_by_server, connect, frame, transact

plcctl = sys.argv[1]
READ_INPUTS = struct.pack(">BHH", 0x02, 0, 31)


def closed_within(sockets, limit):
    """How many of the sockets the server closed within `limit` seconds."""
    open_ones, closed, deadline = list(sockets), 0, time.monotonic() + limit
    while open_ones and time.monotonic() < deadline:
        readable, _, _ = select.select(open_ones, [], [], max(0.0, deadline - time.monotonic()))
        for s in readable:
            try:
                data = s.recv(64)
            except ConnectionResetError:
                data = b""
            if not data:
                closed += 1
            open_ones.remove(s)
    return closed


def good_client_served(port, what):
    s = connect(port)
    answer = transact(s, READ_INPUTS, 7)
    s.close()
    check(answer[:2] == b"\x02\x04", f"after {what}: a good client is served")


server = Server(plcctl)
try:
    cases = [
        ("a wrong protocol id", frame(READ_INPUTS, protocol=1)),
        ("a header longer than the frame", frame(READ_INPUTS, length=0xFFFF)),
        ("a header shorter than the function needs", frame(READ_INPUTS, length=3)),
        ("a known function with data past its end", frame(READ_INPUTS + b"\x00" * 20, length=26)),
        ("garbage", bytes(range(256)) * 2),
        ("a frame cut short, then silence", frame(READ_INPUTS)[:9]),
        ("250 coils' worth of data for 16 coils", frame(struct.pack(">BHHB", 0x0F, 0, 16, 250) + b"\xff" * 250)),
        ("an unknown function longer than a frame", frame(bytes([0x41]), length=400)),
    ]
    for what, data in cases:
        s = connect(server.port)
        s.sendall(data)
        check(closed_by_server(s, 5), f"{what}: the client is dropped")
        s.close()
        good_client_served(server.port, what)

    # A client that disconnects in mid-frame.
    s = connect(server.port)
    s.sendall(frame(READ_INPUTS)[:5])
    s.close()
    good_client_served(server.port, "a disconnect in mid-frame")

    # Many connections: the first 32 are served, the rest closed at once;
    # a good client served meanwhile on one of the 32. The clients above
    # must have left their slots first: on a busy machine a served client's
    # thread may still be seeing its peer's close.
    time.sleep(1.5)
    first = connect(server.port)
    check(transact(first, READ_INPUTS, 1)[:2] == b"\x02\x04", "the first connection is served")
    many = [connect(server.port) for _ in range(47)]
    time.sleep(0.5)  # let the server accept them all
    closed = closed_within(many, 3)
    check(closed == 48 - 32, f"beyond 32 connections the rest are closed: {closed} of 47 closed")
    check(transact(first, READ_INPUTS, 2)[:2] == b"\x02\x04", "the first connection is still served")
    for s in many:
        s.close()
    first.close()
    time.sleep(1.5)  # the accept thread joins the finished clients about every second
    good_client_served(server.port, "the many connections closed")
finally:
    summary = server.stop()
check("clients dropped for a malformed frame" in summary and "connections refused beyond 32" in summary,
      "the summary counts the dropped and refused clients")
print("all passed")
