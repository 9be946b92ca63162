#!/usr/bin/env python3
"""Every CGI-mode row of the page tables (rows whose environment sets REQUEST_METHOD to GET or POST), sent as a
FastCGI request to velbrin-fcgi, gives the same output and status as the CGI program.

The rows run through tests/pages/run_cases.py itself, with the program's start replaced by a
FastCGI request: the case's environment are the parameters, its standard input the body. All
of them go to one worker, one after another, so that what one request leaves behind shows in
the next. Each row's scratch directory is the same path, the server's site directory (the
working directory every request starts in), made afresh for the row. Rows that read the interpreter's standard error are left out (a worker's standard
error is the server's log).

usage: run_tables.py --server PATH [--env NAME=VALUE]... TABLE...
"""
import argparse
import os
import sys
import tempfile
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "pages"))
sys.path.insert(0, HERE)
import run_cases  # noqa: E402
import fcgi_client  # noqa: E402
from server import Server  # noqa: E402


class Done:
    def __init__(self, out, status):
        self.stdout, self.stderr, self.returncode = out, b"", status


class FcgiRun:
    """Stands in for the subprocess module inside run_cases: run() is one FastCGI request."""
    TimeoutExpired = TimeoutError

    def __init__(self, address):
        self.address = address

    def run(self, argv, input=b"", env=None, timeout=20, **_):
        try:
            out, status = fcgi_client.request(self.address, env, input, timeout=timeout)
        except fcgi_client.Closed:
            out, status = b"", -1
        return Done(out, status)


class Scratch:
    """Stands in for the tempfile module inside run_cases: one scratch path, emptied per row."""

    def __init__(self, path):
        self.path = path

    def mkdtemp(self, **_):
        run_cases.shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.path)
        return self.path


def cgi_row(case):
    # Another method (HEAD) is the command-line mode, which reads the argument vector: a
    # FastCGI request has none.
    if "stderr_re" in case or case.get("env", {}).get("REQUEST_METHOD") not in ("GET", "POST"):
        return False
    return "programs" not in case or "velbrin" in case["programs"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--only")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="add to the parameters of every request")
    ap.add_argument("tables", nargs="+")
    opts = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="vbfcgi-rows.")
    os.makedirs(os.path.join(scratch, "case", "site"))
    server = Server(os.path.abspath(opts.server), "--chdir", os.path.join(scratch, "case", "site"))
    run_cases.subprocess = FcgiRun(server.address)
    run_cases.tempfile = Scratch(os.path.join(scratch, "case"))
    extra_env = dict(e.split("=", 1) for e in opts.env)
    failed = passed = 0
    try:
        for table in opts.tables:
            with open(table, "rb") as f:
                cases = tomllib.load(f).get("case", [])
            for case in cases:
                if not cgi_row(case) or (opts.only and opts.only not in case["name"]):
                    continue
                errors, scratch = run_cases.run_case("velbrin", case, False, extra_env)
                run_cases.shutil.rmtree(scratch, ignore_errors=True)
                if errors:
                    failed += 1
                    print("FAIL %s: %s" % (os.path.basename(table), case["name"]))
                    for e in errors:
                        print("   " + e.replace("\n", "\n   "))
                else:
                    passed += 1
    finally:
        server.stop()
        run_cases.shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    if failed:
        print(server.text()[-3000:])
    sys.exit(1 if failed or not passed else 0)


if __name__ == "__main__":
    main()
