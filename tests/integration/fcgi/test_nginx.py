#!/usr/bin/env python3
"""nginx in front of velbrin-fcgi, set up as docs/deployment.md says (setup=nginx-fcgi): the
server's command line and nginx's locations are taken from the document, with only the paths
and the port replaced, and the requests of tests/integration/servers run against it (GET,
PATH_INFO, URL-encoded POST, multipart upload, cookies, the error page), with the status
location on top.

usage: test_nginx.py --program PATH-OF-velbrin-fcgi [--doc FILE]
Exit status 77: nginx is not installed.
"""
import os
import shlex
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import test_servers as ts  # noqa: E402
from test_servers import SetUp  # noqa: E402,F401  (the requests, run by unittest from here)


class NginxFcgi(ts.Nginx):
    binaries = ("nginx",)

    def configure(self):
        # nginx's configuration comes from the fcgiwrap set-up's code, which points it at its
        # own scratch socket: the document's socket is named as that one, and the server
        # listens there.
        self.blocks = [(lang, ts.replace(text, [("unix:/run/velbrin-fcgi.sock", "unix:/run/fcgiwrap.socket")])
                        if lang == "nginx" else text) for lang, text in self.blocks]
        super().configure()
        self.swap = [("/usr/sbin/velbrin-fcgi", self.s.program), ("/etc/Velbrin", self.s.home),
                     ("unix:/run/velbrin-fcgi.sock", "unix:" + self.socket)]

    def paths(self):
        # The set-up names its own paths (swap above); the fcgiwrap set-up's are not in it.
        return []

    def process_user(self, argv):
        if argv[0] == self.s.program and self.s.user:
            return {"user": self.s.user.pw_uid, "group": self.s.user.pw_gid, "extra_groups": []}
        return {}

    def commands(self):
        argv = shlex.split(ts.replace(self.block("sh"), self.swap))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if argv[0] == "env":
            while "=" in argv[1]:
                k, v = argv[1].split("=", 1)
                env[k] = v
                argv.pop(1)
            argv.pop(0)
        return [(argv, env, self.socket),
                (["nginx", "-p", self.root, "-c", self.conf, "-e", self.s.logs + "/error.log"], None,
                 self.s.port)]


class Status(ts.unittest.TestCase):
    def test_status_location_shows_the_pool(self):
        ts.curl("/v/hello.x")
        status, _, body = ts.curl("/v-status")
        self.assertEqual(status, 200, body)
        figures = dict(line.split(": ") for line in body.decode().splitlines())
        self.assertEqual(sorted(figures), ["active", "idle", "restarts", "served", "slow", "timeouts"])
        self.assertGreaterEqual(int(figures["served"]), 1)
        self.assertEqual(int(figures["active"]) + int(figures["idle"]), 4)


if __name__ == "__main__":
    ts.SERVERS["nginx-fcgi"] = NginxFcgi
    sys.argv[1:1] = ["--server", "nginx-fcgi"]
    ts.main()
