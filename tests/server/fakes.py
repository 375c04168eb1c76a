"""Servers of a test's own that misbehave, for the clients' tests (qz activate,
Python's qz.activate): each accepts a bounded number of connections for a
bounded time and sends a bounded number of bytes; handlers take (conn, server)
and note what they read in server.requests."""

import base64
import json
import select
import socket
import threading
import time


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(sub, alg="RS256", exp=1900000000, **claims):
    """A compact JWS of the shape the server signs (the signature is not one)."""
    return ".".join([b64(json.dumps({"alg": alg, "typ": "JWT"}).encode()),
                     b64(json.dumps({"sub": sub, "exp": exp, **claims}).encode()),
                     b64(b"\x01" * 64)])


def reply(status, body=b"", headers=()):
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
    head = "HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n" % (status, len(body))
    for h in headers:
        head += h + "\r\n"
    return head.encode() + b"\r\n" + body


def read_request(conn):
    """(request line and headers as text, body) of one request; bounded in size."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = min(int(value), 65536)
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head.decode("latin-1"), body


class FakeServer:
    """Accepts connections on 127.0.0.1 (TLS with a context) and hands each to
    handler(conn, server) in a thread; what it saw is in .requests."""

    def __init__(self, handler, context=None, host="127.0.0.1", connections=8):
        self.handler, self.context = handler, context
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.bind((host, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.left = connections
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        deadline = time.monotonic() + 120
        while not self.stopping and self.left > 0 and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.left -= 1
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        try:
            conn.settimeout(30)
            if self.context is not None:
                conn = self.context.wrap_socket(conn, server_side=True)
            self.handler(conn, self)
        except (OSError, ValueError):  # a client that went away, or sent what a handler cannot read
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=10)
        self.sock.close()


def activation(conn, server, make_token=None, extra=None):
    """A good activation's reply for the machine the request names."""
    head, body = read_request(conn)
    server.requests.append((head, body))
    if head.startswith("DELETE "):
        conn.sendall(reply(204))
        return
    machine = json.loads(body)["machine"]
    answer = {"token": (make_token or token)(machine), "seats": {"used": 1, "total": 2}}
    answer.update(extra or {})
    conn.sendall(reply(201, answer))


def leases(first):
    """A floating licence's server whose leases last 3 s: its first heartbeat
    answered with status `first`, every other request granted."""
    def handler(conn, server):
        head, body = read_request(conn)
        server.requests.append((head, body))
        if head.startswith("DELETE "):
            conn.sendall(reply(204))
            return
        if head.startswith("POST /v1/leases "):
            server.machine = json.loads(body)["machine"]
        elif sum(h.startswith("POST /v1/leases/") for h, _ in server.requests) == 1:
            conn.sendall(reply(first, {"error": "heartbeat answered %d" % first}))
            return
        now = int(time.time())
        conn.sendall(reply(200, {"lease": "lease_x", "seats": {"used": 1, "total": 1},
                                 "token": token(server.machine, exp=now + 3, iat=now,
                                                jti="lease_x")}))
    return handler


def gib(conn, server, length=True):
    """A 1 GiB reply, streamed: never held in memory on either side."""
    read_request(conn)
    head = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
    head += "Content-Length: %d\r\n" % (1 << 30) if length else "Connection: close\r\n"
    conn.sendall(head.encode() + b"\r\n")
    block = b'{"token": "' + b"A" * 65536
    for _ in range((1 << 30) // len(block)):
        conn.sendall(block)


def drip(conn, server, prefix=b"HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n"):
    """`prefix`, then a byte every half second, at most 60 of them: of the body,
    or of a header's value when the prefix ends in one's name."""
    read_request(conn)
    conn.sendall(prefix)
    for _ in range(60):
        conn.sendall(b" " if prefix.endswith(b"\r\n\r\n") else b"x")
        time.sleep(0.5)


def fixed(data):
    def handler(conn, server):
        server.requests.append(read_request(conn))
        conn.sendall(data)
    return handler


def connect_proxy(conn, server):
    """A CONNECT proxy to 127.0.0.1 only, relaying for at most 30 s."""
    head, _ = read_request(conn)
    server.requests.append((head, b""))
    target = head.split(" ")[1] if head.startswith("CONNECT ") else ""
    host, _, port = target.rpartition(":")
    if host != "127.0.0.1":
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        return
    with socket.create_connection((host, int(port)), timeout=30) as up:
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([conn, up], [], [], 1)
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (up if s is conn else conn).sendall(data)
