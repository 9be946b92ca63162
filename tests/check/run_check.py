#!/usr/bin/env python3
"""Runs velbrin-check on the cases of one table file.

A table is a TOML file of [[case]] entries. Each case runs in a scratch directory of its own,
which is also the working directory (the site root of relative includes and page names):

    name      what the case shows
    page      text of page.x; when given and args is absent, args is ["page.x"]
    files     {relative path = text}: further files
    args      argument vector after the program name
    env       {name = value}: added to the environment
    stdout    the expected standard output, byte-exact (default: empty)
    status    the expected exit status (default 0)

Every text and argument may use @SOURCE@ for the source tree. Findings name their files as
given, so a case's expected output is the same in every scratch directory.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import tomllib


def run_case(prog, source, case):
    scratch = tempfile.mkdtemp(prefix="vbcheck.")
    try:
        files = dict(case.get("files", {}))
        if "page" in case:
            files["page.x"] = case["page"]
        for rel, text in files.items():
            path = os.path.join(scratch, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        args = case.get("args", ["page.x"] if "page" in case else [])
        args = [a.replace("@SOURCE@", source) for a in args]
        env = dict(os.environ)
        env.pop("V_PAGE_SUFFIXES", None)
        env.update(case.get("env", {}))
        proc = subprocess.run([prog] + args, cwd=scratch, env=env, capture_output=True, text=True, timeout=20)
        errors = []
        want = case.get("stdout", "").replace("@SOURCE@", source)
        if proc.stdout != want:
            errors.append("stdout:\n%s\nwanted:\n%s" % (proc.stdout, want))
        if proc.returncode != case.get("status", 0):
            errors.append("status %d, wanted %d (stderr: %s)" % (proc.returncode, case.get("status", 0), proc.stderr))
        return errors
    finally:
        shutil.rmtree(scratch)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("table")
    opts = ap.parse_args()
    with open(opts.table, "rb") as f:
        cases = tomllib.load(f)["case"]
    failed = 0
    for case in cases:
        errors = run_case(os.path.abspath(opts.program), os.path.abspath(opts.source), case)
        print("%s: %s" % ("FAIL" if errors else "ok", case["name"]))
        for e in errors:
            print("  " + e.replace("\n", "\n  "))
        failed += bool(errors)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
