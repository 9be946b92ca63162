#!/usr/bin/env python3
"""velbrin-fcgi's pool and protocol: the time limit, a killed worker, a client that leaves, the
request limit, reload and stop, the allowed clients, the status answer, the slow log, and the
protocol's management records, aborts and refusal of a second request on a connection.

usage: test_pool.py --server PATH [unittest options]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fcgi_client  # noqa: E402
from fcgi_client import Client, Closed  # noqa: E402
from server import Server  # noqa: E402

PROGRAM = None
HEAD = b"Content-Type: text/html\r\n\r\n\r\n<!-- Velbrin v.7.9 -->\n\n"

PAGES = {
    "hello.x": "hello\n",
    "loop.x": "<@while>\n<@end>\n",
    "sleep.x": "<@sleep> 1\nslept\n",
    "worker.x": "<@shell> echo $PPID\n",
    "big.x": "<@set> i 0\n<@while>\n<@set> i $(expr:$(i)+1)\nline $(i) of the page\n"
             "<@if> icmp $(i) >= 3000\n<@break>\n<@end>\n<@end>\n",
}


class Site:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vbfcgi-site.")
        for d in ("site", "home", "tmp"):
            os.makedirs(os.path.join(self.dir, d))
        self.mark = os.path.join(self.dir, "mark")
        # Writes the worker's pid where the test waits for it, then sleeps.
        PAGES["marked.x"] = "<@shell> echo $PPID > %s.new && mv %s.new %s\n<@sleep> 2\nslept\n" % ((self.mark,) * 3)
        for name, text in PAGES.items():
            with open(os.path.join(self.dir, "site", name), "w") as f:
                f.write(text)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "V_HOME": os.path.join(self.dir, "home"), "TMP_DIR": os.path.join(self.dir, "tmp")}

    def params(self, page, **more):
        p = {"REQUEST_METHOD": "GET", "QUERY_STRING": "V_PAGE=" + page, "SCRIPT_NAME": "/" + page}
        p.update(more)
        return p


class Pool(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
            shutil.rmtree(s.dir, ignore_errors=True)
        shutil.rmtree(self.site.dir, ignore_errors=True)

    def start(self, *options, workers=1, listen=None):
        s = Server(PROGRAM, "--chdir", os.path.join(self.site.dir, "site"), *options,
                   workers=workers, listen=listen, env=self.site.env)
        self.servers.append(s)
        return s

    def get(self, server, page, **more):
        return fcgi_client.request(server.address, self.site.params(page, **more))

    def running_worker(self):
        """Waits until marked.x runs and gives the pid of the worker that runs it."""
        for _ in range(2000):
            if os.path.exists(self.site.mark):
                with open(self.site.mark) as f:
                    return int(f.read())
            time.sleep(0.01)
        self.fail("marked.x did not start")

    def in_background(self, server, page):
        """A thread that asks for the page; its result: {"out": ...} or {"closed": True}."""
        result = {}

        def ask():
            try:
                result["out"] = self.get(server, page)
            except Closed:
                result["closed"] = True
        t = threading.Thread(target=ask)
        t.start()
        return t, result

    def worker_of(self, server):
        out, _ = self.get(server, "worker.x")
        return int(out[len(HEAD):])

    def status(self, server):
        out, _ = fcgi_client.request(server.address, {"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/st"})
        head, _, body = out.partition(b"\r\n\r\n")
        return dict(line.split(": ") for line in body.decode().splitlines())

    def test_endless_page_is_killed_at_the_time_limit_while_others_are_served(self):
        s = self.start("--request-timeout", "1", "--status-path", "/st", workers=2)
        t, result = self.in_background(s, "loop.x")
        time.sleep(0.2)
        self.assertEqual(self.get(s, "hello.x"), (HEAD + b"hello\n", 0))
        t.join(30)
        self.assertEqual(result, {"closed": True})
        self.assertTrue(s.wait_log("killed after"), s.text())
        self.assertIn("/loop.x", s.text())
        self.assertEqual(self.get(s, "hello.x"), (HEAD + b"hello\n", 0))
        self.assertEqual(self.until(s, "restarts", "1"), "1")
        self.assertEqual(self.status(s)["timeouts"], "1")

    def test_a_killed_worker_fails_only_its_own_request(self):
        s = self.start("--status-path", "/st", workers=4)
        t, victim = self.in_background(s, "marked.x")
        busy = self.running_worker()
        outs, errors = [], []

        def load():
            for _ in range(20):
                try:
                    outs.append(self.get(s, "hello.x"))
                except Closed as e:
                    errors.append(e)
        loaders = [threading.Thread(target=load) for _ in range(3)]
        for th in loaders:
            th.start()
        os.kill(busy, signal.SIGKILL)
        for th in loaders:
            th.join(60)
        t.join(30)
        self.assertEqual(victim, {"closed": True})
        self.assertEqual(errors, [])
        self.assertEqual(outs, [(HEAD + b"hello\n", 0)] * 60)
        self.assertEqual(self.until(s, "restarts", "1"), "1")

    def until(self, server, figure, value):
        """The status figure once it has the value (the master counts a replacement when it has
        collected the worker), or its last reading."""
        for _ in range(100):
            got = self.status(server)[figure]
            if got == value:
                break
            time.sleep(0.05)
        return got

    def test_a_client_that_leaves_aborts_its_request_and_the_worker_serves_the_next(self):
        s = self.start()
        first = self.worker_of(s)
        c = Client(s.address)
        c.begin(self.site.params("sleep.x"))
        c.close()
        self.assertEqual(self.get(s, "hello.x"), (HEAD + b"hello\n", 0))
        self.assertEqual(self.worker_of(s), first)

    def test_a_body_over_the_bound_is_not_taken_in_and_the_worker_serves_the_next(self):
        s = self.start("--max-body-mb", "1")
        first = self.worker_of(s)
        with self.assertRaises(Closed):
            fcgi_client.request(s.address, self.site.params("hello.x"), b"x" * (1 << 20 | 1))
        self.assertEqual(fcgi_client.request(s.address, self.site.params("hello.x"), b"x" * (1 << 20))[1], 0)
        self.assertEqual(self.worker_of(s), first)

    def test_abort_record_ends_the_request_and_the_connection_serves_the_next(self):
        s = self.start()
        c = Client(s.address)
        c.begin(self.site.params("sleep.x"))
        c.send(fcgi_client.record(fcgi_client.ABORT, 1))
        out, app, proto = c.response()
        self.assertEqual(proto, 0)
        c.begin(self.site.params("hello.x"), rid=2)
        self.assertEqual(c.response(2), (HEAD + b"hello\n", 0, 0))
        c.close()

    def test_management_records_and_one_request_per_connection(self):
        s = self.start()
        c = Client(s.address)
        self.assertEqual(c.get_values(["FCGI_MPXS_CONNS", "FCGI_MAX_REQS", "FCGI_MAX_CONNS"]),
                         {"FCGI_MPXS_CONNS": "0", "FCGI_MAX_REQS": "1", "FCGI_MAX_CONNS": "1"})
        c.send(fcgi_client.record(99, 0, b""))
        rtype, _, content = c.read_record()
        self.assertEqual((rtype, content[0]), (fcgi_client.UNKNOWN, 99))
        c.begin(self.site.params("sleep.x"), rid=1)
        c.begin(self.site.params("hello.x"), rid=2)
        self.assertEqual(c.response(2), (b"", 0, 1))  # FCGI_CANT_MPX_CONN
        self.assertEqual(c.response(1), (HEAD + b"slept\n", 0, 0))
        c.close()

    def test_output_is_relayed_in_few_records_and_params_repeat_first_wins(self):
        s = self.start()
        c = Client(s.address)
        c.begin(self.site.params("big.x"))
        out, app, _ = c.response()
        lines = out[len(HEAD):].split(b"\n")[:-1]
        self.assertEqual(len(lines), 3000)
        self.assertEqual(lines[-1], b"line 3000 of the page")
        self.assertLess(c.stdout_records, 100)
        with open(os.path.join(self.site.dir, "site", "env.x"), "w") as f:
            f.write("$(env:V_X) $(env:V_HOME)\n")
        c.begin(self.site.params("env.x"), param_list=[("V_X", "first"), ("V_X", "second")])
        out, app, _ = c.response()
        self.assertEqual(out, HEAD + b"first " + self.site.env["V_HOME"].encode() + b"\n")
        c.close()

    def test_request_limit_replaces_the_worker(self):
        s = self.start("--max-requests", "2", "--status-path", "/st")
        a = self.worker_of(s)
        self.assertEqual(self.worker_of(s), a)
        self.assertNotEqual(self.worker_of(s), a)
        self.assertEqual(self.until(s, "restarts", "1"), "1")

    def test_status_answer_and_slow_log(self):
        s = self.start("--status-path", "/st", "--slow-log", "0.5", workers=2)
        self.get(s, "hello.x")
        self.get(s, "sleep.x")
        st = self.status(s)
        self.assertEqual((st["served"], st["slow"], st["active"], st["idle"]), ("2", "1", "1", "1"))
        self.assertIn("slow request", s.text())
        self.assertIn("/sleep.x", s.text())

    def test_reload_lets_the_running_request_finish_with_new_workers(self):
        s = self.start()
        old = self.worker_of(s)
        c = Client(s.address)
        c.begin(self.site.params("marked.x"))
        self.running_worker()
        s.proc.send_signal(signal.SIGHUP)
        self.assertEqual(c.response(), (HEAD + b"slept\n", 0, 0))
        c.close()
        self.assertNotEqual(self.worker_of(s), old)

    def test_stop_lets_the_running_request_finish(self):
        s = self.start()
        c = Client(s.address)
        c.begin(self.site.params("marked.x"))
        self.running_worker()
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(c.response(), (HEAD + b"slept\n", 0, 0))
        c.close()
        self.assertEqual(s.proc.wait(30), 0)
        self.assertFalse(os.path.exists(s.address[5:]))

    def test_allowed_clients_on_tcp(self):
        port = free_port()
        s = self.start("--allow", "10.0.0.0/8", listen="127.0.0.1:%d" % port)
        with self.assertRaises(Closed):
            self.get(s, "hello.x")
        s.stop()
        self.servers.remove(s)
        s = self.start("--allow", "10.0.0.0/8", "--allow", "127.0.0.1", listen="127.0.0.1:%d" % port)
        self.assertEqual(self.get(s, "hello.x"), (HEAD + b"hello\n", 0))

    def test_unix_socket_mode(self):
        s = self.start("--socket-mode", "600")
        self.assertEqual(os.stat(s.address[5:]).st_mode & 0o777, 0o600)

    def test_option_values_out_of_range_are_refused(self):
        # A time is counted in milliseconds as an integer: one too large for that is refused
        # rather than overflowing the count.
        for opt, val in [("--workers", "0"), ("--pm", "dynamic"), ("--socket-mode", "1000"),
                         ("--request-timeout", "1e300"), ("--slow-log", "inf"), ("--stop-timeout", "-1"),
                         ("--idle-timeout", "2000001"), ("--idle-timeout", "0")]:
            r = subprocess.run([PROGRAM, "--listen", "unix:" + os.path.join(self.site.dir, "x.sock"), opt, val],
                               capture_output=True, text=True, timeout=10)
            self.assertEqual((r.returncode, r.stderr), (2, "velbrin-fcgi: invalid value for %s: %s\n" % (opt, val)))


def free_port():
    with socket.socket() as so:
        so.bind(("127.0.0.1", 0))
        return so.getsockname()[1]


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    opts, rest = ap.parse_known_args()
    PROGRAM = os.path.abspath(opts.server)
    unittest.main(argv=[sys.argv[0]] + rest)
