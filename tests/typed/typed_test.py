"""Every IEC type end to end, on the test application plcapp_typed_test
(one variable of each type, tests/fixtures/typed/typed_program.h): plcctl's trace
in every format, --force of every type and its refusals, Modbus registers
through pymodbus and mbpoll in both word orders, and the web API's values
and forces. Usage: typed_test.py PLCCTL BIN_DIR [modbus] [web]

Every wait has a limit and every server listens on a loopback port the
system picks."""
import csv
import io
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import time

PLCCTL, BIN = sys.argv[1], sys.argv[2]
WITH = set(sys.argv[3:])
LIB = os.path.join(BIN, "libplcapp_typed_test.so")
VARS = os.path.join(BIN, "plcapp_typed_test-variables.csv")
BASE = ["--lib", LIB, "--variables", VARS]
P = "RES0.INSTANCE2."
NS = 1000000000
DAY = 86400 * NS
Y2000 = 10957 * DAY

# name: (type, struct code, --force text, the value the force gives)
FORCES = {
    "B": ("BOOL", "B", "TRUE", True),
    "SI": ("SINT", "b", "-128", -128),
    "I": ("INT", "h", "-32768", -32768),
    "DI": ("DINT", "i", "-2147483648", -2147483648),
    "LI": ("LINT", "q", "-9223372036854775808", -9223372036854775808),
    "USI": ("USINT", "B", "255", 255),
    "UI": ("UINT", "H", "65535", 65535),
    "UDI": ("UDINT", "I", "4294967295", 4294967295),
    "ULI": ("ULINT", "Q", "18446744073709551615", 18446744073709551615),
    "R": ("REAL", "f", "1.5", 1.5),
    "LR": ("LREAL", "d", "-0.0", -0.0),
    "BY": ("BYTE", "B", "16#A5", 0xA5),
    "W": ("WORD", "H", "16#ABCD", 0xABCD),
    "DW": ("DWORD", "I", "16#DEADBEEF", 0xDEADBEEF),
    "LW": ("LWORD", "Q", "16#0123_4567_89AB_CDEF", 0x0123456789ABCDEF),
    "T": ("TIME", "q", "T#1h2m3s4ms", 3723004000000),
    "S": ("STRING", None, "'it$'s, \"quoted\"'", "it's, \"quoted\""),
    "D": ("DATE", "q", "D#2000-01-01", Y2000),
    "TD": ("TOD", "q", "TOD#23:59:59.5", 86399 * NS + NS // 2),
    "DTV": ("DT", "q", "DT#2000-01-01-12:00:00", Y2000 + 43200 * NS),
}
LITERALS = {"T": "T#1h2m3s4ms", "D": "D#2000-01-01", "TD": "TOD#23:59:59.5", "DTV": "DT#2000-01-01-12:00:00"}
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def plcctl(*args, timeout=60):
    return subprocess.run([PLCCTL, *BASE, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def force_args():
    out = []
    for name, (_, _, text, _) in FORCES.items():
        out += ["--force", P + name + "=" + text]
    return out


def traces():
    out = []
    for name in FORCES:
        out += ["--trace", P + name]
    return out


def same(a, b):
    if isinstance(b, float):
        return isinstance(a, (int, float)) and a == b and math.copysign(1, a) == math.copysign(1, b)
    return a == b and type(a) == type(b)


# ---- trace ------------------------------------------------------------------

def test_trace_follows_the_program_in_every_format():
    r = plcctl("run", "--format", "jsonl", "--cycles", "6", *traces())
    check(r.returncode == 0, "jsonl run exits 0: " + r.stderr)
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    check(len(lines) == 6, "six jsonl lines")
    for line in lines:
        n = line[P + "UDI"]
        want = {"B": n % 2 == 1, "SI": (n + 128) % 256 - 128, "I": -n, "DI": 1000 * n, "LI": -n * 10**12,
                "USI": n % 256, "UI": n, "ULI": n << 40, "R": n / 2, "LR": n / 4, "BY": n % 256, "W": n,
                "DW": n, "LW": n << 32, "T": n * 10**6, "S": "n=%d" % n, "D": 19782 * DAY, "TD": n * NS,
                "DTV": 19782 * DAY + n * NS}
        for name, value in want.items():
            check(line[P + name] == value, "trace %s at n=%d: %r, not %r" % (name, n, line[P + name], value))
        check(line["literals"][P + "T"] == "T#%dms" % n, "TIME literal beside its ns: %r" % line["literals"])
        check(line["literals"][P + "D"] == "D#2024-02-29", "DATE literal")
        check(line["literals"][P + "DTV"] == "DT#2024-02-29-00:00:%02d" % n, "DT literal")
    r = plcctl("run", "--format", "csv", "--cycles", "2", "--trace", P + "S", "--trace", P + "T",
               "--trace", P + "W", "--force", P + "S='a,\"b'")
    rows = list(csv.reader(io.StringIO(r.stdout)))
    check(rows[0] == ["tick", P + "S", P + "T", P + "W"], "csv header: %r" % rows[0])
    check(rows[1][1] == 'a,"b', "csv STRING quoted and its quotes doubled: %r" % r.stdout)
    check(re.fullmatch(r"\d+", rows[1][2]) is not None and int(rows[1][2]) % 10**6 == 0, "csv TIME in ns")
    check('"a,""b"' in r.stdout, "the STRING field is quoted in the text")
    r = plcctl("run", "--cycles", "1", "--trace", P + "T", "--trace", P + "W", "--trace", P + "S")
    check(re.search(r"T#\d+ms +16#\d{4} +'n=\d+'", r.stdout) is not None, "table: T#.., 16#.., 'text': " + r.stdout)


def test_every_type_is_forced_and_traced_as_forced():
    r = plcctl("run", "--format", "jsonl", "--cycles", "3", *force_args(), *traces())
    check(r.returncode == 0, "forced run exits 0: " + r.stderr)
    last = json.loads(r.stdout.splitlines()[-1])
    for name, (_, _, _, value) in FORCES.items():
        check(same(last[P + name], value), "forced %s: %r, not %r" % (name, last[P + name], value))
    for name, literal in LITERALS.items():
        check(last["literals"][P + name] == literal, "literal of forced %s" % name)


def test_a_bad_force_names_the_variable_its_type_and_the_range():
    cases = [
        (P + "I=40000", "bad value '40000' for RES0.INSTANCE2.I: a INT takes -32768..32767 (out of range)"),
        (P + "USI=-1", "bad value '-1' for RES0.INSTANCE2.USI: a USINT takes 0..255 (out of range)"),
        (P + "BY=16#100", "for RES0.INSTANCE2.BY: a BYTE takes 0..255 (16#00..16#FF) (out of range)"),
        (P + "T=5 parsecs", "for RES0.INSTANCE2.T: a TIME takes a duration such as T#1h2m3s4ms"),
        (P + "S=" + "x" * 127, "a STRING takes a text of at most 126 bytes"),
        (P + "R=1e39", "a REAL takes a number of at most 3.4028235e38 in magnitude, nan or inf (out of range)"),
    ]
    for force, message in cases:
        r = plcctl("run", "--cycles", "1", "--force", force)
        check(r.returncode == 1 and message in r.stderr, "%s refused with '%s': %s" % (force, message, r.stderr))


# ---- Modbus -----------------------------------------------------------------

def register_layout():
    """(name, first register, words low first) of each numeric variable, as forced."""
    layout, at = [], 1000
    for name, (type_, code, _, value) in FORCES.items():
        if code is None or type_ == "BOOL":
            continue
        raw = struct.pack("<" + code, value)
        if len(raw) == 1:
            raw = struct.pack("<h", value) if code == "b" else raw + b"\0"
        words = list(struct.unpack("<%dH" % (len(raw) // 2), raw))
        layout.append((name, at, words))
        at += len(words)
    return layout


def ordered(words, order):
    return list(reversed(words)) if order == "high" else list(words)


class ModbusRun:
    def __init__(self, order):
        self.proc = subprocess.Popen([PLCCTL, *BASE, "run", "--modbus", "127.0.0.1:0", "--modbus-word-order", order,
                                      "--duration", "60", "--ticktime-ms", "5", "--log", *force_args()],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline, self.port = time.monotonic() + 20, None
        while time.monotonic() < deadline and self.port is None:
            line = self.proc.stderr.readline()
            if not line:
                break
            m = re.search(r"modbus: serving on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
        if self.port is None:
            self.proc.kill()
            raise RuntimeError("plcctl did not serve Modbus")

    def stop(self):
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=20)
        check(self.proc.returncode == 0, "modbus run exits 0: " + err)
        return err


def test_modbus_registers_in_both_word_orders():
    from pymodbus.client import ModbusTcpClient
    layout = register_layout()
    total = layout[-1][1] + len(layout[-1][2]) - 1000
    for order in ("high", "low"):
        run = ModbusRun(order)
        try:
            client = ModbusTcpClient("127.0.0.1", port=run.port, timeout=5)
            check(client.connect(), "pymodbus connects")
            want = []
            for _, _, words in layout:
                want += ordered(words, order)
            for read in (client.read_input_registers, client.read_holding_registers):
                r = read(1000, total, slave=1)
                check(not r.isError() and r.registers == want, "%s %s: %r, not %r" % (order, read.__name__,
                                                                                        getattr(r, "registers", r), want))
            addr = {name: first for name, first, _ in layout}
            # fc 16: DINT 123456789 and the REAL after... each whole; fc 6 on an INT.
            value = struct.unpack("<2H", struct.pack("<i", 123456789))
            r = client.write_registers(addr["DI"], ordered(list(value), order), slave=1)
            check(not r.isError(), "fc 16 forces DI")
            r = client.read_holding_registers(addr["DI"], 2, slave=1)
            check(r.registers == ordered(list(value), order), "DI reads back what was written: %r" % r.registers)
            r = client.write_register(addr["I"], 0x1234, slave=1)
            check(not r.isError(), "fc 6 forces I")
            check(client.read_input_registers(addr["I"], 1, slave=1).registers == [0x1234], "I reads back")
            r = client.write_register(addr["DI"], 7, slave=1)
            check(r.isError() and r.exception_code == 3, "half a DINT is refused with 03")
            r = client.write_register(addr["SI"], 0x0080, slave=1)
            check(r.isError() and r.exception_code == 3, "SINT 128 is refused with 03")
            lr = struct.unpack("<4H", struct.pack("<d", 2.75))
            r = client.write_registers(addr["LR"], ordered(list(lr), order), slave=1)
            check(not r.isError(), "fc 16 forces LR")
            client.close()
            mbpoll = shutil.which("mbpoll")
            if mbpoll:
                flag = ["-B"] if order == "high" else []
                out = subprocess.run([mbpoll, "-m", "tcp", "-0", "-1", "-p", str(run.port), "-t", "3:int", *flag,
                                      "-r", str(addr["DI"]), "127.0.0.1"], capture_output=True, text=True, timeout=20)
                check(re.search(r"\[%d\]:\s+123456789\b" % addr["DI"], out.stdout) is not None,
                      "mbpoll reads DI as a 32-bit integer (%s word first): %s" % (order, out.stdout + out.stderr))
                out = subprocess.run([mbpoll, "-m", "tcp", "-0", "-1", "-p", str(run.port), "-t", "4:float", *flag,
                                      "-r", str(addr["R"]), "127.0.0.1", "--", "-2.5"], capture_output=True, text=True,
                                     timeout=20)
                check(out.returncode == 0, "mbpoll writes R as a float: " + out.stdout + out.stderr)
                out = subprocess.run([mbpoll, "-m", "tcp", "-0", "-1", "-p", str(run.port), "-t", "3:float", *flag,
                                      "-r", str(addr["R"]), "127.0.0.1"], capture_output=True, text=True, timeout=20)
                check(re.search(r"\[%d\]:\s+-2\.5" % addr["R"], out.stdout) is not None,
                      "mbpoll reads R back: " + out.stdout + out.stderr)
        finally:
            err = run.stop()
        check("forcing RES0.INSTANCE2.DI = 123456789" in err, "the write is noted in the log")


def test_vars_modbus_lists_each_variables_registers():
    r = plcctl("vars", "--modbus", "--format", "jsonl", "--modbus-word-order", "low")
    rows = [json.loads(line) for line in r.stdout.splitlines()]
    di = [x for x in rows if x["variable"] == P + "DI" and x["table"] == "holding register"]
    check(len(di) == 1 and di[0]["count"] == 2 and "low word first" in di[0]["what"], "DI in the map: %r" % di)
    check(not any(x["variable"] == P + "S" and "register" in x["table"] for x in rows), "STRING takes no register")
    r = plcctl("vars", "--modbus", "--format", "csv")
    check(r.stdout.splitlines()[0] == "table,address,count,variable,type,functions,what", "csv map header")


# ---- web --------------------------------------------------------------------

def test_web_values_and_forces_of_every_type():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "web"))
    from plcctl_web import Plcctl
    plc = Plcctl(PLCCTL, [*BASE, "--ticktime-ms", "5", *force_args()])
    try:
        deadline = time.monotonic() + 10
        values = {}
        while time.monotonic() < deadline and P + "DTV" not in values:
            v = plc.get_json("/api/values")
            values = v["values"]
            time.sleep(0.05)
        for name, (_, _, _, value) in FORCES.items():
            check(same(values.get(P + name), value), "web %s: %r, not %r" % (name, values.get(P + name), value))
        for name, literal in LITERALS.items():
            check(v["literals"].get(P + name) == literal, "web literal of %s" % name)
        info = plc.get_json("/api/variables")
        shown = [x["name"] for g in info["value_groups"] for x in g["values"]]
        check(P + "S" in shown and P + "T" in shown and P + "B" not in shown, "value groups: %r" % shown)
        good = [("I", 1234, 1234), ("T", 500000000, 500000000), ("T", "T#2s", 2 * NS), ("S", "héllo $", "héllo $"),
                ("R", 2.25, 2.25), ("W", "16#00FF", 255), ("LR", -1e300, -1e300), ("B", False, False),
                ("ULI", 18446744073709551615, 18446744073709551615), ("TD", "TOD#01:00:00", 3600 * NS)]
        for name, sent, got in good:
            status, answer = plc.write("/api/force", {"name": P + name, "value": sent}, plc.token)
            answer = json.loads(answer)
            check(status == 200, "web force %s=%r: %s %r" % (name, sent, status, answer))
            deadline = time.monotonic() + 5
            now = None
            while time.monotonic() < deadline and not same(now, got):
                now = plc.get_json("/api/values")["values"].get(P + name)
                time.sleep(0.02)
            check(same(now, got), "web force %s shows %r, not %r" % (name, now, got))
        bad = [("I", 40000, "a INT takes -32768..32767"), ("I", 1.5, "a INT takes a whole number"),
               ("S", 5, "a STRING takes a string"), ("S", "x" * 127, "at most 126 bytes"),
               ("T", "soon", "a TIME takes a duration"), ("B", 1, "a BOOL takes true or false")]
        for name, sent, message in bad:
            status, answer = plc.write("/api/force", {"name": P + name, "value": sent}, plc.token)
            answer = json.loads(answer)
            check(status == 400 and message in answer.get("error", ""), "web refuses %s=%r: %s %r" %
                  (name, sent, status, answer))
    finally:
        check(plc.stop() == 0, "web run exits 0")


def read_events(plc, path, count, limit=10):
    """The first `count` events of a stream as (name, data), within `limit` seconds."""
    import http.client
    conn = http.client.HTTPConnection(plc.host, plc.port, timeout=limit)
    events, name, deadline = [], None, time.monotonic() + limit
    try:
        conn.request("GET", path)
        res = conn.getresponse()
        check(res.status == 200, "%s answers 200" % path)
        while len(events) < count and time.monotonic() < deadline:
            line = res.fp.readline().decode()
            if not line:
                break
            if line.startswith("event: "):
                name = line[len("event: "):].strip()
            elif line.startswith("data: "):
                events.append((name, json.loads(line[len("data: "):])))
    finally:
        conn.close()
    return events


def test_web_changes_carry_the_literals_of_what_changed():
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "web"))
    from plcctl_web import Plcctl
    plc = Plcctl(PLCCTL, [*BASE, "--ticktime-ms", "10"])
    try:
        events = [(n, d) for n, d in read_events(plc, "/api/events?values=changes", 40) if n in ("values", "changes")]
        check(len(events) >= 5 and events[0][0] == "values", "a values event, then changes: %r" %
              [n for n, _ in events])
        first = events[0][1]
        check(first["literals"].get(P + "D") == "D#2024-02-29", "the first event has every literal")
        changes = [d for n, d in events[1:] if n == "changes" and P + "T" in d["values"]]
        check(len(changes) >= 3, "T changes in the changes events")
        for d in changes:
            seconds, ms = divmod(d["values"][P + "T"] // 10**6, 1000)
            literal = "T#" + ("%ds" % seconds if seconds else "") + ("%dms" % ms if ms or not seconds else "")
            check(d["literals"].get(P + "T") == literal, "a changed T has its literal %s: %r" % (literal, d["literals"]))
            check(set(d["literals"]) <= set(d["values"]), "only the literals of changed values: %r" % d["literals"])
            check(P + "D" not in d["literals"], "the DATE did not change, so no literal of it")
    finally:
        check(plc.stop() == 0, "web run exits 0")


tests = [test_trace_follows_the_program_in_every_format, test_every_type_is_forced_and_traced_as_forced,
         test_a_bad_force_names_the_variable_its_type_and_the_range]
if "modbus" in WITH:
    tests += [test_modbus_registers_in_both_word_orders, test_vars_modbus_lists_each_variables_registers]
if "web" in WITH:
    tests += [test_web_values_and_forces_of_every_type, test_web_changes_carry_the_literals_of_what_changed]
for test in tests:
    print("--", test.__name__, flush=True)
    test()
if failures:
    sys.exit("%d checks failed" % len(failures))
print("all passed")
