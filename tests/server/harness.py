"""Starts qz-server for the tests, on 127.0.0.1 only, and talks to it.

QZ_SERVER and QZ (the programs) come from CTest. Every wait is bounded by a
count and a time."""

import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

SERVER = os.environ.get("QZ_SERVER", "qz-server")
QZ = os.environ.get("QZ", "qz")
MACHINE = "0123456789abcdef0123456789abcdef"


def machine(n):
    """The n-th test machine's identifier."""
    return "%032x" % (0xA0000000000000000000000000000000 + n)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*args, db=None, check=True, env=None, cwd=None):
    """qz-server ARGS on the database; its completed process."""
    e = dict(os.environ, **(env or {}))
    if db is not None:
        e["QZ_SERVER_DB"] = db
    p = subprocess.run([SERVER, *args], capture_output=True, text=True, env=e, timeout=60,
                       cwd=cwd)
    if check and p.returncode != 0:
        raise AssertionError("qz-server %s: %d %s" % (" ".join(args), p.returncode, p.stderr))
    return p


def make_key(path, bits=2048):
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:%d" % bits, "-out", path], check=True,
                   capture_output=True, timeout=60)
    os.chmod(path, 0o600)


def an_interface():
    """(name, identifier) of an interface with a hardware address, or None."""
    for name in sorted(os.listdir("/sys/class/net")):
        try:
            with open("/sys/class/net/%s/address" % name) as f:
                mac = f.read().strip()
        except OSError:
            continue
        if len(mac) == 17 and mac != "00:00:00:00:00:00":
            p = subprocess.run([QZ, "id", "--mac", mac, "--bare"], capture_output=True,
                               text=True, timeout=30)
            if p.returncode == 0:
                return name, p.stdout.split()[0]
    return None


def make_ca(folder, name="test CA", servers=(("server", "IP:127.0.0.1", "2"),)):
    """A CA of the test's own in `folder` (ca.pem, ca.key) and, for each (NAME,
    SUBJECT_ALT_NAME, DAYS), a server certificate it signs, NAME.pem with the
    key server.key, as strict verification (Python 3.13's default) wants them:
    the CA's key usage, and the server's key identifiers and purpose. Returns
    `folder`."""
    os.makedirs(folder, exist_ok=True)
    ossl = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True,
                                      timeout=60, cwd=folder)
    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
         "-days", "2", "-subj", "/CN=" + name, "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
         "-subj", "/CN=127.0.0.1")
    for cert, san, days in servers:
        with open(os.path.join(folder, cert + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\n"
                    "authorityKeyIdentifier=keyid,issuer\n" % san)
        ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", cert + ".pem", "-days", days, "-extfile", cert + ".ext")
    return folder


class Server:
    """One qz-server serve process."""

    def __init__(self, db, *extra, tls=None, log=None, env=None, files=None):
        """`files`: a limit on the server's open files."""
        self.port = free_port()
        self.tls = tls
        args = [SERVER, "serve", "--db", db, "--listen", "127.0.0.1:%d" % self.port, *extra]
        if tls:
            args += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        self.log = log or tempfile.TemporaryFile(mode="w+")
        self._logs = None
        limit = None
        if files:
            import resource
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.log,
                                     env=dict(os.environ, **(env or {})), preexec_fn=limit)
        for _ in range(100):  # at most 10 s
            if self.proc.poll() is not None:
                raise AssertionError("qz-server serve ended: %s" % self.logs())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise AssertionError("qz-server did not start listening")

    def connection(self, timeout=30, cafile=None, source=None):
        """A connection, from the loopback address `source` when given."""
        where = (source, 0) if source else None
        if self.tls:
            ctx = ssl.create_default_context(cafile=cafile)
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=ctx, source_address=where)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          source_address=where)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """(status, decoded JSON reply or None)."""
        c = self.connection(timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            data = r.read()
            return r.status, (json.loads(data) if data else None)
        finally:
            c.close()

    def activate(self, key, mid=MACHINE):
        return self.request("POST", "/v1/activations", {"licence": key, "machine": mid})

    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    def logs(self):
        if self._logs is not None:
            return self._logs
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self, sig=signal.SIGTERM):
        """Signals the server; its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
            raise
        finally:
            if self._logs is None:
                self._logs = self.logs()
                self.log.close()


def require_netns(test):
    """Skips `test` (fails it under CI=true) unless this process may make a
    network namespace in the initial user namespace, which takes root."""
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=30)
    if probe.returncode != 0 or os.geteuid() != 0:
        reason = "cannot make a network namespace here (unshare --net: %s)" % (
            probe.stderr.decode().strip() or "needs root")
        if os.environ.get("CI") == "true":
            test.fail(reason)
        test.skipTest(reason)


def crowd_socket(port, n, base=2, first=b""):
    """The n-th connection of a crowd to the server at 127.0.0.1:port, 50 from
    each loopback address from 127.0.BASE.1 on; non-blocking, `first` sent."""
    c = socket.socket()
    c.bind(("127.0.%d.%d" % (base + n // 50 // 250, 1 + n // 50 % 250), 0))
    c.connect(("127.0.0.1", port))
    c.setblocking(False)
    if first:
        c.send(first)
    return c


def source(n):
    """The n-th client's loopback address: 40 clients to each of 127.0.1.0/24."""
    return "127.0.1.%d" % (1 + n // 40 % 250)


def race_activations(servers, key, n=200, path="/v1/activations", retry_after=False):
    """n activations (or POSTs to `path`) of machines 0..n-1 sent at once over
    connections made beforehand, taking turns among the servers; their
    statuses, or (status, Retry-After) pairs."""
    go = threading.Barrier(n, timeout=60)

    def one(i):
        c = servers[i % len(servers)].connection(timeout=60, source=source(i))
        try:
            c.connect()
            go.wait()
            c.request("POST", path, json.dumps({"licence": key, "machine": machine(i)}))
            r = c.getresponse()
            r.read()
            return (r.status, r.getheader("Retry-After")) if retry_after else r.status
        finally:
            c.close()

    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        return list(pool.map(one, range(n)))


class Vendor(unittest.TestCase):
    """A temporary folder with a database, a product and its key."""

    bits = 2048

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qz-server-test.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.db = getattr(self, "db", None) or "sqlite:" + os.path.join(self.dir, "db")
        self.key = os.path.join(self.dir, "vendor.pem")
        make_key(self.key, self.bits)
        self.pub = os.path.join(self.dir, "vendor.pub")
        subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-out", self.pub],
                       check=True, capture_output=True, timeout=60)
        run("init", db=self.db)
        run("product", "add", "app", "--key", self.key, "--issuer", "vendor", "--audience",
            "app", db=self.db)

    def licence(self, seats, *extra):
        """A new licence: (id, key)."""
        out = run("licence", "create", "--product", "app", "--seats", str(seats), *extra,
                  db=self.db).stdout
        fields = dict(line.split(" ", 1) for line in out.splitlines())
        return fields["licence"], fields["key"]

    def serve(self, *extra, **kw):
        s = Server(self.db, *extra, **kw)
        self.addCleanup(s.stop)
        return s

    def show(self, licence):
        return json.loads(run("licence", "show", "--json", licence, db=self.db).stdout)
