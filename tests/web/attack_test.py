"""The web monitor under attack, on loopback: each attack runs against a
plcctl of its own while a good client polls /api/values, and the harness
reports the good client's longest wait, its failures, plcctl's peak RSS and
descriptor count, and how long plcctl takes to exit after SIGTERM, sent
while the attack still runs. It asserts the bounds the README states.

The attackers run in a child process of their own (so they do not share
the good client's interpreter lock) from 127.0.0.2 and up; the good client
connects from 127.0.0.1, so the per-address cap it is measured against is
the attackers' own. Every wait is bounded; each attack lasts SECONDS.

usage: attack_test.py PLCCTL [ATTACK...]
  PLC_WEB_ATTACK_SECONDS  how long each attack runs (default 3; the long
                          form: 20)
  PLC_WEB_ATTACK_REPORT   a file to write the figures to, one line each"""
import http.client
import multiprocessing
import os
import resource
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from plcctl_web import Plcctl  # noqa: E402

SECONDS = float(os.environ.get("PLC_WEB_ATTACK_SECONDS", "3"))

# The bounds asserted; the README's web section states them.
MAX_GOOD_WAIT_S = 1.5        # the good client's longest request
MAX_EXIT_S = 3.0             # SIGTERM to exit, attack still running
MAX_RSS_GROWTH_MB = 48       # above the RSS before the attack
MAX_DESCRIPTORS_GROWTH = 140  # 128 connections, and a little


def source(n):
    """The attackers' n-th source address: 127.0.0.2 and up."""
    return "127.0.%d.%d" % ((n // 250), 2 + n % 250)


def connect(port, n=0, timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source(n), 0))
    s.connect(("127.0.0.1", port))
    return s


def quietly(action):
    try:
        action()
        return True
    except OSError:
        return False


# ---- attacks (each runs in the attacker process until `stop` is set) -----------

def idle_connections(port, stop, count=1100, addresses=40):
    """Opens `count` connections that never send a byte, from `addresses`
    source addresses, and opens them again as the server closes them."""
    held = []
    for i in range(count):
        if stop.is_set():
            break
        try:
            held.append(connect(port, i % addresses, timeout=2))
        except OSError:
            pass
    stop.wait()
    for s in held:
        s.close()


def slow_sender(port, stop, payload, n, per_second=1.0):
    """Sends `payload` a byte at a time, `per_second` bytes a second, and
    starts again whenever the server closes the connection."""
    while not stop.is_set():
        try:
            s = connect(port, n)
        except OSError:
            stop.wait(0.2)
            continue
        try:
            for b in payload:
                if stop.wait(1.0 / per_second):
                    break
                s.sendall(bytes([b]))
        except OSError:
            pass
        finally:
            s.close()


SLOW_HEAD = b"GET /api/values HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Slow: " + b"a" * 4000 + b"\r\n\r\n"
SLOW_BODY = b"POST /api/force HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\n" + b"{" * 4000


def threads_of(target, count, *args):
    ts = [threading.Thread(target=target, args=args + (i,), daemon=True) for i in range(count)]
    for t in ts:
        t.start()
    return ts


def slow_heads(port, stop, count=8):
    for t in threads_of(lambda p, st, i: slow_sender(p, st, SLOW_HEAD, i % 4), count, port, stop):
        t.join()


def slow_bodies(port, stop, count=8):
    for t in threads_of(lambda p, st, i: slow_sender(p, st, SLOW_BODY, i % 4), count, port, stop):
        t.join()


def slow_connections(port, stop, count=40):
    """40 connections a byte a second, all from one address, half heads, half bodies."""
    payloads = [SLOW_HEAD, SLOW_BODY]
    for t in threads_of(lambda p, st, i: slow_sender(p, st, payloads[i % 2], 0), count, port, stop):
        t.join()


def chunked_bodies(port, stop, count=8, megabytes=32):
    """Chunked POSTs of `megabytes` each, as fast as the server takes them."""
    def one(p, st, i):
        chunk = b"%x\r\n" % 65536 + b"x" * 65536 + b"\r\n"
        while not st.is_set():
            try:
                s = connect(p, i % 4)
                s.sendall(b"POST /api/force HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                for _ in range(megabytes * 16):
                    if st.is_set():
                        break
                    s.sendall(chunk)
                s.sendall(b"0\r\n\r\n")
            except OSError:
                pass
            finally:
                s.close()
    for t in threads_of(one, count, port, stop):
        t.join()


def header_lines(port, stop, count=2, megabytes=16):
    """`megabytes` of header lines on each of `count` connections."""
    def one(p, st, i):
        lines = b"X-Line: 0123456789abcdef\r\n" * 2000
        while not st.is_set():
            try:
                s = connect(p, i)
                s.sendall(b"GET /api/values HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                for _ in range(megabytes * 1024 * 1024 // len(lines)):
                    if st.is_set():
                        break
                    s.sendall(lines)
            except OSError:
                pass
            finally:
                s.close()
    for t in threads_of(one, count, port, stop):
        t.join()


def streams_and_slow(port, stop, streams=24, slow=8):
    """24 event streams that read slowly, and 8 slow senders."""
    def stream(p, st, i):
        while not st.is_set():
            try:
                s = connect(p, i % 2)
                s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % p)
                while not st.is_set() and s.recv(4096):
                    st.wait(0.05)
            except OSError:
                pass
            finally:
                s.close()
    ts = threads_of(stream, streams, port, stop)
    ts += threads_of(lambda p, st, i: slow_sender(p, st, SLOW_HEAD, 3), slow, port, stop)
    for t in ts:
        t.join()


def keep_alive_pollers(port, stop, count=32):
    """32 clients polling /api/values on keep-alive connections, flat out."""
    def one(p, st, i):
        while not st.is_set():
            c = http.client.HTTPConnection("127.0.0.1", p, timeout=5, source_address=(source(i % 2), 0))
            try:
                while not st.is_set():
                    c.request("GET", "/api/values")
                    c.getresponse().read()
            except (OSError, http.client.HTTPException):
                pass
            finally:
                c.close()
    for t in threads_of(one, count, port, stop):
        t.join()


ATTACKS = {
    "idle-1100": idle_connections,
    "slow-heads-8": slow_heads,
    "slow-bodies-8": slow_bodies,
    "slow-40": slow_connections,
    "chunked-8x32MB": chunked_bodies,
    "header-lines-2x16MB": header_lines,
    "streams-24+slow-8": streams_and_slow,
    "keep-alive-32": keep_alive_pollers,
}


def attacker(name, port, stop):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    ATTACKS[name](port, stop)


# ---- the measuring side ----------------------------------------------------------

def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class GoodClient(threading.Thread):
    """Polls /api/values every 20 ms on a keep-alive connection from
    127.0.0.1; a request that fails is retried on a new connection and
    counts as one wait until it succeeds."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop = port, threading.Event()
        self.longest, self.requests, self.failures = 0.0, 0, 0

    def run(self):
        conn = None
        while not self.stop.is_set():
            started = time.monotonic()
            while not self.stop.is_set():
                try:
                    if conn is None:
                        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5,
                                                          source_address=("127.0.0.1", 0))
                    conn.request("GET", "/api/values")
                    res = conn.getresponse()
                    res.read()
                    if res.status == 200:
                        break
                    self.failures += 1
                except (OSError, http.client.HTTPException):
                    self.failures += 1
                if conn is not None:
                    conn.close()
                conn = None
                if time.monotonic() - started > 10:
                    break
            self.longest = max(self.longest, time.monotonic() - started)
            self.requests += 1
            self.stop.wait(0.02)
        if conn is not None:
            conn.close()


def run_attack(plcctl, name):
    env_asan = os.environ.get("ASAN_OPTIONS", "")
    # ASan keeps freed memory in quarantine (256 MB by default), which would
    # count against the bound; what is measured is what plcctl holds.
    os.environ["ASAN_OPTIONS"] = (env_asan + ":" if env_asan else "") + "quarantine_size_mb=8"
    try:
        plc = Plcctl(plcctl, ["--ticktime-ms", "5", "--trace", "OUT0"])
    finally:
        os.environ["ASAN_OPTIONS"] = env_asan
        if not env_asan:
            del os.environ["ASAN_OPTIONS"]
    pid = plc.proc.pid
    try:
        plc.get_json("/api/values")  # warmed up
        rss0, fds0 = rss_mb(pid), descriptors(pid)
        good = GoodClient(plc.port)
        good.start()
        ctx = multiprocessing.get_context("fork")
        stop = ctx.Event()
        child = ctx.Process(target=attacker, args=(name, plc.port, stop), daemon=True)
        child.start()
        rss_peak, fds_peak = rss0, fds0
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            rss_peak, fds_peak = max(rss_peak, rss_mb(pid)), max(fds_peak, descriptors(pid))
            time.sleep(0.1)
        good.stop.set()
        good.join(timeout=15)
        # SIGTERM with the attack still running.
        stopped_at = time.monotonic()
        plc.proc.send_signal(signal.SIGTERM)
        try:
            code = plc.proc.wait(timeout=30)
        except Exception:
            code = None
        exit_s = time.monotonic() - stopped_at
        stop.set()
        child.join(timeout=10)
        if child.is_alive():
            child.kill()
    finally:
        plc.stop()
    return {"attack": name, "longest_wait_s": good.longest, "requests": good.requests,
            "failures": good.failures, "rss_before_mb": rss0, "rss_peak_mb": rss_peak,
            "fds_before": fds0, "fds_peak": fds_peak, "exit_s": exit_s, "exit_code": code,
            "summary": [l for l in plc.lines() if l.startswith("plcctl: web: ")]}


def main():
    plcctl = sys.argv[1]
    names = sys.argv[2:] or list(ATTACKS)
    problems, report = [], []
    for name in names:
        r = run_attack(plcctl, name)
        line = ("%-20s good client: longest wait %5.0f ms over %4d requests, %d failed; RSS %5.1f -> %5.1f MB; "
                "descriptors %3d -> %3d; exit after SIGTERM %4.2f s (code %s)"
                % (name, r["longest_wait_s"] * 1000, r["requests"], r["failures"], r["rss_before_mb"],
                   r["rss_peak_mb"], r["fds_before"], r["fds_peak"], r["exit_s"], r["exit_code"]))
        print(line, flush=True)
        print("    " + " ".join(r["summary"]), flush=True)
        report.append(line)
        if r["longest_wait_s"] > MAX_GOOD_WAIT_S:
            problems.append("%s: the good client waited %.2f s" % (name, r["longest_wait_s"]))
        if r["requests"] < 5:
            problems.append("%s: the good client got only %d answers" % (name, r["requests"]))
        if r["rss_peak_mb"] - r["rss_before_mb"] > MAX_RSS_GROWTH_MB:
            problems.append("%s: RSS grew by %.0f MB" % (name, r["rss_peak_mb"] - r["rss_before_mb"]))
        if r["fds_peak"] - r["fds_before"] > MAX_DESCRIPTORS_GROWTH:
            problems.append("%s: %d descriptors more" % (name, r["fds_peak"] - r["fds_before"]))
        if r["exit_s"] > MAX_EXIT_S or r["exit_code"] != 0:
            problems.append("%s: exit %.2f s after SIGTERM, code %s" % (name, r["exit_s"], r["exit_code"]))
    if os.environ.get("PLC_WEB_ATTACK_REPORT"):
        with open(os.environ["PLC_WEB_ATTACK_REPORT"], "w") as f:
            f.write("\n".join(report) + "\n")
    assert not problems, problems
    print("ok attacks")


if __name__ == "__main__":
    main()
