#!/usr/bin/env python3
"""Six traced multipart requests decoded at the same time each see their own fields.

Usage: test_traced_bodies.py PROGRAM

With the trace on, the interpreter keeps a copy of the body in TMP_DIR and decodes that copy.
The six processes share one TMP_DIR and get their bodies in two halves: every process has
copied its first half before any gets its second, so a copy that two processes write would
mix their bodies. Afterwards post.input holds one whole body and no per-process copy is left.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PROG = None
N = 6
PAD = 60000  # far more than a stdio buffer: the first half reaches the copy before the second


def body(i):
    tag = "req%d" % i
    part = '--XyZ\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
    return (part % ("V_PAGE", "page.x") + part % ("a", tag) + part % ("pad", "x" * PAD) +
            part % ("b", tag) + "--XyZ--\r\n").encode()


class TracedBodies(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vbtraced.")
        for d in ("site", "home", "tmp"):
            os.mkdir(os.path.join(self.dir, d))
        with open(os.path.join(self.dir, "site", "page.x"), "w") as f:
            f.write("a=[$(a)] b=[$(b)]\n")
        open(os.path.join(self.dir, "home", "V_LOG"), "w").close()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_each_process_decodes_its_own_body(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "V_HOME": os.path.join(self.dir, "home"),
            "TMP_DIR": os.path.join(self.dir, "tmp"),
            "REQUEST_METHOD": "POST",
            "CONTENT_TYPE": "multipart/form-data; boundary=XyZ",
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        bodies = [body(i) for i in range(N)]
        procs = [subprocess.Popen([PROG], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, cwd=os.path.join(self.dir, "site"))
                 for _ in range(N)]
        try:
            half = len(bodies[0]) // 2
            for p, data in zip(procs, bodies):
                p.stdin.write(data[:half])
                p.stdin.flush()
            time.sleep(1)
            for p, data in zip(procs, bodies):
                p.stdin.write(data[half:])
                p.stdin.close()
            outs = [p.stdout.read() for p in procs]
            codes = [p.wait(timeout=30) for p in procs]
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        for i, (out, code) in enumerate(zip(outs, codes)):
            self.assertEqual(code, 0, out)
            self.assertIn(b"a=[req%d] b=[req%d]" % (i, i), out)
        tmp = os.path.join(self.dir, "tmp")
        with open(os.path.join(tmp, "post.input"), "rb") as f:
            self.assertIn(f.read(), bodies)
        self.assertEqual(glob.glob(os.path.join(tmp, "post.input.*")), [])


if __name__ == "__main__":
    PROG = os.path.abspath(sys.argv.pop(1))
    unittest.main()
