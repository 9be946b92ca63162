#!/usr/bin/env python3
"""The example site as a newcomer meets it: the same stack as scripts/demo (a private MariaDB with
the guest book, lighttpd, velbrin as the CGI handler) on free loopback ports, driven with curl.

The crawl follows every link of the front page and of the pages it leads to; then the guest book,
the login, the gallery and the error page are used the way a visitor would. A second crawl runs
the site under velbrin-nosql, where the guest book must show its notice instead of failing.

usage: test_site.py --program PATH/velbrin --nosql PATH/velbrin-nosql
"""
import argparse
import csv
import html
import io
import json
import html.parser
import os
import re
import subprocess
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sitestack import SiteStack, DEMO_USER, DEMO_PASSWORD  # noqa: E402

FATAL_FRAME = b"</table></table></table><hr><h3><pre>"
PROGRAM = NOSQL = None
SERVER = None   # the web server's class for SiteStack; None: its lighttpd
stack = None


def curl(base, path, *args):
    """(status, header text, body bytes) of one request. With -L curl follows redirects: the
    status and the body are then the last answer's, the header text holds every answer's."""
    cmd = ["curl", "-sS", "-i", "--max-time", "20", *args, base + path]
    r = subprocess.run(cmd, capture_output=True, check=True)
    heads, body = [], r.stdout
    while not heads or ("-L" in args and body.startswith(b"HTTP/")):
        head, _, body = body.partition(b"\r\n\r\n")
        heads.append(head)
    status = int(heads[-1].split(b" ", 2)[1])
    return status, b"\r\n\r\n".join(heads).decode("latin-1"), body


def get(path, *args):
    return curl(stack.base, path, *args)


def post(path, fields, *args, multipart=False):
    """A form sent with POST; fields is a list of (name, value) pairs (curl -F syntax for files)."""
    flag = "-F" if multipart else "--data-urlencode"
    opts = []
    for name, value in fields:
        opts += [flag, "%s=%s" % (name, value)]
    return get(path, *opts, *args)


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if tag == "a" and name == "href" and value:
                self.links.append(value)


def site_links(body, base):
    p = Links()
    p.feed(body.decode("utf-8", errors="replace"))
    out = []
    for href in p.links:
        u = urllib.parse.urlsplit(urllib.parse.urljoin(base + "/v/index.x", href))
        if "%s://%s" % (u.scheme, u.netloc) == base:
            out.append(u.path + ("?" + u.query if u.query else ""))
    return out


def crawl(base):
    """{path: (status, body, media type)} of the front page, every site link on it and every
    site link on those pages; paths with their %XX escapes decoded."""
    seen = {}
    level = ["/v/index.x"]
    for depth in range(3):
        following = []
        for path in level:
            key = urllib.parse.unquote(path)
            if key in seen:
                continue
            status, head, body = curl(base, path)
            m = re.search(r"(?im)^Content-Type: ([^;\r]*)", head)
            seen[key] = (status, body, m.group(1) if m else None)
            if depth < 2:
                following += site_links(body, base)
        level = following
    return seen


SESSION_COOKIE = re.compile(r"(?im)^Set-Cookie: vb_session=([0-9a-f]{32}); HttpOnly; SameSite=Lax; Path=/\r?$")


def signin(user=DEMO_USER, password=DEMO_PASSWORD):
    """(session token or None, header text, body) of a sign-in through login.x's form, its
    redirect followed with curl's cookie engine on, so that the page after it sees the cookie."""
    _, head, body = post("/v", [("V_PAGE", "login.x"), ("signin", "1"), ("user", user), ("password", password)],
                         "-L", "-b", "")
    m = SESSION_COOKIE.search(head)
    return (m.group(1) if m else None), head, body


def edit_token(session, entry_id):
    """The form token that the edit page gives the signed-in session."""
    _, _, body = get("/v/guestbook-edit.x?id=%d" % entry_id, "-b", "vb_session=" + session)
    m = re.search(rb'name="form_token" value="([0-9a-f]{32})"', body)
    assert m, body
    return m.group(1).decode()


def save_entry(entry_id, fields, session=None):
    """Body of the edit form sent back with fields, with the session's cookie when one is given."""
    cookie = ["-b", "vb_session=" + session] if session else []
    _, _, body = post("/v", [("V_PAGE", "guestbook-edit.x"), ("save", "1"), ("id", str(entry_id))] + fields,
                      "-L", *cookie)
    return body


def entry(body, entry_id):
    """(name, message) of one guest-book entry as the page shows it, HTML entities decoded."""
    m = re.search(r'<div class="entry" id="entry-%d"><b class="name">(.*?)</b>.*?'
                  r'<p class="message">(.*?)</p></div>' % entry_id, body.decode("utf-8"), re.S)
    return (html.unescape(m.group(1)), html.unescape(m.group(2))) if m else None


class Crawl(unittest.TestCase):
    def check_pages(self, pages, unavailable=()):
        """unavailable: the paths that must answer 503, as the pages that need the database do
        without one."""
        for path, (status, body, media) in pages.items():
            with self.subTest(path=path):
                # The one link to the error page's demonstration answers as a failed page does.
                expected = 503 if path in unavailable else 200
                self.assertEqual(status, 500 if path.endswith("errors.x?n=twelve") else expected)
                self.assertNotIn(FATAL_FRAME, body)
                self.assertNotIn(b"### ", body)
                if media == "text/html":
                    self.assertTrue(body.rstrip().endswith(b"</html>"), body[-300:])

    def test_every_link_answers_with_the_database(self):
        status, _, body = get("/")
        self.assertEqual((status, site_links(body, stack.base)), (200, ["/v/index.x"]))
        pages = crawl(stack.base)
        self.check_pages(pages)
        # The crawl reached every part of the site, the pages one level down included.
        for path in ("/v/guestbook.x", "/v/guestbook-edit.x?id=1", "/v/gallery.x", "/v/login.x",
                     "/v/form.x?name=Ada&colour=green", "/v/table.x?rows=6", "/v/cookies.x",
                     "/v/errors.x?n=twelve", "/v/source.x?file=guestbook.x", "/v/source.x?file=v.error",
                     "/v/api.x", "/v/export.x"):
            self.assertIn(path, pages)
        self.assertIn(b'id="entry-1"', pages["/v/guestbook.x"][1])
        self.assertIn(b'id="sign-in"', pages["/v/guestbook-edit.x?id=1"][1])
        self.assertNotIn(b"<form", pages["/v/guestbook-edit.x?id=1"][1])
        self.assertIn(b"&lt;@sql&gt; insert into guestbook", pages["/v/source.x?file=guestbook.x"][1])

    def test_every_link_answers_without_a_database(self):
        nosql = SiteStack(NOSQL, database=False).start()
        try:
            pages = crawl(nosql.base)
        finally:
            nosql.stop()
        self.check_pages(pages, unavailable=("/v/api.x", "/v/export.x"))
        for path in ("/v/guestbook.x", "/v/guestbook-edit.x?id=1"):
            self.assertIn(b"has no database", pages[path][1], path)
        self.assertIn(b"0 pictures in the gallery", pages["/v/gallery.x"][1])

    def test_signing_in_without_a_database_says_why(self):
        nosql = SiteStack(NOSQL, database=False).start()
        try:
            status, head, body = curl(nosql.base, "/v", "--data-urlencode", "V_PAGE=login.x", "--data-urlencode",
                                      "signin=1", "--data-urlencode", "user=" + DEMO_USER,
                                      "--data-urlencode", "password=" + DEMO_PASSWORD)
        finally:
            nosql.stop()
        self.assertEqual(status, 200, head)
        self.assertNotIn("Set-Cookie", head)
        self.assertRegex(body, rb'<div id="no-session">\n<p class="notice">[^<]*<code>velbrin-nosql</code>, which has'
                               rb' no database, so\nsigning in is not available here\.')
        self.assertNotIn(b"Signed in as", body)
        self.assertTrue(body.rstrip().endswith(b"</html>"), body[-300:])


def add_entry(case, name, message):
    """(id, body) of a new guest-book entry sent through the form, its redirect followed."""
    status, _, body = post("/v", [("V_PAGE", "guestbook.x"), ("add", "1"),
                                  ("name", name), ("message", message)], "-L")
    case.assertEqual(status, 200)
    m = re.search(rb'id="added">Thank you: your entry is number (\d+)', body)
    case.assertIsNotNone(m, body)
    return int(m.group(1)), body


class GuestBook(unittest.TestCase):
    def add(self, name, message):
        return add_entry(self, name, message)

    def test_add_and_edit_keep_the_text_exactly(self):
        name = "O'Brien \"Bob\" <b>"
        message = "It's a \\ backslash; a quote ' and \"two\";\nline two é; \\'; drop table guestbook; --"
        new_id, body = self.add(name, message)
        self.assertEqual(entry(body, new_id), (name, message))
        self.assertNotIn(b'"Bob" <b>', body)
        self.assertEqual(stack.sql("select name, message from guestbook where id = %d" % new_id),
                         "%s\t%s\n" % (name, message))

        session, _, _ = signin()
        _, _, body = get("/v/guestbook-edit.x?id=%d" % new_id, "-b", "vb_session=" + session)
        self.assertIn(b'value="O&#39;Brien &quot;Bob&quot; &lt;b&gt;"', body)
        edited = ("Edited; name \\", "changed ' \"; \\\\ end;")
        body = save_entry(new_id, [("form_token", edit_token(session, new_id)),
                                   ("name", edited[0]), ("message", edited[1])], session)
        self.assertIn(b'id="saved"', body)
        _, _, body = get("/v/guestbook.x")
        self.assertEqual(entry(body, new_id), edited)
        self.assertEqual(entry(body, 1)[0], "Ada")

    def test_refusals(self):
        cases = [
            ([("name", ""), ("message", "no name")], b"Please give your name."),
            ([("name", "x"), ("message", "")], b"Please write a message."),
            ([("name", "x" * 81), ("message", "long")], b"A name may have 80 characters."),
        ]
        before = stack.sql("select count(*) from guestbook")
        for fields, text in cases:
            with self.subTest(text=text):
                _, _, body = post("/v", [("V_PAGE", "guestbook.x"), ("add", "1")] + fields)
                self.assertIn(text, body)
        self.assertEqual(stack.sql("select count(*) from guestbook"), before)

    def test_edit_needs_a_signed_in_user_and_the_form_token_of_the_session(self):
        entry_id, _ = self.add("Kept", "unchanged")
        session, _, _ = signin()
        other, _, _ = signin()
        token = edit_token(session, entry_id)
        forged = [("name", "Forged"), ("message", "changed by a stranger")]
        cases = [
            ("anonymous", None, forged, b"Only a signed-in user may change an entry"),
            ("anonymous with a token", None, [("form_token", token)] + forged,
             b"Only a signed-in user may change an entry"),
            ("no token", session, forged, b"This form was not sent from this site"),
            ("empty token", session, [("form_token", "")] + forged, b"This form was not sent from this site"),
            ("another session's token", session, [("form_token", edit_token(other, entry_id))] + forged,
             b"This form was not sent from this site"),
            ("words in the token", session, [("form_token", "x == x")] + forged,
             b"This form was not sent from this site"),
            ("a longer token", session, [("form_token", token + "0")] + forged,
             b"This form was not sent from this site"),
        ]
        for what, cookie, fields, text in cases:
            with self.subTest(what):
                body = save_entry(entry_id, fields, cookie)
                self.assertIn(text, body)
                self.assertNotIn(b'id="saved"', body)
        self.assertEqual(stack.sql("select name, message from guestbook where id = %d" % entry_id),
                         "Kept\tunchanged\n")

    def test_over_long_fields_are_refused_before_any_statement(self):
        entry_id, _ = self.add("Short", "short")
        session, _, _ = signin()
        _, _, form = get("/v/guestbook-edit.x?id=%d" % entry_id, "-b", "vb_session=" + session)
        self.assertIn(b"at most 80 characters", form)
        self.assertIn(b"at most 2000 characters", form)
        token = edit_token(session, entry_id)
        cases = [
            ("x" * 81, "fine", b"A name may have 80 characters."),
            ("fine", "y" * 2001, b"A message may have 2000 characters."),
            ("fine", "'" * 9000, b"A message may have 2000 characters."),
        ]
        for name, message, text in cases:
            with self.subTest(text=text, size=len(message)):
                body = save_entry(entry_id, [("form_token", token), ("name", name), ("message", message)],
                                  session)
                self.assertIn(text, body)
                self.assertNotIn(b'id="saved"', body)
        self.assertEqual(stack.sql("select name, message from guestbook where id = %d" % entry_id),
                         "Short\tshort\n")

    def test_request_cannot_choose_the_login_or_fake_the_result(self):
        _, _, body = get("/v/guestbook.x?V_USER=root&V_PASSWD=x&V_BASE=mysql&added=%3Cscript%3E")
        self.assertIn(b'id="entry-1"', body)
        self.assertNotIn(b"<script>", body)
        self.assertNotIn(b'id="added"', body)

    def test_bad_entry_numbers_reach_the_error_page(self):
        for query in ("id=999999", "id=1%20or%201", "id=", "id=-1"):
            with self.subTest(query=query):
                _, _, body = get("/v/guestbook-edit.x?" + query)
                self.assertRegex(body, rb'<p class="error" id="errmsg"> (There is no guest-book entry'
                                       rb' with that number|Which entry\? The address names none)\.</p>')
                self.assertNotIn(b"<form", body)


class Answers(unittest.TestCase):
    """The pages' own HTTP answers: redirects after a POST, JSON, a download, failures."""
    NAME = '=HYPERLINK("x") </script> \\ é'
    MESSAGE = 'a, "b";\nline two\ttab <b>&</b>'

    def test_a_post_that_changed_data_is_answered_with_see_other(self):
        status, head, body = post("/v", [("V_PAGE", "guestbook.x"), ("add", "1"),
                                         ("name", "Redirected"), ("message", "by 303")])
        m = re.search(r"(?im)^Location: (/v/guestbook\.x\?entry=(\d+)#entry-(\d+))\r?$", head)
        self.assertEqual(status, 303, head)
        self.assertTrue(m and m.group(2) == m.group(3), head)
        self.assertNotIn(b"<html", body)
        status, _, body = get(m.group(1))
        self.assertEqual(status, 200)
        self.assertIn(b'id="added">Thank you: your entry is number %s.' % m.group(2).encode(), body)

        session, _, _ = signin()
        status, head, _ = post("/v", [("V_PAGE", "guestbook-edit.x"), ("save", "1"), ("id", m.group(2)),
                                      ("form_token", edit_token(session, int(m.group(2)))),
                                      ("name", "Edited"), ("message", "again")], "-b", "vb_session=" + session)
        self.assertEqual(status, 303, head)
        self.assertRegex(head, r"(?im)^Location: /v/guestbook-edit\.x\?id=%s&saved=1\r?$" % m.group(2))

    def test_the_list_as_json(self):
        entry_id, _ = add_entry(self, self.NAME, self.MESSAGE)
        status, head, body = get("/v/api.x")
        self.assertEqual(status, 200)
        self.assertRegex(head, r"(?im)^Content-Type: application/json; charset=utf-8\r?$")
        entries = {e["id"]: e for e in json.loads(body.decode("utf-8"))["entries"]}
        self.assertEqual((entries[entry_id]["name"], entries[entry_id]["message"]), (self.NAME, self.MESSAGE))
        self.assertEqual(entries[1]["name"], "Ada")
        self.assertNotIn(b"</script>", body)

    def test_the_list_as_a_download(self):
        entry_id, _ = add_entry(self, self.NAME, self.MESSAGE)
        status, head, body = get("/v/export.x")
        self.assertEqual(status, 200)
        self.assertRegex(head, r'(?im)^Content-Disposition: attachment; filename="guestbook\.csv"\r?$')
        self.assertRegex(head, r"(?im)^Content-Type: text/csv; charset=utf-8\r?$")
        rows = list(csv.reader(io.StringIO(body.decode("utf-8"), newline="")))
        self.assertEqual(rows[0], ["id", "name", "message", "created"])
        row = {int(r[0]): r for r in rows[1:]}[entry_id]
        self.assertEqual(row[1:3], ["'" + self.NAME, self.MESSAGE])

    def test_failures_carry_their_status(self):
        for path, code in (("/v/no-such-page.x", 404), ("/v/v.error", 404), ("/v/errors.x?n=twelve", 500)):
            with self.subTest(path=path):
                self.assertEqual(get(path)[0], code)


class Login(unittest.TestCase):
    def signed_in_as(self, token, base=None):
        _, _, body = curl(base or stack.base, "/v/index.x", "-b", "vb_session=" + token)
        m = re.search(rb'Signed in as <b id="user">([^<]*)</b>', body)
        return m.group(1).decode() if m else None

    def test_wrong_logins_are_refused(self):
        for user, password in [(DEMO_USER, "wrong"), (DEMO_USER, "x == x"), ("x == x", "x == x"),
                               (DEMO_USER, DEMO_PASSWORD + " "), ("Demo", DEMO_PASSWORD), (DEMO_USER, "")]:
            with self.subTest(user=user, password=password):
                token, head, body = signin(user, password)
                self.assertIn(b'id="refused"', body)
                self.assertNotIn(b"Signed in as", body)
                self.assertNotIn("Set-Cookie", head)
                self.assertIsNone(token)

    def test_right_login_sets_the_cookie_and_shows_the_user(self):
        token, head, body = signin(DEMO_USER, DEMO_PASSWORD)
        self.assertIsNotNone(token, head)
        self.assertRegex(head, r"^HTTP/1\.1 303 See Other\r\n(?:.*\r\n)*Location: /v/login\.x\r\n")
        self.assertIn(b'<b id="welcome">demo</b>', body)
        self.assertEqual(self.signed_in_as(token), DEMO_USER)
        row = "select user, form_token from sessions where token = '%s'" % token
        self.assertEqual(stack.sql(row), "%s\t%s\n" % (DEMO_USER, edit_token(token, 1)))

        _, head, body = post("/v", [("V_PAGE", "login.x"), ("logout", "1")], "-L", "-b", "vb_session=" + token)
        self.assertIn("Set-Cookie: vb_session=; Max-Age=0; HttpOnly; SameSite=Lax; Path=/\r\n", head)
        self.assertIn(b'id="signed-out"', body)
        self.assertEqual(stack.sql(row), "")
        self.assertIsNone(self.signed_in_as(token))

    def test_a_session_made_on_one_server_is_known_on_another(self):
        token, _, _ = signin()
        other = stack.another_server()
        try:
            self.assertEqual(self.signed_in_as(token, other.base), DEMO_USER)
            curl(other.base, "/v", "--data-urlencode", "V_PAGE=login.x", "--data-urlencode", "logout=1",
                 "-b", "vb_session=" + token)
        finally:
            other.stop()
        self.assertIsNone(self.signed_in_as(token))

    def test_forged_sessions_are_not_signed_in(self):
        # Rows that no page stores: a token of the right shape signs in, the others are never
        # looked up, so their rows do not count.
        good, upper = "0123456789abcdef" * 2, "0123456789ABCDEF" * 2
        for token in (good, upper, "short", "' or ''='"):
            stack.sql("insert into sessions (token, user, form_token) values ('%s', 'demo', '%s')"
                      % (token.replace("'", "''"), "f" * 32))
        self.assertEqual(self.signed_in_as(good), DEMO_USER)
        for cookie in ("0" * 32, upper, "short", "' or ''='", "' or '1'='1", ""):
            with self.subTest(cookie=cookie):
                self.assertIsNone(self.signed_in_as(cookie))
        _, _, body = get("/v/index.x?login_user=demo")
        self.assertNotIn(b"Signed in as", body)


class Gallery(unittest.TestCase):
    PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) + b"\r\n--x\r\n\x00end"

    def upload(self, filename, content=PNG):
        src = os.path.join(stack.web.scratch, "upload.src")
        with open(src, "wb") as f:
            f.write(content)
        return post("/v", [("V_PAGE", "gallery.x"), ("picture", "@%s;filename=%s" % (src, filename))],
                    "-L", multipart=True)

    def test_upload_is_saved_listed_and_served(self):
        _, _, body = self.upload("Sunset_2-b.PNG")
        self.assertIn(b'id="stored">Saved as <code>Sunset_2-b.PNG</code>', body)
        with open(os.path.join(stack.web.gallery, "Sunset_2-b.PNG"), "rb") as f:
            self.assertEqual(f.read(), self.PNG)
        self.assertEqual([n for n in os.listdir(stack.web.tmp) if n.startswith("Sunset")], [])
        _, _, body = get("/v/gallery.x")
        self.assertIn(b'<figcaption class="file">Sunset_2-b.PNG, %d bytes</figcaption>' % len(self.PNG), body)
        self.assertIn(b'<img src="/gallery/Sunset%5f2%2db%2ePNG"', body)
        status, head, served = get("/gallery/Sunset_2-b.PNG")
        self.assertEqual((status, served), (200, self.PNG))
        self.assertRegex(head, r"(?im)^Content-Type: image/png")

    def test_refused_uploads_leave_nothing_in_the_gallery(self):
        before = sorted(os.listdir(stack.web.gallery))
        cases = [
            ("notes.txt", b"Only pictures"),
            ("a b.png", b"letters, digits, dots, dashes and underscores only"),
            ("x$(id).png", b"letters, digits, dots, dashes and underscores only"),
            (".hidden.png", b"letters, digits, dots, dashes and underscores only"),
            ("-rf.png", b"letters, digits, dots, dashes and underscores only"),
        ]
        for filename, text in cases:
            with self.subTest(filename=filename):
                _, _, body = self.upload(filename)
                self.assertIn(text, body)
        self.assertEqual(sorted(os.listdir(stack.web.gallery)), before)
        left = [n for n in os.listdir(stack.web.tmp) if any(n.startswith(f + "..") for f, _ in cases)]
        self.assertEqual(left, [])

    def test_a_named_path_is_not_taken_for_an_upload(self):
        victim = os.path.join(stack.web.tmp, "victim..1.0")
        with open(victim, "w") as f:
            f.write("keep")
        site_file = os.path.join(stack.web.site, "v.error")
        for value in ("/etc/passwd", victim, site_file):
            with self.subTest(value=value):
                _, _, body = get("/v/gallery.x?picture=" + urllib.parse.quote(value))
                self.assertIn(b"That was not an uploaded file.", body)
        self.assertTrue(os.path.exists(victim))
        self.assertTrue(os.path.exists(site_file))


class ErrorPage(unittest.TestCase):
    def test_error_shows_the_message_escaped(self):
        status, _, body = get("/v/errors.x?n=%3Cb%3Etwelve%27")
        self.assertEqual(status, 500)
        self.assertNotIn(FATAL_FRAME, body)
        self.assertIn(b"<title>Velbrin example: Something went wrong</title>", body)
        self.assertIn(b'<p class="error" id="errmsg"> &quot;&lt;b&gt;twelve&#39;&quot; is not a whole number:'
                      b' this page counts only in digits.</p>', body)
        self.assertNotIn(b"doubled", body)
        _, _, body = get("/v/errors.x?n=21")
        self.assertIn(b"21 doubled is 42.", body)

    def test_a_page_named_as_its_own_error_page_shows_request_values_as_text(self):
        attack = urllib.parse.quote('"><script>alert(1)</script>')
        for path in ("/v/errors.x?V_ERROR=errors.x&n=" + attack,
                     "/v/guestbook-edit.x?V_ERROR=guestbook-edit.x&id=" + attack):
            with self.subTest(path=path):
                _, _, body = get(path)
                self.assertNotIn(b"<script>", body)


def main():
    global PROGRAM, NOSQL, stack
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--nosql", required=True)
    opts, rest = ap.parse_known_args()
    PROGRAM, NOSQL = opts.program, opts.nosql
    stack = SiteStack(PROGRAM, server=SERVER).start()
    prog = None
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    finally:
        if prog is None or not prog.result.wasSuccessful():
            sys.stderr.write(stack.web.errorlog())
        stack.stop()
    sys.exit(0 if prog and prog.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
