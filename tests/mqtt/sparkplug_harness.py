"""What the MQTT edge node's tests share: a mosquitto broker of their own on
a free loopback port (plain, TLS with a CA made by openssl at test time, or
with a password file), a checking subscriber that decodes every Sparkplug B
message with our .proto, and plcctl runs as edge nodes. Every wait has a
limit; nothing outlives the test (stop_all)."""
import importlib
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO_DIR = os.path.join(HERE, "..", "..", "host", "mqtt")
_started = []

# Sparkplug data types by IEC type, as the node maps them.
DATATYPES = {"BOOL": 11, "SINT": 1, "INT": 2, "DINT": 3, "LINT": 4, "USINT": 5, "UINT": 6, "UDINT": 7,
             "ULINT": 8, "BYTE": 5, "WORD": 6, "DWORD": 7, "LWORD": 8, "REAL": 9, "LREAL": 10,
             "STRING": 12, "TIME": 4, "TOD": 4, "DATE": 13, "DT": 13}


def fail(text):
    stop_all()
    sys.exit("FAIL: " + text)


def load_proto(work):
    """Our .proto compiled for Python by protoc, into `work`."""
    subprocess.run(["protoc", "--python_out=" + work, "-I" + PROTO_DIR, "sparkplug_b.proto"], check=True)
    sys.path.insert(0, work)
    return importlib.import_module("sparkplug_b_pb2")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_all():
    for p in reversed(_started):
        if p.poll() is None:
            p.kill()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass


class Certificates:
    """A test CA, the broker's certificate (for 127.0.0.1) and a client's,
    and a second CA nobody trusts with a client certificate of its own."""

    def __init__(self, work):
        self.work = work
        self.ca, self.ca_key = self._ca("ca", "plcctl test CA")
        self.server, self.server_key = self._signed("server", "127.0.0.1", self.ca, self.ca_key, server=True)
        self.client, self.client_key = self._signed("client", "edge node", self.ca, self.ca_key)
        self.rogue_ca, rogue_key = self._ca("rogue-ca", "someone else's CA")
        self.rogue_client, self.rogue_client_key = self._signed("rogue-client", "edge node", self.rogue_ca, rogue_key)

    def _path(self, name):
        return os.path.join(self.work, name)

    def _openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _ca(self, name, cn):
        cert, key = self._path(name + ".crt"), self._path(name + ".key")
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + cn)
        return cert, key

    def _signed(self, name, cn, ca, ca_key, server=False):
        cert, key, csr = self._path(name + ".crt"), self._path(name + ".key"), self._path(name + ".csr")
        ext = self._path(name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n" if server else "extendedKeyUsage=clientAuth\n")
        self._openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key, "-out", csr, "-subj", "/CN=" + cn)
        self._openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                      "-out", cert, "-days", "2", "-extfile", ext)
        return cert, key


class Broker:
    """mosquitto on 127.0.0.1 on a port of its own; `certs`: TLS with
    client certificates required; `users`: {name: password}, anonymous
    clients refused."""

    def __init__(self, work, certs=None, users=None):
        self.work, self.certs, self.users = work, certs, users
        self.port = free_port()
        self.proc = None
        self.conf = os.path.join(work, "mosquitto-%d.conf" % self.port)
        lines = ["listener %d 127.0.0.1" % self.port, "persistence false", "log_dest stderr",
                 "log_type error", "log_type warning", "log_type notice",
                 # Run as root, mosquitto would become the user mosquitto, who cannot read the test's folder.
                 "user " + pwd.getpwuid(os.getuid()).pw_name]
        if users:
            pw = os.path.join(work, "passwords-%d" % self.port)
            for i, (name, password) in enumerate(users.items()):
                subprocess.run(["mosquitto_passwd", "-b"] + (["-c"] if i == 0 else []) + [pw, name, password],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lines += ["allow_anonymous false", "password_file " + pw]
        else:
            lines.append("allow_anonymous true")
        if certs:
            lines += ["cafile " + certs.ca, "certfile " + certs.server, "keyfile " + certs.server_key,
                      "require_certificate true"]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.start()

    def start(self):
        self.log = open(os.path.join(self.work, "mosquitto-%d.log" % self.port), "a")
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=self.log, stderr=self.log)
        _started.append(self.proc)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                fail("mosquitto exited: " + open(self.log.name).read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                if self.proc.poll() is None:
                    return
            except OSError:
                time.sleep(0.005)
        fail("mosquitto did not listen within 10 s")

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class Message:
    def __init__(self, kind, node, payload, arrived):
        self.kind, self.node, self.p, self.arrived = kind, node, payload, arrived

    def metric(self, name=None, alias=None):
        for m in self.p.metrics:
            if (name is not None and m.name == name) or (alias is not None and m.HasField("alias") and m.alias == alias):
                return m
        return None

    def __repr__(self):
        return "%s %s seq=%s %d metrics" % (self.kind, self.node, self.p.seq if self.p.HasField("seq") else "-",
                                            len(self.p.metrics))


def value(m):
    """A metric's value in Python terms; None for is_null."""
    if m.is_null:
        return None
    which = m.WhichOneof("value")
    return getattr(m, which) if which else None


class Listener:
    """A subscriber to every message of `group`, decoding each."""

    def __init__(self, pb, broker, group, certs=None, user=None):
        self.pb, self.group = pb, group
        self.messages = []
        self.cond = threading.Condition()
        self.subscribed = threading.Event()
        self.client = mqtt.Client(client_id="checker-%d-%f" % (os.getpid(), time.time()), clean_session=True)
        if certs:
            self.client.tls_set(ca_certs=certs.ca, certfile=certs.client, keyfile=certs.client_key)
        if user:
            self.client.username_pw_set(*user)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("spBv1.0/%s/#" % group, qos=1)
        self.client.on_subscribe = lambda c, u, mid, q: self.subscribed.set()
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", broker.port, keepalive=30)
        self.client.loop_start()
        if not self.subscribed.wait(10):
            fail("the checking subscriber did not subscribe within 10 s")

    def _on_message(self, client, userdata, msg):
        parts = msg.topic.split("/")
        p = self.pb.Payload()
        p.ParseFromString(msg.payload)
        with self.cond:
            self.messages.append(Message(parts[2], parts[3], p, time.monotonic()))
            self.cond.notify_all()

    def wait(self, pred, timeout, what, start=0):
        """The first message from index `start` on for which pred holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.messages):
                    if pred(self.messages[i]):
                        return self.messages[i]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    fail("no %s within %g s; got %s" % (what, timeout, self.messages[start:][-8:]))
                self.cond.wait(left)

    def count(self):
        with self.cond:
            return len(self.messages)

    def since(self, start):
        with self.cond:
            return list(self.messages[start:])

    def command(self, node, metrics):
        """An NCMD to `node`; metrics: (name or alias, datatype, value or None for is_null)."""
        p = self.pb.Payload()
        p.timestamp = int(time.time() * 1000)
        for key, datatype, v in metrics:
            m = p.metrics.add()
            if isinstance(key, str):
                m.name = key
            else:
                m.alias = key
            m.datatype = datatype
            if v is None:
                m.is_null = True
            elif isinstance(v, bool):
                m.boolean_value = v
            elif isinstance(v, float):
                m.double_value = v
            elif isinstance(v, str):
                m.string_value = v
            elif datatype in (4, 7, 8, 13):
                m.long_value = v & 0xFFFFFFFFFFFFFFFF
            else:
                m.int_value = v & 0xFFFFFFFF
        self.client.publish("spBv1.0/%s/NCMD/%s" % (self.group, node), p.SerializeToString(), qos=1)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def sequence_problems(messages):
    """Each node's seq: 0 at every NBIRTH, then +1 modulo 256 per NDATA."""
    last, problems = {}, []
    for m in messages:
        if m.kind == "NBIRTH":
            if m.p.seq != 0:
                problems.append("%s: NBIRTH with seq %d" % (m.node, m.p.seq))
            last[m.node] = 0
        elif m.kind == "NDATA":
            if m.node not in last:
                problems.append("%s: NDATA before any NBIRTH" % m.node)
            elif m.p.seq != (last[m.node] + 1) % 256:
                problems.append("%s: seq %d after %d" % (m.node, m.p.seq, last[m.node]))
            last[m.node] = m.p.seq
        elif m.kind == "NDEATH" and m.p.HasField("seq"):
            problems.append("%s: NDEATH with a seq" % m.node)
    return problems


class Node:
    """plcctl run as an edge node; its standard error is read as it comes."""

    def __init__(self, plcctl, url, node_id, *extra, lib=None, tick_ms=10, duration=120):
        args = [plcctl, "run"] + (["--lib", lib] if lib else []) + [
            "--mqtt", url, "--sparkplug", node_id, "--duration", str(duration), "--ticktime-ms", str(tick_ms),
            "--log", *extra]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        _started.append(self.proc)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_line(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if re.search(pattern, line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    fail("plcctl wrote no line matching %r within %g s:\n%s" % (pattern, timeout, "".join(self.lines)))
                self.cond.wait(min(left, 0.2))

    def text(self):
        with self.cond:
            return "".join(self.lines)

    def stop(self, expect=0):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            fail("plcctl did not stop within 20 s of SIGTERM")
        self.reader.join(5)
        if self.proc.returncode != expect:
            fail("plcctl exited %d:\n%s" % (self.proc.returncode, self.text()))
        return self.text()

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.reader.join(5)


def variables(plcctl, lib=None):
    """The variables file as plcctl reads it: [(index, name, kind, type)]."""
    out = subprocess.run([plcctl, "vars", "--format", "csv"] + (["--lib", lib] if lib else []),
                         capture_output=True, text=True, timeout=30, check=True).stdout
    rows = []
    for line in out.splitlines()[1:]:
        index, name, kind, iec = line.split(",")[:4]
        rows.append((int(index), name, kind, iec))
    return rows


def workdir():
    return tempfile.mkdtemp(prefix="plcctl-mqtt-")
