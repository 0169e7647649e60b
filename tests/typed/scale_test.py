"""plcctl's services on an application of 10,000 variables (plcapp_scale_test):
the variables file loads, the web page's first load and /api/values answer,
the Modbus map serves its registers, and plcctl says how many variables one
cycle's trace leaves out. Prints the times it measured (BENCHMARKS.md has
the figures); asserts only that every answer is whole and right.
Usage: scale_test.py PLCCTL BIN_DIR"""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "web"))
from plcctl_web import Plcctl  # noqa: E402

PLCCTL, BIN = sys.argv[1], sys.argv[2]
BASE = ["--lib", os.path.join(BIN, "libplcapp_scale_test.so"),
        "--variables", os.path.join(BIN, "plcapp_scale_test-variables.csv")]
ROWS = 96 + 10000
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


started = time.monotonic()
r = subprocess.run([PLCCTL, *BASE, "vars", "--modbus", "--format", "jsonl"], capture_output=True, text=True,
                   timeout=60)
rows = [json.loads(line) for line in r.stdout.splitlines()]
numeric = [x for x in rows if x["table"] == "input register" and x["variable"]]
check(len(numeric) == 5500, "5500 numeric variables in the map, not %d" % len(numeric))
print("vars --modbus: %.0f ms" % ((time.monotonic() - started) * 1000))

plc = Plcctl(PLCCTL, [*BASE, "--modbus", "127.0.0.1:0"])
try:
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and plc.get_json("/api/values")["samples"] == 0:
        time.sleep(0.05)
    times = {}
    for path in ("/", "/app.js", "/style.css", "/api/variables"):
        t = time.monotonic()
        status, _, body = plc.request("GET", path)
        times[path] = (time.monotonic() - t) * 1000
        check(status == 200, "%s answers 200" % path)
    info = json.loads(body)
    check(len(info["variables"]) == ROWS, "all %d variables listed" % ROWS)
    lamps = sum(len(g["lamps"]) for g in info["groups"])
    shown = sum(len(g["values"]) for g in info["value_groups"])
    check(lamps == 4000 + 49 and shown == 6000, "lamps %d, values %d" % (lamps, shown))
    t = time.monotonic()
    values = plc.get_json("/api/values")
    times["/api/values"] = (time.monotonic() - t) * 1000
    traced = values["values"]
    # What one cycle's trace holds is traced; every value shown is right for its cycle.
    n_values = [v for k, v in traced.items() if re.fullmatch(r"RES0\.INSTANCE2\.DI\d+", k)]
    check(len(traced) > 0, "values are traced")
    print("%d of %d variables traced" % (len(traced), ROWS))
    for stem in ("B", "I", "DI", "R", "T", "S"):
        some = [k for k in traced if re.fullmatch(r"RES0\.INSTANCE2\.%s\d+" % stem, k)]
        check(len(some) > 0, "some of group %s are traced" % stem)
    # Each traced DI<k> is n + k for the cycle n of the sample.
    di = {int(k[len("RES0.INSTANCE2.DI"):]): v for k, v in traced.items() if re.fullmatch(r"RES0\.INSTANCE2\.DI\d+", k)}
    check(len({v - k for k, v in di.items()}) == 1, "the values come from one cycle")
    print("first load: " + ", ".join("%s %.1f ms" % (p, ms) for p, ms in times.items()) +
          "; page total %.1f ms; /api/values %d bytes" % (sum(times[p] for p in ("/", "/app.js", "/style.css",
                                                                                   "/api/variables")),
                                                        len(json.dumps(values))))
    port = [int(m.group(1)) for line in plc.lines() for m in [re.search(r"modbus: serving on 127\.0\.0\.1:(\d+)", line)]
            if m]
    from pymodbus.client import ModbusTcpClient
    client = ModbusTcpClient("127.0.0.1", port=port[0], timeout=5)
    check(client.connect(), "pymodbus connects")
    r = client.read_holding_registers(1000, 1, slave=1)  # I0: traced, as the first of its group
    check(not r.isError() and len(r.registers) == 1, "register 1000 (I0) reads: %r" % r)
    r = client.read_holding_registers(1000, 100, slave=1)
    check(r.isError() and r.exception_code == 4, "a read of variables not traced is refused whole with 04: %r" % r)
    client.close()
    check(any("variables are not traced: one cycle's trace holds 1024 variables" in line for line in plc.lines()),
          "plcctl says what the trace leaves out")
finally:
    check(plc.stop() == 0, "plcctl exits 0")
if failures:
    sys.exit("%d checks failed" % len(failures))
print("all passed")
