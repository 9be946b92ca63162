#!/usr/bin/env python3
"""velbrin-fcgi's on-demand pool: no worker until a connection waits, one more only while every
worker is busy and up to --workers, a worker idle past --idle-timeout ends and is not replaced,
the status figures, and the static pool's cases (limits, reload, stop, protocol) on demand.

usage: test_ondemand.py --server PATH [unittest options]
"""
import argparse
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_pool  # noqa: E402
from test_pool import HEAD  # noqa: E402


def workers(server):
    """The master's children: its workers."""
    pid = server.proc.pid
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


class OnDemand(unittest.TestCase):
    P = test_pool.Pool   # its site, server and request helpers, not its cases
    setUp, tearDown, start, get, worker_of, status = P.setUp, P.tearDown, P.start, P.get, P.worker_of, P.status

    def start_ondemand(self, *options, workers=3):
        return self.start("--pm", "ondemand", "--status-path", "/st", *options, workers=workers)

    def until_workers(self, server, count, seconds=10):
        for _ in range(int(seconds * 50)):
            if len(workers(server)) == count:
                break
            time.sleep(0.02)
        return len(workers(server))

    def test_grows_to_its_size_under_load_and_shrinks_when_idle(self):
        s = self.start_ondemand("--idle-timeout", "3")
        time.sleep(0.3)
        self.assertEqual(workers(s), [])
        results, most, done = [], [0], threading.Event()

        def ask():
            results.append(self.get(s, "sleep.x"))

        def watch():
            while not done.is_set():
                most[0] = max(most[0], len(workers(s)))
                time.sleep(0.01)
        watcher = threading.Thread(target=watch)
        watcher.start()
        askers = [threading.Thread(target=ask) for _ in range(5)]
        for t in askers:
            t.start()
        for t in askers:
            t.join(30)
        done.set()
        watcher.join()
        self.assertEqual(results, [(HEAD + b"slept\n", 0)] * 5)
        self.assertEqual(most[0], 3)
        st = self.status(s)
        self.assertEqual((st["served"], st["active"], st["idle"], st["restarts"]), ("5", "1", "2", "0"))
        self.assertEqual(self.until_workers(s, 0), 0)
        # The status request itself starts a worker again; the workers that ended idle are no restarts.
        st = self.status(s)
        self.assertEqual((st["served"], st["active"], st["idle"], st["restarts"]), ("6", "1", "0", "0"))
        self.assertEqual(self.get(s, "hello.x"), (HEAD + b"hello\n", 0))

    def test_requests_one_at_a_time_keep_one_worker_until_its_limit(self):
        s = self.start_ondemand("--max-requests", "10", "--idle-timeout", "60")
        first = self.worker_of(s)
        for _ in range(8):
            time.sleep(0.02)   # the worker waits again before the next connection comes
            self.assertEqual(self.worker_of(s), first)
        self.assertEqual(workers(s), [first])
        self.worker_of(s)
        self.assertEqual(self.until_workers(s, 0), 0)
        self.assertNotEqual(self.worker_of(s), first)
        self.assertEqual(len(workers(s)), 1)
        self.assertEqual(self.status(s)["restarts"], "1")

class OnDemandPool(test_pool.Pool):
    """The static pool's cases run on demand: the time limit, a killed worker, a client that
    leaves, the request limit, reload and stop, the allowed clients and the protocol."""

    def start(self, *options, **kw):
        return test_pool.Pool.start(self, "--pm", "ondemand", *options, **kw)

    # Its figures are a static pool's (two requests one after the other leave a second worker
    # idle); the on-demand figures are OnDemand's.
    test_status_answer_and_slow_log = None


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    opts, rest = ap.parse_known_args()
    test_pool.PROGRAM = os.path.abspath(opts.server)
    unittest.main(argv=[sys.argv[0]] + rest)
