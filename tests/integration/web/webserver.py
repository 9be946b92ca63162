"""A lighttpd instance serving one test site with the interpreter as its CGI handler.

The server runs in a scratch directory of its own, on a free port of 127.0.0.1, with a
configuration written here:

    <scratch>/home   V_HOME: v.config maps "127.0.0.1:PORT" to the site root, v.env sets TMP_DIR
    <scratch>/tmp    TMP_DIR: uploads and logs of the interpreter
    <scratch>/site   a copy of the site folder
    /v/PAGE          runs the interpreter with PATH_INFO=/PAGE; /v?V_PAGE=PAGE works as well

Every program named in `handlers` gets its own URL prefix; bench/web uses that to serve one page
through several CGI programs in one server.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebServer:
    def __init__(self, site, handlers, port=None, keep=False, extra_conf="", copy=True):
        """site: folder to copy as the site root (served in place with copy=False);
        handlers: {url prefix: CGI program}."""
        self.scratch = tempfile.mkdtemp(prefix="vbweb.")
        self.keep = keep
        self.home = os.path.join(self.scratch, "home")
        self.tmp = os.path.join(self.scratch, "tmp")
        os.makedirs(self.home)
        os.makedirs(self.tmp)
        os.makedirs(os.path.join(self.scratch, "upload"))
        if copy:
            self.site = os.path.join(self.scratch, "site")
            shutil.copytree(site, self.site)
        else:
            self.site = os.path.abspath(site)
        self.handlers = {k: os.path.abspath(v) for k, v in handlers.items()}
        self.fixed_port = port
        self.extra_conf = extra_conf
        self.proc = None

    def _write_config(self):
        with open(os.path.join(self.home, "v.config"), "w") as f:
            f.write("127.0.0.1:%d %s\n" % (self.port, self.site))
            f.write("localhost:%d %s\n" % (self.port, self.site))
        with open(os.path.join(self.home, "v.env"), "w") as f:
            f.write("TMP_DIR=%s\n" % self.tmp)
        aliases = ", ".join('"%s" => "%s"' % (k, v) for k, v in self.handlers.items())
        prefixes = "|".join(k.lstrip("/") for k in self.handlers)
        conf = f'''
server.modules = ("mod_alias", "mod_cgi", "mod_setenv", "mod_accesslog")
server.document-root = "{self.site}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{self.scratch}/error.log"
accesslog.filename = "{self.scratch}/access.log"
server.upload-dirs = ("{self.scratch}/upload")
server.max-request-size = 65536
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html", ".css" => "text/css", ".txt" => "text/plain")
setenv.add-environment = ("V_HOME" => "{self.home}")
$HTTP["url"] =~ "^/({prefixes})(/|$)" {{
  alias.url = ({aliases})
  cgi.assign = ("" => "")
}}
{self.extra_conf}
'''
        self.conf = os.path.join(self.scratch, "lighttpd.conf")
        with open(self.conf, "w") as f:
            f.write(conf)

    def start(self):
        for _ in range(5):
            self.port = self.fixed_port or free_port()
            self._write_config()
            self.proc = subprocess.Popen(["lighttpd", "-D", "-f", self.conf],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.time() + 10
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    break
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                        return self
                except OSError:
                    time.sleep(0.05)
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.stop_server()
            if self.fixed_port:
                raise RuntimeError("lighttpd did not start on port %d: %s" % (self.port, err))
        raise RuntimeError("lighttpd did not start: " + err)

    @property
    def base(self):
        return "http://127.0.0.1:%d" % self.port

    def stop_server(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def stop(self):
        self.stop_server()
        if not self.keep:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def errorlog(self):
        try:
            with open(os.path.join(self.scratch, "error.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def fetch(url, data=None, headers=None, timeout=20):
    """(status, headers, body bytes) of one request; error statuses are returned, not raised."""
    req = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()
