#!/usr/bin/env python3
"""Mutation run over the fast tests: how many one-line faults in the core do the tests catch?

    tests/mutation/run.py gen [--seed N] [--per N] [--extra FILE] > mutants.json
    tests/mutation/run.py run mutants.json results.json [--workers N] [--labels-for-shm LABEL]
    tests/mutation/run.py report results.json [more results.json ...]

gen picks --per mutants in each folder of FOLDERS at random (fixed by --seed) among one-line
changes: a comparison or logical operator flipped, a constant 1 moved by one, a return value or a
boolean changed, a statement dropped. --extra adds hand-written mutants (a JSON list of
{"file", "line" (0-based), "old", "new", "desc"}).

run builds each mutant in a worker copy of the tree (rsync of the sources, one release build
per worker, incremental rebuilds) and runs ctest on the labels unit|pages, plus ostrad for a
mutant under ostrad/ and db for one under src/db/ (and the given label for src/commands/shm.cc).
A mutant that does not build is stillborn and left out; a failing test or a time-out kills it.
Results are written after every mutant, and a second run with the same results file goes on
where the first stopped. The worker copies live under build/mutation/ and are kept for the next
run; the tests are copied afresh each time, so a run after new tests measures them.

report prints the kill rate per folder and lists the survivors, which a person then reads: some
are equivalent (no input can tell them apart), the rest are faults no test sees.
"""
import argparse
import json
import os
import queue
import random
import re
import subprocess
import sys
import threading

TREE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORK = os.path.join(TREE, "build", "mutation")
FOLDERS = ["src/cgi", "src/values", "src/interp", "src/commands", "src/runtime", "ostrad",
           "src/db/common", "src/cond"]
OPS = [(" == ", " != "), (" != ", " == "), (" <= ", " < "), (" >= ", " > "), (" < ", " <= "),
       (" > ", " >= "), (" && ", " || "), (" || ", " && "), ("+ 1", "+ 2"), ("- 1", "- 2"),
       ("return 0;", "return 1;"), ("return -1;", "return 0;"), ("true", "false"), ("false", "true")]
# Statements whose removal leaves code that does not build or means nothing: declarations.
DECL = ("return", "int ", "char ", "long ", "size_t ", "const ", "bool ", "unsigned ", "V_", "auto ",
        "double ", "static ", "struct ", "va_", "FILE", "std::", "}")


def candidates(path):
    lines = open(os.path.join(TREE, path), encoding="latin-1").read().split("\n")
    out = []
    for i, line in enumerate(lines):
        s = line.strip()
        # Only lines inside a body; a line with a text literal only when it compares (the others
        # are messages, whose changes few tests would be expected to see).
        if not line.startswith("  ") or s.startswith(("//", "#")):
            continue
        if '"' in s and "==" not in s and "<" not in s:
            continue
        for a, b in OPS:
            if a in line:
                out.append((i, line.replace(a, b, 1), "op %r->%r" % (a.strip(), b.strip())))
        if s.endswith(";") and "(" in s and not s.startswith(DECL) and "=" not in s.split("(")[0]:
            out.append((i, "", "drop"))
    return lines, out


def gen(seed, per, extra):
    rnd = random.Random(seed)
    muts = []
    for folder in FOLDERS:
        pool = []
        for name in sorted(os.listdir(os.path.join(TREE, folder))):
            if name.endswith(".cc"):
                path = os.path.join(folder, name)
                lines, found = candidates(path)
                pool += [{"file": path, "line": i, "old": lines[i], "new": new, "desc": d}
                         for i, new, d in found]
        muts += rnd.sample(pool, min(per, len(pool)))
    return muts + extra


def labels_for(path, shm_label):
    labels = "unit|pages"
    if path.startswith("ostrad/"):
        labels += "|ostrad"
    if path.startswith("src/db/"):
        labels += "|db"
    if shm_label and path == "src/commands/shm.cc":
        labels += "|" + shm_label
    return labels


def rsync(src, dst):
    subprocess.run(["rsync", "-a", "--exclude", "build", "--exclude", ".git", src + "/", dst + "/"],
                   check=True)


def setup(worker, jobs):
    d = os.path.join(WORK, "w%d" % worker)
    if not os.path.isdir(d):
        os.makedirs(d)
        rsync(TREE, d)
    rsync(os.path.join(TREE, "tests"), os.path.join(d, "tests"))
    subprocess.run(f"cmake -S {d} -B {d}/build -DCMAKE_BUILD_TYPE=Release >/dev/null && "
                   f"cmake --build {d}/build -j{jobs} >/dev/null", shell=True, check=True)
    return d


def run_one(d, m, jobs, shm_label):
    path = os.path.join(d, m["file"])
    text = open(path, encoding="latin-1").read()
    lines = text.split("\n")
    if lines[m["line"]] != m["old"]:
        return "stale"
    lines[m["line"]] = m["new"]
    open(path, "w", encoding="latin-1").write("\n".join(lines))
    try:
        if subprocess.run(f"cmake --build {d}/build -j{jobs}", shell=True, capture_output=True).returncode:
            return "stillborn"
        try:
            t = subprocess.run(["ctest", "-L", labels_for(m["file"], shm_label), f"-j{jobs}", "--timeout", "60"],
                               cwd=os.path.join(d, "build"), capture_output=True, timeout=400, text=True)
        except subprocess.TimeoutExpired:
            return "killed: time-out"
        if t.returncode == 0:
            return "survived"
        return "killed: " + ",".join(re.findall(r"\d+ - (\S+)", t.stdout)[:4])
    finally:
        open(path, "w", encoding="latin-1").write(text)


def run(mfile, out, workers, shm_label):
    muts = json.load(open(mfile))
    results = json.load(open(out)) if os.path.exists(out) else []
    done = {(r["file"], r["line"], r["new"]) for r in results}
    todo = queue.Queue()
    for m in muts:
        if (m["file"], m["line"], m["new"]) not in done:
            todo.put(m)
    jobs = max(1, (os.cpu_count() or 2) // workers)
    lock = threading.Lock()

    def work(w):
        d = setup(w, jobs)
        while True:
            try:
                m = todo.get_nowait()
            except queue.Empty:
                return
            r = run_one(d, m, jobs, shm_label)
            with lock:
                results.append(dict(m, result=r))
                with open(out, "w") as f:
                    json.dump(results, f, indent=1)
                print(m["file"], m["line"] + 1, m["desc"], r, flush=True)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def report(files):
    # A later file's result for the same mutant replaces an earlier one (a run of the survivors).
    latest = {}
    for path in files:
        for r in json.load(open(path)):
            latest[(r["file"], r["line"], r["new"])] = r
    per = {}
    for r in latest.values():
        if r["result"] in ("stillborn", "stale"):
            continue
        folder = next(f for f in FOLDERS if r["file"].startswith(f + "/"))
        st = per.setdefault(folder, [0, 0])
        st[1] += 1
        st[0] += r["result"].startswith("killed")
    for folder in FOLDERS:
        if folder in per:
            k, n = per[folder]
            print(f"{folder:15} killed {k}/{n} = {100 * k / n:.0f}%")
    for r in latest.values():
        if r["result"] == "survived":
            print("survived", r["file"], r["line"] + 1, "|", r["old"].strip(), "=>", r["new"].strip() or "(dropped)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("gen")
    g.add_argument("--seed", type=int, default=14)
    g.add_argument("--per", type=int, default=11)
    g.add_argument("--extra")
    r = sub.add_parser("run")
    r.add_argument("mutants")
    r.add_argument("results")
    r.add_argument("--workers", type=int, default=4)
    r.add_argument("--labels-for-shm", default="")
    p = sub.add_parser("report")
    p.add_argument("results", nargs="+")
    a = ap.parse_args()
    if a.cmd == "gen":
        extra = json.load(open(a.extra)) if a.extra else []
        json.dump(gen(a.seed, a.per, extra), sys.stdout, indent=1)
    elif a.cmd == "run":
        run(a.mutants, a.results, a.workers, a.labels_for_shm)
    else:
        report(a.results)


if __name__ == "__main__":
    main()
