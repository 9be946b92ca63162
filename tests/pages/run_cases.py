#!/usr/bin/env python3
"""Page-case runner: runs the real interpreter on the cases of one table file.

A table is a TOML file of [[case]] entries. Each case runs in a scratch directory of its own:

    <scratch>/site   the working directory and, without a v.config, the site root
    <scratch>/home   V_HOME (unless the case sets it)
    <scratch>/tmp    TMP_DIR (unless the case sets it)

Keys of a case (all optional except name):

    name      what the case shows
    page      text of site/page.x; when given and args is absent, args is ["page.x"]
    files     {relative path = text}: further files (site/..., home/..., tmp/...)
    modes     {relative path = octal mode text}: chmod after writing the files
    args      argument vector after the program name
    env       {name = value}: added to the environment; a value of false removes the name
    stdin     standard input (default: empty); or a list of pieces joined in order, each a
              text or [text, n] for the text repeated n times (a large body in a few lines)
    stdout    the expected standard output, byte-exact
    stdout_re a regular expression that must match the whole standard output instead
    contains  texts that must each occur in the standard output
    stderr_re a regular expression that must match somewhere in standard error
    status    the expected exit status (default 0)
    exists    glob patterns (relative to the scratch directory) that must match a file
    absent    glob patterns that must match nothing
    matches   {glob pattern = n}: patterns that must match exactly n files
    file_text {relative path = text}: files whose content must be exactly this
    file_re   {relative path = regex}: files whose whole content must match
    programs  basenames of the programs this case is for (default: every program)
    timeout   seconds (default 20)

Texts are taken as Latin-1, so "\\u00e9" is the single byte 0xE9. Every text and argument may
use @SITE@, @HOME@, @TMP@ and @SCRATCH@ for the scratch paths.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib


def subst(text, paths):
    for key, val in paths.items():
        text = text.replace("@" + key + "@", val)
    return text


def b(text, paths):
    return subst(text, paths).encode("latin-1")


def show(data):
    return data.decode("latin-1").encode("unicode_escape").decode("ascii")


def run_case(prog, case, keep, extra_env):
    scratch = tempfile.mkdtemp(prefix="vbcase.")
    paths = {
        "SCRATCH": scratch,
        "SITE": os.path.join(scratch, "site"),
        "HOME": os.path.join(scratch, "home"),
        "TMP": os.path.join(scratch, "tmp"),
    }
    for d in ("site", "home", "tmp"):
        os.makedirs(os.path.join(scratch, d))
    files = dict(case.get("files", {}))
    if "page" in case:
        files["site/page.x"] = case["page"]
    for rel, text in files.items():
        path = os.path.join(scratch, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b(text, paths))
    for rel, mode in case.get("modes", {}).items():
        os.chmod(os.path.join(scratch, rel), int(mode, 8))

    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "V_HOME": paths["HOME"],
        "TMP_DIR": paths["TMP"],
        "TZ": "UTC",
        "LC_ALL": "C",
    }
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update(extra_env)
    for key, val in case.get("env", {}).items():
        if val is False:
            env.pop(key, None)
        else:
            env[key] = subst(str(val), paths)
    args = case.get("args", ["page.x"] if "page" in case else [])
    argv = [prog] + [subst(a, paths) for a in args]
    stdin = case.get("stdin", "")
    if isinstance(stdin, list):
        stdin = "".join(p if isinstance(p, str) else p[0] * p[1] for p in stdin)
    stdin = b(stdin, paths)

    errors = []
    try:
        proc = subprocess.run(argv, input=stdin, capture_output=True, env=env,
                              cwd=paths["SITE"], timeout=case.get("timeout", 20))
    except subprocess.TimeoutExpired:
        errors.append("timed out")
        return errors, scratch
    out, err = proc.stdout, proc.stderr
    want_status = case.get("status", 0)
    if proc.returncode != want_status:
        errors.append("status %d, expected %d" % (proc.returncode, want_status))
    if "stdout" in case:
        want = b(case["stdout"], paths)
        if out != want:
            errors.append("stdout differs\n   got: %s\n  want: %s" % (show(out), show(want)))
    if "stdout_re" in case:
        pat = subst(case["stdout_re"], paths).encode("latin-1")
        if not re.fullmatch(pat, out, re.S):
            errors.append("stdout does not match /%s/\n   got: %s" % (case["stdout_re"], show(out)))
    for text in case.get("contains", []):
        if b(text, paths) not in out:
            errors.append("stdout lacks %r\n   got: %s" % (text, show(out)))
    if "stderr_re" in case:
        pat = subst(case["stderr_re"], paths).encode("latin-1")
        if not re.search(pat, err, re.S):
            errors.append("stderr does not match /%s/\n   got: %s" % (case["stderr_re"], show(err)))
    for pat in case.get("exists", []):
        if not glob.glob(os.path.join(scratch, subst(pat, paths))):
            errors.append("no file matches %s" % pat)
    for pat in case.get("absent", []):
        hits = glob.glob(os.path.join(scratch, subst(pat, paths)))
        if hits:
            errors.append("files present: %s" % ", ".join(hits))
    for pat, n in case.get("matches", {}).items():
        hits = glob.glob(os.path.join(scratch, subst(pat, paths)))
        if len(hits) != n:
            errors.append("%s: %d files match, expected %d" % (pat, len(hits), n))
    for rel, text in case.get("file_text", {}).items():
        hits = glob.glob(os.path.join(scratch, subst(rel, paths)))
        if len(hits) != 1:
            errors.append("%s: %d files match" % (rel, len(hits)))
            continue
        with open(hits[0], "rb") as f:
            data = f.read()
        if data != b(text, paths):
            errors.append("%s differs\n   got: %s\n  want: %s" % (rel, show(data), show(b(text, paths))))
    for rel, pat in case.get("file_re", {}).items():
        hits = glob.glob(os.path.join(scratch, subst(rel, paths)))
        if len(hits) != 1:
            errors.append("%s: %d files match" % (rel, len(hits)))
            continue
        with open(hits[0], "rb") as f:
            data = f.read()
        if not re.fullmatch(subst(pat, paths).encode("latin-1"), data, re.S):
            errors.append("%s does not match /%s/\n   got: %s" % (rel, pat, show(data)))
    if (b"AddressSanitizer" in err or b"runtime error:" in err or b"LeakSanitizer" in err):
        errors.append("sanitizer report:\n" + err.decode("latin-1")[-3000:])
    if errors and err:
        errors.append("stderr: " + show(err[-2000:]))
    return errors, scratch


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", required=True)
    ap.add_argument("--keep", action="store_true", help="keep the scratch directories of failed cases")
    ap.add_argument("--only", help="run only cases whose name contains this text")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="add to the environment of every case")
    ap.add_argument("tables", nargs="+")
    opts = ap.parse_args()
    prog = os.path.abspath(opts.program)
    base = os.path.basename(prog)
    extra_env = dict(e.split("=", 1) for e in opts.env)
    passed = failed = skipped = 0
    for table in opts.tables:
        with open(table, "rb") as f:
            data = tomllib.load(f)
        for case in data.get("case", []):
            if "programs" in case and base not in case["programs"]:
                skipped += 1
                continue
            if opts.only and opts.only not in case["name"]:
                continue
            errors, scratch = run_case(prog, case, opts.keep, extra_env)
            if errors:
                failed += 1
                print("FAIL %s: %s" % (os.path.basename(table), case["name"]))
                for e in errors:
                    print("   " + e.replace("\n", "\n   "))
                if opts.keep:
                    print("   scratch: " + scratch)
                else:
                    shutil.rmtree(scratch, ignore_errors=True)
            else:
                passed += 1
                shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
