#!/usr/bin/env python3
"""Shared memory variables across real interpreter processes.

Usage: test_shm.py PROGRAM

Every case runs pages with the real program on System V segments whose keys this test picks for
itself (keys that do not exist when it starts); the segments it created are removed with ipcrm
by id when it ends, whatever the outcome. The segment bytes are inspected directly through the
C library (shmat from Python), so padding and missing terminators are seen as they are.
"""
import ctypes
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROG = None
libc = ctypes.CDLL(None, use_errno=True)
libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
libc.shmat.restype = ctypes.c_void_p
libc.shmdt.argtypes = [ctypes.c_void_p]

KEYS = []


def seg_id(key):
    """Id of the segment with this key, or None."""
    sid = libc.shmget(key, 0, 0)
    return None if sid < 0 else sid


def seg_bytes(key):
    sid = seg_id(key)
    info = seg_info(key)
    addr = libc.shmat(sid, None, 0)
    try:
        return ctypes.string_at(addr, info["bytes"])
    finally:
        libc.shmdt(addr)


def seg_write(key, offset, data):
    addr = libc.shmat(seg_id(key), None, 0)
    try:
        ctypes.memmove(addr + offset, data, len(data))
    finally:
        libc.shmdt(addr)


def seg_info(key):
    """perms (int) and bytes of the segment with this key, from ipcs."""
    out = subprocess.run(["ipcs", "-m"], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        cols = line.split()
        if len(cols) >= 5 and cols[0].startswith("0x") and int(cols[0], 16) == key & 0xFFFFFFFF:
            return {"perms": int(cols[3], 8), "bytes": int(cols[4])}
    return None


def pick_keys(n):
    while True:
        base = random.randrange(0x2B000000, 0x2BFF0000)
        keys = [base + i for i in range(n)]
        if all(seg_id(k) is None for k in keys):
            KEYS.extend(keys)
            return keys


def remove_segments():
    for key in KEYS:
        sid = seg_id(key)
        if sid is not None:
            subprocess.run(["ipcrm", "-m", str(sid)], check=False)


class Site:
    """A scratch site: pages are written into it and run with the real program."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vbshm.")
        for d in ("site", "home", "tmp"):
            os.makedirs(os.path.join(self.dir, d))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, page, env=None, stdin=subprocess.DEVNULL):
        path = os.path.join(self.dir, "site", "page%d.x" % random.randrange(1 << 30))
        with open(path, "w", encoding="latin-1") as f:
            f.write(page)
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
             "V_HOME": os.path.join(self.dir, "home"), "TMP_DIR": os.path.join(self.dir, "tmp")}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                e[k] = os.environ[k]
        e.update(env or {})
        return subprocess.Popen([PROG, os.path.basename(path)], cwd=os.path.join(self.dir, "site"),
                                env=e, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run(self, page, env=None):
        p = self.start(page, env)
        out, err = p.communicate(timeout=20)
        return p.returncode, out.decode("latin-1"), err.decode("latin-1")


class SharedMemory(unittest.TestCase):
    def setUp(self):
        self.site = Site()

    def tearDown(self):
        self.site.close()

    def run_ok(self, page, env=None):
        rc, out, err = self.site.run(page, env)
        self.assertNotRegex(err, "AddressSanitizer|runtime error:|LeakSanitizer")
        self.assertEqual(rc, 0, "status %d, output %r, stderr %r" % (rc, out, err))
        return out

    def test_two_processes_share_values_at_two_offsets(self):
        (k,) = pick_keys(1)
        # The first process binds two variables, puts, then waits on its standard input while a
        # second process changes one of them; what it shows afterwards comes from the segment.
        first = self.site.start(
            "<@shmat> counter %d 64 0 16 s1\n"
            "<@shmat> other %d 64 16 16 s2\n"
            "<@set> counter 42\n"
            "<@set> other hello\n"
            "$(s1) $(s2) [$(counter)] [$(other)]\n"
            "<@fgets> stdin go 10\n"
            "[$(counter)] [$(other)]\n" % (k, k),
            stdin=subprocess.PIPE)
        line = first.stdout.readline().decode()
        self.assertEqual(line, "0 0 [42] [hello]\n")
        out = self.run_ok(
            "<@shmat> c %d 64 0 16\n"
            "<@shmat> o %d 64 16 16\n"
            "seen [$(c)] [$(o)]\n"
            "<@set> c 7\n" % (k, k))
        self.assertEqual(out, "seen [42] [hello]\n")
        rest, _ = first.communicate(b"go\n", timeout=20)
        self.assertEqual(first.returncode, 0)
        self.assertEqual(rest.decode(), "[7] [hello]\n")
        info = seg_info(k)
        self.assertEqual(info["bytes"], 64)
        self.assertEqual(info["perms"], 0o600)
        self.assertEqual(seg_bytes(k)[:32], b"7" + b"\0" * 15 + b"hello" + b"\0" * 11)

    def test_put_bounds_padding_and_unterminated_reads(self):
        (k,) = pick_keys(1)
        self.run_ok("<@shmat> v %d 32 0 32\n<@set> v %s\n" % (k, "#" * 32))
        out = self.run_ok(
            "<@shmat> v %d 32 4 8 st\n"
            "<@set> v 0123456789\n"
            "[$(v)] $(len:v) $(st)\n"
            "<@vfputs> stdout v\n"
            "|\n"
            "<@set> v ab\n"
            "[$(v)] $(len:v)\n" % k)
        self.assertEqual(out, "[01234567] 8 0\n01234567|\n[ab] 2\n")
        self.assertEqual(seg_bytes(k), b"####ab" + b"\0" * 6 + b"#" * 20)
        # An area that fills the segment's end with no zero byte is read within the segment.
        seg_write(k, 0, b"Z" * 32)
        out = self.run_ok("<@shmat> t %d 32 24 8\n[$(t)] $(len:t)\n" % k)
        self.assertEqual(out, "[ZZZZZZZZ] 8\n")

    def test_attach_table_rows_add_clear_and_detach(self):
        (k,) = pick_keys(1)
        names = ["v%d" % i for i in range(16)]
        page = "<@shmat> v0 %d 64 0 4 again\n" % k
        page += "".join("<@shmat> %s %d 64 %d 4 s%d\n" % (n, k, 4 * i, i) for i, n in enumerate(names))
        page += "<@shmat> v16 %d 64 0 4 s16\n" % k
        page += "".join("$(s%d)" % i for i in range(17)) + " $(again)\n"
        page += "[$(V_ERRMSG)]\n"
        page += "<@set> v1 one\n<@add> v1 more\n<@clear> v1\n<@clear> v*\n[$(v1)]\n"
        page += "<@shmdt> v1 d1\n<@shmdt> nosuch d2\n[$(v1)] $(d1) $(d2)\n"
        page += "<@shmat> v16 %d 64 0 4 s17\n$(s17)\n" % k
        out = self.run_ok(page)
        # A refused add leaves its tag line in the output as text; the clear is silent.
        self.assertEqual(out, "0" * 16 + "-1 0\n[## Reached MAX SHM list value]\n"
                         "<@add> v1 more[one]\n[] 0 0\n0\n")
        # The add wrote nothing and the clear removed nothing: the area still holds the put.
        self.assertEqual(seg_bytes(k)[4:8], b"one\0")
        self.assertIsNotNone(seg_id(k), "a detach leaves the segment in place")

    def test_refused_attachments_leave_texts_and_status(self):
        k, k2, big = pick_keys(3)
        self.run_ok("<@shmat> base %d 64 0 8\n" % k)
        cases = [
            ("neg size", "x %d -5 0 8" % k2, "## Cannot get SHM..."),
            ("huge size", "x %d 99999999999 0 8" % k2, "## Cannot get SHM..."),
            ("size beyond an existing segment", "x %d 128 0 8" % k, "## Cannot get SHM..."),
            ("key 0", "x 0 64 0 8", "## Cannot get SHM..."),
            ("key not a number", "x abc 64 0 8", "## Cannot get SHM..."),
            ("negative offset", "x %d 64 -1 8" % k, "## Cannot attach SHM..."),
            ("offset at the end", "x %d 64 64 1" % k, "## Cannot attach SHM..."),
            ("area past the end", "x %d 64 60 8" % k, "## Cannot attach SHM..."),
            ("huge offset", "x %d 64 99999999999 8" % k, "## Cannot attach SHM..."),
            ("negative len", "x %d 64 0 -8" % k, "## Cannot attach SHM..."),
            ("zero len", "x %d 64 0 0" % k, "## Cannot attach SHM..."),
            ("huge len", "x %d 64 0 99999999999" % k, "## Cannot attach SHM..."),
            ("len past 16 bits", "x %d 40000 0 32768" % big, "## Cannot attach SHM..."),
            ("32-character name", "%s %d 64 0 8" % ("n" * 32, k), "## Cannot attach SHM..."),
            ("8000-character name", "%s %d 64 0 8" % ("n" * 8000, k), "## Cannot attach SHM..."),
            ("fixed variable", "V_PID %d 64 0 8" % k, "## Cannot assign SHM Variable..."),
        ]
        for label, args, msg in cases:
            with self.subTest(label):
                out = self.run_ok("<@shmat> %s st\n$(st) [$(V_ERRMSG)]\n" % args)
                self.assertEqual(out, "-1 [%s]\n" % msg)
        self.assertIsNone(seg_id(k2), "refused sizes create no segment")
        # Size 0 attaches an existing segment whatever its size; a 31-character name fits.
        out = self.run_ok("<@shmat> %s %d 0 56 8 st\n$(st)\n" % ("n" * 31, k))
        self.assertEqual(out, "0\n")
        # The longest area a binding can hold.
        out = self.run_ok("<@shmat> x %d 40000 0 32767 st\n$(st)\n" % big)
        self.assertEqual(out, "0\n")

    def test_detach_of_a_shadowed_name_keeps_the_outer_binding(self):
        (k,) = pick_keys(1)
        # Inside the function its argument hides the shared variable: the detach there leaves
        # the attachment alone, so the variable still reads the segment after the return.
        out = self.run_ok(
            "<@shmat> x %d 64 0 8\n"
            "<@set> x kept\n"
            "<@function> f(x)\n"
            "<@shmdt> x st\n"
            "in [$(x)] $(st)\n"
            "<@end>\n"
            "<@call> f(arg)\n"
            "after [$(x)]\n"
            "<@shmdt> x st\n"
            "gone [$(x)] $(st)\n" % k)
        self.assertEqual(out, "in [arg] 0\nafter [kept]\ngone [] 0\n")

    def test_binding_made_inside_a_call_leaves_nothing_to_the_next_call(self):
        (k,) = pick_keys(1)
        # The argument's record is rebound inside the body and read through a test (which takes
        # a snapshot of the area); after the return, a second call binds the name in place again.
        out = self.run_ok(
            "<@shmat> x %d 64 0 4\n"
            "<@set> x abcd\n"
            "<@function> f(x)\n"
            "<@shmat> x %d 64 8 16\n"
            "<@set> x 0123456789abcdef\n"
            "<@if> filled x <@set> seen $(seen)+\n"
            "<@end>\n"
            "<@call> f(one)\n"
            "<@call> f(two)\n"
            "[$(x)] $(seen)\n" % (k, k))
        self.assertEqual(out, "[abcd] ++\n")

    def test_segment_mode_from_environment_or_v_env(self):
        k1, k2, k3 = pick_keys(3)
        self.run_ok("<@shmat> v %d 16 0 8\n" % k1, env={"V_SHM_MODE": "0640"})
        self.assertEqual(seg_info(k1)["perms"], 0o640)
        # A mode that is not an octal permission falls back to owner-only.
        self.run_ok("<@shmat> v %d 16 0 8\n" % k3, env={"V_SHM_MODE": "rw-all"})
        self.assertEqual(seg_info(k3)["perms"], 0o600)
        with open(os.path.join(self.site.dir, "home", "v.env"), "w") as f:
            f.write("V_SHM_MODE=0660\n")
        self.run_ok("<@shmat> v %d 16 0 8\n" % k2)
        self.assertEqual(seg_info(k2)["perms"], 0o660)


if __name__ == "__main__":
    PROG = os.path.abspath(sys.argv.pop(1))
    try:
        unittest.main(verbosity=2)
    finally:
        remove_segments()
