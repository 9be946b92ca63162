#!/usr/bin/env python3
"""Every command-line row of the page tables (rows whose environment sets no REQUEST_METHOD of
GET or POST), run one after another in one process through the reset between requests, gives
the same output, standard error and status as a fresh process of the program.

The rows run through tests/pages/run_cases.py itself, with the program's start replaced by a
request to serial_driver: its arguments, environment and working directory, and three pipes
for its standard input, output and error. All rows go to one driver in table order, then
again in reverse order, so that what one request leaves behind shows in the row that follows
it whichever way round. Every such row is served: each request has standard error of its own,
so rows that read it run too, and a row whose page ends the process with a signal (as a fresh
process ends) ends the driver with it, is reported with its status, and the next row starts a
new driver.

usage: run_serial.py --driver PATH --program PATH [--env NAME=VALUE]... TABLE...
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pages"))
import run_cases  # noqa: E402


class Done:
    def __init__(self, out, err, status):
        self.stdout, self.stderr, self.returncode = out, err, status


def drain(fd, into):
    with os.fdopen(fd, "rb") as f:
        into.append(f.read())


class Driver:
    """Stands in for the subprocess module inside run_cases: run() is one request to the driver."""
    TimeoutExpired = subprocess.TimeoutExpired

    def __init__(self, path):
        self.path = path
        self.proc = None
        self.starts = 0
        self.left_open = 0  # descriptors the last request left open after the reset
        self.left = b"-"  # what else of the process it left changed: alarm, signal-N, mask
        self.ended = None  # the status the driver ended with within the last request

    def start(self):
        ours, theirs = socket.socketpair()
        self.proc = subprocess.Popen([self.path, str(theirs.fileno())], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, pass_fds=(theirs.fileno(),))
        theirs.close()
        self.sock = ours
        self.starts += 1

    def stop(self):
        if self.proc:
            self.sock.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def kill(self):
        self.proc.kill()
        self.stop()

    def run(self, argv, input=b"", env=None, cwd=None, timeout=20, **_):
        if self.proc is None:
            self.start()
        self.left_open = 0
        self.left = b"-"
        self.ended = None
        fields = [cwd, str(len(argv))] + list(argv) + ["%s=%s" % kv for kv in env.items()]
        body = b"".join(f.encode("latin-1") + b"\0" for f in fields)
        with tempfile.TemporaryFile() as stdin:
            stdin.write(input)
            stdin.seek(0)
            out_r, out_w = os.pipe()
            err_r, err_w = os.pipe()
            out, err = [], []
            readers = [threading.Thread(target=drain, args=(out_r, out)),
                       threading.Thread(target=drain, args=(err_r, err))]
            for t in readers:
                t.start()
            try:
                socket.send_fds(self.sock, [b"%d\n" % len(body)], [stdin.fileno(), out_w, err_w])
                self.sock.sendall(body)
            except OSError:
                pass  # the driver died: its status below
            finally:
                os.close(out_w)
                os.close(err_w)
            self.sock.settimeout(timeout)
            answer = b""
            try:
                while not answer.endswith(b"\n"):
                    got = self.sock.recv(16)
                    if not got:
                        break
                    answer += got
            except socket.timeout:
                self.kill()
                for t in readers:
                    t.join()
                raise subprocess.TimeoutExpired(argv, timeout)
            if answer.endswith(b"\n"):
                status, left_open, self.left = answer.split()
                status, self.left_open = int(status), int(left_open)
            else:
                # The driver ended within the request: its status is the request's.
                self.proc.wait()
                status = self.proc.returncode
                self.proc = None
                self.ended = status
            for t in readers:
                t.join()
        return Done(out[0], err[0], status)


def command_line_row(case, program):
    if case.get("env", {}).get("REQUEST_METHOD") in ("GET", "POST"):
        return False
    return "programs" not in case or program in case["programs"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--program", required=True,
                    help="the program the driver stands for: the rows' first argument, its name their programs key")
    ap.add_argument("--only")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="add to the environment of every request")
    ap.add_argument("tables", nargs="+")
    opts = ap.parse_args()
    program = os.path.abspath(opts.program)
    driver = Driver(os.path.abspath(opts.driver))
    run_cases.subprocess = driver
    extra_env = dict(e.split("=", 1) for e in opts.env)
    rows = []
    for table in opts.tables:
        with open(table, "rb") as f:
            for case in tomllib.load(f).get("case", []):
                if command_line_row(case, os.path.basename(program)) and (not opts.only or opts.only in case["name"]):
                    rows.append((table, case))
    failed = passed = 0
    try:
        for order, sequence in (("forward", rows), ("reverse", rows[::-1])):
            for i, (table, case) in enumerate(sequence):
                errors, scratch = run_cases.run_case(program, case, False, extra_env)
                if driver.ended is not None:
                    print("driver ended, status %d: %s %s: %s" % (driver.ended, order, os.path.basename(table),
                                                                  case["name"]))
                run_cases.shutil.rmtree(scratch, ignore_errors=True)
                if driver.left_open:
                    errors.append("%d descriptors left open after the reset" % driver.left_open)
                if driver.left != b"-":
                    errors.append("left changed after the reset: " + driver.left.decode())
                if errors:
                    failed += 1
                    after = "after %s: %s" % (os.path.basename(sequence[i - 1][0]), sequence[i - 1][1]["name"]) \
                        if i else "first"
                    print("FAIL %s %s: %s (%s)" % (order, os.path.basename(table), case["name"], after))
                    for e in errors:
                        print("   " + e.replace("\n", "\n   "))
                else:
                    passed += 1
    finally:
        driver.stop()
    print("%d passed, %d failed, %d driver starts" % (passed, failed, driver.starts))
    sys.exit(1 if failed or not passed else 0)


if __name__ == "__main__":
    main()
