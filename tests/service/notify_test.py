#!/usr/bin/env python3
"""plcctl under a service manager, with the test playing the manager: a
datagram socket of its own as NOTIFY_SOCKET (a path, then an abstract
name), and standard error in a file that JOURNAL_STREAM names.

  notify_test.py PLCCTL LIBRARY WATCHDOG_LIBRARY

- READY=1 comes after the first cycle (a 500 ms tick: not before it), then
  WATCHDOG=1 no more often than cycles complete, STATUS= with the rate,
  STOPPING=1 last.
- With the watchdog test application's endless loop (BIT15: the tenth
  cycle spins for ever), WATCHDOG=1 stops once the cycle is stuck, and
  STOPPING=1 still comes.
- In the journal, every line of standard error carries its priority:
  log level 0 <3>, 2 <6>, plcctl's warnings <4>, its failures <3>.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

plcctl, library, watchdog_library = sys.argv[1:4]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run_notified(address, args, watchdog_usec=None, timeout=60):
    """Runs plcctl with NOTIFY_SOCKET=address; the (seconds after the start,
    message) pairs received, the exit code and the output."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("\0" + address[1:] if address.startswith("@") else address)
    sock.settimeout(0.2)
    received = []
    done = threading.Event()

    def listen():
        while not done.is_set():
            try:
                data = sock.recv(4096)
            except socket.timeout:
                continue
            received.append((time.monotonic() - started, data.decode()))

    env = dict(os.environ, NOTIFY_SOCKET=address)
    env.pop("WATCHDOG_USEC", None)
    env.pop("WATCHDOG_PID", None)
    env.pop("JOURNAL_STREAM", None)
    if watchdog_usec:
        env["WATCHDOG_USEC"] = str(watchdog_usec)
    listener = threading.Thread(target=listen)
    started = time.monotonic()
    listener.start()
    try:
        proc = subprocess.run([plcctl] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout)
    finally:
        time.sleep(0.3)  # the last datagrams
        done.set()
        listener.join()
        sock.close()
    return received, proc.returncode, proc.stdout.decode(errors="replace")


def lines_of(received, key):
    return [(t, m) for t, m in received if key in m.split("\n")]


def summary_cycles(output):
    m = re.search(r"stopped after (\d+) cycles", output)
    return int(m.group(1)) if m else -1


tmp = tempfile.mkdtemp(prefix="plcctl-notify-")

# ---- a normal run, on a path ------------------------------------------------
received, rc, output = run_notified(os.path.join(tmp, "notify"),
                                    ["--lib", library, "--ticktime-ms", "500", "--duration", "3.5"],
                                    watchdog_usec=200000)
print(output)
for t, m in received:
    print("  %.3f s  %r" % (t, m))
check(rc == 0, "a run under the manager exits 0 (%d)" % rc)
ready = lines_of(received, "READY=1")
check(len(ready) == 1, "READY=1 once (%d)" % len(ready))
check(bool(received) and "READY=1" in received[0][1].split("\n"), "READY=1 first")
check(bool(ready) and ready[0][0] >= 0.45, "READY=1 not before the first cycle, 500 ms after the start")
check(bool(ready) and re.search(r"STATUS=running: [1-9][0-9]* cycles", ready[0][1]) is not None,
      "READY=1 comes with the cycles that ran")
feeds = lines_of(received, "WATCHDOG=1")
cycles = summary_cycles(output)
# Fed every 100 ms at most, but only when a cycle completed since: about
# one a cycle, never more; a timer would feed some 30 times.
check(2 <= len(feeds) <= cycles, "WATCHDOG=1 no more often than cycles complete (%d feeds, %d cycles)"
      % (len(feeds), cycles))
check(any(re.search(r"STATUS=running: [0-9.]+ cycles/s, [0-9]+ cycles, [0-9]+ ticks lost", m) for _, m in received),
      "STATUS= with the cycle rate and the lost ticks")
check(bool(received) and received[-1][1].startswith("STOPPING=1"), "STOPPING=1 last")

# ---- an abstract name, no watchdog asked ------------------------------------
received, rc, output = run_notified("@plcctl-notify-test-%d" % os.getpid(),
                                    ["--lib", library, "--ticktime-ms", "10", "--duration", "1"])
check(rc == 0, "on an abstract socket: exit 0 (%d)" % rc)
check(len(lines_of(received, "READY=1")) == 1, "on an abstract socket: READY=1")
check(not lines_of(received, "WATCHDOG=1"), "without WATCHDOG_USEC no WATCHDOG=1")
check(bool(received) and received[-1][1].startswith("STOPPING=1"), "on an abstract socket: STOPPING=1 last")

# ---- the endless loop ---------------------------------------------------------
received, rc, output = run_notified(
    os.path.join(tmp, "notify-stuck"),
    ["--lib", watchdog_library, "--ticktime-ms", "50", "--force", "BIT15=1", "--watchdog-ms", "100",
     "--watchdog-sensitivity", "3", "--duration", "5"], watchdog_usec=100000)
print(output)
for t, m in received:
    print("  %.3f s  %r" % (t, m))
check(rc == 4, "a cycle stuck for ever: exit 4 (%d)" % rc)
feeds = lines_of(received, "WATCHDOG=1")
stopping = lines_of(received, "STOPPING=1")
check(len(feeds) >= 1, "WATCHDOG=1 while the first cycles complete (%d)" % len(feeds))
check(len(feeds) <= 10, "no more feeds than the 10 cycles that complete (%d)" % len(feeds))
check(len(stopping) == 1, "STOPPING=1 at the stop")
# The tenth cycle starts about 0.5 s after the start; the stop comes at 5 s,
# after the STATUS= of 2 s with no cycle completed.
check(bool(feeds) and bool(stopping) and stopping[0][0] - feeds[-1][0] >= 1.5,
      "no WATCHDOG=1 once the cycle is stuck (the last %.2f s before the stop)"
      % ((stopping[0][0] - feeds[-1][0]) if feeds and stopping else -1))
check(any("no cycle completed for" in m for _, m in received), "STATUS= says no cycle completes")

# ---- a socket plcctl cannot use ---------------------------------------------
env = dict(os.environ, NOTIFY_SOCKET="not/a/socket")
proc = subprocess.run([plcctl, "--lib", library, "--cycles", "2", "--ticktime-ms", "5"], env=env,
                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
out = proc.stdout.decode(errors="replace")
check(proc.returncode == 0 and "not telling the service manager how the run goes" in out,
      "an unusable NOTIFY_SOCKET is named and the run goes on")


# ---- the journal's priorities -------------------------------------------------
def run_journal(args, same_stream=True):
    path = os.path.join(tmp, "stderr")
    other = os.path.join(tmp, "other")
    open(other, "w").close()
    with open(path, "w") as err:
        st = os.fstat(err.fileno()) if same_stream else os.stat(other)
        env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        env.pop("NOTIFY_SOCKET", None)
        proc = subprocess.run([plcctl] + args, env=env, stdout=subprocess.PIPE, stderr=err, timeout=60)
    with open(path) as f:
        return proc.returncode, f.read()


rc, err = run_journal(["--lib", library, "--log", "--force", "BIT3=1", "--force", "INSTANCE1.OUT5=1",
                       "--cycles", "3", "--ticktime-ms", "5", "--trace", "OUT3"])
print(err)
check(rc == 0, "under the journal: exit 0 (%d)" % rc)
check(re.search(r"^<6>log level INFO  tick [0-9]+  [^ ]+  plcctl: forcing RES0.INSTANCE0.BIT3 = TRUE$", err, re.M)
      is not None, "a level 2 record: <6>")
check(re.search(r"^<4>plcctl: note: RES0.INSTANCE1.OUT5 is bound", err, re.M) is not None, "a warning: <4>")
check(re.search(r"^<6>plcctl: stopped after [0-9]+ cycles", err, re.M) is not None, "the summary: <6>")
plcctl_lines = [l for l in err.splitlines() if "plcctl" in l or l.startswith("log ")]
check(all(re.match(r"<[3-7]>", l) for l in plcctl_lines), "every line of plcctl's carries a priority")

rc, err = run_journal(["--lib", watchdog_library, "--log", "--format", "csv", "--watchdog-ms", "10",
                       "--on-watchdog", "stop", "--force", "BIT14=1", "--duration", "20", "--ticktime-ms", "50"])
print(err)
check(rc == 3, "under the journal, a watchdog stop: exit 3 (%d)" % rc)
check(re.search(r"^<3>CRITICAL,[0-9]+,[^,]+,.*watchdog", err, re.M) is not None, "a level 0 record in CSV: <3>")
check(re.search(r"^<3>plcctl: the task watchdog tripped", err, re.M) is not None, "plcctl's failure: <3>")

rc, err = run_journal(["--lib", library, "--tracez"])
check(rc == 2 and re.search(r"^<3>plcctl: .*--tracez", err, re.M) is not None, "a bad command line: <3>")

rc, err = run_journal(["--lib", library, "--log", "--force", "BIT3=1", "--cycles", "2", "--ticktime-ms", "5"],
                      same_stream=False)
check(rc == 0 and "<" not in err and "log level INFO  tick" in err,
      "JOURNAL_STREAM naming another file: no prefix")

if failures:
    print("%d checks failed" % len(failures))
    sys.exit(1)
print("all checks passed")
