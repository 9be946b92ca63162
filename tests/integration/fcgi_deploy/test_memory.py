#!/usr/bin/env python3
"""A worker of velbrin-fcgi keeps its memory over many requests: its resident size (VmRSS) after
100 000 requests is within 10 % of its size after 1 000, for the hello page and for a form page
that decodes a POST body and sets twenty variables and gives one twenty values. One worker on a unix socket,
served on one kept connection; each answer is checked.

usage: test_memory.py --server PATH-OF-velbrin-fcgi [--requests N]
"""
import argparse
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fcgi"))
from fcgi_client import Client  # noqa: E402
from server import Server  # noqa: E402

PROGRAM = None
REQUESTS = 100000
WARM = 1000
HEAD = b"Content-Type: text/html\r\n\r\n\r\n<!-- Velbrin v.7.9 -->\n\n"

FORM_PAGE = """<@set> n 0
<@while>
<@set> n $(expr:$(n)+1)
<@set> item$(n) "$(name)-$(n)"
<@add> seen $(n)
<@if> icmp $(n) >= 20
<@break>
<@end>
<@end>
name=$(name) n=$(n) first=$(item1) last=$(item20) words=$(words) seen:
<@while> values seen
$(seen)
<@end>
"""


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def worker_pid(master):
    with open("/proc/%d/task/%d/children" % (master, master)) as f:
        pids = [int(p) for p in f.read().split()]
    if len(pids) != 1:
        raise AssertionError("want one worker, found %s" % pids)
    return pids[0]


class Memory(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vbmem.")
        for d in ("site", "home", "tmp"):
            os.makedirs(os.path.join(self.dir, d))
        for name, text in (("hello.x", "Hello, world!\n"), ("form.x", FORM_PAGE)):
            with open(os.path.join(self.dir, "site", name), "w") as f:
                f.write(text)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "V_HOME": os.path.join(self.dir, "home"),
               "TMP_DIR": os.path.join(self.dir, "tmp")}
        # No request limit: the worker must not be replaced during the run.
        self.server = Server(PROGRAM, "--chdir", os.path.join(self.dir, "site"), "--max-requests", "0",
                             workers=1, env=env)

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.server.dir, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_page(self, params, body, want):
        c = Client(self.server.address)
        try:
            def serve(count):
                for _ in range(count):
                    out, status = c.request(params, body)
                    if out != want or status != 0:
                        self.fail("answer %r (status %d), want %r" % (out, status, want))
            serve(WARM)
            worker = worker_pid(self.server.proc.pid)
            warm = rss_kb(worker)
            serve(REQUESTS - WARM)
            self.assertEqual(worker_pid(self.server.proc.pid), worker, "the worker was replaced")
            late = rss_kb(worker)
        finally:
            c.close()
        sys.stderr.write("%s: VmRSS %d kB after %d requests, %d kB after %d\n"
                         % (self._testMethodName, warm, WARM, late, REQUESTS))
        self.assertLessEqual(late, warm * 1.10, "VmRSS %d kB after %d requests, %d kB after %d"
                             % (late, REQUESTS, warm, WARM))

    def test_hello_page(self):
        self.run_page({"REQUEST_METHOD": "GET", "QUERY_STRING": "V_PAGE=hello.x", "SCRIPT_NAME": "/v"},
                      b"", HEAD + b"Hello, world!\n")

    def test_form_page_with_variables(self):
        body = b"V_PAGE=form.x&name=Ada+Tester&words=alpha+beta+gamma+delta"
        params = {"REQUEST_METHOD": "POST", "SCRIPT_NAME": "/v", "CONTENT_TYPE": "application/x-www-form-urlencoded",
                  "CONTENT_LENGTH": str(len(body))}
        want = HEAD + b"name=Ada Tester n=20 first=Ada Tester-1 last=Ada Tester-20 words=alpha beta gamma delta seen:\n" + b"".join(b"%d\n" % i for i in range(1, 21))
        self.run_page(params, body, want)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--requests", type=int, default=REQUESTS)
    opts, rest = ap.parse_known_args()
    PROGRAM = os.path.abspath(opts.server)
    REQUESTS = opts.requests
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
