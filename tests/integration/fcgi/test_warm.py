#!/usr/bin/env python3
"""velbrin-fcgi's warm pages and configuration: a worker keeps the pages, v.env and v.config it
read, yet every request sees the files as they are (edited in place or replaced at the same
size and modification time, an include too, or deleted), a switch file counts from the next
request on, and the pages it keeps stay within --page-cache-mb.

usage: test_warm.py --server PATH [unittest options]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fcgi_client  # noqa: E402
from server import Server  # noqa: E402

PROGRAM = None
HEAD = b"Content-Type: text/html\r\n\r\n\r\n<!-- Velbrin v.7.9 -->\n\n"


class Warm(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vbfcgi-warm.")
        self.site = os.path.join(self.dir, "site")
        for d in ("site", "home", "tmp"):
            os.makedirs(os.path.join(self.dir, d))
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "V_HOME": os.path.join(self.dir, "home"), "TMP_DIR": os.path.join(self.dir, "tmp")}
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
            shutil.rmtree(self.server.dir, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *options):
        self.server = Server(PROGRAM, "--chdir", self.site, *options, workers=1, env=self.env)

    def write(self, name, text):
        with open(os.path.join(self.site, name), "w") as f:
            f.write(text)

    def get(self, page):
        params = {"REQUEST_METHOD": "GET", "QUERY_STRING": "V_PAGE=" + page, "SCRIPT_NAME": "/" + page}
        return fcgi_client.request(self.server.address, params)

    # Each change keeps the size and puts the modification time back to the nanosecond, so
    # only the file's identity and change time tell it from the version the worker keeps.
    def in_place(self, path, text):
        st = os.stat(path)
        with open(path, "r+") as f:
            f.write(text)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    def test_a_changed_file_is_seen_at_the_next_request(self):
        def in_place(name, text):
            self.in_place(os.path.join(self.site, name), text)

        def replaced(name, text):
            path = os.path.join(self.site, name)
            st = os.stat(path)
            self.write(name + ".new", text)
            os.utime(path + ".new", ns=(st.st_atime_ns, st.st_mtime_ns))
            os.rename(path + ".new", path)

        cases = [
            ("page edited in place", "p.x", in_place),
            ("page replaced", "p.x", replaced),
            ("include edited in place", "inc.x", in_place),
            ("include replaced", "inc.x", replaced),
        ]
        self.start()
        for what, name, change in cases:
            with self.subTest(what):
                self.write("p.x", "page one\n<@include> inc.x\n")
                self.write("inc.x", "include one\n")
                self.assertEqual(self.get("p.x"), (HEAD + b"page one\ninclude one\n", 0))
                self.assertEqual(self.get("p.x"), (HEAD + b"page one\ninclude one\n", 0))
                change(name, {"p.x": "page two\n<@include> inc.x\n", "inc.x": "include two\n"}[name])
                two = b"page two\ninclude one\n" if name == "p.x" else b"page one\ninclude two\n"
                self.assertEqual(self.get("p.x"), (HEAD + two, 0))

    def test_within_a_request_a_kept_page_is_compared_as_in_a_fresh_process(self):
        # A fresh process compares whole seconds: an include rewritten at its old size and time
        # while the page runs is not seen until the next request.
        self.start()
        self.write("inc.x", "A\n")
        os.utime(os.path.join(self.site, "inc.x"), (1000000000, 1000000000))
        self.write("p.x", "<@include> inc.x\n<@shell> printf 'B\\n' > inc.x; touch -d @1000000000 inc.x\n"
                          "<@include> inc.x\n")
        self.assertEqual(self.get("p.x"), (HEAD + b"A\nA\n", 0))
        self.assertEqual(self.get("p.x"), (HEAD + b"B\nB\n", 0))

    def test_a_deleted_file_is_not_found_at_the_next_request(self):
        self.start()
        self.write("p.x", "a\n<@include> inc.x\nb\n")
        self.write("inc.x", "included\n")
        self.write("q.x", "q\n")
        for _ in range(2):
            self.assertEqual(self.get("p.x"), (HEAD + b"a\nincluded\nb\n", 0))
            self.assertEqual(self.get("q.x"), (HEAD + b"q\n", 0))
        os.unlink(os.path.join(self.site, "inc.x"))
        os.unlink(os.path.join(self.site, "q.x"))
        out, code = self.get("p.x")
        self.assertEqual((out[len(HEAD):len(HEAD) + 2], code), (b"a\n", 254))
        self.assertIn(b"Cannot access file: inc.x", out)
        out, code = self.get("q.x")
        self.assertEqual((out.split(b"\r\n")[0], code), (b"Status: 404 Not Found", 254))
        self.assertIn(b"Invalid V_PAGE value: q.x", out)

    def test_changed_configuration_is_seen_at_the_next_request(self):
        home = self.env["V_HOME"]
        with open(os.path.join(home, "v.env"), "w") as f:
            f.write("V_X=one\n")
        with open(os.path.join(home, "v.config"), "w") as f:
            f.write("shell:00 %s base1\n" % self.site)
        self.write("p.x", "$(env:V_X) $(V_BASE)\n")
        self.start()
        for _ in range(2):
            self.assertEqual(self.get("p.x"), (HEAD + b"one base1\n", 0))
        self.in_place(os.path.join(home, "v.env"), "V_X=two\n")
        self.assertEqual(self.get("p.x"), (HEAD + b"two base1\n", 0))
        self.in_place(os.path.join(home, "v.config"), "shell:00 %s base2\n" % self.site)
        self.assertEqual(self.get("p.x"), (HEAD + b"two base2\n", 0))

    def test_a_switch_file_made_or_removed_counts_from_the_next_request(self):
        # The home was set up long ago, so the worker may keep its finding that no switch is there.
        home, tmp = self.env["V_HOME"], self.env["TMP_DIR"]
        old = os.stat(home).st_mtime - 3600
        os.utime(home, (old, old))
        self.write("p.x", "<@set> x 1\nok\n")
        self.start()

        def logs():
            self.assertEqual(self.get("p.x"), (HEAD + b"ok\n", 0))
            names = [n for n in os.listdir(tmp) if n.startswith("V_DEBUG")]
            for name in names:
                os.unlink(os.path.join(tmp, name))
            return len(names)

        switch = os.path.join(home, "V_DEBUG")
        self.assertEqual([logs(), logs()], [0, 0])
        open(switch, "w").close()
        self.assertEqual(logs(), 1)
        os.unlink(switch)
        self.assertEqual(logs(), 0)
        # Made while the worker keeps the finding of a settled home, and found when the home has
        # settled again: only its changed times tell.
        time.sleep(3.1)
        self.assertEqual(logs(), 0)
        open(switch, "w").close()
        time.sleep(3.1)
        self.assertEqual(logs(), 1)

    @unittest.skipIf("--sanitized" in sys.argv, "a sanitizer's allocator keeps freed memory back")
    def test_kept_pages_stay_within_the_bound(self):
        # 600 distinct pages of 24 KiB (14 MiB) through a worker that may keep 2 MiB: its memory
        # grows by the bound and a request's pages, not by what it has read.
        self.start("--page-cache-mb", "2")
        self.write("worker.x", "<@shell> echo $PPID\n")
        out, _ = self.get("worker.x")
        pid = int(out[len(HEAD):])
        filler = ("x" * 99 + "\n") * 240

        def rss():
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])

        for k in range(600):
            self.write("p%d.x" % k, "page %d\n<@quit>\n%s" % (k, filler))
            self.assertEqual(self.get("p%d.x" % k), (HEAD + b"page %d\n" % k, 0))
            if k == 100:
                before = rss()
        self.assertLess(rss() - before, 4096)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--sanitized", action="store_true", help="the server is a sanitizer build")
    opts, rest = ap.parse_known_args()
    PROGRAM = os.path.abspath(opts.server)
    unittest.main(argv=[sys.argv[0]] + rest)
