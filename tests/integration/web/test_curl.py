#!/usr/bin/env python3
"""The interpreter under lighttpd, driven with curl: GET with a query string and PATH_INFO,
URL-encoded and multipart POST with a file, cookies both ways, the site's error page, a page
that does not exist, and bodies that must be refused.

usage: test_curl.py --program PATH/velbrin
"""
import argparse
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webserver import WebServer  # noqa: E402

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
PROGRAM = None
server = None


def curl(path, *args, data=None):
    """(status, header text, body bytes) of one curl request."""
    cmd = ["curl", "-sS", "-i", "--max-time", "20", *args, server.base + path]
    r = subprocess.run(cmd, input=data, capture_output=True, check=True)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, head.decode("latin-1"), body


class Web(unittest.TestCase):
    def test_get_query_string(self):
        status, head, body = curl("/v/echo.x?a=1&b=x+y%21&q=a%26b")
        self.assertEqual(status, 200)
        self.assertRegex(head, r"(?im)^Content-Type: text/html\r?$")
        self.assertTrue(body.startswith(b"\r\n<!-- Velbrin v.7.9 -->\n\n"), body)
        self.assertIn(b"a=[1] b=[x y!] q=[a&b]", body)

    def test_path_info_wins_over_v_page(self):
        _, _, body = curl("/v/echo.x?V_PAGE=hello.x&a=2")
        self.assertIn(b"a=[2]", body)
        self.assertIn(b"page=[%s/echo.x]" % server.site.encode(), body)
        _, _, body = curl("/v?V_PAGE=hello.x")
        self.assertTrue(body.endswith(b"Hello, world!\n"), body)

    def test_urlencoded_post(self):
        status, _, body = curl("/v", "--data-binary", "@-", "-H",
                               "Content-Type: application/x-www-form-urlencoded",
                               data=b"V_PAGE=echo.x&a=%41%42&b=one+two&q=%2B")
        self.assertEqual(status, 200)
        self.assertIn(b"a=[AB] b=[one two] q=[+]", body)

    def test_multipart_post_with_a_file(self):
        content = bytes(range(256)) * 40 + b"\r\n--not-a-boundary\r\n\x00end"
        src = os.path.join(server.scratch, "photo.bin")
        with open(src, "wb") as f:
            f.write(content)
        status, _, body = curl("/v", "-F", "V_PAGE=upload.x", "-F", "note=hello there",
                               "-F", "upload=@%s;filename=C:\\dir\\photo.bin" % src)
        self.assertEqual(status, 200)
        self.assertIn(b'<p id="note">hello there</p>', body)
        m = re.search(rb'<p id="file">([^<]*)</p>', body)
        self.assertIsNotNone(m, body)
        saved = m.group(1).decode()
        self.assertRegex(saved, r"^%s/photo\.bin\.\.\d+\.\d+$" % re.escape(server.tmp))
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(os.stat(saved).st_mode & 0o777, 0o600)

    def test_cookies_sent_and_set(self):
        _, head, body = curl("/v/cookie.x?V_ServerCOOKIES=lang&lang=fr&V_SessionCOOKIES=sid+gone&sid=a%20b",
                             "-b", "theme=dark; lang=de%2Dch")
        self.assertIn("Set-Cookie: lang=fr; path=/; expires=31-Dec-2037 23:55:00 GMT ", head)
        self.assertIn("Set-Cookie: sid=a%20b; path=/; ", head)
        self.assertIn("Set-Cookie: gone=NULL; path=/; expires=Wednesday, 21-Aug-1996 01:21:36 GMT ", head)
        self.assertIn(b"lang=[de-ch]", body)

    def test_error_page(self):
        _, _, body = curl("/v/bad.x")
        self.assertIn(b"before\n", body)
        self.assertIn(b'<h1>Site error</h1><p id="msg">Unknown option: bogus in WHILE...</p>', body)
        self.assertNotIn(b"after", body)

    def test_missing_and_escaping_pages(self):
        for path in ("/v/nope.x", "/v?V_PAGE=../../../etc/passwd"):
            _, _, body = curl(path)
            self.assertIn(b"Invalid V_PAGE value", body, path)
            self.assertNotIn(b"root:", body, path)

    def test_broken_multipart_body(self):
        body = (b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"cut.bin\"\r\n\r\n"
                b"0123456789")
        status, _, out = curl("/v", "--data-binary", "@-", "-H", "Content-Type: multipart/form-data; boundary=B",
                              data=body)
        self.assertEqual(status, 400)
        self.assertIn(b"Broken Input...", out)

    def test_redirect_after_post_followed(self):
        status, head, _ = curl("/v", "--data", "V_PAGE=add.x&item=book")
        self.assertEqual(status, 303, head)
        self.assertRegex(head, r"(?im)^Location: /v/done\.x\?item=book\r?$")
        # curl -L follows a 303 with a GET of the new location, as a browser does.
        r = subprocess.run(["curl", "-sS", "-L", "--max-time", "20", "--data", "V_PAGE=add.x&item=book",
                            "-w", "\n%{http_code} %{num_redirects}", server.base + "/v"],
                           capture_output=True, check=True)
        body, _, codes = r.stdout.rpartition(b"\n")
        self.assertEqual(codes, b"200 1")
        self.assertEqual(body, b"\r\n<!-- Velbrin v.7.9 -->\n\nadded [book]\n")

    def test_json_page_parses(self):
        status, head, body = curl("/v/json.x?name=web")
        self.assertEqual(status, 200)
        self.assertRegex(head, r"(?im)^Content-Type: application/json\r?$")
        self.assertRegex(head, r"(?im)^Cache-Control: no-store\r?$")
        self.assertEqual(json.loads(body), {"name": "web", "count": 3, "list": [1, 2]})

    def test_download_with_content_disposition(self):
        status, head, body = curl("/v/download.x")
        self.assertEqual(status, 200)
        self.assertRegex(head, r'(?im)^Content-Disposition: attachment; filename="report\.txt"\r?$')
        self.assertRegex(head, r"(?im)^Content-Type: text/plain\r?$")
        self.assertEqual(body, b"line one\nline two\n")

    def test_failures_answer_with_their_status(self):
        status, _, body = curl("/v/nope.x")
        self.assertEqual(status, 404)
        self.assertIn(b"Invalid V_PAGE value: /nope.x", body)
        status, _, body = curl("/v/fail.x")
        self.assertEqual(status, 500)
        self.assertIn(b'<p id="msg"> broken before any output</p>', body)


def main():
    global PROGRAM, server
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    opts, rest = ap.parse_known_args()
    PROGRAM = opts.program
    server = WebServer(SITE, {"/v": PROGRAM})
    server.start()
    prog = None
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    finally:
        if prog is None or not prog.result.wasSuccessful():
            sys.stderr.write(server.errorlog())
        server.stop()
    sys.exit(0 if prog and prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
