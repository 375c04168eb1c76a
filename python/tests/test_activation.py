"""qz.activate, qz.deactivate and qz.lease against a real qz-server on 127.0.0.1 (the one
make test built: QZ_SERVER, else build/qz-server)."""
import os
import pathlib
import socket
import subprocess
import tempfile
import time

import jwt
import pytest

import qz

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVER = os.environ.get("QZ_SERVER", str(ROOT / "build" / "qz-server"))
FLOATING = {}  # the fixture's floating licence: its key


def interface():
    for name in sorted(os.listdir("/sys/class/net")):
        try:
            mac = pathlib.Path("/sys/class/net", name, "address").read_text().strip()
        except OSError:
            continue
        if len(mac) == 17 and mac != "00:00:00:00:00:00":
            return name, qz.machine_id_of_mac(mac)
    return None


@pytest.fixture(scope="module")
def served():
    if not os.access(SERVER, os.X_OK):
        if os.environ.get("CI") == "true":
            pytest.fail("no qz-server at %s (make test builds it)" % SERVER)
        pytest.skip("no qz-server at %s (make test builds it)" % SERVER)
    if interface() is None:
        pytest.skip("no interface with a hardware address here")
    with tempfile.TemporaryDirectory() as d:
        key = os.path.join(d, "vendor.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:1024", "-out", key], check=True, capture_output=True)
        os.chmod(key, 0o600)
        env = dict(os.environ, QZ_SERVER_DB="sqlite:" + os.path.join(d, "db"))
        run = lambda *a: subprocess.run([SERVER, *a], env=env, check=True, capture_output=True,
                                        text=True, timeout=60).stdout
        run("init")
        run("product", "add", "app", "--key", key, "--audience", "app")
        licence = dict(l.split(" ", 1) for l in run("licence", "create", "--product", "app",
                                                    "--seats", "1").splitlines())
        FLOATING["key"] = dict(l.split(" ", 1) for l in run(
            "licence", "create", "--product", "app", "--floating", "1").splitlines())["key"]
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        proc = subprocess.Popen([SERVER, "serve", "--listen", "127.0.0.1:%d" % port],
                                env=env, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            yield "http://127.0.0.1:%d" % port, licence["key"], key
        finally:
            proc.terminate()
            proc.wait(timeout=30)


def test_activate_deactivate_and_refusals(served):
    url, key, private = served
    name, ident = interface()
    token = qz.activate(url, key, interface=name)
    pem = subprocess.run(["openssl", "pkey", "-in", private, "-pubout"], check=True,
                         capture_output=True).stdout
    assert jwt.decode(token, pem, algorithms=["RS256"], audience="app")["sub"] == ident
    with pytest.raises(qz.ActivationError) as e:
        qz.activate(url, key, interface=name, app="editor")
    assert e.value.code == 409
    assert str(e.value).startswith("no seat left: all 1 seat is held by other machines; free "
                                   "one with qz deactivate")
    qz.deactivate(url, key, interface=name)
    with pytest.raises(qz.ActivationError) as e:
        qz.deactivate(url, key, interface=name)
    assert e.value.code == 404
    with pytest.raises(qz.ActivationError) as e:
        qz.activate(url, "AAAA-BBBB", interface=name)
    assert e.value.code == 404


def test_an_unreachable_server_is_an_oserror(served):
    name, _ = interface()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.raises(OSError):
        qz.activate("http://127.0.0.1:%d" % port, "AAAA", interface=name, timeout=5)
    with pytest.raises(ValueError):
        qz.activate("ftp://127.0.0.1", "AAAA", interface=name)


def test_deactivations_past_the_licences_transfers_wait(served):
    url, key, _ = served
    name, _ = interface()
    for _ in range(5):  # the licence allows 3 in 30 days
        qz.activate(url, key, interface=name)
        try:
            qz.deactivate(url, key, interface=name)
        except qz.ActivationError as e:
            assert e.code == 429
            assert str(e).startswith("at most 3 deactivations in 30 days: the next is possible")
            assert 29 * 86400 < e.retry_after <= 30 * 86400
            return
    pytest.fail("no deactivation was refused")


def test_a_lease_is_held_in_a_with_block_and_returned_after_it(served):
    url, _, private = served
    name, ident = interface()
    key = FLOATING["key"]
    pem = subprocess.run(["openssl", "pkey", "-in", private, "-pubout"], check=True,
                         capture_output=True).stdout
    with qz.lease(url, key, interface=name) as held:
        claims = jwt.decode(held.token, pem, algorithms=["RS256"], audience="app")
        assert (claims["sub"], claims["jti"], claims["exp"] - claims["iat"]) == (ident, held.id,
                                                                               900)
        assert held.valid and held.lost is None
        # The machine's own lease again; none for another identifier.
        with qz.lease(url, key, interface=name) as again:
            assert again.id == held.id
            again._stop.set()  # left out: the outer block returns it
        with pytest.raises(qz.ActivationError) as e:
            qz.lease(url, key, interface=name, app="editor")
        assert e.value.code == 409 and 0 < e.value.retry_after <= 900
    with qz.lease(url, key, interface=name, app="editor") as other:
        assert other.valid
    with pytest.raises(qz.ActivationError) as e:
        qz.lease(url, key, interface=name, borrow_hours=1)
    assert (e.value.code, str(e.value)) == (400, "this licence allows no borrowing")
