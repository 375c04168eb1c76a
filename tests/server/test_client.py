"""qz activate and qz deactivate against servers of the test's own that
misbehave, on 127.0.0.1 (and in a network namespace the test makes), and
through a CONNECT proxy of its own. Every server here stops by itself: each
accepts a bounded number of connections and sends a bounded number of bytes.

QZ (the program) comes from CTest."""

import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from fakes import FakeServer, activation, connect_proxy, drip, fixed, gib, reply, token
from harness import an_interface, make_ca, require_netns

QZ = os.environ.get("QZ", "qz")
OTHER = "ffffffffffffffffffffffffffffffff"
KEY = "7QK2-ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345"


def answer_before_reading(conn, server):
    """Refuses before the request's body is read, and resets the connection."""
    conn.sendall(reply(413, {"error": "too large", "code": 413}))
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")


class Client(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qz-client-test.")
        # The good certificate, one for another name, and one that is over
        # (good for no time at all: expired a second later).
        cls.ca_dir = make_ca(cls.tmp.name, "qz client test CA",
                             (("good", "IP:127.0.0.1", "2"), ("other", "DNS:other.example", "2"),
                              ("expired", "IP:127.0.0.1", "0")))
        time.sleep(1.1)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        found = an_interface()
        if found is None:
            self.skipTest("no interface with a hardware address here")
        self.interface, self.id = found
        self.dir = tempfile.mkdtemp(prefix="qz-client.", dir=self.ca_dir)
        self.cacert = os.path.join(self.ca_dir, "ca.pem")

    def tls(self, name="good"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.ca_dir, name + ".pem"),
                            os.path.join(self.ca_dir, "server.key"))
        return ctx

    def serve(self, handler, tls=None, **kw):
        s = FakeServer(handler, tls, **kw)
        self.addCleanup(s.stop)
        return s

    def qz(self, *args, env=None, stdin=None, timeout=60):
        e = {k: v for k, v in os.environ.items()
             if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
             and k != "QZ_LICENCE_KEY"}
        e.update(env or {})
        return subprocess.run([QZ, *args, "-i", self.interface], capture_output=True,
                              timeout=timeout, cwd=self.dir, env=e, input=stdin)

    def activate(self, url, *args, **kw):
        return self.qz("activate", "--server", url, "--licence", KEY, "-o", "token", *args, **kw)

    def assertNoToken(self):
        self.assertFalse(os.path.exists(os.path.join(self.dir, "token")))

    def test_misbehaving_servers(self):
        rows = [
            ("a 1 GiB reply with its length", gib, None, [], 1, "reply is over 64 KiB"),
            ("a 1 GiB reply without a length", lambda c, s: gib(c, s, False), None, [], 1,
             "reply is over 64 KiB"),
            ("a drip", drip, None, ["--timeout", "2"], 3, r"no complete reply within 2 s"),
            ("a token that is not a JWT, with terminal escapes",
             lambda c, s: activation(c, s, lambda m: "x.\x1b]0;pwned\x07\x1b[31mNOT-A-TOKEN"),
             None, [], 1, "the server's reply is not a licence for this machine"),
            ("another machine's token", lambda c, s: activation(c, s, lambda m: token(OTHER)),
             None, [], 1, "the server's reply is not a licence for this machine"),
            ("a token signed otherwise",
             lambda c, s: activation(c, s, lambda m: token(m, alg="HS256")),
             None, [], 1, "the server's reply is not a licence for this machine"),
            ("a reply that is not JSON", fixed(reply(201, b"\x1b[2J<html>")), None, [], 1,
             "the server's reply is not a licence for this machine"),
            ("a refusal whose words hold escapes",
             fixed(reply(403, {"error": "\x1b[31mrevoked\nnow", "code": 403})), None, [], 1,
             r"activate: \\x1b\[31mrevoked\\x0anow \(HTTP 403\)$"),
            ("429 with Retry-After", fixed(reply(429, {"error": "slow down"}, ["Retry-After: 30"])),
             None, [], 4, r"slow down \(HTTP 429\); try again in 30 s$"),
            ("503 without it", fixed(reply(503, b"")), None, [], 4, r"refused \(HTTP 503\)$"),
            ("a reset before the body is read, over TLS", answer_before_reading, "good",
             ["--cacert", "CA"], (1, 3), r"too large \(HTTP 413\)|the connection broke|"
             r"without a reply"),
            ("an expired certificate", activation, "expired", ["--cacert", "CA"], 3,
             r"certificate has expired \(--cacert FILE"),
            ("a certificate for another name", activation, "other", ["--cacert", "CA"], 3,
             r"certificate is for another name \(--cacert FILE"),
            ("an issuer this machine does not trust", activation, "good", [], 3,
             r"issuer is not a CA this machine trusts \(--cacert FILE"),
        ]
        for name, handler, cert, args, status, words in rows:
            with self.subTest(name):
                s = self.serve(handler, self.tls(cert) if cert else None)
                url = "%s://127.0.0.1:%d" % ("https" if cert else "http", s.port)
                args = [self.cacert if a == "CA" else a for a in args]
                start = time.monotonic()
                p = self.activate(url, *args)
                took = time.monotonic() - start
                statuses = status if isinstance(status, tuple) else (status,)
                self.assertIn(p.returncode, statuses, p.stderr)
                err = p.stderr.decode()
                self.assertRegex(err, words)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("qz: activate: "), err)
                for out in (p.stdout, p.stderr):
                    self.assertNotIn(b"\x1b", out)
                    self.assertNotIn(b"\x07", out)
                self.assertNotIn(b"NOT-A-TOKEN", p.stderr)
                self.assertEqual(p.stdout, b"")
                self.assertNoToken()
                # The drip is cut at --timeout, not at each read's.
                self.assertLess(took, 15, name)

    def test_a_good_reply_is_written_with_the_tokens_own_expiry(self):
        s = self.serve(lambda c, srv: activation(c, srv, extra={
            "token_expires": "2030-01-02T03:04:05Z", "expires": "2099-01-01T00:00:00Z"}),
            self.tls())
        p = self.activate("https://127.0.0.1:%d/" % s.port, "--cacert", self.cacert)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"activated: seat 1 of 2, until 2030-01-02T03:04:05Z\n")
        with open(os.path.join(self.dir, "token")) as f:
            self.assertEqual(f.read(), token(self.id) + "\n")
        head, body = s.requests[0]
        self.assertTrue(head.startswith("POST /v1/activations HTTP/1.1\r\n"), head)
        self.assertEqual(json.loads(body), {"licence": KEY, "machine": self.id})
        # Without token_expires, the token's own exp.
        s = self.serve(activation, self.tls())
        p = self.activate("https://127.0.0.1:%d" % s.port, "--cacert", self.cacert)
        self.assertEqual(p.stdout, b"activated: seat 1 of 2, until 2030-03-17T17:46:40Z\n")

    def test_where_the_licence_key_comes_from(self):
        keyfile = os.path.join(self.dir, "key")
        with open(keyfile, "w") as f:
            f.write(KEY + "\r\n")
        os.chmod(keyfile, 0o600)
        rows = [(["--licence", "-"], KEY.encode() + b"\n", {}),
                (["--licence-file", keyfile], None, {}),
                ([], None, {"QZ_LICENCE_KEY": KEY}),
                (["--licence", KEY], None, {"QZ_LICENCE_KEY": "NOT-THIS-ONE"})]
        for args, stdin, env in rows:
            with self.subTest(args=args, env=env):
                s = self.serve(activation)
                p = self.qz("activate", "--server", "http://127.0.0.1:%d" % s.port, *args,
                            stdin=stdin, env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(json.loads(s.requests[0][1])["licence"], KEY)
        os.chmod(keyfile, 0o640)
        p = self.qz("activate", "--server", "http://127.0.0.1:1", "--licence-file", keyfile)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"readable by group or others (mode 0640): chmod 600 " + keyfile.encode(),
                      p.stderr)
        for args, stdin in ((["--licence", "-"], b""), (["--licence", "-"], b"a\nb\n"), ([], None),
                            (["--licence", KEY, "--licence-file", keyfile], None)):
            with self.subTest(refused=args, stdin=stdin):
                p = self.qz("activate", "--server", "http://127.0.0.1:1", *args, stdin=stdin)
                self.assertIn(p.returncode, (1, 2), p.stderr)
                self.assertNotIn(b"connect", p.stderr)

    def test_deactivate_removes_the_token_file_it_frees(self):
        path = os.path.join(self.dir, "editor.lic")
        rows = [("204 with this machine's token", activation, token(self.id) + "\n", 0, False),
                ("404", fixed(reply(404, {"error": "that machine holds no seat"})),
                 token(self.id) + "\n", 1, True),
                ("204 with another file", activation, "notes\n", 1, True)]
        for name, handler, content, status, kept in rows:
            with self.subTest(name):
                with open(path, "w") as f:
                    f.write(content)
                s = self.serve(handler)
                p = self.qz("deactivate", "--server", "http://127.0.0.1:%d" % s.port,
                            "--licence", KEY, "-o", path)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual(os.path.exists(path), kept)
                head = s.requests[0][0]
                self.assertTrue(head.startswith("DELETE /v1/activations/%s " % self.id), head)
                self.assertIn("\r\nAuthorization: Bearer %s\r\n" % KEY, head + "\r\n")

    def test_through_a_connect_proxy_and_around_it(self):
        s = self.serve(activation, self.tls())
        url = "https://127.0.0.1:%d" % s.port
        rows = [("https_proxy", {"https_proxy": "http://127.0.0.1:%d"}, [], 1),
                ("--proxy", {}, ["--proxy", "http://127.0.0.1:%d"], 1),
                ("no_proxy", {"https_proxy": "http://127.0.0.1:%d", "no_proxy": "127.0.0.1"},
                 [], 0)]
        for name, env, args, through in rows:
            with self.subTest(name):
                proxy = self.serve(connect_proxy)
                env = {k: v % proxy.port if "%d" in v else v for k, v in env.items()}
                args = [a % proxy.port if "%d" in a else a for a in args]
                p = self.activate(url, "--cacert", self.cacert, *args, env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(len(proxy.requests), through)
                if through:
                    self.assertTrue(proxy.requests[0][0].startswith(
                        "CONNECT 127.0.0.1:%d HTTP/1.1" % s.port), proxy.requests[0][0])
                os.unlink(os.path.join(self.dir, "token"))
        # A proxy that refuses the tunnel.
        proxy = self.serve(fixed(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"))
        p = self.activate(url, "--cacert", self.cacert, "--proxy",
                          "http://127.0.0.1:%d" % proxy.port)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertNoToken()

    def test_plain_http_only_to_loopback(self):
        s = self.serve(activation)
        # A proxy would read the key in clear: none is used for this machine.
        proxy = self.serve(fixed(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"))
        where = "http://127.0.0.1:%d" % proxy.port
        for host, args, env in (("127.0.0.1", [], {}), ("localhost", [], {}),
                                ("127.0.0.1", [], {"http_proxy": where, "all_proxy": where}),
                                ("localhost", ["--proxy", where], {"HTTP_PROXY": where})):
            p = self.activate("http://%s:%d" % (host, s.port), *args, env=env)
            self.assertEqual(p.returncode, 0, p.stderr)
            os.unlink(os.path.join(self.dir, "token"))
        self.assertEqual(proxy.requests, [])
        p = self.activate("http://192.0.2.1:9", "--timeout", "1")
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"http:// would send the licence key in the clear to 192.0.2.1", p.stderr)

    def test_plain_http_to_a_namespace_address_reaches_nothing(self):
        # The network namespace is made in the initial user namespace (qz refuses
        # interfaces made in another), which takes root.
        require_netns(self)
        script = r"""
import json, os, socket, subprocess, sys
qz, key = sys.argv[1], sys.argv[2]
for cmd in ("ip link set lo up", "ip link add qz0 type veth peer name qz1",
            "ip addr add 10.213.0.1/24 dev qz0", "ip link set qz0 up", "ip link set qz1 up"):
    subprocess.run(cmd.split(), check=True)
s = socket.socket()
s.bind(("10.213.0.1", 8080))
s.listen(4)
s.setblocking(False)
def run(*extra):
    p = subprocess.run([qz, "activate", "--server", "http://10.213.0.1:8080", "--licence", key,
                        "-i", "qz0", "-o", "token", *extra], capture_output=True, text=True,
                       timeout=60)
    try:
        s.accept()[0].close()
        reached = True
    except BlockingIOError:
        reached = False
    return p.returncode, p.stderr, reached, os.path.exists("token")
print(json.dumps([run(), run("--plain-http", "--timeout", "1")]))
"""
        p = subprocess.run(["unshare", "--net", sys.executable, "-c", script, QZ, KEY],
                           capture_output=True, text=True, timeout=120, cwd=self.dir)
        self.assertEqual(p.returncode, 0, p.stderr)
        refused, plain = json.loads(p.stdout)
        self.assertEqual(refused[0], 2, refused)
        self.assertIn("http:// would send the licence key in the clear to 10.213.0.1",
                      refused[1])
        self.assertEqual(refused[2:], [False, False])
        # The address was there to reach: --plain-http does.
        self.assertEqual([plain[0], plain[2], plain[3]], [3, True, False], plain)


if __name__ == "__main__":
    unittest.main()
