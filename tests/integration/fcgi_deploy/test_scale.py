#!/usr/bin/env python3
"""The web tier scaled out as docs/scaling.md sets it up (setup=scale): nginx over three
velbrin-fcgi servers on loopback, the servers' command line and nginx's upstream and location
taken from the document with only the addresses and paths replaced. wrk loads the page for
SECONDS seconds (30 by default); a third of the way in, one server is
killed (SIGKILL of its master and its workers at once). No request may fail: wrk reports no
socket error and no answer other than 2xx, and its script (check.lua) finds every body right.

usage: test_scale.py --program PATH-OF-velbrin-fcgi [--doc FILE] [--seconds N]
Exit status 77: nginx or wrk is not installed.
"""
import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "servers"))
import test_servers as ts  # noqa: E402

SERVERS = ("10.0.0.11:9000", "10.0.0.12:9000", "10.0.0.13:9000")
PAGE = "a=[$(a)] thrice=[$(expr:$(a)*3)]\n"
WANT = "\r\n<!-- Velbrin v.7.9 -->\n\na=[14] thrice=[42]\n"


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--doc", default=os.path.join(HERE, "..", "..", "..", "docs", "scaling.md"))
    ap.add_argument("--seconds", type=int, default=30)
    opts = ap.parse_args()
    missing = [b for b in ("nginx", "wrk") if not shutil.which(b)]
    if missing:
        print("SKIP: not installed: " + " ".join(missing))
        sys.exit(77)
    blocks = ts.setups(opts.doc)["scale"]
    command = [t for lang, t in blocks if lang == "sh"]
    upstream, location = [t for lang, t in blocks if lang == "nginx"]

    d = tempfile.mkdtemp(prefix="vbscale.")
    site, home, tmp, logs = (os.path.join(d, n) for n in ("site", "home", "tmp", "logs"))
    for p in (site, home, tmp, logs):
        os.makedirs(p)
    with open(os.path.join(site, "calc.x"), "w") as f:
        f.write(PAGE)
    port = ts.free_port()
    ports = [ts.free_port() for _ in SERVERS]
    with open(os.path.join(home, "v.env"), "w") as f:
        f.write("TMP_DIR=%s\n" % tmp)
    with open(os.path.join(home, "v.config"), "w") as f:
        f.write("127.0.0.1:%d %s\n" % (port, site))

    procs, result = [], 1
    try:
        for i, p in enumerate(ports):
            argv = shlex.split(ts.replace(command[0], [("/usr/sbin/velbrin-fcgi", os.path.abspath(opts.program)),
                                                       ("/etc/Velbrin", home), ("0.0.0.0:9000", "127.0.0.1:%d" % p),
                                                       ("10.0.0.2", "127.0.0.1")]))
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
            while argv[0] == "env" or "=" in argv[0]:
                word = argv.pop(0)
                if word != "env":
                    env.update([word.split("=", 1)])
            log = open(os.path.join(logs, "fcgi%d.log" % i), "wb")
            procs.append(subprocess.Popen(argv, env=env, cwd=site, stdout=log, stderr=log))
            ts.wait_until_ready(procs[-1], p, "velbrin-fcgi")
        conf = os.path.join(d, "nginx.conf")
        shutil.copy("/etc/nginx/fastcgi_params", d)
        up = ts.replace(upstream, [(s, "127.0.0.1:%d" % p) for s, p in zip(SERVERS, ports)])
        with open(conf, "w") as f:
            f.write(f'''daemon off;
worker_processes 2;
pid {d}/nginx.pid;
error_log {logs}/error.log;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {d}/body;
    fastcgi_temp_path {d}/fastcgi;
    proxy_temp_path {d}/proxy;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
{up}
    server {{
        listen 127.0.0.1:{port};
{location}
    }}
}}
''')
        nginx = subprocess.Popen(["nginx", "-p", d, "-c", conf, "-e", logs + "/error.log"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        ts.wait_until_ready(nginx, port, "nginx")

        wrk = subprocess.Popen(["wrk", "-t2", "-c16", "-d%ds" % opts.seconds, "-s", os.path.join(HERE, "check.lua"),
                                "http://127.0.0.1:%d/v/calc.x?a=14" % port],
                               env=dict(os.environ, WANT_BODY=WANT), stdout=subprocess.PIPE, text=True)
        time.sleep(opts.seconds / 3)
        victim = procs[1]
        for pid in [victim.pid] + children(victim.pid):
            os.kill(pid, signal.SIGKILL)
        victim.wait()
        out, _ = wrk.communicate(timeout=opts.seconds + 60)
        print(out)
        checked = re.search(r"checked: (\d+) good, (\d+) bad", out)
        sockets = re.search(r"Socket errors: (.*)", out)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        problems = []
        if wrk.returncode != 0 or not checked:
            problems.append("wrk failed (status %d)" % wrk.returncode)
        elif int(checked.group(2)) or int(checked.group(1)) < 1000:
            problems.append("%s good and %s bad answers" % checked.groups())
        if sockets:
            problems.append("socket errors: " + sockets.group(1))
        if non2xx:
            problems.append("%s answers not 2xx" % non2xx.group(1))
        if procs[0].poll() is not None or procs[2].poll() is not None:
            problems.append("a server that was not killed has ended")
        if problems:
            print("FAIL: " + "; ".join(problems))
        else:
            print("OK: one of three servers killed during the run, no request failed")
            result = 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if result:
            for name in sorted(os.listdir(logs)):
                with open(os.path.join(logs, name), errors="replace") as f:
                    sys.stdout.write("== %s\n%s" % (name, f.read()[-3000:]))
        shutil.rmtree(d, ignore_errors=True)
    sys.exit(result)


if __name__ == "__main__":
    main()
