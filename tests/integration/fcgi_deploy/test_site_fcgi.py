#!/usr/bin/env python3
"""The example site's tests (tests/integration/site) against the stack scripts/demo serves by
default: nginx and velbrin-fcgi over the site's private MariaDB (fcgistack.py). The crawl
without a database still runs velbrin-nosql under lighttpd.

usage: test_site_fcgi.py --program PATH-OF-velbrin-fcgi --nosql PATH-OF-velbrin-nosql
Exit status 77: nginx is not installed.
"""
import os
import shutil
import stat
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "site"))
sys.path.insert(0, HERE)
import test_site  # noqa: E402
from test_site import Crawl, GuestBook, Gallery, ErrorPage  # noqa: E402,F401  (run from here)
from fcgistack import FcgiSiteServer  # noqa: E402


class Login(test_site.Login):
    def test_right_login_sets_the_cookie_and_shows_the_user(self):
        # nginx drops the blank that ends the program's Set-Cookie line, which lighttpd passes on.
        token, head, body = test_site.signin(test_site.DEMO_USER, test_site.DEMO_PASSWORD)
        self.assertRegex(head, r"(?m)^Set-Cookie: vb_session=%s; path=/;\r?$" % token)
        self.assertIn(b'<b id="welcome">demo</b>', body)
        self.assertEqual(self.signed_in_as(token), test_site.DEMO_USER)
        session = os.path.join(test_site.stack.web.tmp, "vbsession." + token)
        self.assertEqual(stat.S_IMODE(os.stat(session).st_mode) & 0o077, 0)

if __name__ == "__main__":
    if not shutil.which("nginx"):
        print("SKIP: nginx is not installed (scripts/setup installs it)")
        sys.exit(77)
    test_site.SERVER = FcgiSiteServer
    test_site.main()
