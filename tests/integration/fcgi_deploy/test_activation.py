#!/usr/bin/env python3
"""velbrin-fcgi --listen systemd: the listening socket a service manager passes as descriptor 3
with LISTEN_FDS and LISTEN_PID, set here as systemd sets them (systemd does not run in tests).
The server answers on the passed socket, leaves the socket file in place at a stop, and refuses
to start when the variables do not name its own process.

usage: test_activation.py --server PATH-OF-velbrin-fcgi
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fcgi"))
import fcgi_client  # noqa: E402

PROGRAM = None
HELLO = b"Hello, world!\n"


def start(listener, pid="$$", fds="1"):
    """velbrin-fcgi started with listener as descriptor 3, as systemd starts it: a shell moves
    the socket to 3 and execs the server, which keeps the shell's process id ($$ in pid)."""
    n = listener.fileno()
    home = tempfile.mkdtemp(prefix="vbact.")
    with open(os.path.join(home, "hello.x"), "w") as f:
        f.write("Hello, world!\n")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "V_HOME": home, "TMP_DIR": home,
           "LISTEN_FDS": fds}
    move = "" if n == 3 else "exec 3<&%d %d<&-; " % (n, n)
    script = move + 'LISTEN_PID=%s exec "$0" --listen systemd --workers 1' % pid
    proc = subprocess.Popen(["sh", "-c", script, PROGRAM], cwd=home, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, pass_fds=(n,))
    return proc, home


def page(address):
    out, status = fcgi_client.request(address, {"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/v",
                                                "PATH_INFO": "/hello.x", "SERVER_NAME": "shell",
                                                "SERVER_PORT": "00"})
    return out, status


class Activation(unittest.TestCase):
    def serve(self, family, address):
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.bind(address)
        listener.listen(16)
        where = "unix:" + address if family == socket.AF_UNIX else "127.0.0.1:%d" % listener.getsockname()[1]
        proc, home = start(listener)
        listener.close()   # the server holds the only descriptor now, as under systemd
        try:
            out, status = page(where)
            self.assertEqual(status, 0, out)
            self.assertTrue(out.endswith(HELLO), out)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(30), 0, proc.stdout.read())
            if family == socket.AF_UNIX:
                self.assertTrue(os.path.exists(address), "the manager's socket file was removed")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            shutil.rmtree(home, ignore_errors=True)

    def test_a_passed_unix_socket_is_served_and_kept(self):
        d = tempfile.mkdtemp(prefix="vbact.")
        try:
            self.serve(socket.AF_UNIX, os.path.join(d, "fcgi.sock"))
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_a_passed_tcp_socket_is_served(self):
        self.serve(socket.AF_INET, ("127.0.0.1", 0))

    def test_a_wrong_hand_over_is_refused(self):
        cases = [  # LISTEN_PID, LISTEN_FDS, whether the socket listens, the message
            ("1", "1", True, b"no socket was passed"),
            ("$$x", "1", True, b"no socket was passed"),
            ("$$", "2", True, b"no socket was passed"),
            ("$$", "0", True, b"no socket was passed"),
            ("$$", "1", False, b"not a listening stream socket"),
        ]
        for pid, fds, listening, message in cases:
            with self.subTest(pid=pid, fds=fds, listening=listening):
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.bind(("127.0.0.1", 0))
                if listening:
                    listener.listen(1)
                proc, home = start(listener, pid, fds)
                listener.close()
                try:
                    self.assertEqual(proc.wait(30), 1)
                    self.assertIn(message, proc.stdout.read())
                finally:
                    if proc.poll() is None:   # a server that took the socket after all
                        proc.kill()
                        proc.wait()
                    proc.stdout.close()
                    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    opts, rest = ap.parse_known_args()
    PROGRAM = os.path.abspath(opts.server)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
