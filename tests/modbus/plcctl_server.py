"""Starts plcctl run --modbus on a free loopback port for a test, and raw
Modbus TCP frames for the cases no client library sends. Every wait has a
limit; the server is stopped with SIGTERM and its exit code and summary
are checked by stop()."""
import re
import socket
import struct
import subprocess
import sys
import time


class Server:
    def __init__(self, plcctl, *extra, duration=60, ticktime_ms=5, **popen):
        """`popen`: more for subprocess.Popen (pass_fds, preexec_fn)."""
        self.proc = subprocess.Popen(
            [plcctl, "run", "--modbus", "127.0.0.1:0", "--duration", str(duration),
             "--ticktime-ms", str(ticktime_ms), "--trace", "OUT0", *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **popen)
        self.lines = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.lines.append(line)
            m = re.search(r"modbus: serving on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                return
        self.proc.kill()
        sys.exit("plcctl did not start serving: " + "".join(self.lines) + self.proc.stderr.read())

    def stop(self):
        """Stops plcctl; its exit code must be 0. Returns its standard error."""
        self.proc.terminate()
        try:
            _, rest = self.proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            sys.exit("plcctl did not stop within 20 s")
        text = "".join(self.lines) + rest
        if self.proc.returncode != 0:
            sys.exit(f"plcctl exited {self.proc.returncode}:\n{text}")
        return text


def connect(port, timeout=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def frame(pdu, tid=1, unit=1, protocol=0, length=None):
    if length is None:
        length = len(pdu) + 1
    return struct.pack(">HHHB", tid, protocol, length, unit) + pdu


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def transact(s, pdu, tid=1):
    """Sends one request; returns the response's PDU (function code first)."""
    s.sendall(frame(pdu, tid))
    tid_back, protocol, length, _ = struct.unpack(">HHHB", read_exactly(s, 7))
    if tid_back != tid or protocol != 0:
        raise AssertionError(f"response header tid {tid_back} protocol {protocol} for tid {tid}")
    return read_exactly(s, length - 1)


def closed_by_server(s, limit=5):
    """True once the server closed the connection, within `limit` seconds."""
    s.settimeout(limit)
    try:
        while True:
            if not s.recv(512):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def check(condition, what):
    if not condition:
        sys.exit("FAILED: " + what)
    print("ok:", what)
