#!/usr/bin/env python3
"""lighttpd (mod_fastcgi) and Apache (mod_proxy_fcgi) in front of a running velbrin-fcgi, set
up as docs/deployment.md says, on a unix socket (setup=lighttpd-fcgi, setup=apache-fcgi) and on
loopback TCP with its allowed clients (setup=lighttpd-fcgi-tcp, setup=apache-fcgi-tcp): the
server's command line and the web server's configuration are taken from the document with only
the paths and the ports replaced, and the requests of tests/integration/servers run against them
(GET, PATH_INFO, URL-encoded POST, multipart upload, cookies, the error page). On TCP a client
from an address the set-up does not allow is disconnected.

usage: test_servers_fcgi.py --server lighttpd-fcgi[-tcp]|apache-fcgi[-tcp] --program PATH-OF-velbrin-fcgi [--doc FILE]
Exit status 77: the web server is not installed.
"""
import os
import shlex
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import test_servers as ts  # noqa: E402
from test_servers import SetUp  # noqa: E402,F401  (the requests, run by unittest from here)

FCGI = "/usr/sbin/velbrin-fcgi"
SOCKET = "/run/velbrin-fcgi.sock"
ADDRESS = "127.0.0.1:9000"   # the TCP set-ups' address of the server


class Resident:
    """What the two set-ups share: the documented velbrin-fcgi command line, one line of the
    set-up's sh block, started before the web server on a scratch socket."""

    def socket_path(self):
        return os.path.join(self.s.run, "velbrin-fcgi.sock")

    def listen(self):
        """The server's address in the document, the scratch one and what shows it is ready."""
        return SOCKET, self.socket_path(), self.socket_path()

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
        documented, scratch, ready = self.listen()
        argv = shlex.split(ts.replace(lines[0], [(FCGI, self.s.program), ("/etc/Velbrin", self.s.home),
                                                  (documented, scratch)]))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if argv[0] == "env":
            argv.pop(0)
            while "=" in argv[0]:
                name, value = argv.pop(0).split("=", 1)
                env[name] = value
        return (argv, env, ready)

    def commands(self):
        return [self.resident()] + super().commands()


class Tcp(Resident):
    """The server on a scratch loopback port; the web server's configuration names the
    document's port in the way its set-up does (documented_port)."""

    def port(self):
        if not hasattr(self, "fcgi_port"):
            self.fcgi_port = ts.free_port()
        return self.fcgi_port

    def listen(self):
        return ADDRESS, "127.0.0.1:%d" % self.port(), self.port()

    def paths(self):
        return [(self.documented_port, self.documented_port.replace("9000", str(self.port())))]


class LighttpdFcgi(Resident, ts.Lighttpd):
    pass


class ApacheFcgi(Resident, ts.ApacheDebian):
    pass


class LighttpdFcgiTcp(Tcp, ts.Lighttpd):
    documented_port = '"port" => 9000'


class ApacheFcgiTcp(Tcp, ts.ApacheDebian):
    documented_port = "fcgi://" + ADDRESS


class AllowedClients(unittest.TestCase):
    def test_a_client_the_set_up_does_not_allow_is_disconnected(self):
        if not isinstance(ts.server, Tcp):
            self.skipTest("a unix socket's clients are those its mode lets in")
        # The whole of 127.0.0.0/8 is this host's: 127.0.0.2 is a client the set-up does not name.
        with socket.create_connection(("127.0.0.1", ts.server.port()), timeout=10,
                                      source_address=("127.0.0.2", 0)) as c:
            self.assertEqual(c.recv(1), b"")


if __name__ == "__main__":
    ts.SERVERS.update({"lighttpd-fcgi": LighttpdFcgi, "apache-fcgi": ApacheFcgi,
                       "lighttpd-fcgi-tcp": LighttpdFcgiTcp, "apache-fcgi-tcp": ApacheFcgiTcp})
    ts.main()
