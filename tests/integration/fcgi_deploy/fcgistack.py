"""The example site behind nginx and the resident server velbrin-fcgi, as scripts/demo serves it
by default: sitestack.py's home (v.config, v.env with the database and the demo login), served
by velbrin-fcgi on a unix socket in the scratch directory and nginx on a loopback port, set up
as docs/deployment.md's nginx section says, with the gallery as static files under /gallery/.

    stack = SiteStack(FCGI_PROGRAM, port=8080, server=FcgiSiteServer).start()
"""
import os
import pwd
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "site"))
from sitestack import SiteServer  # noqa: E402
from webserver import free_port  # noqa: E402


class FcgiSiteServer(SiteServer):
    workers = 4
    nginx_workers = 2

    def __init__(self, site, program, sock=None, port=None, copy=True):
        super().__init__(site, program, sock=sock, port=port, copy=copy)
        self.program = os.path.abspath(program)
        self.socket = os.path.join(self.scratch, "fcgi.sock")
        self.fcgi = None

    def _write_config(self):
        super()._write_config()   # the home; the lighttpd.conf it also writes is not used
        temp = os.path.join(self.scratch, "nginx-temp")
        os.makedirs(temp, exist_ok=True)
        # nginx started by root hands its workers to nobody, who could not read the scratch
        # directory: they keep root's user instead, as the rest of the stack runs.
        user = "user %s;\n" % pwd.getpwuid(os.geteuid()).pw_name if os.geteuid() == 0 else ""
        conf = f'''{user}daemon off;
worker_processes {self.nginx_workers};
pid {self.scratch}/nginx.pid;
error_log {self.scratch}/error.log;
events {{ worker_connections 256; }}
http {{
    include /etc/nginx/mime.types;
    access_log {self.scratch}/access.log;
    client_body_temp_path {temp}/body;
    fastcgi_temp_path {temp}/fastcgi;
    proxy_temp_path {temp}/proxy;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen 127.0.0.1:{self.port};
        root {self.site};
        index index.html;
        client_max_body_size 64m;
        location ~ ^/v(/|$) {{
            fastcgi_param HTTP_HOST $host:$server_port;
            include /etc/nginx/fastcgi_params;
            fastcgi_split_path_info ^(/v)(/.*)$;
            fastcgi_param PATH_INFO $fastcgi_path_info if_not_empty;
            fastcgi_pass unix:{self.socket};
        }}
        location /gallery/ {{
            alias {self.gallery}/;
        }}
    }}
}}
'''
        self.conf = os.path.join(self.scratch, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)

    def start(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "V_HOME": self.home}
        self.port = self.fixed_port or free_port()
        self._write_config()
        log = open(os.path.join(self.scratch, "fcgi.log"), "ab")
        self.fcgi = subprocess.Popen([self.program, "--listen", "unix:" + self.socket, "--workers",
                                      str(self.workers)], cwd=self.site, env=env, stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log)
        log.close()
        self.wait(self.fcgi, lambda: os.path.exists(self.socket), "velbrin-fcgi")
        self.proc = subprocess.Popen(["nginx", "-p", self.scratch, "-c", self.conf, "-e",
                                      os.path.join(self.scratch, "error.log")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait(self.proc, self.listening, "nginx on port %d" % self.port)
        return self

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def wait(self, proc, ready, what):
        deadline = time.time() + 15
        while time.time() < deadline:
            if proc.poll() is None and ready():
                return
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        text = self.errorlog()
        self.stop_server()
        raise RuntimeError("%s did not start:\n%s" % (what, text))

    def stop_server(self):
        super().stop_server()
        if self.fcgi and self.fcgi.poll() is None:
            self.fcgi.terminate()
            try:
                self.fcgi.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.fcgi.kill()
                self.fcgi.wait()

    def errorlog(self):
        text = super().errorlog()
        try:
            with open(os.path.join(self.scratch, "fcgi.log"), errors="replace") as f:
                text += f.read()
        except OSError:
            pass
        return text
