#!/usr/bin/env python3
"""Requests per second through one lighttpd, in one run, for the hello page served by velbrin,
velbrin-nosql, a minimal C CGI program printing the same bytes (the floor) and php-cgi on the
equivalent PHP page. Each is loaded with wrk for the same time and connection count after its
response was checked.

usage: bench.py --build DIR [--seconds 10] [--connections 32] [--out result.md]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "integration", "web"))
from webserver import WebServer, fetch  # noqa: E402


def wrk(url, seconds, conns):
    r = subprocess.run(["wrk", "-t4", "-c%d" % conns, "-d%ds" % seconds, "--timeout", "10s", url],
                       capture_output=True, text=True, check=True)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))
    errors = "Socket errors" in r.stdout or "Non-2xx" in r.stdout
    return rate, errors, r.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds over all programs; each program's median rate is reported")
    ap.add_argument("--out")
    opts = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vbbench.")
    try:
        floor = os.path.join(work, "floor")
        subprocess.run(["cc", "-O2", "-o", floor, os.path.join(HERE, "floor.c")], check=True)
        site = os.path.join(work, "site")
        os.makedirs(site)
        for f in ("hello.x", "hello.php"):
            shutil.copy(os.path.join(HERE, f), site)
        php = shutil.which("php-cgi")
        handlers = {"/v": os.path.join(opts.build, "velbrin"),
                    "/n": os.path.join(opts.build, "velbrin-nosql"),
                    "/c": floor}
        extra = '$HTTP["url"] =~ "\\.php$" { cgi.assign = (".php" => "%s") }' % php if php else ""
        targets = [("velbrin", "/v/hello.x"), ("velbrin-nosql", "/n/hello.x"),
                   ("C floor", "/c"), ("php-cgi", "/hello.php")]
        if not php:
            targets.pop()
        samples = {name: [] for name, _ in targets}
        failed = {name: False for name, _ in targets}
        with WebServer(site, handlers, extra_conf=extra) as server:
            for name, path in targets:
                status, _, body = fetch(server.base + path)
                if status != 200 or not body.endswith(b"Hello, world!\n"):
                    sys.exit("%s does not serve the page: %d %r" % (name, status, body))
            # Rounds interleave the programs so that a change in the machine's load falls on all.
            for rnd in range(opts.rounds):
                for name, path in targets:
                    rate, errors, out = wrk(server.base + path, opts.seconds, opts.connections)
                    samples[name].append(rate)
                    failed[name] |= errors
                    print("round %d %-14s %10.1f req/s%s" % (rnd + 1, name, rate, "  (ERRORS)" if errors else ""),
                          flush=True)
        rows = {name: (sorted(v)[len(v) // 2], failed[name]) for name, v in samples.items()}
        fl = rows["C floor"][0]
        lines = ["| program | requests/s | vs C floor | errors |", "|---|---:|---:|---|"]
        for name, (rate, errors) in rows.items():
            lines.append("| %s | %.0f | %.2f | %s |" % (name, rate, rate / fl, "yes" if errors else "no"))
        lines.append("")
        lines.append("velbrin-nosql / floor = %.2f (target >= 0.9)" % (rows["velbrin-nosql"][0] / fl))
        if "php-cgi" in rows:
            lines.append("velbrin / php-cgi = %.2f (target >= 4)" % (rows["velbrin"][0] / rows["php-cgi"][0]))
        text = ("hello page through lighttpd, wrk -t4 -c%d -d%ds, median of %d interleaved rounds, %d cores\n\n"
                % (opts.connections, opts.seconds, opts.rounds, os.cpu_count()) + "\n".join(lines) + "\n")
        print(text)
        if opts.out:
            with open(opts.out, "w") as f:
                f.write(text)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
