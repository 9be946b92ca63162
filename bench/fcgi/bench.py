#!/usr/bin/env python3
"""Requests per second and p99 latency of the hello page served by the resident server
velbrin-fcgi through nginx, against php-fpm through the same nginx (a static pool with the same
number of workers, on a unix socket, with the equivalent PHP page) and against the CGI program
velbrin through lighttpd. Then two heavier pages, each through nginx and velbrin-fcgi against
the CGI program through lighttpd: bench/loop's loop.x (100 000 passes, 2 MB of output) beside
the hello page, and the example site's front page index.x served as scripts/demo serves the
site (tests/integration/fcgi_deploy/fcgistack.py, and sitestack.py's lighttpd for CGI), without
the database, which the front page does not use. wrk loads each for the same time, in
interleaved rounds, after its response was checked; each program's median round is reported.
The heavier pages get fewer connections (--page-connections): the CGI program's queue of 2 MB
answers would otherwise stretch its latency to no purpose.

usage: bench.py --build DIR [--seconds 10] [--connections 32] [--page-connections 16] [--workers 16]
                [--rounds 3] [--out result.md]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration", "web"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration", "fcgi_deploy"))
from webserver import WebServer, fetch, free_port  # noqa: E402
from fcgistack import FcgiSiteServer  # noqa: E402
from sitestack import SITE, SiteServer  # noqa: E402

ROOT = os.geteuid() == 0


def wrk(url, seconds, conns):
    r = subprocess.run(["wrk", "-t4", "-c%d" % conns, "-d%ds" % seconds, "--timeout", "10s", "--latency", url],
                       capture_output=True, text=True, check=True)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", r.stdout, re.M)
    p99 = float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
    errors = "Socket errors" in r.stdout or "Non-2xx" in r.stdout
    return rate, p99, errors


def wait_for(path, proc, what):
    for _ in range(1000):
        if os.path.exists(path):
            return
        if proc.poll() is not None:
            sys.exit("%s did not start" % what)
        time.sleep(0.01)
    sys.exit("%s did not start" % what)


def start_resident(work, build, workers, port):
    """velbrin-fcgi and php-fpm on unix sockets, nginx in front of both on the port."""
    home, site, run = (os.path.join(work, d) for d in ("home", "site", "run"))
    with open(os.path.join(home, "v.config"), "w") as f:
        f.write("127.0.0.1:%d %s\n" % (port, site))
    procs = []
    vsock = os.path.join(run, "velbrin.sock")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "V_HOME": home, "TMP_DIR": os.path.join(work, "tmp")}
    log = open(os.path.join(work, "servers.log"), "ab")
    procs.append(subprocess.Popen([os.path.join(build, "velbrin-fcgi"), "--listen", "unix:" + vsock,
                                   "--workers", str(workers), "--socket-mode", "0666", "--chdir", site],
                                  env=env, stdout=log, stderr=log))
    wait_for(vsock, procs[-1], "velbrin-fcgi")
    fpm = shutil.which("php-fpm8.2") or shutil.which("php-fpm")
    psock = os.path.join(run, "php.sock")
    if fpm:
        conf = os.path.join(work, "php-fpm.conf")
        user = "user = nobody\ngroup = nogroup\n" if ROOT else ""
        with open(conf, "w") as f:
            f.write(f"""[global]
pid = {run}/php-fpm.pid
error_log = {work}/php-fpm.log
daemonize = no
[www]
{user}listen = {psock}
listen.mode = 0666
pm = static
pm.max_children = {workers}
""")
        procs.append(subprocess.Popen([fpm, "-y", conf, "-n"] + (["-R"] if ROOT else []), stdout=log, stderr=log))
        wait_for(psock, procs[-1], "php-fpm")
    temp = os.path.join(work, "nginx-temp")
    os.makedirs(temp)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
worker_processes 4;
pid {run}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {site};
        location ~ ^/f(/|$) {{
            fastcgi_param HTTP_HOST $host:$server_port;
            include /etc/nginx/fastcgi_params;
            fastcgi_split_path_info ^(/f)(/.*)$;
            fastcgi_param PATH_INFO $fastcgi_path_info if_not_empty;
            fastcgi_pass unix:{vsock};
        }}
        location ~ \\.php$ {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_pass unix:{psock};
        }}
    }}
}}
""")
    procs.append(subprocess.Popen(["nginx", "-p", work, "-c", conf, "-e", work + "/nginx-error.log"],
                                  stdout=log, stderr=log))
    for _ in range(500):
        try:
            fetch("http://127.0.0.1:%d/f/hello.x" % port)
            break
        except OSError:
            time.sleep(0.02)
    return procs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--page-connections", type=int, default=16)
    ap.add_argument("--workers", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--out")
    opts = ap.parse_args()
    build = os.path.abspath(opts.build)
    work = tempfile.mkdtemp(prefix="vbfcgibench.")
    os.chmod(work, 0o755)
    procs = []
    try:
        for d in ("home", "site", "run", "tmp"):
            os.makedirs(os.path.join(work, d))
        for f in ("web/hello.x", "web/hello.php", "loop/loop.x"):
            shutil.copy(os.path.join(HERE, "..", f), os.path.join(work, "site"))
        port = free_port()
        procs = start_resident(work, build, opts.workers, port)
        base = "http://127.0.0.1:%d" % port
        hello, more = b"Hello, world!\n", opts.page_connections
        # (name, URL, the end of the page's answer, wrk's connections)
        targets = [("velbrin-fcgi", base + "/f/hello.x", hello, opts.connections)]
        if len(procs) == 3:
            targets.append(("php-fpm", base + "/hello.php", hello, opts.connections))
        site_fcgi = FcgiSiteServer(SITE, os.path.join(build, "velbrin-fcgi"))
        site_fcgi.workers, site_fcgi.nginx_workers = opts.workers, 4   # as the hello page's stack
        with WebServer(os.path.join(work, "site"), {"/v": os.path.join(build, "velbrin")}) as cgi, \
                site_fcgi, SiteServer(SITE, os.path.join(build, "velbrin")) as site_cgi:
            loop_end = b"pass 100000 of 100000\n"
            targets += [("velbrin (CGI, lighttpd)", cgi.base + "/v/hello.x", hello, opts.connections),
                        ("velbrin-fcgi [loop.x]", base + "/f/loop.x", loop_end, more),
                        ("velbrin (CGI, lighttpd) [loop.x]", cgi.base + "/v/loop.x", loop_end, more),
                        ("velbrin-fcgi [index.x]", site_fcgi.base + "/v/index.x", b"</body></html>\n", more),
                        ("velbrin (CGI, lighttpd) [index.x]", site_cgi.base + "/v/index.x", b"</body></html>\n",
                         more)]
            for name, url, end, _ in targets:
                status, _, body = fetch(url)
                if status != 200 or not body.endswith(end) or b"Site error" in body:
                    sys.exit("%s does not serve the page: %d %r" % (name, status, body[-300:]))
            samples = {name: [] for name, *_ in targets}
            for rnd in range(opts.rounds):
                for name, url, _, conns in targets:
                    rate, p99, errors = wrk(url, opts.seconds, conns)
                    samples[name].append((rate, p99, errors))
                    print("round %d %-34s %10.1f req/s  p99 %7.2f ms%s" % (rnd + 1, name, rate, p99,
                          "  (ERRORS)" if errors else ""), flush=True)
        rows = {}
        for name, runs in samples.items():
            runs = sorted(runs)
            rows[name] = runs[len(runs) // 2] + (any(e for _, _, e in runs),)

        def table(names):
            lines = ["| program | requests/s | p99 ms | errors |", "|---|---:|---:|---|"]
            for name in names:
                rate, p99, _, errors = rows[name]
                lines.append("| %s | %.0f | %.2f | %s |" % (name, rate, p99, "yes" if errors else "no"))
            return lines + [""]
        lines = table(n for n in rows if "[" not in n)
        f = rows["velbrin-fcgi"]
        if "php-fpm" in rows:
            lines.append("velbrin-fcgi / php-fpm = %.2f (target >= 1.0), p99 %.2f ms against %.2f ms (target: no worse)"
                         % (f[0] / rows["php-fpm"][0], f[1], rows["php-fpm"][1]))
        lines.append("velbrin-fcgi / velbrin CGI = %.2f (target >= 5)" % (f[0] / rows["velbrin (CGI, lighttpd)"][0]))
        lines += ["", "bench/loop's loop.x (100 000 passes, 2 MB of output) beside the hello page, and the example "
                  "site's front page index.x served as scripts/demo serves it, without the database; wrk -t4 -c%d "
                  "-d%ds, the same rounds" % (more, opts.seconds), ""]
        lines += table(n for n in rows if "[" in n)
        for page in ("loop.x", "index.x"):
            fcgi, cgi_row = rows["velbrin-fcgi [%s]" % page], rows["velbrin (CGI, lighttpd) [%s]" % page]
            lines.append("%s: velbrin-fcgi / velbrin CGI = %.2f (target > 1), p99 %.2f ms against %.2f ms"
                         % (page, fcgi[0] / cgi_row[0], fcgi[1], cgi_row[1]))
        text = ("hello page, wrk -t4 -c%d -d%ds, median of %d interleaved rounds, %d workers each, %d cores\n\n"
                % (opts.connections, opts.seconds, opts.rounds, opts.workers, os.cpu_count())
                + "\n".join(lines) + "\n")
        print(text)
        if opts.out:
            with open(opts.out, "w") as fo:
                fo.write(text)
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
