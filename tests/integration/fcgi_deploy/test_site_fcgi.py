#!/usr/bin/env python3
"""The example site's tests (tests/integration/site) against the stack scripts/demo serves by
default: nginx and velbrin-fcgi over the site's private MariaDB (fcgistack.py). The crawl
without a database still runs velbrin-nosql under lighttpd.

usage: test_site_fcgi.py --program PATH-OF-velbrin-fcgi --nosql PATH-OF-velbrin-nosql
Exit status 77: nginx is not installed.
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "site"))
sys.path.insert(0, HERE)
import test_site  # noqa: E402
from test_site import Answers, Crawl, GuestBook, Gallery, ErrorPage, Login  # noqa: E402,F401  (run from here)
from fcgistack import FcgiSiteServer  # noqa: E402


if __name__ == "__main__":
    if not shutil.which("nginx"):
        print("SKIP: nginx is not installed (scripts/setup installs it)")
        sys.exit(77)
    test_site.SERVER = FcgiSiteServer
    test_site.main()
