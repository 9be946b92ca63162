#!/usr/bin/env python3
"""Starts and stops a private MariaDB server for the tests.

    dbserver.py start DIR   data directory DIR/data, socket DIR/sock, networking off; creates the
                            database vbtest and the user vb (password vbpass) with rights on it
    dbserver.py stop DIR    stops the server of DIR by its pid and removes DIR

The server listens only on its Unix socket, so tests never touch a network address.
"""
import os
import shutil
import signal
import subprocess
import sys
import time


def server_binary():
    for name in ("/usr/sbin/mariadbd", "/usr/sbin/mysqld"):
        if os.path.exists(name):
            return name
    sys.exit("dbserver: no mariadbd found (scripts/setup installs mariadb-server)")


def client(sock, sql):
    subprocess.run(["mariadb", "--no-defaults", "-uroot", "-S", sock, "-e", sql], check=True,
                   stdout=subprocess.DEVNULL)


def start(d):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    data, sock, pid = os.path.join(d, "data"), os.path.join(d, "sock"), os.path.join(d, "pid")
    user = ["--user=root"] if os.geteuid() == 0 else []
    subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + data,
                    "--auth-root-authentication-method=normal", "--skip-test-db"] + user,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = open(os.path.join(d, "server.log"), "w")
    subprocess.Popen([server_binary(), "--no-defaults", "--datadir=" + data, "--socket=" + sock,
                      "--pid-file=" + pid, "--skip-networking", "--skip-grant-tables=0",
                      "--innodb-buffer-pool-size=32M", "--log-error=" + os.path.join(d, "error.log")] + user,
                     stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        if os.path.exists(sock) and os.path.exists(pid):
            try:
                client(sock, "select 1")
                break
            except subprocess.CalledProcessError:
                pass
        time.sleep(0.2)
    else:
        sys.exit("dbserver: server did not start; see " + os.path.join(d, "error.log"))
    client(sock, "create database vbtest; create user 'vb'@'localhost' identified by 'vbpass';"
                 " grant all on vbtest.* to 'vb'@'localhost'; flush privileges;")
    print("dbserver: running, socket " + sock)


def stop(d):
    pidfile = os.path.join(d, "pid")
    try:
        pid = int(open(pidfile).read().strip())
    except (OSError, ValueError):
        shutil.rmtree(d, ignore_errors=True)
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.2)
    else:
        os.kill(pid, signal.SIGKILL)
    shutil.rmtree(d, ignore_errors=True)
    print("dbserver: stopped")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit("usage: dbserver.py start|stop DIR")
    (start if sys.argv[1] == "start" else stop)(os.path.abspath(sys.argv[2]))
