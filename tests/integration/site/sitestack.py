"""The example site with everything it needs: a private MariaDB server with the guest book loaded,
and lighttpd running the interpreter as its CGI handler. scripts/demo and the site tests use it.

    stack = SiteStack("build/release/velbrin", port=8080).start()
    ...  stack.base is "http://127.0.0.1:8080", the pages are under /v/
    stack.stop()

The database runs in a scratch directory on a Unix socket with networking off (dbserver.py); the
web server in another (webserver.py). v.config maps the server to the site with the database
vbtest, fixed by "hold"; v.env adds the socket, the database login, the demo user's login, the
gallery directory and V_PAGE_SUFFIXES=.x (only the .x files are pages a request can name) to what
webserver.py writes. stop() ends both servers by their pids and removes
both scratch directories.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "integration", "web"))
from webserver import WebServer  # noqa: E402

SITE = os.path.join(TOP, "examples", "site")
DBSERVER = os.path.join(TOP, "tests", "integration", "db", "dbserver.py")
DEMO_USER = "demo"
DEMO_PASSWORD = "velbrin-demo"


class SiteServer(WebServer):
    """webserver.py's lighttpd, with the site's database and settings in its configuration and the
    gallery directory served as static files under /gallery/."""

    def __init__(self, site, program, sock=None, port=None, copy=True):
        super().__init__(site, {"/v": program}, port=port, copy=copy)
        self.sock = sock
        self.gallery = os.path.join(self.scratch, "gallery")
        os.makedirs(self.gallery)
        self.extra_conf = (
            'alias.url += ("/gallery/" => "%s/")\n'
            'mimetype.assign += (".png" => "image/png", ".jpg" => "image/jpeg",'
            ' ".jpeg" => "image/jpeg", ".gif" => "image/gif", ".webp" => "image/webp")\n'
            % self.gallery)

    def stop_server(self):
        super().stop_server()
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()

    def _write_config(self):
        super()._write_config()
        db = " vbtest hold" if self.sock else ""
        with open(os.path.join(self.home, "v.config"), "w") as f:
            f.write("127.0.0.1:%d %s%s\n" % (self.port, self.site, db))
            f.write("localhost:%d %s%s\n" % (self.port, self.site, db))
        with open(os.path.join(self.home, "v.env"), "a") as f:
            if self.sock:
                f.write("MYSQL_SOCKET=%s\nDB_USER=vb\nDB_PASSWD=vbpass\n" % self.sock)
            f.write("DEMO_USER=%s\nDEMO_PASSWORD=%s\n" % (DEMO_USER, DEMO_PASSWORD))
            f.write("GALLERY_DIR=%s\nGALLERY_URL=/gallery\n" % self.gallery)
            f.write("V_PAGE_SUFFIXES=.x\n")


class SiteStack:
    def __init__(self, program, port=None, database=True, site=SITE, copy=True, server=None):
        """program: the CGI program (velbrin, or velbrin-nosql with database=False); copy=False
        serves the site folder in place, so edits to its pages show at once; server: the web
        server's class, SiteServer's interface (SiteServer itself by default)."""
        self.program = program
        self.port = port
        self.database = database
        self.site = site
        self.copy = copy
        self.dbdir = None
        self.server = server or SiteServer
        self.web = None

    def start(self):
        try:
            sock = None
            if self.database:
                self.dbdir = tempfile.mkdtemp(prefix="vbsite-db.")
                # dbserver.py runs as a process of its own, as in the database tests: the server
                # it starts is then not a child of this one, so once stopped it is reaped at once
                # and dbserver.py's wait for the pid to go away ends without delay.
                subprocess.run([sys.executable, DBSERVER, "start", self.dbdir], check=True)
                sock = os.path.join(self.dbdir, "sock")
                with open(os.path.join(self.site, "schema.sql"), "rb") as schema:
                    subprocess.run(["mariadb", "--no-defaults", "-uvb", "-pvbpass", "-S", sock, "vbtest"],
                                   stdin=schema, check=True)
            self.web = self.server(self.site, self.program, sock=sock, port=self.port, copy=self.copy)
            self.web.start()
        except BaseException:
            self.stop()
            raise
        return self

    @property
    def base(self):
        return self.web.base

    def another_server(self):
        """A second web server of the same kind, started, over this stack's database, as another
        machine of a scaled-out web tier: a scratch directory, TMP_DIR and port of its own. The
        caller stops it."""
        sock = os.path.join(self.dbdir, "sock") if self.dbdir else None
        return self.server(self.site, self.program, sock=sock, copy=self.copy).start()

    def sql(self, statement):
        """Output of one statement run by the mariadb client as the site's user: columns separated
        by tabs, rows ended by line feeds, values as stored."""
        r = subprocess.run(["mariadb", "--no-defaults", "-uvb", "-pvbpass", "-S",
                            os.path.join(self.dbdir, "sock"), "-N", "-B", "-r", "vbtest", "-e", statement],
                           capture_output=True, check=True)
        return r.stdout.decode()

    def stop(self):
        if self.web:
            self.web.stop()
            self.web = None
        if self.dbdir:
            subprocess.run([sys.executable, DBSERVER, "stop", self.dbdir])
            shutil.rmtree(self.dbdir, ignore_errors=True)
            self.dbdir = None
