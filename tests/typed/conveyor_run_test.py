"""The second application, libconveyor (application/conveyor), through
plcctl end to end: plcctl finds conveyor-variables.csv beside the library by
the library's name, traces values of many types as the belt runs, takes
forces of several types and refuses a bad one naming its type; with the
services built, a Modbus client drives the belt through its registers and
the web API shows and forces its typed values.
Usage: conveyor_run_test.py PLCCTL BIN_DIR TMP_DIR [modbus] [web]

Each run has a working folder of its own (the library keeps its retain file
there) and every wait a limit; servers listen on loopback ports the system
picks."""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

PLCCTL, BIN, TMP = (os.path.abspath(a) for a in sys.argv[1:4])
WITH = set(sys.argv[4:])
LIB = os.path.join(BIN, "libconveyor.so")
NS = 1000000000
TICK_MS = 10
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def plcctl(*args, cwd, timeout=60):
    # No --variables: plcctl must find conveyor-variables.csv by the library's name.
    return subprocess.run([PLCCTL, "run", "--lib", LIB, "--ticktime-ms", str(TICK_MS), *args], capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL, cwd=cwd)


# Forces of several types, as --force takes them: (text, the value a JSON line shows, its literal).
FORCES = {
    "PLANT.RUN": ("TRUE", True, None),
    "PLANT.SPEED_SET": ("1000", 1000, None),                      # INT
    "PLANT.RAMP": ("T#100ms", 100 * 10**6, "T#100ms"),            # TIME
    "PLANT.MESSAGE": ("'belt $'on$''", "belt 'on'", None),        # STRING
    "PLANT.MASK": ("16#00FF", 0xFF, None),                        # DWORD
    "PLANT.SHIFT_START": ("TOD#07:30:00", 27000 * NS, "TOD#07:30:00"),  # TOD
    "PLANT.ZONE": ("-5", -5, None),                               # SINT
    "PLANT.SERIAL": ("16#0123_4567_89AB_CDEF", 0x0123456789ABCDEF, None),  # LWORD
}
TRACED = list(FORCES) + ["PLANT.SPEED", "PLANT.PARTS", "PLANT.RUN_NS", "PLANT.LEVEL", "LINE.BELT0.MOVING",
                         "LINE.BELT0.POSITION"]


def force_args():
    out = []
    for name, (text, _, _) in FORCES.items():
        out += ["--force", name + "=" + text]
    return out


def trace_args(names):
    out = []
    for name in names:
        out += ["--trace", name]
    return out


def test_the_belt_runs_with_forces_of_several_types():
    with tempfile.TemporaryDirectory(dir=TMP) as cwd:
        r = plcctl("--format", "jsonl", "--cycles", "40", *force_args(), *trace_args(TRACED), cwd=cwd)
        check(r.returncode == 0, "conveyor run exits 0: " + r.stderr)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        check(len(lines) == 40, "40 jsonl lines, not %d" % len(lines))
        if not lines:
            return
        for line in lines:
            for name, (_, value, literal) in FORCES.items():
                check(line[name] == value and type(line[name]) == type(value),
                      "forced %s at tick %s: %r, not %r" % (name, line["tick"], line[name], value))
                if literal:
                    check(line["literals"].get(name) == literal, "literal of %s: %r" % (name, line["literals"]))
            check(line["LINE.BELT0.MOVING"] is True, "the belt moves while RUN is forced")
        # The speed ramps to the forced set point within the forced ramp (10 cycles).
        speeds = [line["PLANT.SPEED"] for line in lines]
        check(all(a <= b for a, b in zip(speeds, speeds[1:])), "the speed only rises: %r" % speeds)
        check(speeds[-1] == 1000.0 and speeds[0] < 1000.0, "the speed reaches SPEED_SET: %r" % speeds)
        # Each cycle adds its tick to RUN_NS, so two lines differ by their ticks' distance.
        for a, b in zip(lines, lines[1:]):
            check(b["PLANT.RUN_NS"] - a["PLANT.RUN_NS"] == (b["tick"] - a["tick"]) * TICK_MS * 10**6,
                  "RUN_NS follows the ticks: %r then %r" % (a, b))
        # 100 mm make a part: about 10 mm a cycle at full speed.
        check(lines[-1]["PLANT.PARTS"] >= 2, "parts delivered: %r" % lines[-1]["PLANT.PARTS"])
        check(isinstance(lines[-1]["PLANT.LEVEL"], float) and lines[-1]["PLANT.LEVEL"] > 0,
              "the tank fills (LREAL): %r" % lines[-1]["PLANT.LEVEL"])

        # The table shows each type in its own form.
        r = plcctl("--cycles", "2", *force_args(), *trace_args(["PLANT.RAMP", "PLANT.MESSAGE", "PLANT.MASK",
                                                                  "PLANT.SHIFT_START", "PLANT.ZONE"]), cwd=cwd)
        check(r.returncode == 0, "table run exits 0: " + r.stderr)
        check(re.search(r"T#100ms +'belt \$'on\$'' +16#000000FF +TOD#07:30:00 +-5\n", r.stdout) is not None,
              "table: T#.., 'text' with its quotes escaped, 16#.., TOD#.., -5: " + r.stdout)


def test_a_jam_stops_the_belt_and_is_logged():
    with tempfile.TemporaryDirectory(dir=TMP) as cwd:
        r = plcctl("--format", "jsonl", "--cycles", "10", "--log", "--force", "RUN=TRUE", "--force", "JAM=1",
                   *trace_args(["PLANT.SPEED", "PLANT.ALARMS", "LINE.BELT0.MOVING"]), cwd=cwd)
        check(r.returncode == 0, "jammed run exits 0: " + r.stderr)
        rows = [json.loads(line) for line in r.stdout.splitlines()]
        cycles = [x for x in rows if "tick" in x and "PLANT.SPEED" in x]
        check(len(cycles) == 10, "ten cycles traced")
        check(all(x["PLANT.SPEED"] == 0 and x["PLANT.ALARMS"] & 1 == 1 and x["LINE.BELT0.MOVING"] is False
                  for x in cycles), "jammed: no speed, alarm bit 0 set: %r" % cycles[-1:])
        check(any("conveyor jammed" in x.get("message", "") for x in rows), "the LOGGER's jam message is logged")


def test_a_bad_force_names_the_variable_and_its_type():
    with tempfile.TemporaryDirectory(dir=TMP) as cwd:
        for force, message in [
            ("PLANT.ZONE=200", "bad value '200' for PLANT.ZONE: a SINT takes -128..127 (out of range)"),
            ("PLANT.BATCH=-1", "bad value '-1' for PLANT.BATCH: a UINT takes 0..65535 (out of range)"),
            ("PLANT.RAMP=2 fortnights", "for PLANT.RAMP: a TIME takes a duration such as T#1h2m3s4ms"),
        ]:
            r = plcctl("--cycles", "1", "--force", force, cwd=cwd)
            check(r.returncode == 1 and message in r.stderr, "%s refused with '%s': %s" % (force, message, r.stderr))


def modbus_map():
    r = subprocess.run([PLCCTL, "vars", "--lib", LIB, "--modbus", "--format", "jsonl"], capture_output=True,
                       text=True, timeout=30)
    check(r.returncode == 0, "vars --modbus exits 0: " + r.stderr)
    return {x["variable"]: x for x in map(json.loads, r.stdout.splitlines())
            if x["table"] == "holding register" and x["variable"]}


def test_modbus_drives_the_belt():
    from pymodbus.client import ModbusTcpClient
    registers = modbus_map()
    check(registers.get("PLANT.SPEED_SET", {}).get("count") == 1 and registers.get("PLANT.RAMP", {}).get("count") == 4
          and registers.get("PLANT.SPEED", {}).get("count") == 2, "INT, TIME and REAL registers in the map")
    check("PLANT.MESSAGE" not in registers, "a STRING takes no register")
    with tempfile.TemporaryDirectory(dir=TMP) as cwd:
        proc = subprocess.Popen([PLCCTL, "run", "--lib", LIB, "--modbus", "127.0.0.1:0", "--duration", "60", "--log",
                                 "--force", "RUN=TRUE"], cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            port, deadline = None, time.monotonic() + 20
            while port is None and time.monotonic() < deadline:
                line = proc.stderr.readline()
                if not line:
                    break
                m = re.search(r"modbus: serving on 127\.0\.0\.1:(\d+)", line)
                port = int(m.group(1)) if m else None
            check(port is not None, "plcctl serves Modbus")
            if port is None:
                return
            client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
            check(client.connect(), "pymodbus connects")
            # RAMP (TIME, four registers high word first) to 0 and SPEED_SET (INT) to 800.
            r = client.write_registers(registers["PLANT.RAMP"]["address"], [0, 0, 0, 0], slave=1)
            check(not r.isError(), "fc 16 forces RAMP: %r" % r)
            r = client.write_register(registers["PLANT.SPEED_SET"]["address"], 800, slave=1)
            check(not r.isError(), "fc 6 forces SPEED_SET: %r" % r)
            speed, deadline = None, time.monotonic() + 5
            while speed != 800.0 and time.monotonic() < deadline:
                r = client.read_holding_registers(registers["PLANT.SPEED"]["address"], 2, slave=1)
                if not r.isError():
                    speed = struct.unpack(">f", struct.pack(">2H", *r.registers))[0]
                time.sleep(0.02)
            check(speed == 800.0, "the belt runs at the speed written, read as a REAL: %r" % speed)
            r = client.read_input_registers(registers["PLANT.RAMP"]["address"], 4, slave=1)
            check(not r.isError() and r.registers == [0, 0, 0, 0], "RAMP reads back 0: %r" % r)
            r = client.write_register(registers["PLANT.ZONE"]["address"], 0x0080, slave=1)
            check(r.isError() and r.exception_code == 3, "SINT 128 is refused with 03: %r" % r)
            client.close()
        finally:
            proc.terminate()
            _, err = proc.communicate(timeout=20)
        check(proc.returncode == 0, "modbus run exits 0: " + err)
        check("forcing PLANT.SPEED_SET = 800" in err, "the write is noted in the log: " + err)


def test_web_shows_and_forces_typed_values():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "web"))
    from plcctl_web import Plcctl
    with tempfile.TemporaryDirectory(dir=TMP) as cwd:
        old = os.getcwd()
        os.chdir(cwd)  # the library's retain file goes where plcctl runs
        try:
            plc = Plcctl(PLCCTL, ["--lib", LIB])
        finally:
            os.chdir(old)
        try:
            info = plc.get_json("/api/variables")
            lamps = [x["name"] for g in info["groups"] for x in g["lamps"]]
            shown = {x["name"]: x["type"] for g in info["value_groups"] for x in g["values"]}
            check("PLANT.RUN" in lamps and "PLANT.RUN" not in shown, "BOOLs are lamps")
            check(shown.get("PLANT.MESSAGE") == "STRING" and shown.get("PLANT.RAMP") == "TIME" and
                  shown.get("LINE.TOTALS0.T_DT") == "DT", "the other types are values: %r" % shown)
            v = plc.get_json("/api/values")
            check(v["values"].get("PLANT.MESSAGE") == "ready" and v["values"].get("PLANT.RAMP") == 2 * NS and
                  v["literals"].get("PLANT.RAMP") == "T#2s" and v["values"].get("PLANT.MASK") == 0xFFFF,
                  "the start's values by type: %r" % {k: v["values"].get(k) for k in ("PLANT.MESSAGE", "PLANT.RAMP",
                                                                                        "PLANT.MASK")})
            for name, sent, got in [("PLANT.MESSAGE", "from the web", "from the web"), ("PLANT.RAMP", "T#500ms", NS // 2),
                                    ("PLANT.SPEED_SET", 250, 250), ("PLANT.LEVEL", 1.25, 1.25),
                                    ("PLANT.SHIFT_DATE", "D#2024-02-29", 19782 * 86400 * NS), ("PLANT.RUN", True, True)]:
                status, answer = plc.write("/api/force", {"name": name, "value": sent}, plc.token)
                check(status == 200, "web force %s=%r: %s %r" % (name, sent, status, answer))
                # Answered once the traced cycles show it.
                now = plc.get_json("/api/values")["values"].get(name)
                check(now == got, "web force %s shows %r, not %r" % (name, now, got))
            speed, deadline = None, time.monotonic() + 5
            while speed != 250.0 and time.monotonic() < deadline:
                speed = plc.get_json("/api/values")["values"].get("PLANT.SPEED")
                time.sleep(0.02)
            check(speed == 250.0, "the belt ramps to the speed forced through the web: %r" % speed)
            status, answer = plc.write("/api/force", {"name": "PLANT.BATCH", "value": 70000}, plc.token)
            check(status == 400 and b"a UINT takes 0..65535" in answer, "web refuses UINT 70000: %s %r" %
                  (status, answer))
        finally:
            check(plc.stop() == 0, "web run exits 0")


tests = [test_the_belt_runs_with_forces_of_several_types, test_a_jam_stops_the_belt_and_is_logged,
         test_a_bad_force_names_the_variable_and_its_type]
if "modbus" in WITH:
    tests.append(test_modbus_drives_the_belt)
if "web" in WITH:
    tests.append(test_web_shows_and_forces_typed_values)
for test in tests:
    print("--", test.__name__, flush=True)
    test()
if failures:
    sys.exit("%d checks failed" % len(failures))
print("all passed")
