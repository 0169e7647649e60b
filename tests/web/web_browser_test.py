"""The web monitor in a real headless browser (Debian's chromium driven by
chromium-driver through selenium), on loopback: the page loads without a
console error, lamps follow forces made through the page, through the API
and through --force, the log shows what the PLC's LOGGER logged, and the
chart has bars. Saves a screenshot. With TYPED_LIBRARY (plcapp_typed_test),
also the table of values of the other types: their literals follow the
stream of changes, and its form forces and releases them.

usage: web_browser_test.py PLCCTL PYBLOCKS_LIBRARY SCREENSHOT.png TMPDIR [TYPED_LIBRARY]"""
import os
import re
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(__file__))
from plcctl_web import Plcctl, wait_until  # noqa: E402

PLCCTL, LIBRARY, SCREENSHOT, TMP = sys.argv[1:5]
TYPED_LIBRARY = sys.argv[5] if len(sys.argv) > 5 else None


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1280,1000"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(20)
    driver.set_script_timeout(10)
    return driver


def lamp_state(driver, name):
    """(on, forced) of the lamp of the variable, as the page shows it."""
    classes = driver.execute_script(
        "const e = document.querySelector('[data-name=\"' + arguments[0] + '\"]');"
        "return e ? e.className : null;", name)
    assert classes is not None, "no lamp for " + name
    return "on" in classes.split(), "forced" in classes.split()


def value_row(driver, name):
    """(text, forced) of the row of the variable in the table of values."""
    row = driver.execute_script(
        "for (const tr of document.querySelectorAll('#value-rows tr')) {"
        "  if (tr.title === arguments[0]) return [tr.querySelector('td.value').textContent, tr.className];"
        "}"
        "return null;", name)
    assert row is not None, "no row for " + name
    return row[0], "forced" in row[1].split()


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def main():
    plc = Plcctl(PLCCTL, ["--lib", LIBRARY, "--python", "--ticktime-ms", "10", "--force", "BIT3=1",
                          "--trace", "OUT0"])
    driver = None
    try:
        with tempfile.TemporaryDirectory(dir=TMP) as profile:
            driver = browser(profile)
            driver.get(plc.url + "#token=" + plc.token)
            # Live: the lamps are built and the first values arrived.
            assert wait_until(lambda: driver.find_element(By.ID, "connection").text == "live", 5), "no stream"
            # The force plcctl made at start (--force BIT3=1) shows within a second.
            assert wait_until(lambda: lamp_state(driver, "CONFIG0.OUT3") == (True, False) and
                              lamp_state(driver, "RES0.INSTANCE0.BIT3") == (True, True), 1.0)

            # A click on an input's lamp forces it; its output follows.
            assert lamp_state(driver, "CONFIG0.OUT7") == (False, False)
            driver.find_element(By.CSS_SELECTOR, '[data-name="RES0.INSTANCE0.BIT7"]').click()
            clicked = time.monotonic()
            assert wait_until(lambda: lamp_state(driver, "CONFIG0.OUT7")[0], 1.0), "OUT7 did not light"
            assert lamp_state(driver, "RES0.INSTANCE0.BIT7") == (True, True)
            print("page force shown after %.0f ms" % ((time.monotonic() - clicked) * 1000))
            # Clicking again toggles it back off (still forced).
            driver.find_element(By.CSS_SELECTOR, '[data-name="RES0.INSTANCE0.BIT7"]').click()
            assert wait_until(lambda: lamp_state(driver, "RES0.INSTANCE0.BIT7") == (False, True), 1.0)
            assert wait_until(lambda: not lamp_state(driver, "CONFIG0.OUT7")[0], 1.0)

            # A force made through the API by another client shows too.
            assert plc.write("/api/force", {"name": "BIT9", "value": True}, plc.token)[0] == 200
            assert wait_until(lambda: lamp_state(driver, "CONFIG0.OUT9")[0], 1.0), "OUT9 did not light"

            # The log shows what the application's LOGGER logged (the answers
            # its Python blocks collected) and plcctl's notes.
            log_text = lambda: driver.find_element(By.ID, "log-rows").text  # noqa: E731
            assert wait_until(lambda: "100019" in log_text(), 8), log_text()[:500]
            assert "plcctl web: forcing RES0.INSTANCE0.BIT9 = TRUE" in log_text()

            # The chart has bars, one per latency bucket the statistics hold.
            assert wait_until(lambda: len(driver.find_elements(By.CSS_SELECTOR, "#chart rect.bar")) > 0, 3)
            bars = len(driver.find_elements(By.CSS_SELECTOR, "#chart rect.bar"))
            buckets = len(plc.get_json("/api/stats")["histogram"])
            assert 0 < bars <= buckets, (bars, buckets)  # the page's figures are up to a second old
            assert "lost ticks" in driver.find_element(By.ID, "figures").text
            # The chart's axes carry values: cycles and latencies.
            assert driver.find_elements(By.CSS_SELECTOR, "#chart text.tick-y"), "no cycle axis values"
            assert any("µs" in t.text for t in driver.find_elements(By.CSS_SELECTOR, "#chart text.tick-x"))
            # Levels by name, not number; messages are not cut mid-word.
            levels = {e.text for e in driver.find_elements(By.CSS_SELECTOR, "#log-rows td.level")}
            assert levels and levels <= {"CRITICAL", "WARNING", "INFO", "DEBUG"}, levels
            assert driver.execute_script(
                "return getComputedStyle(document.querySelector('#log-rows td.text')).wordBreak") != "break-all"
            driver.save_screenshot(SCREENSHOT)

            # "release all" lifts every force; the marks go.
            driver.find_element(By.ID, "release-all").click()
            assert wait_until(lambda: not driver.find_elements(By.CSS_SELECTOR, ".lamp.forced"), 1.0)
            assert plc.get_json("/api/values")["forced"] == []

            errors = console_errors(driver)
            assert not errors, errors
            # Without the token the page only watches: no lamp is a button.
            driver.get(plc.url)
            assert wait_until(lambda: driver.find_element(By.ID, "connection").text == "live", 5)
            assert not driver.find_elements(By.CSS_SELECTOR, "button.lamp")
            assert not driver.find_element(By.ID, "release-all").is_enabled()
            # A token given later in the fragment is taken without a reload.
            driver.execute_script("location.hash = '#token=' + arguments[0]", plc.token)
            assert wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, "button.lamp"), 2), "token not taken"
            assert driver.find_element(By.ID, "release-all").is_enabled()
            assert not console_errors(driver)

            # plcctl stops: the values grey, writes are off, the page says since when.
            port = plc.port
            assert plc.stop() == 0
            assert wait_until(lambda: "disconnected since" in driver.find_element(By.ID, "connection").text, 5)
            assert "disconnected" in driver.find_element(By.TAG_NAME, "body").get_attribute("class").split()
            assert not driver.find_element(By.ID, "release-all").is_enabled()
            assert all(not b.is_enabled() for b in driver.find_elements(By.CSS_SELECTOR, "button.lamp"))
            # Another plcctl on the same port: live again, but the page says
            # in words that forcing needs the new address with its token.
            plc = Plcctl(PLCCTL, ["--lib", LIBRARY, "--python", "--ticktime-ms", "10", "--trace", "OUT0"],
                         ("--web", "127.0.0.1:%d" % port))
            assert wait_until(lambda: driver.find_element(By.ID, "connection").text == "live", 10), "no reconnect"
            assert wait_until(lambda: "new address" in driver.find_element(By.ID, "message").text, 3), \
                driver.find_element(By.ID, "message").text
            assert "new token" in driver.find_element(By.ID, "access").text
            assert not driver.find_element(By.ID, "release-all").is_enabled()
            driver.execute_script("location.hash = '#token=' + arguments[0]", plc.token)
            assert wait_until(lambda: driver.find_element(By.ID, "release-all").is_enabled(), 2)
            driver.quit()
            driver = None
    finally:
        if driver is not None:
            driver.quit()
        code = plc.stop()
    assert code == 0, "\n".join(plc.lines())
    print("ok browser")


def typed_page():
    P = "RES0.INSTANCE2."
    plc = Plcctl(PLCCTL, ["--lib", TYPED_LIBRARY, "--ticktime-ms", "10"])
    driver = None
    try:
        with tempfile.TemporaryDirectory(dir=TMP) as profile:
            driver = browser(profile)
            driver.get(plc.url + "#token=" + plc.token)
            assert wait_until(lambda: driver.find_element(By.ID, "connection").text == "live", 5), "no stream"
            assert driver.find_element(By.ID, "values").is_displayed()
            assert driver.find_element(By.ID, "force-form").is_displayed()
            # T is n ms in cycle n: its literal follows the changes events.
            assert wait_until(lambda: re.fullmatch(r"T#\d+ms", value_row(driver, P + "T")[0]), 2), \
                value_row(driver, P + "T")
            first = value_row(driver, P + "T")[0]
            assert wait_until(lambda: value_row(driver, P + "T")[0] not in (first, "–"), 2), "T stays " + first
            later = value_row(driver, P + "T")[0]
            assert re.fullmatch(r"T#(\d+s)?\d+ms", later), later
            assert value_row(driver, P + "D") == ("D#2024-02-29", False)
            assert wait_until(lambda: re.fullmatch(r"'n=\d+'", value_row(driver, P + "S")[0]), 1)

            def force(name, value):
                for field, text in (("force-name", name), ("force-value", value)):
                    box = driver.find_element(By.ID, field)
                    box.clear()
                    box.send_keys(text)
                driver.find_element(By.CSS_SELECTOR, "#force-form button[type=submit]").click()

            force(P + "T", "T#2s")
            assert wait_until(lambda: value_row(driver, P + "T") == ("T#2s", True), 2), value_row(driver, P + "T")
            force(P + "S", "hi there")
            assert wait_until(lambda: value_row(driver, P + "S") == ("'hi there'", True), 2), \
                value_row(driver, P + "S")
            force(P + "I", "40000")  # out of range: refused, the page says why
            assert wait_until(lambda: "-32768..32767" in driver.find_element(By.ID, "message").text, 2)
            # Release: T counts again.
            driver.find_element(By.ID, "force-name").clear()
            driver.find_element(By.ID, "force-name").send_keys(P + "T")
            driver.find_element(By.ID, "force-release").click()
            assert wait_until(lambda: value_row(driver, P + "T")[1] is False and
                              value_row(driver, P + "T")[0] != "T#2s", 2), value_row(driver, P + "T")
            # Only the refusal of the force out of range, as the browser notes any 400.
            errors = [e for e in console_errors(driver) if not ("/api/force" in e["message"] and " 400 " in e["message"])]
            assert not errors, errors
            # plcctl stops: the form no longer sends.
            assert plc.stop() == 0
            assert wait_until(lambda: "disconnected since" in driver.find_element(By.ID, "connection").text, 5)
            assert all(not e.is_enabled() for e in driver.find_elements(By.CSS_SELECTOR, "#force-form button"))
            driver.quit()
            driver = None
    finally:
        if driver is not None:
            driver.quit()
        code = plc.stop()
    assert code == 0, "\n".join(plc.lines())
    print("ok typed page")


if __name__ == "__main__":
    main()
    if TYPED_LIBRARY:
        typed_page()
