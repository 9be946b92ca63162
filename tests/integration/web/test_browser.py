#!/usr/bin/env python3
"""A real browser submits the upload form: headless Chromium, driven over the WebDriver protocol
by chromedriver, opens form.x under lighttpd, types a note, chooses a file and sends the form;
the page the interpreter returns must echo the note and show the saved upload, whose bytes must
be exactly the chosen file's (with --fcgi, once more through nginx and velbrin-fcgi). Then the
browser signs in on the example site (examples/site, with its database, which keeps the
sessions): the session cookie must be kept, HttpOnly and SameSite=Lax, by the browser,
sign the browser in on the next page, and stay out of the page scripts' document.cookie.

The browser stays off the network (no background fetches, no component updates, no sync) and
runs with a fresh profile; --no-sandbox is used only when the test runs as root.

usage: test_browser.py --program PATH/velbrin [--fcgi PATH/velbrin-fcgi]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webserver import WebServer, free_port  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "site"))
from sitestack import SiteStack, DEMO_USER, DEMO_PASSWORD  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fcgi_deploy"))
from fcgistack import FcgiSiteServer  # noqa: E402

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def find_browser():
    for p in ("/usr/lib/chromium/chromium", "/usr/bin/chromium"):
        if os.access(p, os.X_OK):
            return p
    return None


class Driver:
    """The few WebDriver commands this test needs."""

    def __init__(self, port):
        self.url = "http://127.0.0.1:%d" % port
        self.sid = None

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())["value"]

    def session(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": binary, "args": args}}}}
        self.sid = self.call("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return "/session/%s%s" % (self.sid, path)

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def find(self, css):
        return self.call("POST", self.s("/element"), {"using": "css selector", "value": css})[ELEMENT]

    def type(self, el, text):
        self.call("POST", self.s("/element/%s/value" % el), {"text": text})

    def click(self, el):
        self.call("POST", self.s("/element/%s/click" % el), {})

    def text(self, el):
        return self.call("GET", self.s("/element/%s/text" % el))

    def title(self):
        return self.call("GET", self.s("/title"))

    def current_url(self):
        return self.call("GET", self.s("/url"))

    def cookies(self):
        return self.call("GET", self.s("/cookie"))

    def script(self, code):
        return self.call("POST", self.s("/execute/sync"), {"script": code, "args": []})

    def quit(self):
        if self.sid:
            try:
                self.call("DELETE", self.s(""))
            except OSError:
                pass


def wait_for(pred, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if pred():
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def check_session_cookie(driver, program):
    """Signs in on the example site; the failures seen, as text."""
    failures = []
    site = SiteStack(program).start()
    try:
        driver.go(site.base + "/v/login.x")
        driver.type(driver.find("input[name=user]"), DEMO_USER)
        driver.type(driver.find("input[name=password]"), DEMO_PASSWORD)
        driver.click(driver.find("input[type=submit]"))
        if not wait_for(lambda: driver.text(driver.find("#welcome")) == DEMO_USER):
            return ["the sign-in did not end on the welcome (at %r)" % driver.current_url()]
        # The POST was answered with 303: the browser shows login.x, fetched with GET.
        if driver.current_url() != site.base + "/v/login.x":
            failures.append("after the sign-in the browser is at %r" % driver.current_url())
        kept = [c for c in driver.cookies() if c["name"] == "vb_session"]
        print("session cookie kept: %r" % kept)
        if len(kept) != 1 or not kept[0].get("httpOnly") or kept[0].get("sameSite") != "Lax" \
                or kept[0].get("path") != "/" or not re.fullmatch("[0-9a-f]{32}", kept[0]["value"]):
            failures.append("session cookie %r, expected one HttpOnly, SameSite=Lax token for /" % kept)
        seen = driver.script("return document.cookie")
        print("document.cookie: %r" % seen)
        if "vb_session" in seen:
            failures.append("the page's script sees the session cookie: %r" % seen)
        driver.go(site.base + "/v/index.x")
        if not wait_for(lambda: driver.text(driver.find("#user")) == DEMO_USER):
            failures.append("the next page does not know the signed-in user")
    finally:
        if failures:
            sys.stderr.write(site.web.errorlog())
        site.stop()
    return failures


def check_upload(driver, server):
    """Sends the upload form of the test site served by server; the failures seen, as text."""
    failures = []
    content = os.urandom(3000) + b"\r\n--boundary-lookalike\r\n\x00\r\n"
    src = os.path.join(server.scratch, "chosen file.bin")
    with open(src, "wb") as f:
        f.write(content)
    note = "Grüße & Co. 100% \"quoted\" a+b=c"

    driver.go(server.base + "/v/form.x")
    driver.type(driver.find("#note"), note)
    driver.type(driver.find("#upload"), src)
    driver.click(driver.find("#send"))
    if not wait_for(lambda: driver.title() == "Received"):
        failures.append("the result page did not arrive (title %r)" % driver.title())
    else:
        got_note = driver.text(driver.find("#note"))
        saved = driver.text(driver.find("#file"))
        print("note echoed: %r" % got_note)
        print("upload saved as: %s" % saved)
        # The browser sends UTF-8; the page shows the same characters back.
        if got_note != note:
            failures.append("note %r, expected %r" % (got_note, note))
        if not re.fullmatch(re.escape(server.tmp) + r"/chosen file\.bin\.\.\d+\.\d+", saved):
            failures.append("unexpected saved path %r" % saved)
        elif open(saved, "rb").read() != content:
            failures.append("saved file differs from the chosen file")
    if failures:
        sys.stderr.write(server.errorlog())
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--fcgi", help="velbrin-fcgi: the upload also through nginx and the resident server")
    opts = ap.parse_args()
    browser = find_browser()
    driver_bin = shutil.which("chromedriver")
    if not browser or not driver_bin:
        print("FAIL: chromium and chromium-driver are needed (scripts/setup installs them)")
        return 1

    failures = []
    profile = tempfile.mkdtemp(prefix="vbchrome.")
    port = free_port()
    drv_proc = subprocess.Popen([driver_bin, "--port=%d" % port], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    driver = Driver(port)
    with WebServer(SITE, {"/v": opts.program}) as server:
        try:
            if not wait_for(lambda: driver.call("GET", "/status")["ready"]):
                print("FAIL: chromedriver did not become ready")
                return 1
            args = ["--headless", "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--no-first-run", "--disable-gpu", "--disable-dev-shm-usage",
                    "--user-data-dir=" + profile]
            if os.geteuid() == 0:
                args.append("--no-sandbox")
            driver.session(browser, args)

            failures += check_upload(driver, server)
            failures += check_session_cookie(driver, opts.program)
            if opts.fcgi:
                fcgi = FcgiSiteServer(SITE, opts.fcgi).start()
                try:
                    failures += ["through nginx and velbrin-fcgi: " + f for f in check_upload(driver, fcgi)]
                finally:
                    fcgi.stop()
        finally:
            driver.quit()
            drv_proc.terminate()
            try:
                drv_proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                drv_proc.kill()
            shutil.rmtree(profile, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
