#!/usr/bin/env python3
"""Text a page writes before it pauses reaches the reader of its output through a pipe before the
pause is over, in CGI mode (the header block with it) and from the command line. The pause is long
(4 s) and the check generous (the text must be there within 2 s), so a slow machine does not fail it;
an interpreter that kept the text until the page ended would.

usage: test_arrival.py --program PATH/velbrin
"""
import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None
PAUSE = 4.0
MARGIN = 2.0

PAGE = """<@header> X-Arrival: 1
first
<@sleep> 4
second
"""


def arrival(env_extra, wanted):
    """(seconds until the output held `wanted`, the whole output) of one run of the page."""
    scratch = tempfile.mkdtemp(prefix="vbarrive.")
    try:
        for d in ("site", "home", "tmp"):
            os.makedirs(os.path.join(scratch, d))
        with open(os.path.join(scratch, "site", "page.x"), "w") as f:
            f.write(PAGE)
        env = {k: v for k, v in os.environ.items() if k not in ("REQUEST_METHOD", "HTTP_HOST", "SERVER_NAME")}
        env.update(V_HOME=os.path.join(scratch, "home"), TMP_DIR=os.path.join(scratch, "tmp"), **env_extra)
        start = time.monotonic()
        proc = subprocess.Popen([PROGRAM] + ([] if "REQUEST_METHOD" in env_extra else ["page.x"]),
                                cwd=os.path.join(scratch, "site"), env=env, stdout=subprocess.PIPE)
        out, seen = b"", None
        while True:
            select.select([proc.stdout], [], [], PAUSE * 3)
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            if seen is None and wanted in out:
                seen = time.monotonic() - start
        proc.wait()
        return seen, out
    finally:
        shutil.rmtree(scratch)


class Arrival(unittest.TestCase):
    def test_cgi_header_and_text_before_the_pause(self):
        seen, out = arrival({"REQUEST_METHOD": "GET", "QUERY_STRING": "V_PAGE=page.x"}, b"first\n")
        self.assertTrue(out.startswith(b"Content-Type: text/html\r\nX-Arrival: 1\r\n\r\n\r\n<!-- Velbrin"), out)
        self.assertTrue(out.endswith(b"-->\n\nfirst\nsecond\n"), out)
        self.assertIsNotNone(seen)
        self.assertLess(seen, MARGIN, "the text came only after the pause")

    def test_command_line_text_before_the_pause(self):
        seen, out = arrival({}, b"first\n")
        self.assertEqual(out, b"first\nsecond\n")
        self.assertLess(seen, MARGIN, "the text came only after the pause")


def main():
    global PROGRAM
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    opts, rest = ap.parse_known_args()
    PROGRAM = opts.program
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
