"""20 event streams at a 1 ms tick, on loopback: every stream gets events
that each hold one cycle's values, with ticks that only move on; a force
reaches every stream within a second; streams beyond the bound get 503
and the others keep streaming; plcctl stops cleanly with them open.

Correctness only. With --measure it prints the cycle's wake-up figures
without and with the clients instead (for BENCHMARKS.md; run by hand).

usage: web_streams_test.py PLCCTL [--measure SECONDS]"""
import http.client
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from plcctl_web import Plcctl, check_one_cycle, wait_until  # noqa: E402

CLIENTS = 20
MAX_STREAMS = 24  # the server's bound, as the README states it


class Stream(threading.Thread):
    """Reads one /api/events stream until told to stop, checking each event."""

    def __init__(self, plc, stop, check=True):
        super().__init__(daemon=True)
        self.plc, self.stop, self.error, self.check = plc, stop, None, check
        self.events = 0
        self.ticks = []
        self.seen_forced = threading.Event()
        self.conn = http.client.HTTPConnection(plc.host, plc.port, timeout=10)
        self.conn.request("GET", "/api/events")
        self.res = self.conn.getresponse()
        self.status = self.res.status

    def close(self):
        """Closes the stream's socket: the response holds it beside the connection."""
        self.res.close()
        self.conn.close()

    def run(self):
        try:
            assert self.status == 200, self.status
            assert self.res.getheader("Content-Type").startswith("text/event-stream")
            name = None
            while not self.stop.is_set():
                line = self.res.fp.readline()
                assert line, "the stream ended early"
                line = line.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: ") and name == "values" and not self.check:
                    self.events += 1  # measuring: the client does as little as it can
                elif line.startswith("data: ") and name == "values":
                    values = json.loads(line[6:])
                    check_one_cycle(values)
                    assert not self.ticks or values["tick"] >= self.ticks[-1], (self.ticks[-1], values["tick"])
                    self.ticks.append(values["tick"])
                    self.events += 1
                    if values["values"]["CONFIG0.OUT12"] and "RES0.INSTANCE0.BIT12" in values["forced"]:
                        self.seen_forced.set()
        except Exception as e:  # reported by the main thread
            self.error = e
        finally:
            self.conn.close()


def cycle_figures(lines):
    """(p99 text, lost ticks) from plcctl's closing summary."""
    for line in lines:
        m = re.search(r"lost ticks (\d+); .*99 % ((?:under|above) [0-9.]+ us)", line)
        if m:
            return m.group(2), int(m.group(1))
    raise AssertionError("no cycle statistics in:\n" + "\n".join(lines))


def run_streams(plc, check=True):
    stop = threading.Event()
    streams = [Stream(plc, stop, check) for _ in range(CLIENTS)]
    for s in streams:
        s.start()
    return stop, streams


def correctness(plcctl):
    plc = Plcctl(plcctl, ["--ticktime-ms", "1", "--trace", "OUT0"])
    try:
        stop, streams = run_streams(plc)
        assert all(s.status == 200 for s in streams)
        assert wait_until(lambda: all(s.events >= 5 for s in streams) or any(s.error for s in streams), 10)
        # Streams beyond the bound are refused; the others go on.
        extra = [Stream(plc, stop) for _ in range(MAX_STREAMS - CLIENTS)]
        assert all(s.status == 200 for s in extra), [s.status for s in extra]
        refused = Stream(plc, stop)
        assert refused.status == 503, refused.status
        assert "error" in json.loads(refused.res.read())
        refused.conn.close()
        for s in extra:
            s.close()
        assert plc.request("GET", "/api/values")[0] == 200, "requests are still served"
        # One force, seen by every stream.
        assert plc.write("/api/force", {"name": "BIT12", "value": True}, plc.token)[0] == 200
        forced_at = time.monotonic()
        assert wait_until(lambda: all(s.seen_forced.is_set() for s in streams), 1.0), \
            [s.seen_forced.is_set() for s in streams]
        print("force seen by all %d streams after %.0f ms" % (CLIENTS, (time.monotonic() - forced_at) * 1000))
        # A closed stream frees its place.
        assert wait_until(lambda: Stream(plc, stop).status == 200, 3)
        time.sleep(0.5)
        errors = [s.error for s in streams if s.error]
        assert not errors, (errors[:2], "\n".join(plc.lines()[-60:]))
        for s in streams:
            assert s.ticks[-1] > s.ticks[0], "the ticks move on"
        # Stop plcctl with the streams still open.
        started = time.monotonic()
        code = plc.stop()
        assert code == 0, "\n".join(plc.lines())
        print("stopped with %d open streams in %.2f s" % (CLIENTS, time.monotonic() - started))
        stop.set()
        for s in streams:
            s.join(timeout=10)
        print(cycle_figures(plc.lines()))
    finally:
        plc.stop()
    print("ok streams")


def measure(plcctl, seconds):
    for clients in (0, CLIENTS):
        plc = Plcctl(plcctl, ["--ticktime-ms", "1", "--trace", "OUT0"])
        stop, streams = run_streams(plc, check=False) if clients else (threading.Event(), [])
        time.sleep(seconds)
        events = sum(s.events for s in streams)
        assert plc.stop() == 0
        stop.set()
        p99, lost = cycle_figures(plc.lines())
        print("%2d streams, %.0f s at 1 ms: wake-up 99 %% %s, lost ticks %d, %d events sent"
              % (clients, seconds, p99, lost, events))


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "--measure":
        measure(sys.argv[1], float(sys.argv[3]))
    else:
        correctness(sys.argv[1])
