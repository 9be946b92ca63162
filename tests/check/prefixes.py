#!/usr/bin/env python3
"""Every function prefix that the reference evaluator (src/values/refs.cc) tests for is one that
velbrin-check knows: a page that uses each of them has no finding.

Usage: prefixes.py CHECKER REFS_CC
"""
import os
import re
import subprocess
import sys
import tempfile

checker, refs = sys.argv[1], sys.argv[2]
with open(refs) as f:
    prefixes = sorted(set(re.findall(r'prefix\(name, "([a-z0-9]+:)"', f.read())))
if len(prefixes) < 2:
    sys.exit("no prefix tests found in %s" % refs)
with tempfile.TemporaryDirectory() as d:
    page = os.path.join(d, "page.x")
    with open(page, "w") as f:
        f.write("".join("$(%sx)\n" % p for p in prefixes))
    proc = subprocess.run([checker, page], capture_output=True, text=True)
print("prefixes: " + " ".join(prefixes))
if proc.stdout or proc.returncode:
    sys.exit("velbrin-check does not know every prefix:\n" + proc.stdout)
