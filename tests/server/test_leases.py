"""Floating licences: leases checked out, kept by heartbeats, lapsing by the
server's clock (moved by the test through QZ_SERVER_TEST_CLOCK_FILE, which a
test build of qz-server honours), returned and borrowed; qz lease on the
command line. test_postgres.py races two servers on one PostgreSQL."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import jwt

import fakes
from harness import QZ, Vendor, machine, race_activations, run
from test_client import an_interface


def race_leases(servers, key, n):
    """n checkouts by machines 0..n-1 at once: their (status, Retry-After)."""
    return race_activations(servers, key, n, "/v1/leases", retry_after=True)


def floating_licence(db, n, *extra):
    """A new floating licence of product app for n machines at once: (id, key)."""
    out = run("licence", "create", "--product", "app", "--floating", str(n), *extra,
              db=db).stdout
    fields = dict(line.split(" ", 1) for line in out.splitlines())
    return fields["licence"], fields["key"]


def read(path):
    with open(path) as f:
        return f.read()


class Leases(Vendor):
    """A server whose clock the test moves, and a floating licence's requests."""

    bits = 1024

    def setUp(self):
        super().setUp()
        self.clock = os.path.join(self.dir, "clock")
        self.move(0)
        self.s = self.serve("--rate-limit", "0", env={"QZ_SERVER_TEST_CLOCK_FILE": self.clock})

    def move(self, seconds):
        """The server's clock, `seconds` ahead of the system's."""
        with open(self.clock, "w") as f:
            f.write("%d\n" % seconds)

    def floating(self, n, *extra):
        return floating_licence(self.db, n, *extra)

    def checkout(self, key, n, **more):
        return self.s.request("POST", "/v1/leases", {"licence": key, "machine": machine(n),
                                                     **more})

    def heartbeat(self, key, lease, method="POST"):
        return self.s.request(method, "/v1/leases/" + lease,
                              headers={"Authorization": "Bearer " + key})

    def events(self):
        return json.loads(run("events", "--json", db=self.db).stdout)["events"]

    def claims(self, token):
        return jwt.decode(token, read(self.pub), algorithms=["RS256"], audience="app",
                          options={"verify_exp": False, "verify_iat": False})

    def admin(self):
        return run("token", "create", "t%d" % time.monotonic_ns(), db=self.db).stdout.strip()

    def metrics(self, token):
        c = self.s.connection()
        try:
            c.request("GET", "/metrics", headers={"Authorization": "Bearer " + token})
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()


class Floating(Leases):
    def test_twenty_clients_race_for_three_leases(self):
        lid, key = self.floating(3)
        results = race_leases([self.s], key, 20)
        self.assertEqual(sorted(s for s, _ in results).count(201), 3, results)
        self.assertEqual([s for s, _ in results].count(409), 17, results)
        # Retry-After: the earliest lease's end, 900 s on.
        self.assertTrue(all(600 <= int(r) <= 900 for s, r in results if s == 409), results)
        shown = self.show(lid)
        self.assertEqual((shown["kind"], shown["leases_out"], shown["used"]), ("floating", 3, 3))
        self.assertEqual(len(shown["leases"]), 3)
        self.assertIn("  3/3 seats  ", run("licence", "list", db=self.db).stdout)
        self.assertIn("\nseats 3 of 3\n", run("licence", "show", lid, db=self.db).stdout)

    def test_heartbeats_keep_a_lease_and_without_them_it_lapses(self):
        lid, key = self.floating(1, "--lease-seconds", "60")
        status, first = self.checkout(key, 1)
        self.assertEqual(status, 201, first)
        c = self.claims(first["token"])
        self.assertEqual((c["sub"], c["jti"], c["exp"] - c["iat"]), (machine(1), first["lease"], 60))
        self.assertEqual(first["seats"], {"used": 1, "total": 1})
        # Asking again from the same machine gives the same lease.
        status, again = self.checkout(key, 1)
        self.assertEqual((status, again["lease"]), (200, first["lease"]))
        for at in (40, 80, 120):  # each heartbeat 40 s after the last: past the first end
            self.move(at)
            status, beat = self.heartbeat(key, first["lease"])
            self.assertEqual(status, 200, beat)
            self.assertIn(self.claims(beat["token"])["exp"] - c["iat"], range(at + 60, at + 65))
            self.assertEqual(self.checkout(key, 2)[0], 409)
        # No heartbeat for 60 s: the lease is free, with no process run.
        self.move(120 + 60)
        status, other = self.checkout(key, 2)
        self.assertEqual(status, 201, other)
        self.assertEqual(self.heartbeat(key, first["lease"])[0], 404)
        actions = [e["action"] for e in self.events()]
        for action in ("lease.checkout", "lease.lapse", "lease.refused"):
            self.assertIn(action, actions)
        self.assertNotIn("lease.heartbeat", actions)

    def test_a_return_frees_the_lease_at_once(self):
        _, key = self.floating(1)
        _, lease = self.checkout(key, 1)
        self.assertEqual(self.checkout(key, 2)[0], 409)
        self.assertEqual(self.heartbeat(key, lease["lease"], "DELETE")[0], 204)
        self.assertEqual(self.checkout(key, 2)[0], 201)
        for method in ("DELETE", "POST"):
            self.assertEqual(self.heartbeat(key, lease["lease"], method)[0], 404)

    def test_a_borrowed_lease_holds_without_heartbeats_and_counts(self):
        _, key = self.floating(2, "--borrow-days", "1")
        self.assertEqual(self.checkout(key, 1, borrow_hours=25)[0], 400)
        status, borrowed = self.checkout(key, 1, borrow_hours=24)
        self.assertEqual(status, 201, borrowed)
        self.assertTrue(borrowed["borrowed"])
        c = self.claims(borrowed["token"])
        self.assertEqual(c["exp"] - c["iat"], 24 * 3600)
        self.assertEqual(self.checkout(key, 2)[0], 201)
        self.move(23 * 3600)  # the other lapsed long ago; the borrowed one still counts
        self.assertEqual(self.checkout(key, 3)[0], 201)
        self.assertEqual(self.checkout(key, 4)[0], 409)
        # Its heartbeat keeps its end; at its end it is free.
        self.assertEqual(self.claims(self.heartbeat(key, borrowed["lease"])[1]["token"])["exp"],
                         c["exp"])
        self.move(24 * 3600 + 1)
        self.assertEqual(self.checkout(key, 4)[0], 201)

    def test_refusals(self):
        _, node = self.licence(1)
        _, key = self.floating(1)
        _, other = self.floating(1)
        _, lease = self.checkout(key, 1)
        rows = [
            ("a node licence", "POST", "/v1/leases", {"licence": node, "machine": machine(1)},
             None, 400),
            ("a floating licence activated", "POST", "/v1/activations",
             {"licence": key, "machine": machine(1)}, None, 400),
            ("borrowing where none is allowed", "POST", "/v1/leases",
             {"licence": key, "machine": machine(1), "borrow_hours": 1}, None, 400),
            ("an unknown key", "POST", "/v1/leases",
             {"licence": "7QK2-ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345", "machine": machine(1)},
             None, 404),
            ("not a machine", "POST", "/v1/leases", {"licence": key, "machine": "x"}, None, 400),
            ("a heartbeat without the key", "POST", "/v1/leases/" + lease["lease"], None, None,
             401),
            ("a heartbeat with another licence's key", "POST", "/v1/leases/" + lease["lease"],
             None, other, 404),
            ("a return with another licence's key", "DELETE", "/v1/leases/" + lease["lease"],
             None, other, 404),
        ]
        for name, method, path, body, bearer, status in rows:
            with self.subTest(name):
                headers = {"Authorization": "Bearer " + bearer} if bearer else {}
                got = self.s.request(method, path, body, headers)
                self.assertEqual(got[0], status, got)
        # The lease is still out.
        self.assertEqual(self.heartbeat(key, lease["lease"])[0], 200)
        for args in (["--floating", "1", "--lease-seconds", "59"],
                     ["--floating", "1", "--seats", "2"], ["--seats", "1", "--borrow-days", "1"],
                     []):
            with self.subTest(args):
                p = run("licence", "create", "--product", "app", *args, db=self.db, check=False)
                self.assertEqual(p.returncode, 2, p.stderr)

    def test_the_management_api_creates_and_shows_floating_licences(self):
        token = self.admin()
        auth = {"Authorization": "Bearer " + token}
        status, made = self.s.request("POST", "/v1/admin/licences", {
            "product": "app", "seats": 4, "kind": "floating", "lease_seconds": 120,
            "borrow_days": 2}, auth)
        self.assertEqual(status, 201, made)
        self.assertEqual((made["kind"], made["seats"], made["lease_seconds"], made["borrow_days"],
                          made["leases_out"]), ("floating", 4, 120, 2, 0))
        self.assertEqual(self.checkout(made["key"], 1)[0], 201)
        self.assertEqual(self.checkout(made["key"], 2)[0], 201)
        self.assertEqual(self.heartbeat(made["key"], self.checkout(made["key"], 2)[1]["lease"],
                                        "DELETE")[0], 204)
        status, shown = self.s.request("GET", "/v1/admin/licences/" + made["id"], None, auth)
        self.assertEqual((shown["leases_out"], shown["leases"][0]["machine"]), (1, machine(1)))
        _, page = self.s.request("GET", "/v1/admin/licences", None, auth)
        self.assertEqual([l["leases_out"] for l in page["licences"]], [1])
        for bad in ({"kind": "roaming"}, {"kind": "floating", "lease_seconds": 30},
                    {"lease_seconds": 120}):
            with self.subTest(bad):
                status, _ = self.s.request("POST", "/v1/admin/licences",
                                           {"product": "app", "seats": 1, **bad}, auth)
                self.assertEqual(status, 400)
        # Seats are not set below the leases out.
        self.assertEqual(self.checkout(made["key"], 3)[0], 201)
        status, _ = self.s.request("PATCH", "/v1/admin/licences/" + made["id"], {"seats": 1},
                                   auth)
        self.assertEqual(status, 409)
        _, text = self.metrics(token)
        self.assertIn('qz_leases_out{product="app"} 2\n', text)
        self.assertIn("qz_lease_heartbeats_total ", text)


class Library(Leases):
    """qz::client::Lease in a program built against the install (find_package(qz),
    qz::client): tests/consumer/lease, driven over its standard input."""

    @classmethod
    def setUpClass(cls):
        build, source = os.environ.get("QZ_BUILD_DIR"), os.environ.get("QZ_SOURCE_DIR")
        if not build or not source:
            raise unittest.SkipTest("QZ_BUILD_DIR and QZ_SOURCE_DIR name the build to install")
        cls.tmp = tempfile.mkdtemp(prefix="qz-lease-consumer.")
        prefix = os.path.join(cls.tmp, "prefix")
        # The library (libqz.so where it is shared) and what builds against it.
        for args in (["cmake", "--install", build, "--prefix", prefix, "--component", "lib"],
                     ["cmake", "--install", build, "--prefix", prefix, "--component", "dev"],
                     ["cmake", "-S", os.path.join(source, "tests", "consumer", "lease"), "-B",
                      os.path.join(cls.tmp, "b"), "-DCMAKE_PREFIX_PATH=" + prefix],
                     ["cmake", "--build", os.path.join(cls.tmp, "b")]):
            subprocess.run(args, check=True, capture_output=True, timeout=300)
        cls.program = os.path.join(cls.tmp, "b", "lease")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def start(self, key, n, timeout=2):
        p = subprocess.Popen([self.program, self.s.url(), key, machine(n), str(timeout)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.reap, p)
        return p

    @staticmethod
    def reap(p):
        if p.poll() is None:
            p.kill()
        p.communicate(timeout=30)

    def ask(self, p, word):
        p.stdin.write(word + "\n")
        p.stdin.flush()
        return p.stdout.readline().split()

    def test_check_out_heartbeat_across_the_lease_end_and_return(self):
        lid, key = self.floating(1, "--lease-seconds", "60")
        p = self.start(key, 1)
        self.assertEqual(p.stdout.readline().split()[0], "leased")
        _, jti, exp = self.ask(p, "token")
        self.assertEqual(self.ask(p, "valid"), ["valid", "1"])
        for _ in range(300):  # the heartbeat comes a third of the lease on: at most 30 s
            if self.ask(p, "token")[2] != exp:
                break
            time.sleep(0.1)
        _, again, later = self.ask(p, "token")
        self.assertEqual(again, jti)
        self.assertGreaterEqual(int(later) - int(exp), 19)
        # Past the first lease's end, the server still counts it.
        self.move(int(exp) - int(time.time()) + 5)
        self.assertEqual(self.checkout(key, 2)[0], 409)
        self.move(0)
        self.assertEqual(self.ask(p, "end")[0], "ended")
        self.assertEqual(self.show(lid)["leases_out"], 0)
        self.assertEqual(self.checkout(key, 2)[0], 201)
        # None free: the constructor throws with the status and Retry-After.
        refused = self.start(key, 3)
        words = refused.stdout.readline().split()
        self.assertEqual(words[:2], ["refused", "409"])
        self.assertGreater(int(words[2]), 0)

    def connected(self):
        """Whether a client holds an established connection to the server."""
        port = ":%04X " % self.s.port
        with open("/proc/net/tcp") as f:
            return any(port in line.split(None, 3)[2] + " " and line.split()[3] == "01"
                       for line in f.readlines()[1:])

    def test_the_destructor_returns_promptly_while_the_server_is_stopped(self):
        _, key = self.floating(1, "--lease-seconds", "60")
        p = self.start(key, 1, timeout=2)
        self.assertEqual(p.stdout.readline().split()[0], "leased")
        self.s.proc.send_signal(signal.SIGSTOP)
        try:
            # The heartbeat, 20 s on, waits on the stopped server: the destructor
            # cuts it short and its return waits at most the timeout, not both.
            for _ in range(300):
                if self.connected():
                    break
                time.sleep(0.1)
            self.assertTrue(self.connected())
            _, took = self.ask(p, "end")
        finally:
            self.s.proc.send_signal(signal.SIGCONT)
        self.assertLess(int(took), 3000)


    def test_a_busy_servers_heartbeat_is_tried_again_and_a_refused_one_loses_the_lease(self):
        for status, kept in ((429, True), (502, True), (503, True), (404, False), (403, False)):
            with self.subTest(status):
                fake = fakes.FakeServer(fakes.leases(status), connections=40)
                self.addCleanup(fake.stop)
                p = subprocess.Popen([self.program, "http://127.0.0.1:%d" % fake.port,
                                      "7QK2-ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345", machine(1), "2"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                self.addCleanup(self.reap, p)
                self.assertEqual(p.stdout.readline().split()[0], "leased")
                exp = self.ask(p, "token")[2]
                for _ in range(50):  # heartbeats each second: the first refused
                    words = self.ask(p, "token")
                    if words[0] == "lost" or words[2] != exp:
                        break
                    time.sleep(0.1)
                self.assertEqual(words[0] != "lost", kept, words)


class Command(Leases):
    """qz lease against the server, as this machine (an interface with an address)."""

    def setUp(self):
        found = an_interface()
        if found is None:
            self.skipTest("no interface with a hardware address here")
        self.interface, self.id = found
        super().setUp()
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        self.runtime = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime, 0o700)

    def qz(self, key, *args, app=None):
        env = dict(os.environ, QZ_LICENCE_KEY=key, XDG_RUNTIME_DIR=self.runtime)
        more = ["--app", app] if app else []
        return subprocess.Popen([QZ, "lease", "--server", self.s.url(), "-i", self.interface,
                                 *more, *args], cwd=self.work, env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def done(self, p, timeout=60):
        out, err = p.communicate(timeout=timeout)
        return p.returncode, out, err

    def test_lease_renew_and_return_through_a_file(self):
        lid, key = self.floating(2)
        status, out, err = self.done(self.qz(key, "-o", "lease.lic"))
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"^leased: lease 1 of 2, until \S+Z\n$")
        token = read(os.path.join(self.work, "lease.lic")).strip()
        first = self.claims(token)
        self.assertEqual(first["sub"], self.id)
        # qz licence check takes it as a licence for this machine.
        p = subprocess.run([QZ, "licence", "check", "--key", self.pub, "-i", self.interface,
                            "--audience", "app", os.path.join(self.work, "lease.lic")],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        # The file's live lease is renewed, not a second one taken.
        self.move(100)
        status, out, err = self.done(self.qz(key, "-o", "lease.lic"))
        self.assertEqual((status, out.split(":")[0]), (0, "renewed"), err)
        again = self.claims(read(os.path.join(self.work, "lease.lic")).strip())
        self.assertEqual(again["jti"], first["jti"])
        self.assertIn(again["exp"] - first["exp"], range(100, 105))
        self.assertEqual(self.show(lid)["leases_out"], 1)
        status, out, err = self.done(self.qz(key, "--return", "-o", "lease.lic"))
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(os.path.join(self.work, "lease.lic")))
        self.assertEqual(self.show(lid)["leases_out"], 0)

    def test_the_renewal_timers_service_renews_a_node_licences_token(self):
        _, key = self.licence(1)
        source = os.environ.get("QZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..",
                                                              ".."))
        unit = read(os.path.join(source, "packaging", "qz-renew.service"))
        self.assertIn("OnCalendar=daily", read(os.path.join(source, "packaging",
                                                            "qz-renew.timer")))
        command = [l for l in unit.splitlines() if l.startswith("ExecStart=")][0][10:]
        keyfile = os.path.join(self.work, "licence.key")
        with open(keyfile, "w") as f:
            f.write(key + "\n")
        os.chmod(keyfile, 0o600)
        conf = {"QZ_SERVER": self.s.url(), "QZ_LICENCE_FILE": keyfile,
                "QZ_TOKEN": os.path.join(self.work, "licence.lic")}
        words = [conf.get(w[2:-1], w) if w.startswith("${") else w for w in command.split()]
        self.assertEqual(words[0], "/usr/bin/qz")
        for _ in range(2):  # taken, then renewed in place
            p = subprocess.run([QZ, *words[1:], "-i", self.interface], capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(self.claims(read(conf["QZ_TOKEN"]).strip())["sub"], self.id)

    def test_hold_shares_the_machines_lease_and_returns_it_after_the_last(self):
        lid, key = self.floating(1)
        first = self.qz(key, "--hold", "--", "sleep", "5")
        second = None
        for _ in range(100):  # at most 10 s for the first to take its lease
            if self.show(lid)["leases_out"] == 1:
                break
            time.sleep(0.1)
        self.assertEqual(self.show(lid)["leases_out"], 1)
        # Another holder on this machine shares the lease; another machine
        # (another app's identifier) finds none free.
        second = self.qz(key, "--hold", "--", "sh", "-c", "sleep 1; exit 7")
        beyond = self.done(self.qz(key, "--hold", "--", "true", app="other"))
        self.assertEqual(beyond[0], 4, beyond)
        self.assertIn("no lease free", beyond[2])
        self.assertEqual(self.done(second)[0], 7)
        self.assertEqual(self.show(lid)["leases_out"], 1)  # the first still runs
        self.assertEqual(self.done(first)[0], 0)
        self.assertEqual(self.show(lid)["leases_out"], 0)
        actions = [e["action"] for e in self.events()]
        self.assertEqual(actions.count("lease.return"), 1)

    def test_a_held_leases_file_follows_its_heartbeats(self):
        _, key = self.floating(1, "--lease-seconds", "60")
        path = os.path.join(self.work, "lease.lic")
        held = self.qz(key, "--hold", "-o", "lease.lic", "--", "sleep", "40")
        first = None
        for _ in range(300):  # the heartbeat comes a third of the lease on: at most 30 s
            if os.path.exists(path) and read(path).strip():
                claims = self.claims(read(path).strip())
                first = first or claims
                if claims["exp"] != first["exp"]:
                    break
            time.sleep(0.1)
        held.send_signal(signal.SIGTERM)  # passed on to the program
        self.done(held)
        self.assertIsNotNone(first)
        self.assertEqual(claims["jti"], first["jti"])
        self.assertGreaterEqual(claims["exp"] - first["exp"], 19)


if __name__ == "__main__":
    unittest.main()
