"""The second application (libconveyor, a variable of every type) as a
Sparkplug B edge node against a real mosquitto: the birth carries each
typed value in its data type (a STRING as its text), an NCMD of several
types forces them and the next NDATA shows them, the belt runs at the speed
set over MQTT, and a String too long for a STRING is refused whole.

Usage: conveyor_mqtt_test.py PLCCTL CONVEYOR_LIBRARY"""
import os
import struct
import sys
import time

import sparkplug_harness as h

PLCCTL, CONVEYOR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
WORK = h.workdir()
PB = h.load_proto(WORK)
os.chdir(WORK)  # the library keeps its retain file where plcctl runs
BOOLEAN, INT16, INT64, FLOAT, DOUBLE, STRING, DATETIME = 11, 2, 4, 9, 10, 12, 13
NS = 1000000000


def as_float(m):
    return struct.unpack("<f", struct.pack("<f", h.value(m)))[0]


def main():
    broker = h.Broker(WORK)
    listener = h.Listener(PB, broker, "Plant")
    node = h.Node(PLCCTL, "mqtt://127.0.0.1:%d" % broker.port, "Plant/Belt", "--mqtt-interval-ms", "20", lib=CONVEYOR)
    try:
        birth = listener.wait(lambda m: m.kind == "NBIRTH", 20, "NBIRTH")
        want = {"PLANT.MESSAGE": (STRING, "ready"), "PLANT.RAMP": (INT64, 2 * NS), "PLANT.SPEED_SET": (INT16, 500),
                "PLANT.SHIFT_START": (INT64, 6 * 3600 * NS), "PLANT.MASK": (7, 0xFFFF), "PLANT.RUN": (BOOLEAN, False)}
        alias = {}
        for name, (datatype, value) in want.items():
            m = birth.metric(name=name)
            if m is None or m.datatype != datatype or h.value(m) != value:
                h.fail("birth %s: %s, not datatype %d value %r" % (name, m, datatype, value))
            alias[name] = m.alias
        for name, datatype in (("PLANT.LEVEL", DOUBLE), ("PLANT.SPEED", FLOAT), ("PLANT.LAST_PART", DATETIME),
                               ("LINE.TOTALS0.T_STRING", STRING)):
            m = birth.metric(name=name)
            if m is None or m.datatype != datatype or m.is_null:
                h.fail("birth %s: %s, not a value of datatype %d" % (name, m, datatype))
            alias[name] = m.alias
        # One command, four types: the next data messages show each.
        start = listener.count()
        listener.command("Belt", [("PLANT.MESSAGE", STRING, "set over mqtt"), ("PLANT.RAMP", INT64, 0),
                                  ("PLANT.SPEED_SET", INT16, 300), ("PLANT.RUN", BOOLEAN, True)])
        node.wait_line(r"plcctl mqtt: forcing PLANT\.MESSAGE = 'set over mqtt'", 5)
        for name, value in (("PLANT.MESSAGE", "set over mqtt"), ("PLANT.RAMP", 0), ("PLANT.SPEED_SET", 300),
                            ("PLANT.RUN", True)):
            listener.wait(lambda m: m.kind == "NDATA" and m.metric(alias=alias[name]) is not None and
                          h.value(m.metric(alias=alias[name])) == value, 5, "NDATA %s = %r" % (name, value), start)
        # The belt runs at the speed set, its REAL as a Float.
        listener.wait(lambda m: m.kind == "NDATA" and m.metric(alias=alias["PLANT.SPEED"]) is not None and
                      as_float(m.metric(alias=alias["PLANT.SPEED"])) == 300.0, 5, "NDATA PLANT.SPEED = 300", start)
        # A String of 127 bytes, or one for an INT, is refused whole.
        listener.command("Belt", [("PLANT.RUN", BOOLEAN, False), ("PLANT.MESSAGE", STRING, "x" * 127)])
        node.wait_line(r"NCMD refused: .*takes at most 126 bytes, not 127", 5)
        listener.command("Belt", [("PLANT.SPEED_SET", STRING, "fast")])
        node.wait_line(r"NCMD refused: .*a String does not fit", 5)
        after = listener.count()
        time.sleep(0.3)
        for m in listener.since(after):
            run = m.metric(alias=alias["PLANT.RUN"]) if m.kind == "NDATA" else None
            if run is not None and h.value(run) is not True:
                h.fail("a refused command changed PLANT.RUN")
        text = node.stop()
        if "2 refused" not in text:
            h.fail("the summary does not count the refused commands:\n" + text)
        problems = h.sequence_problems(listener.since(0))
        if problems:
            h.fail("; ".join(problems))
    finally:
        listener.close()
        broker.stop()
        h.stop_all()
    print("all passed")


main()
