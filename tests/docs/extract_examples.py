#!/usr/bin/env python3
"""Runs the examples of the documentation as page cases, so the manuals cannot drift from the program.

An example in a Markdown file is a fenced block whose info string starts with "velbrin":

    ```velbrin                the page (site/page.x)
    ```velbrin file=NAME      a further file of the next example: NAME below the site root, or
                              V_HOME/NAME, or TMP_DIR/NAME
    ```velbrin db             a page that needs the test database (run only with --db)
    ```velbrin norun          shown only, never run

The expected standard output is the next fenced block whose info string starts with "output"
(prose may stand between the page and it, another page may not):

    ```output                 the exact output; the block's lines each end with a line feed
    ```output noeol           the same without the last line feed
    ```output escapes         backslash escapes (\\r, \\t, \\xe9, \\\\) are read as in Python
    ```output re              a regular expression that must match the whole output

A comment "<!-- case: ... -->" before a page holds further keys of its case in TOML (args, env,
stdin, status, files, contains, exists, file_text, programs, ...), as tests/pages/run_cases.py
documents them. Every run example must check something: an output block or one of the keys
stdout, stdout_re, contains, file_text, file_re, exists.

Database examples (--db) run for velbrin only, with a v.config that names the database vbtest
and the arguments -V_USER vb -V_PASSWD vbpass unless the case gives its own; pass the server's
socket with --env MYSQL_SOCKET=... as for the other database tables.

    extract_examples.py [--db] [--write TABLE] [--program PROG [--env N=V ...]] FILE.md ...

writes the table (to TABLE, else to a scratch file) and, with --program, runs it through
run_cases.py, whose exit status it returns.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "pages", "run_cases.py")
CHECKS = ("stdout", "stdout_re", "contains", "file_text", "file_re", "exists")


class DocError(Exception):
    pass


def site_path(name):
    for prefix, folder in (("V_HOME/", "home/"), ("TMP_DIR/", "tmp/")):
        if name.startswith(prefix):
            return folder + name[len(prefix):]
    return "site/" + name


def blocks(path):
    """Yields ("fence", info, text, line) and ("case", toml-text, None, line) in file order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    heading = ""
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        if line.startswith("<!-- case:"):
            start = i
            text = line[len("<!-- case:"):]
            while "-->" not in text:
                i += 1
                if i >= len(lines):
                    raise DocError("%s:%d: case comment without -->" % (path, start + 1))
                text += "\n" + lines[i]
            yield "case", text[:text.index("-->")], heading, start + 1
        elif line.startswith("```"):
            start = i
            info = line[3:].strip()
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            if i >= len(lines):
                raise DocError("%s:%d: unclosed fence" % (path, start + 1))
            yield "fence", info, ("\n".join(body) + "\n" if body else ""), (start + 1, heading)
        i += 1


def collect(path, want_db):
    """The cases of one file, and the number of examples marked norun."""
    cases, norun = [], 0
    pending_files, pending_keys = {}, None
    current = None

    def finish():
        nonlocal current
        if current is None:
            return
        case, line = current
        current = None
        if case is None:
            return
        if not any(k in case for k in CHECKS):
            raise DocError("%s:%d: example checks nothing (no output block)" % (path, line))
        cases.append(case)

    for kind, info, body, where in blocks(path):
        if kind == "case":
            if pending_keys is not None:
                raise DocError("%s:%d: two case comments for one example" % (path, where))
            try:
                pending_keys = tomllib.loads(info)
            except tomllib.TOMLDecodeError as e:
                raise DocError("%s:%d: case comment: %s" % (path, where, e))
            continue
        words = info.split()
        if not words:
            continue
        line, heading = where
        if words[0] == "velbrin":
            opts = dict(w.split("=", 1) if "=" in w else (w, True) for w in words[1:])
            if "file" in opts:
                pending_files[site_path(opts["file"])] = body
                continue
            finish()
            keys, pending_keys = pending_keys or {}, None
            files, pending_files = pending_files, {}
            if opts.get("norun"):
                norun += 1
                current = (None, line)
                continue
            is_db = bool(opts.get("db"))
            if is_db != want_db:
                current = (None, line)
                continue
            case = {"name": "%s:%d %s" % (os.path.basename(path), line, heading), "page": body}
            if files:
                case["files"] = files
            if is_db:
                case["programs"] = ["velbrin"]
                case.setdefault("files", {}).setdefault("home/v.config", "shell:00 @SITE@ vbtest\n")
                case["args"] = ["page.x", "-V_USER", "vb", "-V_PASSWD", "vbpass"]
            for key, val in keys.items():
                if key == "files":
                    case.setdefault("files", {}).update(val)
                else:
                    case[key] = val
            current = (case, line)
        elif words[0] == "output":
            if current is None:
                raise DocError("%s:%d: output block without a page" % (path, line))
            case = current[0]
            if case is None:
                continue
            if "stdout" in case or "stdout_re" in case:
                raise DocError("%s:%d: second output for one example" % (path, line))
            text = body
            if "noeol" in words and text.endswith("\n"):
                text = text[:-1]
            if "escapes" in words:
                text = text.encode("latin-1").decode("unicode_escape")
            case["stdout_re" if "re" in words else "stdout"] = text
    finish()
    if pending_files or pending_keys is not None:
        raise DocError("%s: a file block or case comment at the end belongs to no example" % path)
    return cases, norun


def toml_str(s):
    out = ['"']
    for ch in s:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 32 or ord(ch) == 127 or ord(ch) > 126:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def toml_val(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        return toml_str(v)
    if isinstance(v, list):
        return "[" + ", ".join(toml_val(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{ " + ", ".join("%s = %s" % (toml_str(k), toml_val(x)) for k, x in v.items()) + " }"
    raise DocError("cannot write %r as TOML" % (v,))


def table(cases):
    parts = ["# Generated from the documentation by tests/docs/extract_examples.py; do not edit.\n"]
    for case in cases:
        parts.append("\n[[case]]\n")
        for key, val in case.items():
            parts.append("%s = %s\n" % (key, toml_val(val)))
    return "".join(parts)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--db", action="store_true", help="take only the examples that need the test database")
    ap.add_argument("--write", metavar="TABLE", help="write the case table here")
    ap.add_argument("--program", help="run the table with this interpreter")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("docs", nargs="+")
    opts = ap.parse_args()
    cases, norun = [], 0
    try:
        for doc in opts.docs:
            got, skipped = collect(doc, opts.db)
            cases += got
            norun += skipped
        text = table(cases)
        tomllib.loads(text)  # the table must read back
    except DocError as e:
        print("extract_examples: %s" % e)
        return 1
    if not cases:
        print("extract_examples: no examples found")
        return 1
    out = opts.write
    if not out:
        fd, out = tempfile.mkstemp(prefix="vbdocs.", suffix=".toml")
        os.close(fd)
    with open(out, "w", encoding="ascii") as f:
        f.write(text)
    print("extract_examples: %d examples%s, %d shown only -> %s"
          % (len(cases), " (database)" if opts.db else "", norun, out))
    if not opts.program:
        return 0
    cmd = [sys.executable, RUNNER, "--program", opts.program]
    for e in opts.env:
        cmd += ["--env", e]
    if opts.keep:
        cmd.append("--keep")
    sys.stdout.flush()
    status = subprocess.call(cmd + [out])
    if not opts.write:
        os.unlink(out)
    return status


if __name__ == "__main__":
    sys.exit(main())
