#!/usr/bin/env python3
"""SIGHUP with a config file applies the file's forces anew, without a stop;
a file that cannot be used leaves them as they were; without a config file
SIGHUP stops (plcctl_signal_test.sh).

  reload_test.py PLCCTL
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

plcctl = sys.argv[1]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


tmp = tempfile.mkdtemp(prefix="plcctl-reload-")
conf = os.path.join(tmp, "plcctl.conf")
out_path, err_path = os.path.join(tmp, "out"), os.path.join(tmp, "err")


def write_conf(text):
    with open(conf + ".new", "w") as f:
        f.write(text)
    os.replace(conf + ".new", conf)


def wait_for(path, pattern, after, seconds=20):
    """True once the file holds `pattern` beyond offset `after`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            if re.search(pattern, f.read()[after:], re.M):
                return True
        time.sleep(0.05)
    return False


def size(path):
    return os.path.getsize(path)


write_conf('ticktime-ms = 10\nlog = true\nformat = csv\ntrace = ["IN5", "IN6"]\nforce = ["BIT5=1"]\n')
with open(out_path, "w") as out, open(err_path, "w") as err:
    proc = subprocess.Popen([plcctl, "--config", conf, "--duration", "60"], stdout=out, stderr=err)
try:
    check(wait_for(out_path, r"^[0-9]+,TRUE,FALSE$", 0), "the file's force holds: IN5 TRUE")

    # Changed and added: BIT5 FALSE, BIT6 TRUE.
    write_conf('ticktime-ms = 10\nforce = ["BIT5=0", "BIT6=1"]\n')
    at = size(out_path)
    proc.send_signal(signal.SIGHUP)
    check(wait_for(err_path, r"SIGHUP: the config file's forces applied: 2 set, 0 released", 0),
          "SIGHUP applies the changed and the new force")
    check(wait_for(err_path, r"plcctl reload: forcing RES0.INSTANCE0.BIT6 = TRUE", 0), "the log names the new force")
    check(wait_for(out_path, r"^[0-9]+,FALSE,TRUE$", at), "IN5 FALSE, IN6 TRUE")

    # A file that cannot be used: nothing changes, the PLC runs on.
    write_conf('ticktime-ms = 10\nforce = ["BIT5=maybe"]\n')
    proc.send_signal(signal.SIGHUP)
    check(wait_for(err_path, r"SIGHUP: bad value 'maybe' for RES0.INSTANCE0.BIT5.*the forces stay as they were", 0),
          "a bad value is named, the forces stay")
    write_conf('ticktime-ms = 10\nforcez = ["BIT5=1"]\n')
    proc.send_signal(signal.SIGHUP)
    check(wait_for(err_path, r"SIGHUP: .*plcctl.conf:2: unknown key 'forcez'.*the forces stay as they were", 0),
          "an unknown key is named with its line, the forces stay")

    # Removed: BIT6 released, BIT5 released.
    write_conf('ticktime-ms = 10\n')
    at = size(out_path)
    proc.send_signal(signal.SIGHUP)
    check(wait_for(err_path, r"SIGHUP: the config file's forces applied: 0 set, 2 released", 0),
          "forces the file no longer names are released")
    check(proc.poll() is None, "plcctl still runs after four SIGHUPs")
    proc.send_signal(signal.SIGTERM)
    rc = proc.wait(timeout=20)
    check(rc == 0, "SIGTERM still stops it, exit 0 (%d)" % rc)
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
with open(err_path, errors="replace") as f:
    err = f.read()
check("stopped after" in err, "the summary at the stop")
if failures:
    print(err)
    print("%d checks failed" % len(failures))
    sys.exit(1)
print("all checks passed")
