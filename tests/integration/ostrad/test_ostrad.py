#!/usr/bin/env python3
"""ostrad over loopback: a real service, real clients bound to 127.0.0.0/8 source addresses.

Run: test_ostrad.py --ostrad PATH --bin-dir DIR [unittest names...]
  PATH     the ostrad binary under test (release or sanitizer build)
  DIR      the folder with the process-listing programs (chldPID.sh, ptree)

Every service gets its own scratch OSTRAD_DIR and its own free port on 127.0.0.1. The test
process is a child subreaper, so processes orphaned by the service come back to it and a
check for "gone" never depends on the host's init. Every wait is bounded in time and count;
every process started is stopped by its pid, and the service's log is checked for sanitizer
reports when it stops.
"""
import argparse
import ctypes
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

OSTRAD = None
BIN_DIR = None
VERSION = "v.4.0 (kel)"
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:")


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def proc_stat(pid):
    """(state, ppid, pgrp) of a process, or None when it does not exist."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read().decode("latin-1")
    except OSError:
        return None
    fields = data[data.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[2])


def running(pid):
    st = proc_stat(pid)
    return st is not None and st[0] != "Z"


def group_members(pgid):
    """Every process (zombies included) whose process group is pgid."""
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(int(name))
            if st is not None and st[2] == pgid:
                pids.append(int(name))
    return pids


def reap(pids):
    """Collects those of pids that ended as our (orphan-adopted) children."""
    for pid in pids:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


def wait_until(pred, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    for _ in range(int(timeout / step) + 2):
        if pred():
            return True
        if time.monotonic() >= deadline:
            break
        time.sleep(step)
    return pred()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def client(port, data, src="127.0.0.1", timeout=20, limit=1 << 20):
    """Sends one request from source address src and returns all of the answer (up to limit)."""
    with socket.socket() as s:
        s.settimeout(timeout)
        # The port is chosen at connect time, so it never collides with a TIME_WAIT the
        # service keeps for an earlier connection from the same address.
        s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
        s.bind((src, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(data)
        got = bytearray()
        deadline = time.monotonic() + timeout
        while len(got) < limit and time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return bytes(got)


def usage(prog):
    return (f"{prog} {VERSION}\nUsage: {prog} [-p [IP:]port (default:5000)] [-t seconds (default:30)]"
            " [-c children (default:256)] \n")


def children(pid):
    """The children of a single-threaded process, zombies included."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


SCRIPTS = {
    # Prints each argument in brackets, then the count.
    "echoargs": 'for a in "$@"; do echo "[$a]"; done\necho "n=$#"\n',
    "silent": "exit 0\n",
    # A first line of 1500 characters, then a short one.
    "wide": 'head -c 1500 /dev/zero | tr "\\0" w; echo; echo end\n',
    # A first line of 1500 characters without a line end, then the end of the output.
    "wideopen": 'head -c 1500 /dev/zero | tr "\\0" v\n',
    # long PIDFILE: a child that sleeps, then output without end.
    "long": 'sleep 300 &\necho "$PPID $$ $!" > "$1"\n'
            'while :; do echo "a line of a long output, a line of a long output"; done\n',
    # sleeper PIDFILE: a child that sleeps, no output at all.
    "sleeper": 'sleep 300 &\necho "$PPID $$ $!" > "$1"\nwait\n',
    # many PIDFILE N: N sleeping children, then output without end.
    "many": 'pids="$PPID $$"; i=0\n'
            'while [ $i -lt "$2" ]; do sleep 300 & pids="$pids $!"; i=$((i+1)); done\n'
            'echo "$pids" > "$1"\nwhile :; do echo "many many many many"; done\n',
}


class Service:
    """One ostrad process with its own OSTRAD_DIR, log files and port."""

    def __init__(self, case, access, helpers=("chldPID.sh", "ptree"), args=None, port=None, env=None):
        self.case = case
        self.dir = tempfile.mkdtemp(prefix="etc", dir=case.tmp)
        os.mkdir(os.path.join(self.dir, "bin"))
        for h in helpers:
            shutil.copy(os.path.join(BIN_DIR, h), os.path.join(self.dir, "bin", h))
        if access is not None:
            self.write_access(access)
        self.port = port or free_port()
        self.args = args if args is not None else ["-p", f"127.0.0.1:{self.port}"]
        self.errpath = os.path.join(self.dir, "stderr")
        self.outpath = os.path.join(self.dir, "stdout")
        self.env = env or {}
        self.proc = None
        self.stopped = False

    def write_access(self, text):
        with open(os.path.join(self.dir, "access"), "w") as f:
            f.write(text.replace("@W", self.case.work))

    def start(self, ready=True):
        env = dict(os.environ, OSTRAD_DIR=self.dir, **self.env)
        with open(self.errpath, "wb") as err, open(self.outpath, "wb") as out:
            self.proc = subprocess.Popen([OSTRAD] + self.args, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, cwd=self.case.work, env=env)
        self.case.services.append(self)
        if ready:
            self.wait_log("*** READY for Service! ***", 20)
        return self

    def log(self):
        with open(self.errpath, "rb") as f:
            return f.read().decode("latin-1")

    def wait_log(self, text, timeout, count=1):
        if not wait_until(lambda: self.log().count(text) >= count, timeout):
            self.case.fail(f"no {text!r} (x{count}) in the service log within {timeout}s:\n{self.log()}")

    def request(self, data, src="127.0.0.1", **kw):
        if isinstance(data, str):
            data = data.encode("latin-1")
        return client(self.port, data, src, **kw)

    def stop(self, sig=signal.SIGTERM, status=0):
        """Ends the service by its pid and checks that the whole group went with it."""
        if self.stopped:
            return
        self.stopped = True
        pid = self.proc.pid
        if self.proc.poll() is None:
            os.kill(pid, sig)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
            self.case.fail(f"ostrad {pid} did not end on signal {sig}:\n{self.log()}")
        left = []
        if not wait_until(lambda: not any(running(p) for p in group_members(pid)), 15):
            left = [p for p in group_members(pid) if running(p)]
            for p in left:
                os.kill(p, signal.SIGKILL)
        reap(group_members(pid))
        log = self.log()
        marks = [m for m in SANITIZER_MARKS if m in log]
        self.case.assertEqual(marks, [], f"sanitizer report in the service log:\n{log}")
        self.case.assertEqual(left, [], f"processes left behind by ostrad {pid}:\n{log}")
        if status is not None:
            self.case.assertEqual(rc, status, f"exit status of ostrad {pid}:\n{log}")


class OstradCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ostrad", dir="/tmp")
        self.work = os.path.join(self.tmp, "w")
        os.mkdir(self.work)
        for name, body in SCRIPTS.items():
            path = os.path.join(self.work, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        self.services = []

    def tearDown(self):
        try:
            for s in self.services:
                s.stop()
        finally:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def pids_from(self, path, timeout=10):
        """The pids a test command wrote to path."""
        def text():
            try:
                with open(path) as f:
                    return f.read()
            except OSError:
                return ""
        if not wait_until(lambda: text().endswith("\n"), timeout):
            self.fail(f"the command did not write {path}")
        return [int(p) for p in text().split()]

    def assertGone(self, pids, timeout=15):
        ok = wait_until(lambda: not any(running(p) for p in pids), timeout)
        reap(pids)
        self.assertTrue(ok, f"still running: {[p for p in pids if running(p)]}")


# The example access file with its addresses mapped into 127.0.0.0/8 and the port of the service.
EXAMPLE = """# commands offered here
command uptime /usr/bin/uptime
command echoargs @W/echoargs
command silent @W/silent
command wide @W/wide
command wideopen @W/wideopen
command missing @W/no-such-program
access 127.0.0.5
access 127.0.0.6
command vmstat:{port} /usr/bin/vmstat
"""

OK = "STAT *** OK COMMAND (cmd: {})\n"
NO_ACCESS = "STAT *** BAD COMMAND (no access: {})\n"
BUSY = b"STAT *** BAD COMMAND (STAT service busy)\n"


class CommandLine(OstradCase):
    def run_exit(self, args, access=True, env=None):
        d = tempfile.mkdtemp(prefix="etc", dir=self.tmp)
        if access:
            open(os.path.join(d, "access"), "w").close()
        r = subprocess.run([OSTRAD] + args, env=dict(os.environ, OSTRAD_DIR=d, **(env or {})), capture_output=True,
                           timeout=20, stdin=subprocess.DEVNULL)
        return r, d

    def test_bad_arguments_show_usage(self):
        port = free_port()
        for args in (["-x"], ["5000"], ["-p"], ["-p", f"127.0.0.1:{port}", "-p"],
                     ["-p", f"127.0.0.1:{port}", "extra"], ["-p5000"], ["-t"], ["-c", "4", "-c"]):
            with self.subTest(args=args):
                r, _ = self.run_exit(args)
                self.assertEqual(r.returncode, 254)
                self.assertEqual(r.stderr.decode(), usage(OSTRAD))
                self.assertEqual(r.stdout, b"")

    def test_bad_ip_address(self):
        port = free_port()
        # 255.255.255.255 is the conversion's failure value; a long text is shown whole.
        for ip in ("300.1.1.1", "255.255.255.255", "", "1" * 300):
            with self.subTest(ip=ip[:20]):
                r, _ = self.run_exit(["-p", f"{ip}:{port}"])
                self.assertEqual(r.returncode, 254)
                self.assertEqual(r.stdout.decode(), f"## Bad IP address: {ip}\n\n")
                self.assertRegex(r.stderr.decode(), re.escape(f"\nSTAT-service {VERSION} ==> IP:[{ip}] Port:[{port}] PID:")
                                 + r"\d+\n" + re.escape(usage(OSTRAD)) + "$")

    def test_bad_bounds(self):
        port = free_port()
        cases = [
            # arguments, environment, the message's text
            (["-t", "0"], {}, "read timeout: 0"),
            (["-t", "86401"], {}, "read timeout: 86401"),
            (["-t", "1.5"], {}, "read timeout: 1.5"),
            (["-t", "-1"], {}, "read timeout: -1"),
            (["-t", ""], {}, "read timeout: "),
            (["-c", "0"], {}, "child limit: 0"),
            (["-c", "65537"], {}, "child limit: 65537"),
            (["-c", "4x"], {}, "child limit: 4x"),
            (["-c", "9" * 30], {}, "child limit: " + "9" * 30),
            ([], {"OSTRAD_READ_TIMEOUT": "soon"}, "read timeout: soon"),
            ([], {"OSTRAD_MAX_CHILDREN": " 4"}, "child limit:  4"),
        ]
        for args, env, text in cases:
            with self.subTest(args=args, env=env):
                r, _ = self.run_exit(["-p", f"127.0.0.1:{port}"] + args, env=env)
                self.assertEqual(r.returncode, 254)
                self.assertEqual(r.stdout.decode(), f"## Bad {text}\n\n")
                self.assertTrue(r.stderr.decode().endswith(usage(OSTRAD)), r.stderr)

    def test_missing_access_file_at_start(self):
        r, d = self.run_exit([], access=False)
        self.assertEqual(r.returncode, 254)
        self.assertEqual(r.stdout.decode(), f"Not found access file: {d}/access\n")

    def test_banner_and_listening_address(self):
        s = Service(self, "command echoargs @W/echoargs\n").start()
        pid = s.proc.pid
        self.assertTrue(s.log().startswith(
            f"\nSTAT-service {VERSION} ==> IP:[127.0.0.1] Port:[{s.port}] PID:{pid}\n"
            f"Ostrad-{pid}: *** READY for Service! ***\n"), s.log())
        self.assertEqual(s.request("echoargs x"), (OK.format("echoargs") + "[x]\nn=1\n").encode())
        # Bound to 127.0.0.1 only: the same port on another loopback address is closed.
        with socket.socket() as c, self.assertRaises(ConnectionRefusedError):
            c.settimeout(5)
            c.connect(("127.0.0.2", s.port))
        self.assertEqual(pid, os.getpgid(pid), "the service leads its own process group")

    def test_port_alone_listens_on_every_address(self):
        port = free_port()
        s = Service(self, "command echoargs @W/echoargs\n", port=port, args=["-p", str(port)]).start()
        self.assertIn(f"\nSTAT-service {VERSION} ==> IP:[any] Port:[{port}] PID:{s.proc.pid}\n", s.log())
        answer = client(port, b"echoargs", src="127.0.0.3")  # reaches the service on 127.0.0.1
        self.assertEqual(answer, (OK.format("echoargs") + "n=0\n").encode())
        with socket.create_connection(("127.0.0.4", port), timeout=5):
            pass
        s.wait_log(" errno= 0", 10)

    def test_last_p_counts_and_port_keeps_16_bits(self):
        port = free_port()
        s = Service(self, "command echoargs @W/echoargs\n", port=port,
                    args=["-p", "127.0.0.1:1", "-p", f"127.0.0.1:{port + 65536}"]).start()
        self.assertIn(f"IP:[127.0.0.1] Port:[{port}] PID:", s.log())
        self.assertEqual(s.request("echoargs"), (OK.format("echoargs") + "n=0\n").encode())

    def test_default_port_5000_on_every_address(self):
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", 5000))
            except OSError:
                self.skipTest("port 5000 is in use here")
        s = Service(self, "command echoargs @W/echoargs\n", port=5000, args=[]).start()
        self.assertNotIn("STAT-service", s.log())
        # The client closes first (no request), so the service's port keeps no TIME_WAIT.
        for addr in ("127.0.0.1", "127.0.0.2"):
            with socket.create_connection((addr, 5000), timeout=5):
                pass
        s.wait_log(" errno= 0", 10, count=2)

    def test_bind_retry_until_port_is_free(self):
        port = free_port()
        holder = socket.socket()
        try:
            holder.bind(("127.0.0.1", port))
            holder.listen(1)
            s = Service(self, "command echoargs @W/echoargs\n", port=port).start(ready=False)
            s.wait_log("-- Bind Error, will try again...", 10)
        finally:
            holder.close()
        s.wait_log("*** READY for Service! ***", 45)
        self.assertEqual(s.log().count("-- Bind Error, will try again..."), 1, s.log())
        self.assertEqual(s.request("echoargs"), (OK.format("echoargs") + "n=0\n").encode())


class Protocol(OstradCase):
    def setUp(self):
        super().setUp()
        self.s = Service(self, None)
        self.s.write_access(EXAMPLE.format(port=self.s.port))
        self.s.start()

    def test_uptime_with_line_end_logs_connect_and_exit(self):
        s = self.s
        for word in ("uptime\n", "/usr/bin/uptime"):
            with self.subTest(word=word):
                answer = s.request(word, src="127.0.0.9").decode()
                head, _, rest = answer.partition("\n")
                self.assertEqual(head + "\n", OK.format("uptime"))
                self.assertIn("load average", rest)
        log = s.log()
        stamp = r" TIME: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n"
        m = re.search(rf"Ostrad-(\d+):{s.port}> Connect -> \[127\.0\.0\.9\] CMD= \"uptime\\n\"" + stamp, log)
        self.assertIsNotNone(m, log)
        self.assertRegex(log, rf"Ostrad-{m.group(1)}:{s.port}> Exit -> \[127\.0\.0\.9\] CMD= \"uptime\\n\"" + stamp)

    def test_log_shows_a_request_escaped_on_one_line(self):
        s = self.s
        forged = b'Ostrad-1:1> Exit -> [6.6.6.6] CMD= "x" TIME: now\n'
        cases = [
            # source, request, word, its CMD= text on the Connect line, on the Exit line
            ("127.0.0.11", b"nosuch a\n" + forged + b"\r\t\x1b[2J\x00\x7f\x80\xff\\\"end", "nosuch",
             r'nosuch a\nOstrad-1:1> Exit -> [6.6.6.6] CMD= \"x\" TIME: now\n\r\t\x1b[2J\x00\x7f\x80\xff\\\"end',
             r'nosuch a\nOstrad-1:1> Exit -> [6.6.6.6] '),
            # Escapes four times the size: the line stays within one write and shows its cut.
            ("127.0.0.12", b"\x01" * 1023, "", r"\x01" * 998 + "\\...", r"\x01" * 39),
        ]
        for src, req, word, connect, exit_ in cases:
            with self.subTest(req=req[:20]):
                self.assertEqual(s.request(req, src=src).decode(), NO_ACCESS.format(word))
                s.wait_log(f"Exit -> [{src}]", 10)
                mine = [ln for ln in s.log().split("\n") if f"-> [{src}]" in ln]
                self.assertEqual(len(mine), 2, mine)
                self.assertRegex(mine[0], rf"^Ostrad-\d+:{s.port}> Connect -> \[{re.escape(src)}\] CMD= \""
                                 + re.escape(connect) + r"\" TIME: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")
                self.assertRegex(mine[1], rf"^Ostrad-\d+:{s.port}> Exit -> \[{re.escape(src)}\] CMD= \""
                                 + re.escape(exit_) + r'" TIME: ')
        self.assertNotIn("\nOstrad-1:1>", s.log())
        self.assertNotIn("\r", s.log())

    def test_cleaning_and_arguments(self):
        for f in ("f1", "f2"):
            open(os.path.join(self.work, f), "w").close()
        cases = [
            # request, expected arguments seen by the program
            ("echoargs 5 2; rm x", ["5", "2", "rm", "x"]),
            ("echoargs a|b&c$d`e`'f'\"g\"<h>i(j){k}\\l!m#n", list("abcdefghijklmn")),
            ("echoargs x.y,z:w-v_u /p", ["x.y,z:w-v_u", "/p"]),
            ("echoargs f*", ["f1", "f2"]),
            ("  echoargs\tone\r\n", ["one"]),
            ("/bin/x/echoargs  q", ["q"]),
        ]
        for req, args in cases:
            with self.subTest(req=req):
                want = OK.format("echoargs") + "".join(f"[{a}]\n" for a in args) + f"n={len(args)}\n"
                self.assertEqual(self.s.request(req).decode(), want)

    def test_long_request_is_cut(self):
        s = self.s
        req = "echoargs " + "".join(random.Random(7).choice("abcdefgh") for _ in range(1991))
        self.assertEqual(len(req), 2000)
        answer = s.request(req).decode()
        # The command line is cut at 511 characters: program, a space, then " aaaa...".
        prog = os.path.join(self.work, "echoargs")
        arg = req[len("echoargs "):][:511 - len(prog) - 2]
        self.assertEqual(answer, OK.format("echoargs") + f"[{arg}]\nn=1\n")
        # The Connect line shows the first 1023 bytes as received, the Exit line the first 39.
        self.assertIn(f'Connect -> [127.0.0.1] CMD= "{req[:1023]}" TIME: ', s.log())
        s.wait_log(f'Exit -> [127.0.0.1] CMD= "{req[:39]}" TIME: ', 10)  # logged after the close

    def test_programs_without_output(self):
        for req, word in (("silent", "silent"), ("missing now", "missing")):
            with self.subTest(req=req):
                self.assertEqual(self.s.request(req).decode(),
                                 f"STAT *** BAD COMMAND (not found: {word})\n")

    def test_long_output_lines_arrive_whole(self):
        for req, out in (("wide", "w" * 1500 + "\nend\n"), ("wideopen", "v" * 1500)):
            with self.subTest(req=req):
                self.assertEqual(self.s.request(req).decode(), OK.format(req) + out)

    def test_client_that_closes_at_once_gets_nothing(self):
        s = self.s
        with socket.socket() as c:
            c.bind(("127.0.0.7", 0))
            c.connect(("127.0.0.1", s.port))
        s.wait_log(" errno= 0", 10)
        self.assertIn("Nread", s.log())
        self.assertNotIn("[127.0.0.7]", s.log())
        self.assertEqual(s.request("echoargs"), (OK.format("echoargs") + "n=0\n").encode())


class Access(OstradCase):
    def test_example_file_per_client_and_port(self):
        s = Service(self, None)
        s.write_access(EXAMPLE.format(port=s.port))
        s.start()
        other = Service(self, None)
        other.dir = s.dir  # the same access file, served on another port
        other.errpath = os.path.join(s.dir, "stderr2")
        other.start()
        everyone = ["uptime", "echoargs", "silent", "wide", "wideopen", "missing"]
        cases = [
            (s, "127.0.0.5", everyone + ["vmstat"]),
            (s, "127.0.0.6", everyone + ["vmstat"]),
            (s, "127.0.0.7", everyone),
            (other, "127.0.0.5", everyone),
        ]
        for svc, src, names in cases:
            with self.subTest(port=svc.port, src=src):
                listing = svc.request("STAT_LIST\n", src=src).decode()
                self.assertEqual(listing, "STAT *** LIST COMMAND (STAT_LIST)\n"
                                 + "".join(f"STAT: {n}\n" for n in names) + "STAT *** LIST END (STAT_LIST)\n")
                answer = svc.request("vmstat 1 1", src=src).decode()
                if "vmstat" in names:
                    self.assertTrue(answer.startswith(OK.format("vmstat") + "procs"), answer)
                else:
                    self.assertEqual(answer, NO_ACCESS.format("vmstat"))

    def test_groups(self):
        s = Service(self, None)
        s.write_access(f"""access 127.0.0.5
command a5 @W/echoargs
access 127.0.0.6
access 127.0.0.7
command a67 @W/echoargs
command a67b @W/echoargs
access 127.0.0.8
command a8 @W/echoargs
access 127.0.0.5
command a5b:{s.port} @W/echoargs
command a5c:1 @W/echoargs
command :{s.port} @W/echoargs
""")
        s.start()
        for src, names in (("127.0.0.5", ["a5", "a5b", ""]), ("127.0.0.6", ["a67", "a67b"]),
                           ("127.0.0.7", ["a67", "a67b"]), ("127.0.0.8", ["a8"]), ("127.0.0.9", [])):
            with self.subTest(src=src):
                listing = s.request("STAT_LIST", src=src).decode()
                self.assertEqual(listing.splitlines()[1:-1], [f"STAT: {n}" for n in names])
                want = OK.format("a67") + "[z]\nn=1\n" if "a67" in names else NO_ACCESS.format("a67")
                self.assertEqual(s.request("a67 z", src=src).decode(), want)
                # The name left empty by its port suffix is the word of a request of spaces.
                want = OK.format("") + "n=0\n" if "" in names else NO_ACCESS.format("")
                self.assertEqual(s.request("  \n", src=src).decode(), want)
                # A word left empty by its ending '/' names a directory: it matches nothing.
                for req in ("/ --version", "/usr/bin/ x"):
                    self.assertEqual(s.request(req, src=src).decode(), NO_ACCESS.format(""))

    def test_access_file_removed_after_start(self):
        s = Service(self, "command echoargs @W/echoargs\n").start()
        os.rename(os.path.join(s.dir, "access"), os.path.join(s.dir, "access.off"))
        self.assertEqual(s.request("echoargs").decode(),
                         "STAT *** BAD COMMAND (STAT service not configured: echoargs)\n")
        self.assertEqual(s.request("STAT_LIST").decode(), "STAT *** LIST COMMAND (STAT_LIST)\n"
                         "STAT *** BAD COMMAND (STAT service not configured: STAT_LIST)\n")
        os.rename(os.path.join(s.dir, "access.off"), os.path.join(s.dir, "access"))
        self.assertEqual(s.request("echoargs").decode(), OK.format("echoargs") + "n=0\n")

    def test_malformed_lines_offer_nothing(self):
        # A program whose path is 103 characters long; the file names it with one more.
        short = os.path.join(self.tmp, "p" * (103 - len(self.tmp) - 1))
        self.assertEqual(len(short), 103)
        shutil.copy(os.path.join(self.work, "echoargs"), short)
        comment = "# " + "c" * (511 - 2)
        s = Service(self, f"""command open1 @W/echoargs
access 127.0.0.5{"0" * 40}
command afterlong @W/echoargs
access 127.0.0.5
command {"n" * 40} @W/echoargs
command cutprog {short}p
command prev @W/echoargs
command noprog
{comment}command tail @W/echoargs
command last @W/echoargs
""").start()
        for src, names in (("127.0.0.5", ["open1", "prev", "last"]), ("127.0.0.9", ["open1"])):
            with self.subTest(src=src):
                listing = s.request("STAT_LIST", src=src).decode()
                self.assertEqual(listing.splitlines()[1:-1], [f"STAT: {n}" for n in names])
        for word in ("afterlong", "n" * 39, "cutprog", "noprog", "tail"):
            with self.subTest(word=word):
                self.assertEqual(s.request(word, src="127.0.0.5").decode(), NO_ACCESS.format(word))


class BadInput(OstradCase):
    def test_requests_get_a_status_line(self):
        s = Service(self, "command echoargs @W/echoargs\n").start()
        rnd = random.Random(1)
        cases = [
            # request, expected answer (None: any "no access" line with a cleaned word)
            (bytes(range(1, 256)), NO_ACCESS.format("*")),
            (b"echoargs\x00; rm x", OK.format("echoargs") + "n=0\n"),
            (bytes(rnd.randrange(256) for _ in range(1023)), None),
            (bytes(rnd.randrange(256) for _ in range(1024)), None),
            (b"x" * 1022 + b"Y", NO_ACCESS.format("x" * 98)),
            (b"x" * 1023 + b"Z", NO_ACCESS.format("x" * 98)),
            (b" " * 300, NO_ACCESS.format("")),
            (b"\n", NO_ACCESS.format("")),
            (b"/usr/bin/", NO_ACCESS.format("")),
            (b"w" * 98 + b" arg", NO_ACCESS.format("w" * 98)),
            (b"w" * 99, NO_ACCESS.format("w" * 98)),
            (b"/" * 200 + b"echoargs", NO_ACCESS.format("")),
        ]
        for req, want in cases:
            with self.subTest(req=req[:40], size=len(req)):
                answer = s.request(req).decode("latin-1")
                if want is None:
                    self.assertRegex(answer, r"^STAT \*\*\* BAD COMMAND \(no access: [A-Za-z0-9.,:*/_-]{0,98}\)\n$")
                else:
                    self.assertEqual(answer, want)
        log = s.log()
        self.assertIn("x" * 1022 + "Y\" TIME", log)
        self.assertNotIn("Z\" TIME", log)
        self.assertEqual(s.request("echoargs ok"), (OK.format("echoargs") + "[ok]\nn=1\n").encode())


class Processes(OstradCase):
    def test_client_gone_during_long_output(self):
        for helpers in (("chldPID.sh", "ptree"), ("ptree",)):
            with self.subTest(helpers=helpers):
                s = Service(self, "command long @W/long\ncommand many @W/many\n", helpers=helpers).start()
                for n, req in enumerate(("long {f}", "many {f} 300")):
                    pidfile = os.path.join(self.work, f"pids-{helpers[0]}-{n}")
                    with socket.socket() as c:
                        c.settimeout(20)
                        c.connect(("127.0.0.1", s.port))
                        c.sendall(req.format(f=pidfile).encode())
                        self.assertTrue(c.recv(100).startswith(b"STAT *** OK COMMAND"))
                        pids = self.pids_from(pidfile)
                        self.assertTrue(all(running(p) for p in pids))
                    self.assertGone(pids)
                    s.wait_log("Exit -> [127.0.0.1]", 15, count=n + 1)
                s.stop()

    def test_listing_programs_written_by_the_administrator(self):
        with open(os.path.join(BIN_DIR, "chldPID.sh")) as f:
            shipped = f.read()
        real = os.path.join(self.work, "real-chldPID.sh")
        with open(real, "w") as f:
            f.write(shipped)
        os.chmod(real, 0o755)
        # A bystander in a process group of its own; an id that wraps around to minus its
        # group id must not reach it.
        bystander = subprocess.Popen(["sleep", "300"], start_new_session=True)
        try:
            cases = [
                ("no #! line", shipped.split("\n", 1)[1]),
                ("id beyond the pid range", f'#!/bin/sh\necho {2**32 - bystander.pid}\nexec {real} "$1"\n'),
            ]
            for what, text in cases:
                with self.subTest(helper=what):
                    s = Service(self, "command long @W/long\n", helpers=())
                    path = os.path.join(s.dir, "bin", "chldPID.sh")
                    with open(path, "w") as f:
                        f.write(text)
                    os.chmod(path, 0o755)
                    s.start()
                    pidfile = os.path.join(self.work, f"pids-{len(s.dir)}-{what[:2]}")
                    with socket.socket() as c:
                        c.settimeout(20)
                        c.connect(("127.0.0.1", s.port))
                        c.sendall(f"long {pidfile}".encode())
                        self.assertTrue(c.recv(100).startswith(b"STAT *** OK COMMAND"))
                        pids = self.pids_from(pidfile)
                    self.assertGone(pids)
                    s.wait_log("Exit -> [127.0.0.1]", 15)
                    self.assertIsNone(bystander.poll(), "the bystander's process group was killed")
                    s.stop()
        finally:
            bystander.kill()
            bystander.wait(timeout=10)

    def test_sigterm_ends_every_process(self):
        for target in ("listener", "connection"):
            with self.subTest(target=target):
                s = Service(self, "command long @W/long\ncommand sleeper @W/sleeper\n").start()
                a = os.path.join(self.work, f"a-{target}")
                b = os.path.join(self.work, f"b-{target}")
                clients = [socket.socket() for _ in range(3)]
                try:
                    for c in clients:
                        c.settimeout(20)
                        c.connect(("127.0.0.1", s.port))
                    # One blocked writing to a client that does not read, one waiting for a
                    # first output line, one waiting for a request.
                    clients[0].sendall(f"long {a}".encode())
                    clients[1].sendall(f"sleeper {b}".encode())
                    pids = self.pids_from(a) + self.pids_from(b)
                    s.wait_log("Connect ->", 10, count=2)
                    listener = s.proc.pid
                    self.assertTrue(wait_until(lambda: len([p for p in group_members(listener) if running(p)])
                                               >= 1 + 3 + len(pids), 10))
                    everyone = [p for p in group_members(listener) if running(p)]
                    if target == "listener":
                        victim = listener
                        s.stop()
                    else:
                        victim = int(re.search(r"Ostrad-(\d+):\d+> Connect", s.log()).group(1))
                        os.kill(victim, signal.SIGTERM)
                        self.assertEqual(s.proc.wait(timeout=30), 0)
                        s.stop()
                    self.assertIn(f"Ostrad-{victim}: *** EXIT: got SIGTERM! ***", s.log())
                    self.assertGone(everyone + pids)
                    for c in clients:  # every connection was closed
                        c.settimeout(10)
                        for _ in range(100000):
                            try:
                                if not c.recv(65536):
                                    break
                            except ConnectionResetError:
                                break
                        else:
                            self.fail("a connection stayed open")
                finally:
                    for c in clients:
                        c.close()


class Bounds(OstradCase):
    def connect_idle(self, port, n):
        socks = []
        for _ in range(n):
            c = socket.socket()
            socks.append(c)
            c.settimeout(20)
            c.connect(("127.0.0.1", port))
        return socks

    def answers(self, socks):
        """Everything each connection got until the service closed it."""
        got = []
        for c in socks:
            data = bytearray()
            while True:
                chunk = c.recv(4096)
                if not chunk:
                    break
                data += chunk
            got.append(bytes(data))
            c.close()
        return got

    def test_idle_connections_hold_at_most_the_limit(self):
        s = Service(self, "command echoargs @W/echoargs\n")
        s.args += ["-t", "2", "-c", "4"]
        s.start()
        listener = s.proc.pid
        most = [0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                most[0] = max(most[0], len(children(listener)))
                time.sleep(0.001)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            socks = self.connect_idle(s.port, 300)
            got = self.answers(socks)
        finally:
            done.set()
            sampler.join(timeout=10)
        # The first four hold a child each until their read times out; the next ones are
        # refused at once with the busy line, and every connection gets closed.
        self.assertEqual(got[:5], [b""] * 4 + [BUSY])
        self.assertEqual(set(got), {b"", BUSY})
        self.assertLessEqual(most[0], 4)
        self.assertGreaterEqual(most[0], 1)
        self.assertIn("Nread: Connection timed out\n errno= 110\n", s.log())
        self.assertRegex(s.log(), rf"Ostrad-{listener}:{s.port}> Busy -> \[127\.0\.0\.1\] TIME: \w{{3}} ")
        self.assertTrue(wait_until(lambda: children(listener) == [], 10), children(listener))
        self.assertEqual(s.request("echoargs x"), (OK.format("echoargs") + "[x]\nn=1\n").encode())

    def test_streaming_children_count_until_they_end(self):
        s = Service(self, "command long @W/long\ncommand echoargs @W/echoargs\n")
        s.args += ["-c", "2"]
        s.start()
        streams = self.connect_idle(s.port, 2)
        pids = []
        try:
            for n, c in enumerate(streams):
                c.sendall(f"long {self.work}/pids{n}".encode())
                self.assertTrue(c.recv(100).startswith(b"STAT *** OK COMMAND"))
                pids += self.pids_from(f"{self.work}/pids{n}")
            # A request sent at once still gets the busy line whole.
            self.assertEqual(s.request("echoargs x"), BUSY)
        finally:
            for c in streams:
                c.close()
        self.assertGone(pids)
        self.assertTrue(wait_until(lambda: children(s.proc.pid) == [], 15), children(s.proc.pid))
        self.assertEqual(s.request("echoargs x"), (OK.format("echoargs") + "[x]\nn=1\n").encode())

    def test_settings_from_the_environment_and_options_win(self):
        env = {"OSTRAD_READ_TIMEOUT": "1", "OSTRAD_MAX_CHILDREN": "1"}
        for extra, held in (([], 1), (["-t", "60", "-c", "2"], 2)):
            with self.subTest(options=extra):
                s = Service(self, "command echoargs @W/echoargs\n", env=env)
                s.args += extra
                s.start()
                socks = self.connect_idle(s.port, held)
                self.assertTrue(wait_until(lambda: len(children(s.proc.pid)) == held, 10))
                self.assertEqual(s.request("echoargs"), BUSY)
                time.sleep(1.5)  # past the timeout of the environment
                if extra:  # the option's timeout holds them still
                    self.assertEqual(s.request("echoargs"), BUSY)
                    for c in socks:
                        c.close()
                else:
                    self.assertEqual(self.answers(socks), [b""])
                self.assertTrue(wait_until(lambda: children(s.proc.pid) == [], 10))
                self.assertEqual(s.request("echoargs"), (OK.format("echoargs") + "n=0\n").encode())
                s.stop()


class Load(OstradCase):
    def test_2000_connections_from_50_clients(self):
        s = Service(self, "command echoargs @W/echoargs\n").start()
        total, workers = 2000, 50
        failures, latencies = [], []
        lock = threading.Lock()
        counter = iter(range(total))

        def work(w):
            src = f"127.0.0.{2 + w}"
            for _ in range(total):
                with lock:
                    n = next(counter, None)
                if n is None:
                    return
                t0 = time.monotonic()
                try:
                    got = s.request(f"echoargs {n}", src=src, timeout=60)
                except OSError as e:
                    got = repr(e).encode()
                dt = time.monotonic() - t0
                want = (OK.format("echoargs") + f"[{n}]\nn=1\n").encode()
                with lock:
                    latencies.append(dt)
                    if got != want:
                        failures.append((n, got))

        t0 = time.monotonic()
        threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=600)
        elapsed = time.monotonic() - t0
        self.assertFalse(any(t.is_alive() for t in threads), "clients still running")
        latencies.sort()
        print(f"load: {len(latencies)} connections, {workers} clients, {elapsed:.2f}s, "
              f"{len(latencies) / elapsed:.0f}/s, median {latencies[len(latencies) // 2] * 1000:.1f}ms, "
              f"p99 {latencies[int(len(latencies) * 0.99)] * 1000:.1f}ms, max {latencies[-1] * 1000:.1f}ms",
              flush=True)
        self.assertEqual(failures[:5], [])
        self.assertEqual(len(latencies), total)
        listener = s.proc.pid
        # No connection child, command or zombie is left once the answers are in.
        self.assertTrue(wait_until(lambda: group_members(listener) == [listener], 30),
                        [(p, proc_stat(p)) for p in group_members(listener)][:10])
        self.assertEqual(s.log().count("Connect -> "), total)
        self.assertEqual(s.log().count("Exit -> "), total)
        self.assertEqual(s.request("echoargs again"), (OK.format("echoargs") + "[again]\nn=1\n").encode())


def main():
    global OSTRAD, BIN_DIR
    ap = argparse.ArgumentParser()
    ap.add_argument("--ostrad", required=True)
    ap.add_argument("--bin-dir", required=True)
    opts, rest = ap.parse_known_args()
    OSTRAD = os.path.abspath(opts.ostrad)
    BIN_DIR = os.path.abspath(opts.bin_dir)
    become_subreaper()
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
