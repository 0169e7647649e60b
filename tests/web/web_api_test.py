"""plcctl's web API with a plain HTTP client on loopback: every answer, the
writes, and every way a write is refused or a request is bad, each time
checking that a refused write changed nothing and the server kept serving.

usage: web_api_test.py PLCCTL TMPDIR"""
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from plcctl_web import Plcctl, check_one_cycle, wait_until  # noqa: E402

PLCCTL, TMP = sys.argv[1], sys.argv[2]


def forcing_notes(plc):
    log = plc.get_json("/api/log?since=0")
    return [r["text"] for r in log["records"] if "plcctl web" in r["text"]]


def test_reading(plc):
    info = plc.get_json("/api/variables")
    assert [r["index"] for r in info["variables"]] == list(range(96)), "every row, in index order"
    by_index = {r["index"]: r for r in info["variables"]}
    assert by_index[36] == {"index": 36, "name": "RES0.INSTANCE0.BIT5", "kind": "value", "type": "BOOL"}
    assert by_index[48]["kind"] == "bound"
    headings = [g["heading"] for g in info["groups"]]
    assert headings[0] == "RES0.INSTANCE0.BIT0..BIT16", headings
    assert "CONFIG0.IN0..IN15" in headings and "CONFIG0.OUT0..OUT14" in headings, headings
    writable = {l["name"] for g in info["groups"] for l in g["lamps"] if l["writable"]}
    assert writable == {"RES0.INSTANCE0.BIT%d" % n for n in range(17)}, writable
    assert info["writes"] == "token"

    # Every answer is one cycle's, and the ticks move on.
    ticks = []
    for _ in range(20):
        values = plc.get_json("/api/values")
        check_one_cycle(values)
        assert all(isinstance(v, bool) for v in values["values"].values())
        lamps = {l["name"] for g in info["groups"] for l in g["lamps"]}
        assert lamps <= set(values["values"]), lamps - set(values["values"])
        ticks.append(values["tick"])
        time.sleep(0.02)
    assert ticks == sorted(ticks) and ticks[-1] > ticks[0], ticks
    assert values["cycles_per_second"] > 0

    stats = plc.get_json("/api/stats")
    assert stats["available"] and stats["cycles"] > 0
    # One read of the figures: the buckets hold every measured cycle.
    assert sum(b["cycles"] for b in stats["histogram"]) == stats["cycles"], stats
    for b in stats["histogram"]:
        assert b["to_ns"] is None or b["to_ns"] > b["from_ns"], b
    lat = stats["latency_ns"]
    assert lat["min"] <= lat["mean"] <= lat["max"], lat
    print("ok reading")


def test_forcing(plc):
    # Names in every form plcctl takes: full, trailing parts, any case, index.
    for name, full, out in [("BIT5", "RES0.INSTANCE0.BIT5", "CONFIG0.OUT5"),
                            ("RES0.INSTANCE0.BIT6", "RES0.INSTANCE0.BIT6", "CONFIG0.OUT6"),
                            ("instance0.bit7", "RES0.INSTANCE0.BIT7", "CONFIG0.OUT7"),
                            ("39", "RES0.INSTANCE0.BIT8", "CONFIG0.OUT8")]:
        status, answer = plc.write("/api/force", {"name": name, "value": True}, plc.token)
        assert status == 200, (name, status, answer)
        assert full in json.loads(answer)["forced"], answer
        # The answer comes once a traced cycle shows the force: a read after it sees it.
        assert plc.get_json("/api/values")["values"][out], (name, out)
        values = plc.get_json("/api/values")
        assert full in values["forced"]
        check_one_cycle(values)
    status, answer = plc.write("/api/force", {"name": "BIT5", "release": True}, plc.token)
    assert status == 200 and "RES0.INSTANCE0.BIT5" not in json.loads(answer)["forced"], answer
    # A released variable keeps its last value: nothing in the program writes it.
    time.sleep(0.1)
    values = plc.get_json("/api/values")
    assert "RES0.INSTANCE0.BIT5" not in values["forced"] and values["values"]["CONFIG0.OUT5"], values["forced"]
    assert plc.write("/api/force", {"name": "BIT5", "value": False}, plc.token)[0] == 200
    assert wait_until(lambda: not plc.get_json("/api/values")["values"]["CONFIG0.OUT5"], 1.0)
    # BIT0 is inverted into IN0: forcing it TRUE turns OUT0 off.
    assert plc.write("/api/force", {"name": "BIT0", "value": True}, plc.token)[0] == 200
    assert wait_until(lambda: not plc.get_json("/api/values")["values"]["CONFIG0.OUT0"], 1.0)

    status, answer = plc.write("/api/release-all", {}, plc.token)
    assert status == 200 and json.loads(answer)["forced"] == [], answer
    assert wait_until(lambda: plc.get_json("/api/values")["forced"] == [], 1.0)
    assert plc.get_json("/api/values")["values"]["CONFIG0.OUT6"], "released, not reset"

    # Each accepted change is in the log, in order, with the asker named.
    assert wait_until(lambda: len(forcing_notes(plc)) >= 8, 1.0), forcing_notes(plc)
    notes = forcing_notes(plc)
    assert notes[0] == "plcctl web: forcing RES0.INSTANCE0.BIT5 = TRUE", notes
    assert notes[-1] == "plcctl web: all forces released", notes
    log = plc.get_json("/api/log?since=0")
    numbers = [r["number"] for r in log["records"]]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers))) and numbers[-1] == log["total"]
    later = plc.get_json("/api/log?since=%d" % (log["total"] - 1))["records"]
    assert [r["number"] for r in later][:1] == [log["total"]], later
    print("ok forcing")


def test_refused_writes(plc):
    """Each refused write answers 403 and changes nothing."""
    good = {"name": "BIT9", "value": True}
    cases = [
        ("no token", None, {}),
        ("wrong token", "0" * len(plc.token), {}),
        ("token with a character more", plc.token + "0", {}),
        ("token as a cookie", None, {"Cookie": "token=" + plc.token}),
        ("basic authorization", None, {"Authorization": "Basic " + plc.token}),
        ("another site's page", plc.token, {"Origin": "http://attacker.example"}),
        ("an opaque origin", plc.token, {"Origin": "null"}),
        ("our port on another host", plc.token, {"Origin": "http://localhost.attacker.example:%d" % plc.port}),
    ]
    notes_before = len(forcing_notes(plc))
    for what, token, extra in cases:
        for path, payload in [("/api/force", good), ("/api/release-all", {})]:
            status, answer = plc.write(path, payload, token, extra)
            assert status == 403, (what, path, status, answer)
            assert "error" in json.loads(answer), answer
    # The query string carries no authority either.
    status, _, _ = plc.request("POST", "/api/force?token=" + plc.token, json.dumps(good),
                               {"Content-Type": "application/json"})
    assert status == 403
    time.sleep(0.1)
    assert plc.get_json("/api/values")["forced"] == []
    assert len(forcing_notes(plc)) == notes_before
    # The page's own origin with the token is taken.
    status, answer = plc.write("/api/force", good, plc.token, {"Origin": plc.origin})
    assert status == 200, answer
    assert plc.write("/api/release-all", {}, plc.token, {"Origin": plc.origin})[0] == 200
    print("ok refused writes")


def test_bad_requests(plc):
    token = plc.token
    cases = [  # (method, path, body, expected status)
        ("GET", "/no-such-page", None, 404),
        ("GET", "/api/no-such-thing", None, 404),
        ("GET", "/../../../etc/passwd", None, 404),
        ("GET", "/%2e%2e/%2e%2e/etc/passwd", None, 404),
        ("GET", "/api/log?since=minus", None, 400),
        ("GET", "/api/log?since=-1", None, 400),
        ("POST", "/api/values", "{}", 405),
        ("PUT", "/api/force", "{}", 405),
        ("DELETE", "/api/force", None, 405),
        ("GET", "/api/force", None, 405),
        ("POST", "/api/force", "{not json", 400),
        ("POST", "/api/force", "[1, 2]", 400),
        ("POST", "/api/force", '{"value": true}', 400),
        ("POST", "/api/force", '{"name": 5, "value": true}', 400),
        ("POST", "/api/force", '{"name": "BIT5"}', 400),
        ("POST", "/api/force", '{"name": "BIT5", "value": true, "release": true}', 400),
        ("POST", "/api/force", '{"name": "BIT5", "release": false}', 400),
        ("POST", "/api/force", '{"name": "BIT5", "value": "yes"}', 400),
        ("POST", "/api/force", '{"name": "BIT5", "value": 1}', 400),
        ("POST", "/api/force", '{"name": "BIT5", "value": null}', 400),
        ("POST", "/api/force", '{"name": "BIT99", "value": true}', 404),
        ("POST", "/api/force", '{"name": "96", "value": true}', 404),
        ("POST", "/api/force", '{"name": "IN", "value": true}', 404),
        ("POST", "/api/force", '{"name": "BIT5", "value": true, "pad": "%s"}' % ("x" * 5000), 413),
    ]
    for method, path, body, expected in cases:
        headers = {"Content-Type": "application/json", "Authorization": "Bearer " + token}
        status, _, answer = plc.request(method, path, body, headers)
        assert status == expected, (method, path, (body or "")[:60], status, answer[:200])
        if path.startswith("/api/") and status != 413:
            assert "error" in json.loads(answer), answer
    assert plc.get_json("/api/values")["forced"] == []
    print("ok bad requests")


def raw(plc, data, limit=5):
    """What the server answers to `data` sent on a socket of its own, until it closes."""
    s = socket.create_connection((plc.host, plc.port), timeout=limit)
    try:
        s.sendall(data)
        got = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
        return got
    finally:
        s.close()


def test_http_details(plc):
    host = "%s:%d" % (plc.host, plc.port)
    # HEAD answers as GET, without the body.
    for path in ["/", "/api/values", "/api/variables", "/app.js"]:
        status, headers, body = plc.request("HEAD", path)
        get_status, get_headers, get_body = plc.request("GET", path)
        assert status == 200 and body == b"", (path, status, body[:60])
        assert headers["content-type"] == get_headers["content-type"], path
        if path != "/api/values":  # the values move on between the two
            assert int(headers["content-length"]) == len(get_body), path
    # A method a path does not take: 405 with what it takes.
    for method, path, allowed in [("POST", "/", "GET, HEAD"), ("POST", "/index.html", "GET, HEAD"),
                                  ("DELETE", "/app.js", "GET, HEAD"), ("POST", "/api/values", "GET, HEAD"),
                                  ("PUT", "/api/stats", "GET, HEAD"), ("GET", "/api/release-all", "POST")]:
        status, headers, body = plc.request(method, path, "{}" if method != "GET" else None)
        assert status == 405 and headers.get("allow") == allowed, (method, path, status, headers.get("allow"))
        assert "error" in json.loads(body)
    # release-all takes no body at all (no Content-Length either).
    answer = raw(plc, b"POST /api/release-all HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n"
                      b"Connection: close\r\n\r\n" % (host.encode(), plc.token.encode()))
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
    # Requests that would take memory without bound are refused early.
    chunked = (b"POST /api/force HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n" % host.encode() +
               (b"400\r\n" + b"x" * 1024 + b"\r\n") * 8)
    assert raw(plc, chunked).startswith(b"HTTP/1.1 413 "), "a chunked body over the limit"
    lines = b"GET /api/values HTTP/1.1\r\nHost: %s\r\n" % host.encode() + b"X-Line: 1\r\n" * 100 + b"\r\n"
    assert raw(plc, lines).startswith(b"HTTP/1.1 431 "), "too many header lines"
    assert raw(plc, b"GET / HTTP/1.1\r\n\r\n").startswith(b"HTTP/1.1 400 "), "HTTP/1.1 without Host"
    # Two requests in one packet get two answers, in order.
    two = raw(plc, b"GET /api/values HTTP/1.1\r\nHost: %s\r\n\r\nGET /api/nothing HTTP/1.1\r\nHost: %s\r\n"
                   b"Connection: close\r\n\r\n" % (host.encode(), host.encode()))
    assert two.startswith(b"HTTP/1.1 200 ") and b"HTTP/1.1 404 " in two, two[:300]
    # curl sends "Expect: 100-continue" before a large body: answered at once.
    big = os.path.join(TMP, "big-body.json")
    with open(big, "w") as f:
        f.write('{"name": "BIT5", "value": true, "pad": "%s"}' % ("x" * 6000))
    started = time.monotonic()
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                          "-H", "Authorization: Bearer " + plc.token, "--data-binary", "@" + big,
                          "http://%s/api/force" % host], capture_output=True, text=True, timeout=10)
    assert out.stdout == "413" and time.monotonic() - started < 0.9, (out.stdout, time.monotonic() - started)
    out = subprocess.run(["curl", "-s", "-X", "POST", "--max-time", "5", "-H", "Authorization: Bearer " + plc.token,
                          "http://%s/api/release-all" % host], capture_output=True, text=True, timeout=10)
    assert json.loads(out.stdout) == {"forced": []}, out.stdout
    print("ok http details")


def test_host_check(plc):
    """Only the address plcctl listens on and localhost name it: a page
    whose name was rebound to this address reads nothing."""
    port = plc.port
    for path in ["/", "/api/values", "/api/log?since=0", "/api/events", "/app.js"]:
        for bad in ["attacker.example:%d" % port, "localhost.attacker.example:%d" % port,
                    "127.0.0.1:%d" % (port + 1), "127.0.0.1"]:
            status, _, body = plc.request("GET", path, headers={"Host": bad})
            assert status == 403, (path, bad, status)
            assert b"--web-allow-host" in body, body
        for good in ["127.0.0.1:%d" % port, "localhost:%d" % port]:
            status, _, _ = plc.request("HEAD" if path == "/api/events" else "GET", path, headers={"Host": good})
            assert status == 200, (path, good, status)
    # A write with a rebound Host is refused before the token is looked at.
    status, answer = plc.write("/api/force", {"name": "BIT9", "value": True}, plc.token,
                               {"Host": "attacker.example:%d" % port, "Origin": "http://attacker.example:%d" % port})
    assert status == 403, answer
    assert plc.get_json("/api/values")["forced"] == []
    print("ok host check")


def test_keep_alive_speed(plc):
    """Requests on one keep-alive connection are not held back by Nagle's
    algorithm (43 ms each without TCP_NODELAY): 50 in well under 2 s."""
    import http.client
    conn = http.client.HTTPConnection(plc.host, plc.port, timeout=5)
    started = time.monotonic()
    for _ in range(50):
        conn.request("GET", "/api/values")
        res = conn.getresponse()
        assert res.status == 200
        res.read()
    took = time.monotonic() - started
    conn.close()
    assert took < 1.5, "50 keep-alive requests took %.2f s" % took
    print("ok keep-alive: 50 requests in %.0f ms" % (took * 1000))


def test_port_in_use(plc):
    """A second monitor on a port another plcctl serves is refused."""
    second = subprocess.run([PLCCTL, "run", "--web", "127.0.0.1:%d" % plc.port, "--cycles", "50"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    assert second.returncode == 1, (second.returncode, second.stderr)
    assert "in use" in second.stderr, second.stderr
    assert plc.request("GET", "/api/values")[0] == 200
    print("ok port in use")


def test_slow_clients(plc):
    """Clients that send half a request, or nothing, are dropped after the
    server's timeout; others are served meanwhile."""
    slow = []
    for partial in [b"", b"GET /api/values HTTP/1.1\r\nHost: x", b"POST /api/force HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"]:
        s = socket.create_connection((plc.host, plc.port), timeout=10)
        s.sendall(partial)
        slow.append(s)
    started = time.monotonic()
    for _ in range(10):
        assert plc.request("GET", "/api/values", timeout=2)[0] == 200
    for s in slow:
        data = b""
        while True:
            chunk = s.recv(4096)  # the server closes; a timeout here fails the test
            if not chunk:
                break
            data += chunk
        s.close()
        assert data == b"" or data.startswith(b"HTTP/1.1 4"), data[:80]
    assert time.monotonic() - started < 9
    assert plc.request("GET", "/api/values")[0] == 200
    assert plc.get_json("/api/values")["forced"] == []
    print("ok slow clients")


def test_read_only():
    plc = Plcctl(PLCCTL, ["--trace", "OUT0"], ("--web", "127.0.0.1:0", "--web-read-only",
                                               "--web-allow-host", "plc.example", "--web-allow-host", "panel"))
    try:
        for name, expected in [("plc.example", 200), ("PANEL", 200), ("other.example", 403)]:
            status, _, _ = plc.request("GET", "/api/values", headers={"Host": "%s:%d" % (name, plc.port)})
            assert status == expected, (name, status)
        assert plc.token is None and not any(l.startswith("web token") for l in plc.lines())
        assert plc.get_json("/api/variables")["writes"] == "read-only"
        for token in [None, "anything"]:
            assert plc.write("/api/force", {"name": "BIT1", "value": True}, token)[0] == 403
            assert plc.write("/api/release-all", {}, token)[0] == 403
        assert plc.get_json("/api/values")["forced"] == []
    finally:
        assert plc.stop() == 0
    print("ok read-only")


def test_token_file():
    path = os.path.join(TMP, "web-token.txt")
    secret = "file-token-%d-quite-long" % os.getpid()
    with open(path, "w") as f:
        f.write(secret + "\n")
    plc = Plcctl(PLCCTL, ["--trace", "OUT0"], ("--web", "127.0.0.1:0", "--web-token-file", path))
    try:
        assert not any(secret in l for l in plc.lines()), "the file's token is not printed"
        assert plc.write("/api/force", {"name": "BIT4", "value": True}, "wrong")[0] == 403
        assert plc.write("/api/force", {"name": "BIT4", "value": True}, secret)[0] == 200
        assert wait_until(lambda: plc.get_json("/api/values")["values"]["CONFIG0.OUT4"], 1.0)
    finally:
        assert plc.stop() == 0
    print("ok token file")


def main():
    plc = Plcctl(PLCCTL, ["--ticktime-ms", "5", "--trace", "OUT0"])
    try:
        assert plc.token and len(plc.token) == 64, plc.token
        assert any(l.endswith("#token=" + plc.token) for l in plc.lines())
        # The first answer after the start has a cycle rate already (from
        # two cycles, so only its presence is certain under an emulator's
        # bursts); the rate over the meter's window is the PLC's.
        first = plc.get_json("/api/values")
        assert first["cycles_per_second"] > 0, first["cycles_per_second"]
        time.sleep(2.2)
        steady = plc.get_json("/api/values")
        assert 100 < steady["cycles_per_second"] < 400, steady["cycles_per_second"]
        test_reading(plc)
        test_forcing(plc)
        test_refused_writes(plc)
        test_bad_requests(plc)
        test_http_details(plc)
        test_host_check(plc)
        test_keep_alive_speed(plc)
        test_port_in_use(plc)
        test_slow_clients(plc)
    finally:
        code = plc.stop()
    assert code == 0, "\n".join(plc.lines())
    summary = [l for l in plc.lines() if l.startswith("plcctl: web: ")]
    assert summary and " refused" in summary[0], plc.lines()
    test_read_only()
    test_token_file()


if __name__ == "__main__":
    main()
