"""Starts plcctl with its web monitor on a free loopback port and talks to it.

Every wait here has a limit, so a test fails rather than hangs."""
import http.client
import json
import os
import signal
import subprocess
import threading
import time


class Plcctl:
    """plcctl run --web 127.0.0.1:0 with the given extra arguments."""

    def __init__(self, plcctl, args, web_args=("--web", "127.0.0.1:0"), start_limit=20):
        self.stderr_lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen([plcctl, "run", *web_args, "--duration", "120", *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, errors="replace")
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        self.url = self.token = None
        deadline = time.monotonic() + start_limit
        while time.monotonic() < deadline and self.url is None:
            for line in self.lines():
                if "web monitor" in line and "http://" in line:
                    self.url = line[line.index("http://"):].split()[0].split("#")[0]
                if line.startswith("web token: "):
                    self.token = line[len("web token: "):].strip()
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if self.url is None:
            self.stop()
            raise RuntimeError("plcctl printed no web address:\n" + "\n".join(self.lines()))
        hostport = self.url[len("http://"):].rstrip("/")
        self.host, port = hostport.rsplit(":", 1)
        self.port = int(port)
        self.origin = "http://" + hostport

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self._lock:
                self.stderr_lines.append(line.rstrip("\n"))

    def lines(self):
        with self._lock:
            return list(self.stderr_lines)

    def stop(self, limit=15):
        """SIGTERM, then the exit code (plcctl stops cleanly with 0)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)
            raise AssertionError("plcctl did not stop within %s s" % limit)
        self._reader.join(timeout=5)
        return code

    def request(self, method, path, body=None, headers=None, timeout=10):
        """(status, headers dict, body bytes) of one request on a new connection."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, {k.lower(): v for k, v in res.getheaders()}, res.read()
        finally:
            conn.close()

    def get_json(self, path):
        status, _, body = self.request("GET", path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def write(self, path, payload, token=None, extra=None):
        headers = {"Content-Type": "application/json"}
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        headers.update(extra or {})
        body = payload if isinstance(payload, (bytes, str)) else json.dumps(payload)
        status, _, answer = self.request("POST", path, body=body, headers=headers)
        return status, answer


def wait_until(check, limit, step=0.02):
    """True as soon as check() is, False after `limit` seconds."""
    deadline = time.monotonic() + limit
    while True:
        if check():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def check_one_cycle(values):
    """The values of one answer belong to one cycle of the shipped
    application: INSTANCE1 copies IN0..IN13 to OUT0..OUT13 in the cycle in
    which INSTANCE0 set them, and IN0 is BIT0 inverted."""
    v = values["values"]
    for n in range(14):
        assert v["CONFIG0.OUT%d" % n] == v["CONFIG0.IN%d" % n], (n, values["tick"])
    assert v["CONFIG0.IN0"] == (not v["RES0.INSTANCE0.BIT0"]), values["tick"]
    assert v["CONFIG0.OUT14"] == (v["CONFIG0.IN14"] or v["CONFIG0.IN15"]), values["tick"]


def program_args():
    return os.environ.get("PLCCTL", "plcctl")
