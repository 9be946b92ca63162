#!/usr/bin/env python3
"""Load: wrk keeps 32 connections busy for 20 seconds on a page with a query string, a loop and
an include, served by lighttpd. Every response body is compared with the expected page inside
wrk (a Lua response hook), and wrk must report no socket errors and no non-2xx answers.

usage: test_load.py --program PATH/velbrin [--seconds 20] [--connections 32]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webserver import WebServer, fetch  # noqa: E402

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
QUERY = "/v/load.x?n=7&items=alpha,beta,gamma,delta"
EXPECTED = (b"\r\n<!-- Velbrin v.7.9 -->\n\n<html><body>\n<h1>List 7</h1>\n<ul>\n"
            b"<li>alpha-7</li>\n<li>beta-7</li>\n<li>gamma-7</li>\n<li>delta-7</li>\n"
            b"</ul>\n</body></html>\n")

LUA = r'''
local expected = io.open(os.getenv("VB_EXPECTED"), "rb"):read("*a")
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0; seen = 0 end
function response(status, headers, body)
  seen = seen + 1
  if status ~= 200 or body ~= expected then bad = bad + 1 end
end
function done(summary, latency, requests)
  local b, s = 0, 0
  for _, t in ipairs(threads) do b = b + t:get("bad"); s = s + t:get("seen") end
  io.write(string.format("checked bodies: %d\nbad bodies: %d\n", s, b))
end
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--connections", type=int, default=32)
    opts = ap.parse_args()
    failures = []
    with WebServer(SITE, {"/v": opts.program}) as server, tempfile.TemporaryDirectory() as d:
        status, _, body = fetch(server.base + QUERY)
        if status != 200 or body != EXPECTED:
            print("FAIL: the page is not as expected before the load: %r" % body)
            return 1
        exp = os.path.join(d, "expected")
        with open(exp, "wb") as f:
            f.write(EXPECTED)
        lua = os.path.join(d, "check.lua")
        with open(lua, "w") as f:
            f.write(LUA)
        cmd = ["wrk", "-t4", "-c%d" % opts.connections, "-d%ds" % opts.seconds, "--timeout", "10s",
               "-s", lua, server.base + QUERY]
        r = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, VB_EXPECTED=exp),
                           timeout=opts.seconds + 60)
        print(r.stdout)
        out = r.stdout
        if r.returncode != 0:
            failures.append("wrk exited with %d: %s" % (r.returncode, r.stderr))
        m = re.search(r"(\d+) requests in", out)
        total = int(m.group(1)) if m else 0
        checked = re.search(r"checked bodies: (\d+)", out)
        bad = re.search(r"bad bodies: (\d+)", out)
        if total == 0:
            failures.append("no requests completed")
        if not checked or int(checked.group(1)) < total:
            failures.append("not every response was checked")
        if not bad or int(bad.group(1)) != 0:
            failures.append("responses with a wrong body or status: %s" % (bad.group(1) if bad else "?"))
        if "Socket errors" in out:
            failures.append("wrk reports socket errors")
        if "Non-2xx" in out:
            failures.append("wrk reports non-2xx answers")
        # The server is still healthy afterwards.
        status, _, body = fetch(server.base + QUERY)
        if body != EXPECTED:
            failures.append("the page differs after the load")
        if failures:
            sys.stderr.write(server.errorlog()[-3000:])
    for f in failures:
        print("FAIL: " + f)
    print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
