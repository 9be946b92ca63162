#!/usr/bin/env python3
"""The web server set-ups of docs/deployment.md, taken from the document and run as written.

A set-up is a fenced block whose info string names it, for example

    ```nginx setup=nginx

Each server runs as an ordinary foreground process in a scratch directory, on a free port of
127.0.0.1, and is stopped by its pid. Only the installation's paths and the port are replaced
in the document's text, and every one of them must be there, so a set-up that drifts from what
works fails here:

    /usr/bin/velbrin            the program under test
    /etc/Velbrin                the scratch V_HOME (v.config maps 127.0.0.1:PORT to the site)
    /var/www/html               the scratch document root (Apache's site)
    unix:/run/fcgiwrap.socket   the scratch fcgiwrap socket (nginx)
    *:80                        the port (Apache's site)

The site is tests/integration/web/site; curl then asks for a page, a query string, a PATH_INFO
page, a URL-encoded POST, a multipart upload of a binary file, cookies both ways, the error
page and a missing page, and requests as clients send them: HEAD and PUT, a form type with a
character set, a chunked form body and a host in capitals. Run as root (as CI does), the servers' children run as www-data, as
on Debian.

usage: test_servers.py --server lighttpd|apache-cgid|apache-cgi|nginx --program PATH [--doc FILE]
Exit status 77: the server is not installed (ctest counts the test as skipped).
"""
import argparse
import hashlib
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "..", "web", "site")
DOC = os.path.join(HERE, "..", "..", "..", "docs", "deployment.md")
SKIP = 77


def setups(path):
    """{name: [(language, text), ...]} of the blocks marked setup=NAME, in document order."""
    found = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"```(\S*)\s+setup=(\S+)\s*$", lines[i])
        i += 1
        if not m:
            continue
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        i += 1
        found.setdefault(m.group(2), []).append((m.group(1), "\n".join(body) + "\n"))
    return found


def replace(text, pairs):
    """text with each documented path replaced; a path the text lacks is a drifted document."""
    for old, new in pairs:
        if old not in text:
            raise AssertionError("the set-up no longer names %s:\n%s" % (old, text))
        text = text.replace(old, new)
    return text


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_ready(proc, ready, what):
    """Waits until proc listens on the port ready (an int) or has made the socket file ready."""
    deadline = time.time() + 15
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s exited with status %d" % (what, proc.returncode))
        if isinstance(ready, str):
            if os.path.exists(ready):
                return
        else:
            try:
                with socket.create_connection(("127.0.0.1", ready), timeout=0.2):
                    return
            except OSError:
                pass
        time.sleep(0.05)
    raise RuntimeError("%s is not ready (%s)" % (what, ready))


class Scratch:
    """The installation every server shares: home, site, document root, TMP_DIR; logs."""

    def __init__(self, program):
        self.dir = tempfile.mkdtemp(prefix="vbsrv.")
        self.program = os.path.abspath(program)
        self.home = os.path.join(self.dir, "home")
        self.site = os.path.join(self.dir, "site")
        self.www = os.path.join(self.dir, "var", "www", "html")
        self.tmp = os.path.join(self.dir, "tmp")
        self.logs = os.path.join(self.dir, "logs")
        shutil.copytree(SITE, self.site)
        self.run = os.path.join(self.dir, "run")   # sockets and pid files
        for d in (self.home, self.www, self.tmp, self.logs, self.run):
            os.makedirs(d)
        with open(os.path.join(self.www, "video.txt"), "w") as f:
            f.write("a static file\n")
        with open(os.path.join(self.home, "v.env"), "w") as f:
            f.write("TMP_DIR=%s\n" % self.tmp)
        self.port = free_port()
        with open(os.path.join(self.home, "v.config"), "w") as f:
            f.write("127.0.0.1:%d %s\nlocalhost:%d %s\n" % (self.port, self.site, self.port, self.site))
        # Root hands the children to www-data, as Debian's servers do: they read the site and
        # the home and write TMP_DIR, nothing else.
        self.user = None
        if os.geteuid() == 0:
            self.user = pwd.getpwnam("www-data")
            os.chmod(self.dir, 0o755)
            os.chown(self.tmp, self.user.pw_uid, self.user.pw_gid)
            os.chmod(self.tmp, 0o700)
            for d in (self.logs, self.run):
                os.chown(d, self.user.pw_uid, self.user.pw_gid)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Server:
    """One set-up: configure() writes its files; commands() are the processes it runs, each
    (argv, environment or None, the port it listens on or the socket file it makes)."""
    binaries = ()

    def __init__(self, scratch, blocks):
        self.s = scratch
        self.blocks = blocks
        self.procs = []

    def block(self, language):
        texts = [t for lang, t in self.blocks if lang == language]
        if len(texts) != 1:
            raise AssertionError("want one %s block of the set-up, found %d" % (language, len(texts)))
        return texts[0]

    def start(self):
        self.configure()
        for argv, env, ready in self.commands():
            log = open(self.s.path("logs", os.path.basename(argv[0]) + ".out"), "ab")
            # A session of its own: Apache's prefork MPM stops by signalling its process group.
            self.procs.append(subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                               stderr=subprocess.STDOUT, start_new_session=True,
                                               **self.process_user(argv)))
            log.close()
            wait_until_ready(self.procs[-1], ready, argv[0])

    def process_user(self, argv):
        return {}

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def logs(self):
        text = ""
        for root, _, files in os.walk(self.s.logs):
            for name in sorted(files):
                with open(os.path.join(root, name), errors="replace") as f:
                    text += "== %s\n%s" % (name, f.read())
        return text

    def paths(self):
        return [("/usr/bin/velbrin", self.s.program), ("/etc/Velbrin", self.s.home)]


class Lighttpd(Server):
    binaries = ("lighttpd",)

    def configure(self):
        snippet = replace(self.block("lighttpd"), self.paths())
        # What the document adds to stands in for a distribution's lighttpd.conf, which loads
        # mod_alias already.
        base = f'''server.modules = ("mod_access", "mod_alias")
server.document-root = "{self.s.www}"
server.bind = "127.0.0.1"
server.port = {self.s.port}
server.errorlog = "{self.s.logs}/error.log"
server.upload-dirs = ("{self.s.tmp}")
'''
        if self.s.user:
            base += 'server.username = "www-data"\nserver.groupname = "www-data"\n'
        self.conf = self.s.path("lighttpd.conf")
        with open(self.conf, "w") as f:
            f.write(base + snippet)

    def commands(self):
        return [(["lighttpd", "-D", "-f", self.conf], None, self.s.port)]


class Apache(Server):
    binaries = ("apache2",)

    def env(self):
        os.makedirs(os.path.join(self.s.run, "socks"), exist_ok=True)   # mod_cgid's ScriptSock
        return dict(os.environ, APACHE_RUN_DIR=self.s.run, APACHE_LOCK_DIR=self.s.run,
                    APACHE_PID_FILE=os.path.join(self.s.run, "apache2.pid"), APACHE_LOG_DIR=self.s.logs,
                    APACHE_RUN_USER="www-data", APACHE_RUN_GROUP="www-data", LANG="C")

    def commands(self):
        return [(["apache2", "-d", self.root, "-f", self.conf, "-DFOREGROUND"], self.env(), self.s.port)]


class ApacheDebian(Apache):
    """A scratch copy of Debian's /etc/apache2, changed only by the document's commands and site."""
    binaries = ("apache2", "a2enmod", "a2ensite", "a2dissite")

    def configure(self):
        self.root = self.s.path("apache2")
        shutil.copytree("/etc/apache2", self.root, symlinks=True)
        with open(os.path.join(self.root, "ports.conf"), "w") as f:
            f.write("Listen 127.0.0.1:%d\n" % self.s.port)
        # Debian grants access below /var/www; the scratch document root takes its place.
        conf = os.path.join(self.root, "apache2.conf")
        with open(conf) as f:
            text = replace(f.read(), [("<Directory /var/www/>", "<Directory %s/>" % os.path.dirname(self.s.www))])
        with open(conf, "w") as f:
            f.write(text)
        site = replace(self.block("apache"), self.paths() + [("/var/www/html", self.s.www),
                                                             ("*:80", "*:%d" % self.s.port)])
        with open(os.path.join(self.root, "sites-available", "velbrin.conf"), "w") as f:
            f.write(site)
        env = dict(self.env(), APACHE_CONFDIR=self.root, APACHE_STATE_DIRECTORY=self.s.path("state"))
        for line in self.block("sh").splitlines():
            words = line.split()
            if not words or words[0] == "systemctl":
                continue   # the scratch server is started below, not by systemd
            if words[0] not in ("a2enmod", "a2dismod", "a2ensite", "a2dissite"):
                raise AssertionError("unexpected command in the set-up: " + line)
            r = subprocess.run(words, env=env, capture_output=True, text=True)
            if r.returncode != 0:
                raise AssertionError("%s failed: %s%s" % (line, r.stdout, r.stderr))
        self.conf = os.path.join(self.root, "apache2.conf")


class ApachePlain(Apache):
    """A minimal httpd.conf of Apache's own layout: modules/ below the server root."""

    def configure(self):
        self.root = self.s.path("httpd")
        os.makedirs(self.root)
        os.symlink("/usr/lib/apache2/modules", os.path.join(self.root, "modules"))
        snippet = replace(self.block("apache"), self.paths())
        # The modules a stock httpd.conf loads, which the document counts on.
        base = f'''ServerRoot "{self.root}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.s.port}
LoadModule mpm_prefork_module modules/mod_mpm_prefork.so
LoadModule authz_core_module modules/mod_authz_core.so
LoadModule alias_module modules/mod_alias.so
LoadModule env_module modules/mod_env.so
LoadModule mime_module modules/mod_mime.so
TypesConfig /etc/mime.types
PidFile {self.s.run}/httpd.pid
Mutex file:{self.s.run}
ErrorLog {self.s.logs}/error.log
DocumentRoot "{self.s.www}"
<Directory "{self.s.www}">
    Require all granted
</Directory>
'''
        if self.s.user:
            base += "User www-data\nGroup www-data\n"
        self.conf = os.path.join(self.root, "httpd.conf")
        with open(self.conf, "w") as f:
            f.write(base + snippet)


class Nginx(Server):
    """nginx with the conf directory of Debian's package, and fcgiwrap on a scratch socket."""
    binaries = ("nginx", "fcgiwrap")

    def configure(self):
        self.root = self.s.path("nginx")
        os.makedirs(self.root)
        for name in ("fastcgi_params", "mime.types"):
            shutil.copy(os.path.join("/etc/nginx", name), self.root)
        self.socket = os.path.join(self.s.run, "fcgiwrap.socket")
        snippet = replace(self.block("nginx"), self.paths() + [("unix:/run/fcgiwrap.socket",
                                                                "unix:" + self.socket)])
        temp = self.s.path("nginx-temp")
        os.makedirs(temp)
        user = "user www-data;\n" if self.s.user else ""
        conf = f'''{user}daemon off;
worker_processes 1;
pid {self.s.run}/nginx.pid;
error_log {self.s.logs}/error.log;
events {{ worker_connections 64; }}
http {{
    include mime.types;
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen 127.0.0.1:{self.s.port};
        root {self.s.www};
{snippet}
    }}
}}
'''
        self.conf = os.path.join(self.root, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)

    def process_user(self, argv):
        if argv[0] == "fcgiwrap" and self.s.user:
            return {"user": self.s.user.pw_uid, "group": self.s.user.pw_gid, "extra_groups": []}
        return {}

    def commands(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        return [(["fcgiwrap", "-s", "unix:" + self.socket], env, self.socket),
                (["nginx", "-p", self.root, "-c", self.conf, "-e", self.s.logs + "/error.log"], None,
                 self.s.port)]


SERVERS = {"lighttpd": Lighttpd, "apache-cgid": ApacheDebian, "apache-cgi": ApachePlain,
           "nginx": Nginx}
server = None


def curl(path, *args, data=None):
    """(status, header text, body bytes) of one request."""
    cmd = ["curl", "-sS", "-i", "--max-time", "20", *args, "http://127.0.0.1:%d%s" % (server.s.port, path)]
    r = subprocess.run(cmd, input=data, capture_output=True, check=True)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), head.decode("latin-1"), body


class SetUp(unittest.TestCase):
    def test_get(self):
        site = server.s.site.encode()
        cases = [  # path, status, what the body holds
            ("/v/hello.x", 200, b"\r\n<!-- Velbrin v.7.9 -->\n\nHello, world!\n"),
            ("/v/echo.x?a=1&b=x+y%21&q=a%26b", 200, b"a=[1] b=[x y!] q=[a&b]\npage=[%s/echo.x]" % site),
            ("/v?V_PAGE=echo.x&a=2", 200, b"a=[2] b=[] q=[]\npage=[%s/echo.x]" % site),
            ("/v/bad.x", 200, b'<h1>Site error</h1><p id="msg">Unknown option: bogus in WHILE...</p>'),
            ("/v/nope.x", 404, b"Invalid V_PAGE value: /nope.x"),
            ("/video.txt", 200, b"a static file\n"),
        ]
        for path, code, want in cases:
            with self.subTest(path=path):
                status, head, body = curl(path)
                self.assertEqual(status, code, body)
                self.assertIn(want, body)
                if path.startswith(("/v/", "/v?")):
                    self.assertRegex(head, r"(?im)^Content-Type: text/html\r?$")
                else:
                    self.assertNotIn(b"Velbrin", body)

    def test_message_reaches_the_server_log(self):
        status, _, _ = curl("/v/bad.x")
        self.assertEqual(status, 200)  # the page had written text: the header was sent
        line = "velbrin: %s/bad.x:2: Unknown option: bogus in WHILE..." % server.s.site
        for _ in range(50):  # a server may write its log a moment after the answer
            if line in server.logs():
                break
            time.sleep(0.1)
        self.assertIn(line, server.logs())

    def test_urlencoded_post_names_its_page_in_a_field(self):
        status, _, body = curl("/v", "--data-binary", "@-", "-H",
                               "Content-Type: application/x-www-form-urlencoded",
                               data=b"V_PAGE=echo.x&a=%41%42&b=one+two&q=%2B")
        self.assertEqual(status, 200)
        self.assertIn(b"a=[AB] b=[one two] q=[+]", body)

    def test_multipart_upload_of_a_binary_file(self):
        content = bytes(range(256)) * 300 + b"\r\n--not-a-boundary\r\n\x00end"
        src = server.s.path("photo.bin")
        with open(src, "wb") as f:
            f.write(content)
        status, _, body = curl("/v", "-F", "V_PAGE=upload.x", "-F", "note=hello there",
                               "-F", "upload=@%s;filename=photo.bin" % src)
        self.assertEqual(status, 200, body)
        self.assertIn(b'<p id="note">hello there</p>', body)
        m = re.search(rb'<p id="file">(%s/photo\.bin\.\.\d+\.\d+)</p>' % re.escape(server.s.tmp.encode()), body)
        self.assertIsNotNone(m, body)
        with open(m.group(1), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(content).hexdigest())

    def test_requests_as_clients_send_them(self):
        # HEAD is answered as GET (the server drops the body); PUT runs the page as GET does.
        status, head, _ = curl("/v/echo.x?a=1", "-I")
        self.assertEqual(status, 200, head)
        self.assertRegex(head, r"(?im)^Content-Type: text/html\r?$")
        status, _, body = curl("/v/echo.x?a=3", "-X", "PUT")
        self.assertEqual(status, 200, body)
        self.assertIn(b"a=[3]", body)
        # A form as fetch sends it, and one sent chunked (Apache then passes no CONTENT_LENGTH).
        for extra in (["-H", "Content-Type: application/x-www-form-urlencoded;charset=UTF-8"],
                      ["-H", "Content-Type: application/x-www-form-urlencoded", "-H", "Transfer-Encoding: chunked"]):
            with self.subTest(extra=extra):
                status, _, body = curl("/v", "--data-binary", "@-", *extra, data=b"V_PAGE=echo.x&a=%41%42")
                self.assertEqual(status, 200, body)
                self.assertIn(b"a=[AB]", body)
        # The host in other letters than in v.config (Apache passes Host as the client sent it).
        status, _, body = curl("/v/hello.x", "-H", "Host: LocalHost:%d" % server.s.port)
        self.assertEqual(status, 200, body)
        self.assertIn(b"Hello, world!", body)

    def test_cookies_set_and_read_back(self):
        _, head, _ = curl("/v/cookie.x?V_ServerCOOKIES=lang&lang=fr")
        m = re.search(r"(?m)^Set-Cookie: (lang=[^;]*);", head)
        self.assertIsNotNone(m, head)
        _, _, body = curl("/v/cookie.x", "-b", m.group(1))
        self.assertIn(b"lang=[fr]", body)


def main():
    global server
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True, choices=sorted(SERVERS))
    ap.add_argument("--program", required=True)
    ap.add_argument("--doc", default=DOC)
    opts, rest = ap.parse_known_args()
    kind = SERVERS[opts.server]
    missing = [b for b in kind.binaries if not shutil.which(b)]
    if missing:
        print("SKIP: not installed: %s (scripts/setup installs them)" % " ".join(missing))
        sys.exit(SKIP)
    blocks = setups(opts.doc).get(opts.server)
    if not blocks:
        sys.exit("FAIL: %s has no set-up %s" % (opts.doc, opts.server))
    prog = None
    for attempt in range(3):   # another process may take the free port before the server binds it
        scratch = Scratch(opts.program)
        server = kind(scratch, blocks)
        try:
            server.start()
            break
        except RuntimeError:
            server.stop()
            if attempt == 2:
                sys.stderr.write(server.logs())
                scratch.remove()
                raise
            scratch.remove()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    finally:
        server.stop()
        if prog is None or not prog.result.wasSuccessful():
            sys.stderr.write(server.logs())
        scratch.remove()
    sys.exit(0 if prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
