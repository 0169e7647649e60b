"""plcctl run --mqtt as a Sparkplug B edge node against a real mosquitto,
checked by a subscriber that decodes every message with our .proto: the
birth's metrics and data types, seq and bdSeq, data by exception, commands
that force (and the next data message that shows them), rebirth,
read-only, plcctl killed, the broker killed and restarted, TLS with good
and bad certificates, and a password file.

Usage: edge_node_test.py PLCCTL PLANT_LIBRARY [CASE...]"""
import json
import os
import sys
import time

import sparkplug_harness as h

PLCCTL, PLANT = sys.argv[1], sys.argv[2]
ONLY = sys.argv[3:]
WORK = h.workdir()
PB = h.load_proto(WORK)
BOOLEAN, INT64, UINT64, DOUBLE = 11, 4, 8, 10


def url(broker, tls=False):
    return "%s://127.0.0.1:%d" % ("mqtts" if tls else "mqtt", broker.port)


def alias_of(birth, name):
    m = birth.metric(name=name)
    if m is None:
        h.fail("the birth has no metric %s" % name)
    return m.alias


def data_with(listener, node, alias, wanted, timeout, start):
    """The first NDATA of `node` from `start` on that carries `alias` with `wanted`."""
    return listener.wait(lambda m: m.kind == "NDATA" and m.node == node and m.metric(alias=alias) is not None
                         and h.value(m.metric(alias=alias)) == wanted, timeout,
                         "NDATA with alias %d = %r" % (alias, wanted), start)


def case_birth():
    """Every variable of the variables file, by name, type, alias and value;
    the node's own metrics; seq 0 and bdSeq 0; the death on the stop."""
    broker = h.Broker(WORK)
    listener = h.Listener(PB, broker, "Plant")
    node = h.Node(PLCCTL, url(broker), "Plant/Line1", "--force", "PLANT.SWITCH=TRUE", lib=PLANT)
    birth = listener.wait(lambda m: m.kind == "NBIRTH", 20, "NBIRTH")
    if birth.node != "Line1" or birth.p.seq != 0 or not birth.p.HasField("timestamp"):
        h.fail("birth %r: node, seq 0 or timestamp wrong" % birth)
    if abs(birth.p.timestamp - time.time() * 1000) > 60000:
        h.fail("the birth's timestamp %d is not ms since 1970" % birth.p.timestamp)
    bd = birth.metric(name="bdSeq")
    if bd is None or bd.datatype != INT64 or bd.long_value != 0:
        h.fail("the birth's bdSeq is not Int64 0: %s" % bd)
    rows = h.variables(PLCCTL, PLANT)
    for index, name, kind, iec in rows:
        m = birth.metric(name=name)
        if m is None:
            h.fail("the birth has no metric for %s" % name)
        if m.alias != 1000 + index or m.datatype != h.DATATYPES[iec]:
            h.fail("%s (%s): alias %d datatype %d, expected %d and %d" % (name, iec, m.alias, m.datatype,
                                                                          1000 + index, h.DATATYPES[iec]))
    # The values of one traced cycle: the forced switch and its copy.
    expected = {"PLANT.SWITCH": True, "PLANT.COPY": True}
    for name, want in expected.items():
        got = h.value(birth.metric(name=name))
        if got != want:
            h.fail("birth: %s is %r, expected %r" % (name, got, want))
    for name, datatype in (("Node Control/Rebirth", BOOLEAN), ("Node Control/Release Forces", BOOLEAN),
                           ("PLC/Cycle Rate", DOUBLE), ("PLC/Lost Ticks", UINT64), ("PLC/Latency p99 ns", INT64),
                           ("PLC/Latency max ns", INT64), ("MQTT/Changes Dropped", UINT64),
                           ("PLC/Tick Period ns", UINT64)):
        m = birth.metric(name=name)
        if m is None or m.datatype != datatype:
            h.fail("the birth's %s is missing or not of type %d: %s" % (name, datatype, m))
    if h.value(birth.metric(name="Node Control/Rebirth")) is not False:
        h.fail("Node Control/Rebirth is not FALSE in the birth")
    if birth.metric(name="PLC/Tick Period ns").long_value != 10000000:
        h.fail("PLC/Tick Period ns is not 10 ms")
    aliases = [m.alias for m in birth.p.metrics if m.HasField("alias")]
    if len(aliases) != len(set(aliases)):
        h.fail("two metrics of the birth share an alias")
    start = listener.count()
    node.stop()
    death = listener.wait(lambda m: m.kind == "NDEATH", 10, "NDEATH after the stop", start)
    if death.p.HasField("seq") or death.metric(name="bdSeq").long_value != 0:
        h.fail("the stop's NDEATH: seq present or bdSeq not 0: %s" % death.p)
    problems = h.sequence_problems(listener.since(0))
    if problems:
        h.fail("; ".join(problems))
    listener.close()
    broker.stop()


def case_exception():
    """Only what changed, at most once per interval: the cycle counter's
    bits in every data message, the untouched switch in none."""
    broker = h.Broker(WORK)
    listener = h.Listener(PB, broker, "Plant")
    node = h.Node(PLCCTL, url(broker), "Plant/Line1", "--mqtt-interval-ms", "100", lib=PLANT)
    birth = listener.wait(lambda m: m.kind == "NBIRTH", 20, "NBIRTH")
    counter = [alias_of(birth, "PLANT.C%d" % i) for i in range(4)]
    switch = alias_of(birth, "PLANT.SWITCH")
    start = listener.count()
    time.sleep(2.0)
    data = [m for m in listener.since(start) if m.kind == "NDATA"]
    if not 10 <= len(data) <= 23:
        h.fail("%d NDATA in 2 s at a 100 ms interval" % len(data))
    for m in data:
        if m.metric(alias=switch) is not None:
            h.fail("an NDATA carries the unchanged switch")
        if any(x.name for x in m.p.metrics):
            h.fail("an NDATA names a metric instead of its alias alone")
    # 100 ms is 10 cycles: some bit of the counter changed each time.
    without = [m for m in data if not any(m.metric(alias=a) is not None for a in counter)]
    if len(without) > 1:
        h.fail("%d of %d NDATA carry no bit of the cycle counter" % (len(without), len(data)))
    stamps = [m.p.timestamp for m in data]
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    if gaps and min(gaps) < 90:
        h.fail("two NDATA %d ms apart at a 100 ms interval" % min(gaps))
    node.stop()
    problems = h.sequence_problems(listener.since(0))
    if problems:
        h.fail("; ".join(problems))
    listener.close()
    broker.stop()


def case_commands():
    """NCMD by name and by alias forces; the next NDATA shows it; is_null
    releases; bad commands and rebirth; the log lines."""
    broker = h.Broker(WORK)
    listener = h.Listener(PB, broker, "Plant")
    node = h.Node(PLCCTL, url(broker), "Plant/Line1", "--mqtt-interval-ms", "20", lib=PLANT)
    birth = listener.wait(lambda m: m.kind == "NBIRTH", 20, "NBIRTH")
    switch, copy = alias_of(birth, "PLANT.SWITCH"), alias_of(birth, "PLANT.COPY")
    start = listener.count()
    listener.command("Line1", [("PLANT.SWITCH", BOOLEAN, True)])
    shown = data_with(listener, "Line1", switch, True, 5, start)
    if shown.metric(alias=copy) is None or h.value(shown.metric(alias=copy)) is not True:
        # The copy follows in the same cycle as the force.
        data_with(listener, "Line1", copy, True, 2, start)
    node.wait_line(r"plcctl mqtt: forcing PLANT\.SWITCH = TRUE", 5)
    # By alias, and released with is_null (the switch keeps TRUE: nothing writes it).
    start = listener.count()
    listener.command("Line1", [(switch, BOOLEAN, None)])
    node.wait_line(r"plcctl mqtt: released PLANT\.SWITCH", 5)
    listener.command("Line1", [(switch, BOOLEAN, False)])
    data_with(listener, "Line1", switch, False, 5, start)
    node.wait_line(r"plcctl mqtt: forcing PLANT\.SWITCH = FALSE", 5)
    # Refused whole, each with its reason in the log.
    for metrics, reason in (([("NO.SUCH", BOOLEAN, True)], r"metric 'NO.SUCH': unknown variable"),
                            ([("PLANT.SWITCH", 5, 7)], r"takes 0 or 1, not 7"),
                            ([(999999, BOOLEAN, True)], r"no metric has alias 999999"),
                            ([("PLANT.SWITCH", BOOLEAN, True), ("NO.SUCH", BOOLEAN, True)], r"metric 'NO.SUCH'")):
        listener.command("Line1", metrics)
        node.wait_line(r"NCMD refused: .*" + reason, 5)
    time.sleep(0.3)
    last = [m for m in listener.since(start) if m.kind == "NDATA" and m.metric(alias=switch) is not None]
    if h.value(last[-1].metric(alias=switch)) is not False:
        h.fail("a refused command changed the switch")
    # Rebirth: a new NBIRTH, seq 0, the same bdSeq, every metric again.
    start = listener.count()
    listener.command("Line1", [("Node Control/Rebirth", BOOLEAN, True)])
    rebirth = listener.wait(lambda m: m.kind == "NBIRTH", 5, "NBIRTH after Rebirth", start)
    if rebirth.metric(name="bdSeq").long_value != 0 or len(rebirth.p.metrics) != len(birth.p.metrics):
        h.fail("the rebirth differs from the birth in bdSeq or metrics")
    if h.value(rebirth.metric(name="PLANT.SWITCH")) is not False:
        h.fail("the rebirth does not carry the switch's value now")
    listener.wait(lambda m: m.kind == "NDATA" and m.p.seq == 1, 5, "NDATA with seq 1 after the rebirth", start)
    # Release of every force.
    listener.command("Line1", [("PLANT.SWITCH", BOOLEAN, True)])
    node.wait_line(r"plcctl mqtt: forcing PLANT\.SWITCH = TRUE", 5)
    listener.command("Line1", [("Node Control/Release Forces", BOOLEAN, True)])
    node.wait_line(r"plcctl mqtt: all forces released", 5)
    text = node.stop()
    if "4 refused" not in text or "commands applied" not in text:
        h.fail("the summary does not count the refused commands:\n" + text)
    problems = h.sequence_problems(listener.since(0))
    if problems:
        h.fail("; ".join(problems))
    listener.close()
    broker.stop()


def case_read_only():
    broker = h.Broker(WORK)
    listener = h.Listener(PB, broker, "Plant")
    node = h.Node(PLCCTL, url(broker), "Plant/Line1", "--mqtt-read-only", "--mqtt-interval-ms", "20", lib=PLANT)
    birth = listener.wait(lambda m: m.kind == "NBIRTH", 20, "NBIRTH")
    switch = alias_of(birth, "PLANT.SWITCH")
    start = listener.count()
    listener.command("Line1", [("PLANT.SWITCH", BOOLEAN, True)])
    node.wait_line(r"NCMD refused: read-only \(plcctl run --mqtt-read-only\): PLANT\.SWITCH", 5)
    time.sleep(0.5)
    if any(m.kind == "NDATA" and m.metric(alias=switch) is not None for m in listener.since(start)):
        h.fail("a read-only node applied a command")
    if "forcing PLANT.SWITCH" in node.text():
        h.fail("a read-only node logged a force")
    listener.command("Line1", [("Node Control/Rebirth", BOOLEAN, True)])
    listener.wait(lambda m: m.kind == "NBIRTH", 5, "NBIRTH after Rebirth on a read-only node", start)
    node.stop()
    listener.close()
    broker.stop()


def case_seq_wraps():
    """Past 255 the seq goes round to 0, without a gap."""
    broker = h.Broker(WORK)
    listener = h.Listener(PB, broker, "Plant")
    node = h.Node(PLCCTL, url(broker), "Plant/Fast", "--mqtt-interval-ms", "2", lib=PLANT, tick_ms=2)
    listener.wait(lambda m: m.kind == "NBIRTH", 20, "NBIRTH")
    start = listener.count()
    listener.wait(lambda m: m.kind == "NDATA" and m.p.seq == 255, 30, "NDATA seq 255")
    listener.wait(lambda m: m.kind == "NDATA" and m.p.seq == 10, 10, "NDATA seq 10 after the wrap",
                  listener.count() - 1)
    node.stop()
    problems = h.sequence_problems(listener.since(0))
    if problems:
        h.fail("; ".join(problems[:5]))
    if sum(1 for m in listener.since(start) if m.kind == "NDATA") < 266:
        h.fail("fewer NDATA than a wrap takes")
    listener.close()
    broker.stop()


def case_will():
    """plcctl killed: the broker sends the will, the NDEATH with the birth's bdSeq."""
    broker = h.Broker(WORK)
    listener = h.Listener(PB, broker, "Plant")
    node = h.Node(PLCCTL, url(broker), "Plant/Line1", lib=PLANT)
    birth = listener.wait(lambda m: m.kind == "NBIRTH", 20, "NBIRTH")
    start = listener.count()
    node.kill()
    death = listener.wait(lambda m: m.kind == "NDEATH", 10, "the will after plcctl was killed", start)
    if death.metric(name="bdSeq").long_value != birth.metric(name="bdSeq").long_value:
        h.fail("the will's bdSeq differs from the birth's")
    listener.close()
    broker.stop()


def case_broker_restart():
    """The broker killed mid-run and started again: a new birth with seq 0
    and the next bdSeq; the changes meanwhile counted; the PLC cycles on."""
    broker = h.Broker(WORK)
    listener = h.Listener(PB, broker, "Plant")
    summary = os.path.join(WORK, "restart-summary.json")
    node = h.Node(PLCCTL, url(broker), "Plant/Line1", "--summary", "json:" + summary, lib=PLANT)
    birth = listener.wait(lambda m: m.kind == "NBIRTH", 20, "NBIRTH")
    listener.wait(lambda m: m.kind == "NDATA", 5, "NDATA")
    listener.close()
    broker.kill()
    node.wait_line(r"mqtt: lost mqtt://127\.0\.0\.1:%d" % broker.port, 10)
    time.sleep(1.0)
    broker.start()
    again = h.Listener(PB, broker, "Plant")
    reborn = again.wait(lambda m: m.kind == "NBIRTH", 20, "NBIRTH after the broker came back")
    if reborn.p.seq != 0 or reborn.metric(name="bdSeq").long_value != birth.metric(name="bdSeq").long_value + 1:
        h.fail("after the restart: seq %d, bdSeq %d" % (reborn.p.seq, reborn.metric(name="bdSeq").long_value))
    if h.value(reborn.metric(name="MQTT/Changes Dropped")) == 0:
        h.fail("the blinking lamp's changes while disconnected were not counted")
    again.wait(lambda m: m.kind == "NDATA" and m.p.seq == 3, 5, "NDATA seq 3 after the new birth")
    node.wait_line(r"mqtt: connected to mqtt://127\.0\.0\.1:%d again" % broker.port, 5)
    node.stop()
    problems = h.sequence_problems(again.since(0))
    if problems:
        h.fail("; ".join(problems[:5]))
    s = json.load(open(summary))
    if s["cycles_per_s"] < 90:
        h.fail("the PLC cycled at %.1f/s of 100 while the broker was away" % s["cycles_per_s"])
    mqtt = s["services"]["mqtt"]
    if mqtt.get("changes_dropped", 0) == 0 or mqtt.get("sessions") != 2 or mqtt.get("births") != 2:
        h.fail("the summary does not count the sessions, births and dropped changes: %s" % mqtt)
    again.close()
    broker.stop()


def case_tls():
    """mqtts with a CA made now: the good certificates connect; a broker the
    CA did not sign and a client certificate of another CA are refused,
    each with its reason."""
    certs = h.Certificates(WORK)
    broker = h.Broker(WORK, certs=certs)
    listener = h.Listener(PB, broker, "Plant", certs=certs)
    good = h.Node(PLCCTL, url(broker, tls=True), "Plant/Secure", "--mqtt-ca", certs.ca, "--mqtt-cert", certs.client,
                  "--mqtt-key", certs.client_key, lib=PLANT)
    listener.wait(lambda m: m.kind == "NBIRTH" and m.node == "Secure", 20, "NBIRTH over TLS")
    good.stop()
    bad_ca = h.Node(PLCCTL, url(broker, tls=True), "Plant/Wrong", "--mqtt-ca", certs.rogue_ca, "--mqtt-cert",
                    certs.client, "--mqtt-key", certs.client_key, lib=PLANT)
    bad_ca.wait_line(r"cannot connect to mqtts://127\.0\.0\.1:\d+: the broker's certificate is not signed by the CA "
                     r"of --mqtt-ca \(.*certificate verify failed", 20)
    bad_ca.stop()
    bad_cert = h.Node(PLCCTL, url(broker, tls=True), "Plant/Wrong", "--mqtt-ca", certs.ca, "--mqtt-cert",
                      certs.rogue_client, "--mqtt-key", certs.rogue_client_key, lib=PLANT)
    bad_cert.wait_line(r"mqtts://127\.0\.0\.1:\d+: the broker refused plcctl's certificate \(", 20)
    bad_cert.stop()
    if any(m.node == "Wrong" for m in listener.since(0)):
        h.fail("a node with a bad certificate got a message through")
    listener.close()
    broker.stop()


def case_password():
    broker = h.Broker(WORK, users={"line1": "s3cret-word", "checker": "checker-word"})
    listener = h.Listener(PB, broker, "Plant", user=("checker", "checker-word"))
    good_file = os.path.join(WORK, "line1.password")
    with open(good_file, "w") as f:
        f.write("s3cret-word\n")
    os.chmod(good_file, 0o600)
    bad_file = os.path.join(WORK, "wrong.password")
    with open(bad_file, "w") as f:
        f.write("not-the-word\n")
    os.chmod(bad_file, 0o600)
    good = h.Node(PLCCTL, url(broker), "Plant/Line1", "--mqtt-user", "line1", "--mqtt-password-file", good_file,
                  lib=PLANT)
    listener.wait(lambda m: m.kind == "NBIRTH" and m.node == "Line1", 20, "NBIRTH with the password")
    text = good.stop()
    bad = h.Node(PLCCTL, url(broker), "Plant/Line2", "--mqtt-user", "line1", "--mqtt-password-file", bad_file,
                 lib=PLANT)
    bad.wait_line(r"cannot connect to mqtt://127\.0\.0\.1:\d+: the broker refused the login \(not authorized\)", 20)
    text += bad.stop()
    anonymous = h.Node(PLCCTL, url(broker), "Plant/Line3", lib=PLANT)
    anonymous.wait_line(r"the broker refused the login \(not authorized\)", 20)
    text += anonymous.stop()
    if "s3cret-word" in text or "not-the-word" in text:
        h.fail("a password shows in plcctl's output")
    if any(m.node in ("Line2", "Line3") for m in listener.since(0)):
        h.fail("a node without the password got a message through")
    listener.close()
    broker.stop()


CASES = [case_birth, case_exception, case_commands, case_read_only, case_seq_wraps, case_will,
         case_broker_restart, case_tls, case_password]

try:
    for case in CASES:
        if ONLY and case.__name__[5:] not in ONLY:
            continue
        began = time.monotonic()
        case()
        print("ok %s (%.1f s)" % (case.__name__[5:], time.monotonic() - began), flush=True)
finally:
    h.stop_all()
print("mqtt edge node checks passed")
