"""Starts velbrin-fcgi for a test on a unix socket in a scratch directory and stops it."""
import os
import signal
import subprocess
import tempfile
import time


class Server:
    def __init__(self, program, *options, workers=1, listen=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="vbfcgi.")
        self.address = listen or "unix:" + os.path.join(self.dir, "fcgi.sock")
        self.log_path = os.path.join(self.dir, "server.log")
        self.log = open(self.log_path, "wb")
        argv = [program, "--listen", self.address, "--workers", str(workers), *options]
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=self.log, cwd=self.dir,
                                     env=env if env is not None else dict(os.environ))
        for _ in range(500):
            if "listening on" in self.text():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        raise RuntimeError("velbrin-fcgi did not start:\n" + self.text())

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_log(self, what, seconds=20):
        for _ in range(int(seconds * 100)):
            if what in self.text():
                return True
            time.sleep(0.01)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode
