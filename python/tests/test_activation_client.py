"""qz.activate and qz.deactivate against servers of the test's own that
misbehave, on 127.0.0.1, through a CONNECT proxy of its own, and with
plain http:// to an address in a network namespace the test makes. Each
server accepts a bounded number of connections and sends a bounded number of
bytes."""
import functools
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

import qz

# The misbehaving servers are those qz activate's tests use.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "server"))
import fakes  # noqa: E402
from fakes import fixed, reply, token  # noqa: E402
from harness import make_ca  # noqa: E402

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


@pytest.fixture
def serve():
    """Starts servers of the test's own: serve(handler, context=None) is
    (port, what they read)."""
    servers = []

    def start(handler, context=None):
        server = fakes.FakeServer(handler, context)
        servers.append(server)
        return server.port, server.requests

    yield start
    for server in servers:
        server.stop()


def activation(make=token, extra=None):
    return functools.partial(fakes.activation, make_token=make, extra=extra)


def gib(length):
    return functools.partial(fakes.gib, length=length)


def drip(prefix):
    return functools.partial(fakes.drip, prefix=prefix)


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


@pytest.mark.parametrize("status, kept", [
    (429, True), (503, True), (504, True), (404, False), (403, False)])
def test_a_busy_servers_heartbeat_is_tried_again_and_a_refused_one_loses_the_lease(
        serve, machine, status, kept):
    port, _ = serve(fakes.leases(status))
    with qz.lease("http://127.0.0.1:%d" % port, KEY, interface=machine[0], timeout=2) as held:
        first = held.token
        for _ in range(50):  # heartbeats each second: the first refused
            if held.lost is not None or held.token != first:
                break
            time.sleep(0.1)
        assert (held.lost is None, held.token != first) == (kept, kept), held.lost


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


def test_plain_http_to_this_machine_goes_around_any_proxy(serve, machine, monkeypatch):
    # A proxy would read the key in clear.
    proxy, seen = serve(fixed(reply(502)))
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy"):
        monkeypatch.setenv(name, "http://127.0.0.1:%d" % proxy)
    port, _ = serve(activation())
    for host in ("127.0.0.1", "localhost"):
        url = "http://%s:%d" % (host, port)
        assert qz.activate(url, KEY, interface=machine[0]) == token(machine[1])
    assert seen == []


def test_through_a_connect_proxy_and_around_it(serve, machine, monkeypatch, tmp_path):
    # The server: TLS under a CA the test makes for 127.0.0.1.
    make_ca(str(tmp_path), "qz test CA")
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(tmp_path / "server.pem"), str(tmp_path / "server.key"))
    port, _ = serve(fakes.activation, ctx)
    url, ca = "https://127.0.0.1:%d" % port, str(tmp_path / "ca.pem")
    for name in ("http_proxy", "https_proxy", "no_proxy", "HTTPS_PROXY", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    proxy, tunnels = serve(fakes.connect_proxy)
    monkeypatch.setenv("https_proxy", "http://127.0.0.1:%d" % proxy)
    assert qz.activate(url, KEY, interface=machine[0], cafile=ca) == token(machine[1])
    assert len(tunnels) == 1 and tunnels[0][0].startswith("CONNECT 127.0.0.1:%d " % port)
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
