"""N edge nodes (N plcctl processes, the blinking plant, a 10 ms tick and
10 ms interval, so every interval has a change) into one mosquitto, and one
subscriber checking every node's sequence: no gap, no duplicate, each seq
after a birth. Then the same N plcctl without MQTT, and the cycles' p99
wake-up latency of both runs side by side (figures for BENCHMARKS.md, not
asserted: a timed bound belongs in a benchmark).

Usage: load_test.py PLCCTL PLANT_LIBRARY
  PLC_MQTT_LOAD_NODES (default 5), PLC_MQTT_LOAD_SECONDS (default 3):
  PLC_MQTT_LOAD_NODES=50 PLC_MQTT_LOAD_SECONDS=30 is the long form."""
import json
import os
import statistics
import subprocess
import sys
import time

import sparkplug_harness as h

PLCCTL, PLANT = sys.argv[1], sys.argv[2]
NODES = int(os.environ.get("PLC_MQTT_LOAD_NODES", "5"))
SECONDS = float(os.environ.get("PLC_MQTT_LOAD_SECONDS", "3"))
WORK = h.workdir()
PB = h.load_proto(WORK)


def p99_us(summary):
    """The upper end of the bucket 99 % of the wake-ups stayed under."""
    stats = summary["cycle_statistics"]
    if stats.get("latency_ns", {}).get("p99_under") is not None:
        return stats["latency_ns"]["p99_under"] / 1000.0
    buckets = stats["histogram"]
    total, seen = sum(b["cycles"] for b in buckets), 0
    for b in buckets:
        seen += b["cycles"]
        if seen >= 0.99 * total:
            return b["to_ns"] / 1000.0 if b["to_ns"] is not None else float("inf")
    return float("inf")


def run(with_mqtt, broker=None):
    procs, files = [], []
    for n in range(NODES):
        path = os.path.join(WORK, "summary-%s-%d.json" % ("mqtt" if with_mqtt else "plain", n))
        files.append(path)
        args = [PLCCTL, "run", "--lib", PLANT, "--ticktime-ms", "10", "--duration", str(SECONDS),
                "--trace", "PLANT.BLINK", "--summary", "json:" + path]
        if with_mqtt:
            args += ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port, "--sparkplug", "Load/Node%02d" % n,
                     "--mqtt-interval-ms", "10"]
        procs.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True))
    for p in procs:
        try:
            _, err = p.communicate(timeout=SECONDS + 60)
        except subprocess.TimeoutExpired:
            h.fail("a plcctl did not end within %g s" % (SECONDS + 60))
        if p.returncode != 0:
            h.fail("plcctl exited %d: %s" % (p.returncode, err))
    return [json.load(open(f)) for f in files]


broker = h.Broker(WORK)
listener = h.Listener(PB, broker, "Load")
began = time.monotonic()
with_mqtt = run(True, broker)
elapsed = time.monotonic() - began
time.sleep(0.5)  # the last deaths
messages = listener.since(0)
listener.close()
broker.stop()

problems = h.sequence_problems(messages)
if problems:
    h.fail("%d sequence problems, first: %s" % (len(problems), "; ".join(problems[:5])))
per_node = {}
for m in messages:
    per_node.setdefault(m.node, {"NBIRTH": 0, "NDATA": 0, "NDEATH": 0})
    per_node[m.node][m.kind] = per_node[m.node].get(m.kind, 0) + 1
if len(per_node) != NODES:
    h.fail("%d of %d nodes were heard" % (len(per_node), NODES))
for node, counts in sorted(per_node.items()):
    if counts["NBIRTH"] != 1 or counts["NDEATH"] != 1:
        h.fail("%s: %d births and %d deaths, expected one each" % (node, counts["NBIRTH"], counts["NDEATH"]))
    if counts["NDATA"] < SECONDS * 100 * 0.25:
        h.fail("%s: only %d NDATA in %g s at a 10 ms interval" % (node, counts["NDATA"], SECONDS))

plain = run(False)
data = [c["NDATA"] for c in per_node.values()]
mqtt_p99 = [p99_us(s) for s in with_mqtt]
plain_p99 = [p99_us(s) for s in plain]
lost_mqtt = sum(s["cycle_statistics"]["lost_ticks"] for s in with_mqtt)
lost_plain = sum(s["cycle_statistics"]["lost_ticks"] for s in plain)
print("%d nodes, %g s, 10 ms tick, 10 ms interval: %d messages checked, no gap, no duplicate" %
      (NODES, SECONDS, len(messages), ))
print("NDATA per node: min %d, median %d, max %d (%.0f messages/s into the broker)" %
      (min(data), statistics.median(data), max(data), sum(data) / SECONDS))
print("p99 wake-up latency, us (median of nodes / worst node): with MQTT %.1f / %.1f, without %.1f / %.1f" %
      (statistics.median(mqtt_p99), max(mqtt_p99), statistics.median(plain_p99), max(plain_p99)))
print("lost ticks, all nodes: with MQTT %d, without %d" % (lost_mqtt, lost_plain))
print("mqtt load checks passed")
