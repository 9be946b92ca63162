#!/usr/bin/env python3
"""Builds the fuzzers' seeds, dictionary and site from the page tables and the sources.

    make_corpus.py --tables DIR --src DIR --out DIR

writes into DIR:

    request/    one whole request per page case, in fuzz_request's input format
    transline/  the text lines of the page cases that hold a reference
    site/       the files the cases put beside their page (first one of each name wins),
                copied into the whole-request target's site at its start
    velbrin.dict  every <@keyword> of the command table, every prefix of the reference table
                and the date tokens, in libFuzzer's dictionary format

The request format: five lines (REQUEST_METHOD, QUERY_STRING, PATH_INFO, CONTENT_TYPE,
HTTP_COOKIE), then the page text, then a zero byte and the request body; a "+" before the
method turns the logs on. A case of the command-line mode becomes a GET request of its page.
"""
import argparse
import glob
import hashlib
import os
import re
import sys
import shutil
import tomllib

# The scratch places of a case, as the whole-request target lays them out (its working
# directory is the site).
PATHS = {"@SITE@": ".", "@HOME@": "../home", "@TMP@": "../tmp", "@SCRATCH@": ".."}


def subst(text):
    for key, val in PATHS.items():
        text = text.replace(key, val)
    return text.encode("latin-1", "replace")


def write_unique(folder, data):
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def request_seed(case):
    env = case.get("env", {})
    method = env.get("REQUEST_METHOD") or "GET"
    query = env.get("QUERY_STRING")
    if query is None or query is False:
        query = "V_PAGE=page.x" if "REQUEST_METHOD" not in env else ""
    head = [method, query]
    for key in ("PATH_INFO", "CONTENT_TYPE", "HTTP_COOKIE"):
        val = env.get(key)
        head.append(val if isinstance(val, str) else "")
    # A case that switches a log on runs with the logs on.
    if any(rel.startswith(("home/V_LOG", "home/V_TRACE", "home/V_DEBUG")) for rel in case.get("files", {})):
        head[0] = "+" + head[0]
    text = "\n".join(str(h).replace("\n", " ") for h in head) + "\n"
    stdin = case.get("stdin", "")
    if isinstance(stdin, list):
        # Pieces joined in order, as the case runner joins them; a [text, n] piece repeats.
        stdin = "".join(p if isinstance(p, str) else p[0] * p[1] for p in stdin)
    return subst(text) + subst(case.get("page", "")) + b"\0" + subst(stdin)


def dictionary(src):
    words = set()
    with open(os.path.join(src, "interp", "dispatch.cc"), encoding="utf-8") as f:
        table = f.read().split("v_CMD[] = {", 1)[1].split("};", 1)[0]
    # Each row starts with its keyword: line_cmd("set", ...), block_cmd(...), flow_word(...).
    for kw in re.findall(r'^\s*[a-z_]+\("([a-z0-9]+)"[,)]', table, re.M):
        words.add("<@%s>" % kw)
    if not {"<@set>", "<@while>", "<@end>"} <= words:
        sys.exit("make_corpus: the command rows of dispatch.cc were not found: update the pattern")
    with open(os.path.join(src, "values", "refs.cc"), encoding="utf-8") as f:
        refs = f.read()
    for pre in re.findall(r'prefix\(name, "([^"]+)"', refs):
        words.add("$(" + pre)
        words.add(pre)
    words.update(["+GET", "+POST", "$(", ")", "<@", "YYYY", "MM", "DD", "HH", "MI", "SS", "AAAA", "JJ"])
    return "".join('"%s"\n' % w.replace("\\", "\\\\").replace('"', '\\"') for w in sorted(words))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tables", required=True)
    ap.add_argument("--src", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    for sub in ("request", "transline", "site"):
        shutil.rmtree(os.path.join(args.out, sub), ignore_errors=True)
        os.makedirs(os.path.join(args.out, sub))
    for table in sorted(glob.glob(os.path.join(args.tables, "*.toml"))):
        with open(table, "rb") as f:
            cases = tomllib.load(f).get("case", [])
        for case in cases:
            write_unique(os.path.join(args.out, "request"), request_seed(case))
            for line in case.get("page", "").splitlines():
                if "$(" in line:
                    write_unique(os.path.join(args.out, "transline"), subst(line))
            for rel, text in case.get("files", {}).items():
                if not rel.startswith("site/") or rel == "site/page.x" or ".." in rel:
                    continue
                path = os.path.join(args.out, rel)
                if os.path.exists(path):
                    continue
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(subst(text))
    with open(os.path.join(args.out, "velbrin.dict"), "w", encoding="ascii") as f:
        f.write(dictionary(args.src))


if __name__ == "__main__":
    main()
