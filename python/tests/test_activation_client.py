"""qz.activate and qz.deactivate against servers of the test's own that
misbehave, on 127.0.0.1, through a CONNECT proxy of its own, and with
plain http:// to an address in a network namespace the test makes. Each
server accepts a bounded number of connections and sends a bounded number of
bytes."""
import base64
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

import qz

KEY = "7QK2-ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345"


def interface():
    for name in sorted(os.listdir("/sys/class/net")):
        try:
            with open(os.path.join("/sys/class/net", name, "address")) as f:
                mac = f.read().strip()
        except OSError:
            continue
        if len(mac) == 17 and mac != "00:00:00:00:00:00":
            return name, qz.machine_id_of_mac(mac)
    return None


@pytest.fixture
def machine():
    found = interface()
    if found is None:
        pytest.skip("no interface with a hardware address here")
    return found


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(sub, alg="RS256"):
    return ".".join([b64(json.dumps({"alg": alg}).encode()),
                     b64(json.dumps({"sub": sub, "exp": 1900000000}).encode()), b64(b"s" * 64)])


def reply(status, body=b"", headers=()):
    if isinstance(body, dict):
        body = json.dumps(body).encode()
    head = "HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n" % (status, len(body))
    return (head + "".join(h + "\r\n" for h in headers) + "\r\n").encode() + body


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")[1:]
                   if line.lower().startswith(b"content-length:")), 0)
    while len(body) < min(length, 65536):
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head.decode("latin-1"), body


@pytest.fixture
def serve():
    servers = []

    def start(handler):
        sock = socket.create_server(("127.0.0.1", 0))
        sock.settimeout(0.2)
        seen = []
        stop = threading.Event()

        def one(conn):
            try:
                conn.settimeout(30)
                handler(conn, seen)
            except (OSError, ValueError):
                pass
            finally:
                conn.close()

        def loop():
            deadline = time.monotonic() + 60
            while not stop.is_set() and time.monotonic() < deadline:
                try:
                    conn, _ = sock.accept()
                except socket.timeout:
                    continue
                threading.Thread(target=one, args=(conn,), daemon=True).start()

        thread = threading.Thread(target=loop, daemon=True)
        thread.start()
        servers.append((stop, thread, sock))
        return sock.getsockname()[1], seen

    yield start
    for stop, thread, sock in servers:
        stop.set()
        thread.join(timeout=10)
        sock.close()


def activation(make=token, extra=None):
    def handler(conn, seen):
        head, body = read_request(conn)
        seen.append((head, body))
        if head.startswith("DELETE "):
            conn.sendall(reply(204))
            return
        answer = {"token": make(json.loads(body)["machine"]), "seats": {"used": 1, "total": 1}}
        answer.update(extra or {})
        conn.sendall(reply(201, answer))
    return handler


def fixed(data):
    def handler(conn, seen):
        seen.append(read_request(conn))
        conn.sendall(data)
    return handler


def gib(length):
    def handler(conn, seen):
        read_request(conn)
        conn.sendall(b"HTTP/1.1 201 Created\r\n" + (b"Content-Length: %d\r\n" % (1 << 30)
                                                     if length else b"Connection: close\r\n")
                     + b"\r\n")
        block = b'{"token": "' + b"A" * 65536
        for _ in range((1 << 30) // len(block)):
            conn.sendall(block)
    return handler


def drip(prefix):
    def handler(conn, seen):
        read_request(conn)
        conn.sendall(prefix)
        for _ in range(40):
            conn.sendall(b"x" if prefix.endswith(b"X-Drip: ") else b" ")
            time.sleep(0.5)
    return handler


@pytest.mark.parametrize("handler, error, code, words", [
    (gib(True), qz.ActivationError, 502, "over 64 KiB"),
    (gib(False), qz.ActivationError, 502, "over 64 KiB"),
    (drip(b"HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n"), TimeoutError, None,
     "no complete reply within 2 s"),
    (drip(b"HTTP/1.1 201 Created\r\nX-Drip: "), TimeoutError, None,
     "no complete reply within 2 s"),
    (activation(lambda m: "x.\x1b]0;pwned\x07\x1b[31mNOT-A-TOKEN"), qz.ActivationError, 502,
     "the server's reply is not a licence for this machine"),
    (activation(lambda m: token("f" * 32)), qz.ActivationError, 502,
     "the server's reply is not a licence for this machine"),
    (activation(lambda m: token(m, "none")), qz.ActivationError, 502,
     "the server's reply is not a licence for this machine"),
    (fixed(reply(403, {"error": "\x1b[31mrevoked\nnow"})), qz.ActivationError, 403,
     "\\x1b[31mrevoked\\x0anow"),
])
def test_misbehaving_servers(serve, machine, handler, error, code, words):
    port, _ = serve(handler)
    start = time.monotonic()
    with pytest.raises(error) as e:
        qz.activate("http://127.0.0.1:%d" % port, KEY, interface=machine[0], timeout=2)
    assert time.monotonic() - start < 10  # the whole exchange, not each read
    assert words in str(e.value)
    assert "\x1b" not in str(e.value)
    if code is not None:
        assert e.value.code == code


@pytest.mark.parametrize("status, headers, retry_after", [
    (429, ["Retry-After: 30"], 30), (503, [], None), (429, ["Retry-After: soon"], None)])
def test_try_again_later(serve, machine, status, headers, retry_after):
    port, _ = serve(fixed(reply(status, {"error": "busy"}, headers)))
    with pytest.raises(qz.ActivationError) as e:
        qz.activate("http://127.0.0.1:%d" % port, KEY, interface=machine[0])
    assert (e.value.code, e.value.retry_after, str(e.value)) == (status, retry_after, "busy")


def test_activate_deactivate_and_the_key_s_sources(serve, machine, monkeypatch):
    port, seen = serve(activation())
    url = "http://localhost:%d/prefix/" % port
    assert qz.activate(url, KEY + "\n", interface=machine[0]) == token(machine[1])
    monkeypatch.setenv("QZ_LICENCE_KEY", KEY)
    qz.deactivate(url, interface=machine[0])
    (post, body), (delete, _) = seen
    assert post.startswith("POST /prefix/v1/activations HTTP/1.1\r\n")
    assert json.loads(body) == {"licence": KEY, "machine": machine[1]}
    assert delete.startswith("DELETE /prefix/v1/activations/%s " % machine[1])
    assert "\r\nAuthorization: Bearer %s" % KEY in delete
    monkeypatch.delenv("QZ_LICENCE_KEY")
    with pytest.raises(ValueError, match="QZ_LICENCE_KEY"):
        qz.activate(url, interface=machine[0])


def test_a_redirect_is_not_followed(serve, machine):
    port, seen = serve(fixed(reply(307, b"", ["Location: http://127.0.0.1:1/v1/activations"])))
    with pytest.raises(qz.ActivationError) as e:
        qz.activate("http://127.0.0.1:%d" % port, KEY, interface=machine[0])
    assert e.value.code == 307 and len(seen) == 1


def connect_proxy(conn, seen):
    head, _ = read_request(conn)
    seen.append(head)
    host, _, port = head.split(" ")[1].rpartition(":")
    if host != "127.0.0.1":
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        return
    with socket.create_connection((host, int(port)), timeout=30) as up:
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for s in select.select([conn, up], [], [], 1)[0]:
                data = s.recv(65536)
                if not data:
                    return
                (up if s is conn else conn).sendall(data)


def test_through_a_connect_proxy_and_around_it(serve, machine, monkeypatch, tmp_path):
    # The server: TLS under a CA the test makes for 127.0.0.1.
    ossl = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True,
                                      timeout=60, cwd=tmp_path)
    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
         "-days", "2", "-subj", "/CN=qz test CA", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "s.key", "-out", "s.csr", "-subj",
         "/CN=127.0.0.1")
    (tmp_path / "ext").write_text(
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n")
    ossl("x509", "-req", "-in", "s.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "s.pem", "-days", "2", "-extfile", "ext")
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(tmp_path / "s.pem"), str(tmp_path / "s.key"))
    good = activation()
    port, _ = serve(lambda conn, seen: good(ctx.wrap_socket(conn, server_side=True), seen))
    url, ca = "https://127.0.0.1:%d" % port, str(tmp_path / "ca.pem")
    for name in ("http_proxy", "https_proxy", "no_proxy", "HTTPS_PROXY", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    proxy, tunnels = serve(connect_proxy)
    monkeypatch.setenv("https_proxy", "http://127.0.0.1:%d" % proxy)
    assert qz.activate(url, KEY, interface=machine[0], cafile=ca) == token(machine[1])
    assert len(tunnels) == 1 and tunnels[0].startswith("CONNECT 127.0.0.1:%d " % port)
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    assert qz.activate(url, KEY, interface=machine[0], cafile=ca) == token(machine[1])
    assert len(tunnels) == 1
    # Without the test's CA, the certificate says why it failed.
    monkeypatch.delenv("https_proxy")
    with pytest.raises(OSError, match="certificate cannot be verified: .*issuer"):
        qz.activate(url, KEY, interface=machine[0])


def test_plain_http_to_a_namespace_address_reaches_nothing():
    # Made in the initial user namespace (the module refuses interfaces made in
    # another), which takes root.
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True) \
        if shutil.which("unshare") else None
    if probe is None or probe.returncode != 0 or os.geteuid() != 0:
        if os.environ.get("CI") == "true":
            pytest.fail("cannot make a network namespace (unshare -n)")
        pytest.skip("cannot make a network namespace here (unshare -n needs root)")
    code = r"""
import socket, subprocess, qz
for cmd in ("ip link set lo up", "ip link add qz0 type veth peer name qz1",
            "ip addr add 10.213.0.1/24 dev qz0", "ip link set qz0 up", "ip link set qz1 up"):
    subprocess.run(cmd.split(), check=True)
s = socket.create_server(("10.213.0.1", 8080))
s.setblocking(False)
def reached():
    try:
        s.accept()[0].close()
        return True
    except BlockingIOError:
        return False
try:
    qz.activate("http://10.213.0.1:8080", "AAAA-BBBB", interface="qz0")
except ValueError as e:
    print("refused:", e)
print("reached:", reached())
try:
    qz.activate("http://10.213.0.1:8080", "AAAA-BBBB", interface="qz0", plain_http=True,
                timeout=1)
except TimeoutError as e:
    print("plain:", e)
print("reached:", reached())
"""
    done = subprocess.run(["unshare", "-n", sys.executable, "-c", code], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("refused: server: http:// would send the licence key in the "
                               "clear to 10.213.0.1")
    assert lines[1:] == ["reached: False",
                         "plain: http://10.213.0.1:8080: no complete reply within 1 s",
                         "reached: True"]
