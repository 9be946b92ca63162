#!/usr/bin/env python3
"""lighttpd (mod_fastcgi) and Apache (mod_proxy_fcgi) in front of a running velbrin-fcgi, set
up as docs/deployment.md says (setup=lighttpd-fcgi, setup=apache-fcgi): the server's command
line and the web server's configuration are taken from the document with only the paths and the
port replaced, and the requests of tests/integration/servers run against them (GET, PATH_INFO,
URL-encoded POST, multipart upload, cookies, the error page).

usage: test_servers_fcgi.py --server lighttpd-fcgi|apache-fcgi --program PATH-OF-velbrin-fcgi [--doc FILE]
Exit status 77: the web server is not installed.
"""
import os
import shlex
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import test_servers as ts  # noqa: E402
from test_servers import SetUp  # noqa: E402,F401  (the requests, run by unittest from here)

FCGI = "/usr/sbin/velbrin-fcgi"
SOCKET = "/run/velbrin-fcgi.sock"


class Resident:
    """What the two set-ups share: the documented velbrin-fcgi command line, one line of the
    set-up's sh block, started before the web server on a scratch socket."""

    def socket_path(self):
        return os.path.join(self.s.run, "velbrin-fcgi.sock")

    def block(self, language):
        text = ts.Server.block(self, language)
        if language == "sh":   # the web server's own commands, without the server's
            text = "".join(line + "\n" for line in text.splitlines() if FCGI not in line)
        return text

    def paths(self):
        return [(SOCKET, self.socket_path())]

    def process_user(self, argv):
        if argv[0] == self.s.program and self.s.user:
            return {"user": self.s.user.pw_uid, "group": self.s.user.pw_gid, "extra_groups": []}
        return {}

    def resident(self):
        lines = [line for line in ts.Server.block(self, "sh").splitlines() if FCGI in line]
        if len(lines) != 1:
            raise AssertionError("want one velbrin-fcgi command line in the set-up, found %d" % len(lines))
        argv = shlex.split(ts.replace(lines[0], [(FCGI, self.s.program), ("/etc/Velbrin", self.s.home),
                                                  (SOCKET, self.socket_path())]))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if argv[0] == "env":
            argv.pop(0)
            while "=" in argv[0]:
                name, value = argv.pop(0).split("=", 1)
                env[name] = value
        return (argv, env, self.socket_path())

    def commands(self):
        return [self.resident()] + super().commands()


class LighttpdFcgi(Resident, ts.Lighttpd):
    pass


class ApacheFcgi(Resident, ts.ApacheDebian):
    pass


if __name__ == "__main__":
    ts.SERVERS["lighttpd-fcgi"] = LighttpdFcgi
    ts.SERVERS["apache-fcgi"] = ApacheFcgi
    ts.main()
