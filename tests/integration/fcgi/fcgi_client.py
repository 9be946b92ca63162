"""A small FastCGI client for the tests of velbrin-fcgi: one request at a time on a connection.

    c = Client("unix:/path") or Client("127.0.0.1:9000")
    out, status = c.request({"REQUEST_METHOD": "GET", ...}, b"body")

request() returns the FCGI_STDOUT bytes and the appStatus of FCGI_END_REQUEST; it raises
Closed when the server closes the connection before the end of the request.
"""
import socket
import struct

BEGIN, ABORT, END, PARAMS, STDIN, STDOUT, STDERR, GET_VALUES, GET_VALUES_RESULT, UNKNOWN = \
    1, 2, 3, 4, 5, 6, 7, 9, 10, 11


class Closed(Exception):
    pass


def connect(address, timeout=30):
    if address.startswith("unix:"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(address[5:])
    else:
        host, port = address.rsplit(":", 1)
        s = socket.create_connection((host, int(port)), timeout=timeout)
    return s


def record(rtype, rid, content=b""):
    out = b""
    while True:
        part, content = content[:65535], content[65535:]
        out += struct.pack(">BBHHBB", 1, rtype, rid, len(part), 0, 0) + part
        if not content:
            return out


def pairs(items):
    def length(n):
        return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
    out = b""
    for name, value in items:
        name = name.encode("latin-1") if isinstance(name, str) else name
        value = value.encode("latin-1") if isinstance(value, str) else value
        out += length(len(name)) + length(len(value)) + name + value
    return out


def parse_pairs(data):
    out, i = {}, 0
    while i < len(data):
        lens = []
        for _ in range(2):
            if data[i] < 128:
                lens.append(data[i])
                i += 1
            else:
                lens.append(struct.unpack(">I", data[i:i + 4])[0] & 0x7fffffff)
                i += 4
        name, value = data[i:i + lens[0]], data[i + lens[0]:i + lens[0] + lens[1]]
        out[name.decode()] = value.decode()
        i += lens[0] + lens[1]
    return out


class Client:
    def __init__(self, address, timeout=30):
        self.sock = connect(address, timeout)
        self.buf = b""
        self.stdout_records = 0
        self.held = []   # records of other requests that came while one was awaited

    def close(self):
        self.sock.close()

    def send(self, data):
        try:
            self.sock.sendall(data)
        except ConnectionError:
            raise Closed()

    def read_record(self):
        while True:
            if len(self.buf) >= 8:
                _, rtype, rid, clen, plen, _ = struct.unpack(">BBHHBB", self.buf[:8])
                if len(self.buf) >= 8 + clen + plen:
                    content = self.buf[8:8 + clen]
                    self.buf = self.buf[8 + clen + plen:]
                    return rtype, rid, content
            try:
                chunk = self.sock.recv(65536)
            except ConnectionError:
                chunk = b""
            if not chunk:
                raise Closed()
            self.buf += chunk

    def begin(self, params, body=b"", rid=1, keep=True, param_list=None):
        """Sends a whole request; param_list (name, value) pairs go after the params dict."""
        items = list(params.items()) + list(param_list or [])
        data = record(BEGIN, rid, struct.pack(">HB5x", 1, 1 if keep else 0))
        data += record(PARAMS, rid, pairs(items)) + record(PARAMS, rid)
        if body:
            data += record(STDIN, rid, body)
        data += record(STDIN, rid)
        self.send(data)

    def response(self, rid=1):
        out = b""
        self.stdout_records = 0
        while True:
            mine = [rec for rec in self.held if rec[1] == rid]
            if mine:
                self.held.remove(mine[0])
                rtype, r, content = mine[0]
            else:
                rtype, r, content = self.read_record()
            if r != rid:
                self.held.append((rtype, r, content))
                continue
            if rtype == STDOUT:
                out += content
                self.stdout_records += 1 if content else 0
            elif rtype == END:
                app, proto = struct.unpack(">IB3x", content)
                return out, app, proto

    def request(self, params, body=b"", **kw):
        self.begin(params, body, **kw)
        out, app, _ = self.response(kw.get("rid", 1))
        return out, app

    def get_values(self, names):
        self.send(record(GET_VALUES, 0, pairs((n, "") for n in names)))
        while True:
            rtype, _, content = self.read_record()
            if rtype == GET_VALUES_RESULT:
                return parse_pairs(content)


def request(address, params, body=b"", timeout=30):
    c = Client(address, timeout)
    try:
        return c.request(params, body, keep=False)
    finally:
        c.close()
