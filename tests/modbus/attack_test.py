"""plcctl run --modbus under attack, each attack against a fresh plcctl
while a good client (pymodbus) polls the discrete inputs:

  high-fds     plcctl holds 1100 other descriptors (as a loaded web server
               would), so every Modbus socket is numbered above 1024, and
               200 idle connections from 8 other addresses sit beside
  garbage      16 clients sending random bytes, again and again
  no-readers   32 clients that send requests and never read the replies
  flood        300 connections held from 10 addresses (more than fit) and
               8 threads connecting and closing as fast as they can
  emfile       plcctl at a limit of 32 descriptors (RLIMIT_NOFILE), 60
               connections beyond what it can open

For each: the good client's longest wait for an answer (across retries),
that of a new client connecting every 0.2 s,
plcctl's peak RSS, its CPU time during the attack, its exit time after
SIGTERM sent while the attack still runs; each bounded and asserted. The
attackers use 127.0.0.2 and up, the good client 127.0.0.1: a peer address
has 32 connections at most. Bounded in time and count, loopback only,
ports from the system.
usage: attack_test.py PLCCTL [SECONDS [ATTACK...]]  (default: 3 s, every attack)"""
import logging
import os
import random
import re
import resource
import socket
import struct
import sys
import threading
import time

from pymodbus.client import ModbusTcpClient

from plcctl_server import Server, check, connect, frame, transact

plcctl = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
CHOSEN = sys.argv[3:]
UNIT = 1
# Bounds: generous for a 2-core machine and the sanitizer builds; today's
# figures are in BENCHMARKS.md.
LONGEST_WAIT_S = 1.0
RSS_GROWTH_KB = 32 * 1024
EXIT_S = 3.0
ATTACK_CPU_S = 0.5  # per second of attack, beyond the quiet run's

CLOCK_TICK = os.sysconf("SC_CLK_TCK")
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)  # its tries after the stop are expected to fail


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def peer_socket(address, timeout=2.0, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((address, 0))
    s.settimeout(timeout)
    return s


class GoodClient(threading.Thread):
    """Polls 31 discrete inputs; a wait lasts from asking until an answer
    comes, across failed tries and reconnections."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop, self.longest, self.answers, self.failures = port, threading.Event(), 0.0, 0, 0

    def run(self):
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=2, retries=0)
        client.connect()
        asked = None
        while not self.stop.is_set():
            if asked is None:
                asked = time.monotonic()
            try:
                r = client.read_discrete_inputs(0, 31, slave=UNIT)
                ok = not r.isError() and len(r.bits) >= 31
            except Exception:  # a dropped or refused connection: try again
                ok = False
            if ok:
                self.longest = max(self.longest, time.monotonic() - asked)
                self.answers += 1
                asked = None
                time.sleep(0.01)
            else:
                self.failures += 1
                client.close()
                time.sleep(0.05)
                client.connect()
        client.close()


class Newcomer(threading.Thread):
    """Every 0.2 s a new connection that reads once and closes: the wait
    lasts from the first connect until the answer, across refusals."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop, self.longest, self.answers = port, threading.Event(), 0.0, 0

    def run(self):
        request = struct.pack(">BHH", 0x02, 0, 31)
        while not self.stop.is_set():
            asked = time.monotonic()
            while not self.stop.is_set():
                try:
                    s = connect(self.port, timeout=1)
                    try:
                        ok = transact(s, request, 5)[:2] == b"\x02\x04"
                    finally:
                        s.close()
                except OSError:
                    ok = False
                if ok:
                    self.longest = max(self.longest, time.monotonic() - asked)
                    self.answers += 1
                    break
                time.sleep(0.05)
            time.sleep(0.2)


class Attack:
    """Threads running `body(stop)` until stopped; sockets they keep."""

    def __init__(self):
        self.stop, self.threads, self.sockets = threading.Event(), [], []

    def spawn(self, body, *args):
        t = threading.Thread(target=body, args=(self.stop, *args), daemon=True)
        self.threads.append(t)
        t.start()

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(10)
        for s in self.sockets:
            s.close()


def hold(attack, port, addresses, each):
    for address in addresses:
        for _ in range(each):
            s = peer_socket(address)
            try:
                s.connect(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            attack.sockets.append(s)


def high_fds(port):
    a = Attack()
    hold(a, port, [f"127.0.0.{n}" for n in range(2, 10)], 25)
    return a


def garbage(port):
    a = Attack()

    def body(stop, k):
        rng = random.Random(k)
        for _ in range(400):
            if stop.is_set():
                return
            s = peer_socket(f"127.0.0.{2 + k % 4}", timeout=0.5)
            try:
                s.connect(("127.0.0.1", port))
                kind = rng.randrange(3)
                if kind == 0:
                    s.sendall(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600))))
                elif kind == 1:  # a header that promises more than comes
                    s.sendall(frame(b"\x01\x00\x00", length=rng.randrange(0, 0x10000)))
                else:  # a sound header over random data
                    pdu = bytes([rng.randrange(256)]) + bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
                    s.sendall(frame(pdu))
                s.recv(512)
            except OSError:
                pass
            finally:
                s.close()

    for k in range(16):
        a.spawn(body, k)
    return a


def no_readers(port):
    a = Attack()
    request = frame(struct.pack(">BHH", 0x04, 0, 17))  # 43 bytes of reply for 12 of request
    for k in range(32):
        s = peer_socket(f"127.0.0.{2 + k // 8}", rcvbuf=4096)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        a.sockets.append(s)

    def body(stop):
        while not stop.is_set():
            for s in a.sockets:
                try:
                    s.send(request * 64)
                except (BlockingIOError, OSError):
                    pass
            time.sleep(0.01)

    a.spawn(body)
    return a


def flood(port):
    a = Attack()
    hold(a, port, [f"127.0.0.{n}" for n in range(10, 20)], 30)

    def body(stop, k):
        for _ in range(2000):
            if stop.is_set():
                return
            s = peer_socket(f"127.0.0.{2 + k}", timeout=0.5)
            try:
                s.connect(("127.0.0.1", port))
            except OSError:
                pass
            s.close()

    for k in range(8):
        a.spawn(body, k)
    return a


def emfile(port):
    a = Attack()
    hold(a, port, ["127.0.0.2", "127.0.0.3"], 30)
    return a


def run(name, make_attack, seconds=SECONDS, cpu_bound=True, **popen):
    """`cpu_bound`: whether the attack leaves plcctl nothing to do (idle
    connections, a full descriptor table), so its CPU time is bounded;
    floods and garbage make it work for each connection."""
    if CHOSEN and name.split(":")[0] not in CHOSEN:
        return ""
    # Under AddressSanitizer freed memory is held back (256 MB by default)
    # before it is reused: RSS would measure that, not plcctl.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4"]))
    popen.setdefault("env", env)
    server = Server(plcctl, duration=120, **popen)
    pid = server.proc.pid
    good = GoodClient(server.port)
    good.start()
    time.sleep(0.5)
    quiet_rss = rss_kb(pid)
    quiet_cpu = cpu_s(pid)
    time.sleep(0.5)
    quiet_cpu = cpu_s(pid) - quiet_cpu  # per 0.5 s
    answers_before = good.answers
    attack = make_attack(server.port)
    newcomer = Newcomer(server.port)
    newcomer.start()
    started = time.monotonic()
    cpu_at_start = cpu_s(pid)
    peak = rss_kb(pid)
    while time.monotonic() - started < seconds:
        time.sleep(0.1)
        peak = max(peak, rss_kb(pid))
    attack_cpu = (cpu_s(pid) - cpu_at_start) / (time.monotonic() - started)
    answers = good.answers - answers_before
    longest = good.longest  # once plcctl stops, the good client's tries fail
    newcomer.stop.set()
    newcomer.join(10)
    stop_sent = time.monotonic()
    server.proc.terminate()
    try:
        _, rest = server.proc.communicate(timeout=20)
    except Exception:
        server.proc.kill()
        rest = ""
    exit_s = time.monotonic() - stop_sent
    good.stop.set()
    good.join(10)
    attack.end()
    code = server.proc.returncode
    summary = "".join(server.lines) + (rest or "")
    print(f"| {name} | {longest * 1000:.0f} ms | {answers} | {newcomer.longest * 1000:.0f} ms | {quiet_rss / 1024:.1f} MB | "
          f"{peak / 1024:.1f} MB | {attack_cpu * 100:.0f} % (quiet {quiet_cpu * 200:.0f} %) | {exit_s * 1000:.0f} ms |")
    for line in summary.splitlines():
        if "modbus:" in line:
            print("    " + line.strip())
    check(code == 0, f"{name}: plcctl exits 0 after SIGTERM (exit {code}): {summary[-2000:]}")
    check(answers > 0 and longest < LONGEST_WAIT_S,
          f"{name}: the good client is served on, waiting {longest:.3f} s at most ({answers} answers)")
    check(newcomer.answers > 0 and newcomer.longest < LONGEST_WAIT_S,
          f"{name}: a new client is served, waiting {newcomer.longest:.3f} s at most ({newcomer.answers} of them)")
    check(peak - quiet_rss < RSS_GROWTH_KB, f"{name}: RSS grows {(peak - quiet_rss) / 1024:.1f} MB at most")
    check(exit_s < EXIT_S, f"{name}: stops {exit_s:.2f} s after SIGTERM")
    if cpu_bound:
        check(attack_cpu - 2 * quiet_cpu < ATTACK_CPU_S, f"{name}: {attack_cpu:.2f} s of CPU per second of attack")
    return summary


# Room for this process's own sockets and descriptors, and the child's.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

print("| attack | good client's longest wait | its answers | new client's longest wait | RSS quiet | RSS peak | plcctl CPU | exit after SIGTERM |")
print("|---|---|---|---|---|---|---|---|")

def many_descriptors():
    # Opened in plcctl alone, after the fork: this process's own client
    # (pymodbus) must keep descriptors below 1024.
    for _ in range(1100):
        os.set_inheritable(os.open("/dev/null", os.O_RDONLY), True)


run("high-fds: 200 idle connections, sockets above 1024", high_fds, preexec_fn=many_descriptors, close_fds=False)
run("garbage: 16 clients of random bytes", garbage, cpu_bound=False)
# Longer than the 5 s a reply may wait for its reader.
summary = run("no-readers: 32 clients that never read", no_readers, seconds=max(SECONDS, 7.0))
m = re.search(r"(\d+) for silence or replies not taken", summary)
check(CHOSEN and "no-readers" not in CHOSEN or m and int(m.group(1)) >= 32, "no-readers: all 32 were dropped: " + (m.group(0) if m else "none"))
run("flood: 300 held from 10 addresses, 8 connecting and closing", flood, cpu_bound=False)


def low_limit():
    # What plcctl opens for itself (library, pipes, epoll, the spare) and a few clients.
    resource.setrlimit(resource.RLIMIT_NOFILE, (32, hard))


summary = run("emfile: a limit of 32 descriptors, 60 connections", emfile, preexec_fn=low_limit)
check(CHOSEN and "emfile" not in CHOSEN or "at the descriptor limit" in summary, "emfile: the summary counts the connections refused at the limit")
print("all passed")
