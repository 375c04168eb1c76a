"""A licence over the vendor's years: a new key for a lost one, the customer on
the licence (never in its tokens), search and CSV, backups while serving, the
migration of an older schema, claims merged, the person in the audit trail, an
offline seat's output opened first, the packaged default database and the TLS
certificate reloaded on SIGHUP."""

import base64
import csv
import getpass
import io
import json
import os
import signal
import sqlite3
import stat
import subprocess
import threading
import time
import unittest

from harness import machine, run
from test_admin import Shop


def payload(token):
    """A token's claims, read without checking it."""
    body = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))


class Rekey(Shop):
    def test_the_old_key_is_unknown_and_the_new_one_keeps_the_seats(self):
        lid, old = self.licence(3)
        s = self.serve("--rate-limit", "0")
        self.assertEqual(s.activate(old, machine(1))[0], 201)
        unknown = s.activate("AAAA-" * 7 + "AAAA", machine(1))
        new = run("licence", "rekey", lid, db=self.db).stdout
        self.assertRegex(new, r"^licence %s\nkey [A-Z0-9-]+\n$" % lid)
        new = new.split()[-1]
        self.assertNotEqual(new, old)
        self.assertEqual(s.activate(old, machine(1)), unknown)
        self.assertEqual(s.activate(old, machine(2)), unknown)
        status, body = s.activate(new, machine(1))
        self.assertEqual((status, body["seats"]), (200, {"used": 1, "total": 3}))
        # The API's, by the licence's id or by its key of the moment.
        status, made, _ = self.api(s, "POST", "/v1/admin/licences/%s/rekey" % new, self.full)
        self.assertEqual((status, sorted(made), made["id"]), (201, ["id", "key"], lid))
        self.assertEqual(s.activate(new, machine(1)), unknown)
        self.assertEqual(s.activate(made["key"], machine(1))[0], 200)
        self.assertEqual(self.show(lid)["used"], 1)
        read_only = self.token("reader", "--read-only")
        self.assertEqual(self.api(s, "POST", "/v1/admin/licences/%s/rekey" % lid, read_only)[0],
                         403)
        self.assertEqual(self.api(s, "POST", "/v1/admin/licences/lic_none/rekey", self.full)[0],
                         404)
        rekeys = [e for e in self.events("--licence", lid, "--oldest-first")
                  if e["action"] == "licence.rekey"]
        self.assertEqual([e["actor"][:4] for e in rekeys], ["cli:", "toke"])
        trail = run("events", "--json", db=self.db).stdout
        for key in (old, new, made["key"]):
            self.assertNotIn(key, trail)


class Customers(Shop):
    NAME = 'Smith, "Bob"\nand Sons'

    def test_fields_through_the_command_line_and_the_api_never_in_a_token(self):
        lid, key = self.licence(2, "--customer", "Acme Ltd", "--email", "ops@acme.example",
                                "--reference", "PO-17", "--claim", "plan=pro")
        shown = self.show(lid)
        self.assertEqual((shown["customer"], shown["email"], shown["reference"]),
                         ("Acme Ltd", "ops@acme.example", "PO-17"))
        text = run("licence", "show", lid, db=self.db).stdout
        self.assertIn("customer Acme Ltd\nemail ops@acme.example\nreference PO-17\n", text)
        self.assertIn("Acme Ltd", run("licence", "list", db=self.db).stdout)
        s = self.serve()
        status, made, _ = self.api(s, "POST", "/v1/admin/licences", self.full,
                                   {"product": "app", "seats": 1, "customer": "Beta GmbH",
                                    "email": None})
        self.assertEqual((status, made["customer"], made["email"], made["reference"]),
                         (201, "Beta GmbH", None, None))
        status, l, _ = self.api(s, "PATCH", "/v1/admin/licences/" + lid, self.full,
                                {"customer": None, "reference": "PO-18"})
        self.assertEqual((status, l["customer"], l["email"], l["reference"]),
                         (200, None, "ops@acme.example", "PO-18"))
        run("licence", "update", lid, "--customer", "Acme Ltd", "--email", "", db=self.db)
        l = self.api(s, "GET", "/v1/admin/licences/" + lid, self.full)[1]
        self.assertEqual((l["customer"], l["email"], l["reference"]), ("Acme Ltd", None, "PO-18"))
        page = self.api(s, "GET", "/v1/admin/licences", self.full)[1]["licences"]
        self.assertEqual(sorted((x["id"], x["customer"]) for x in page),
                         sorted([(lid, "Acme Ltd"), (made["id"], "Beta GmbH")]))
        for bad in ({"email": "no address"}, {"customer": 7}, {"reference": "x" * 1001}):
            self.assertEqual(self.api(s, "PATCH", "/v1/admin/licences/" + lid, self.full,
                                      bad)[0], 400, bad)
        # Tokens carry the claims, never the customer.
        for token in (s.activate(key, machine(1))[1]["token"],
                      run("seat", "add", lid, "--machine", machine(2), db=self.db).stdout):
            claims = payload(token)
            self.assertEqual(claims["plan"], "pro")
            for text in ("Acme", "acme.example", "PO-18", "customer", "email", "reference"):
                self.assertNotIn(text, json.dumps(claims))

    def test_search_by_part_of_a_name_by_email_and_by_machine(self):
        acme, acme_key = self.licence(2, "--customer", "Acme Ltd", "--email", "ops@acme.example")
        beta, _ = self.licence(1, "--customer", "Beta 100% Ltd", "--reference", "PO-9",
                               "--claim", "region=Nordics")
        plain, _ = self.licence(1)
        s = self.serve()
        self.assertEqual(s.activate(acme_key, machine(7))[0], 201)

        def api(text):
            q = "/v1/admin/licences?q=" + __import__("urllib.parse").parse.quote(text)
            return sorted(x["id"] for x in self.api(s, "GET", q, self.full)[1]["licences"])

        def cli(text):
            return sorted(x["id"] for x in json.loads(
                run("licence", "list", "--json", "--search", text, db=self.db).stdout))

        for text, found in (("acme", [acme]), ("ACME.EXAMPLE", [acme]), ("ltd", [acme, beta]),
                            ("100%", [beta]), ("%", [beta]), ("li__", []), ("lic_", [acme, beta, plain]), ("po-9", [beta]),
                            ("nordic", [beta]), (machine(7), [acme]),
                            (machine(7).upper(), [acme]), (machine(8), []),
                            (plain[4:], [plain]), (acme_key, [acme]), ("region", [])):
            self.assertEqual(api(text), sorted(found), text)
            self.assertEqual(cli(text), sorted(found), text)

    def test_csv_of_every_licence_matching(self):
        lid, _ = self.licence(3, "--customer", self.NAME, "--email", "bob@smith.example")
        other, _ = self.licence(1, "--customer", "Other", "--expires", "2099-01-01")
        s = self.serve()
        status, text, headers = self.api(s, "GET", "/v1/admin/licences?format=csv&limit=1",
                                         self.full)
        self.assertEqual((status, headers["Content-Type"]), (200, "text/csv; charset=utf-8"))
        self.assertTrue(text.endswith("\r\n"))
        rows = list(csv.reader(io.StringIO(text, newline="")))
        self.assertEqual(rows[0], ["id", "product", "status", "seats", "used", "expires",
                                   "created", "customer", "email", "reference"])
        created = {r[0]: r[6] for r in rows[1:]}
        self.assertEqual(sorted(rows[1:]), sorted([
            [lid, "app", "active", "3", "0", "", created[lid], self.NAME, "bob@smith.example", ""],
            [other, "app", "active", "1", "0", "2099-01-01T00:00:00Z", created[other], "Other", "",
             ""]]))
        self.assertRegex(created[lid], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        cli = run("licence", "list", "--csv", db=self.db).stdout
        self.assertEqual(list(csv.reader(io.StringIO(cli, newline=""))), rows)
        smith = self.api(s, "GET", "/v1/admin/licences?format=csv&q=smith", self.full)[1]
        self.assertEqual([r[0] for r in csv.reader(io.StringIO(smith, newline=""))], ["id", lid])
        self.assertEqual(self.api(s, "GET", "/v1/admin/licences?format=xml", self.full)[0], 400)


class Backup(Shop):
    def test_a_backup_while_8_clients_activate(self):
        lid, key = self.licence(1000000)
        s = self.serve("--rate-limit", "0", "--threads", "16")
        acknowledged = []  # (time acknowledged, machine)
        stop = threading.Event()
        errors = []

        def client(n):
            i = 0
            while not stop.is_set() and i < 100000:
                mid = machine(n * 100000 + i)
                try:
                    status, _ = s.activate(key, mid)
                except OSError as e:
                    errors.append(e)
                    return
                if status != 201:
                    errors.append(status)
                    return
                acknowledged.append((time.monotonic(), mid))
                i += 1

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        try:
            for _ in range(600):  # until a few hundred seats are taken, at most 60 s
                if len(acknowledged) >= 300 or errors:
                    break
                time.sleep(0.1)
            copy = os.path.join(self.dir, "copy.db")
            began = time.monotonic()
            before = {m for at, m in list(acknowledged) if at < began}
            p = run("backup", copy, db=self.db)
            during = len(acknowledged)
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        self.assertEqual(errors, [])
        self.assertRegex(p.stdout, r"^backup %s: 1 licence, schema version \d+, \d+ bytes, "
                                   r"checked\n$" % copy)
        self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.dir)).count("copy.db"), 1)
        self.assertFalse([n for n in os.listdir(self.dir) if "partial" in n])
        with sqlite3.connect(copy) as c:
            self.assertEqual(c.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            held = {m for (m,) in c.execute("SELECT machine FROM activations")}
        self.assertGreater(len(before), 0)
        self.assertEqual(before - held, set())
        self.assertGreater(during, len(before))  # activations went on meanwhile
        # The copy is a database serve serves.
        c = self.serve_copy(copy)
        some = sorted(before)[0]
        status, body = c.activate(key, some)
        self.assertEqual((status, body["seats"]["used"]), (200, len(held)))

    def serve_copy(self, copy):
        from harness import Server

        s = Server("sqlite:" + copy)
        self.addCleanup(s.stop)
        return s

    def test_refusals(self):
        p = run("backup", os.path.join(self.dir, "x.db"), "--db", "postgresql://127.0.0.1:1/qz",
                check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("pg_dump", p.stderr)
        for target, words in ((os.path.join(self.dir, "no", "x.db"), "No such file"),
                              (self.dir, "not a regular file")):
            p = run("backup", target, db=self.db, check=False)
            self.assertEqual(p.returncode, 1, target)
            self.assertIn(words, p.stderr)
        gone = os.path.join(self.dir, "gone.db")
        p = run("backup", os.path.join(self.dir, "x.db"), db="sqlite:" + gone, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x.db")))


class Upgrade(Shop):
    def test_every_command_migrates_an_older_schema_keeping_a_copy(self):
        old = os.path.join(self.dir, "old.db")
        run("init", "--schema-version", "3", db="sqlite:" + old)
        with open(self.key) as f:
            pem = f.read()
        with sqlite3.connect(old) as c:
            c.execute("INSERT INTO products (name, private_key, kid, issuer, audience, "
                      "token_days, created) VALUES ('old', ?, 'kid', 'v', 'old', 30, 1)", (pem,))
            c.execute("INSERT INTO licences (id, product, key_hash, seats, status, claims, "
                      "created) VALUES ('lic_old', 'old', 'h', 2, 'active', '{}', 1)")
        p = run("licence", "list", "--json", db="sqlite:" + old)
        self.assertEqual([(x["id"], x["customer"]) for x in json.loads(p.stdout)],
                         [("lic_old", None)])
        self.assertRegex(p.stderr, r"schema version 3 migrated to \d+; the database as it was "
                                   r"is in %s\.schema-3\.\d{8}T\d{6}Z\.backup\n" % old)
        copy = p.stderr.split()[-1]
        self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), 0o600)
        with sqlite3.connect(copy) as c:
            self.assertEqual(c.execute("SELECT version FROM schema_version").fetchall(), [(3,)])
            self.assertEqual(c.execute("SELECT id FROM licences").fetchall(), [("lic_old",)])
        # Up to date now: no further copy.
        self.assertEqual(run("licence", "list", db="sqlite:" + old).stderr, "")
        self.assertEqual(len([n for n in os.listdir(self.dir) if n.endswith(".backup")]), 1)

    def test_serve_migrates_and_a_newer_schema_is_refused_in_words(self):
        old = os.path.join(self.dir, "old.db")
        run("init", "--schema-version", "3", db="sqlite:" + old)
        self.serve_on("sqlite:" + old)
        with sqlite3.connect(old) as c:
            self.assertGreater(c.execute("SELECT version FROM schema_version").fetchone()[0], 3)
            c.execute("UPDATE schema_version SET version = 999")
        for args in (["licence", "list"], ["serve", "--listen", "127.0.0.1:1"], ["init"]):
            p = run(*args, db="sqlite:" + old, check=False)
            self.assertEqual(p.returncode, 1, args)
            self.assertIn("made by a newer qz-server (schema version 999", p.stderr)

    def serve_on(self, db):
        from harness import Server

        s = Server(db)
        self.addCleanup(s.stop)
        self.assertEqual(s.request("GET", "/healthz")[0], 200)
        s.stop()
        self.assertIn("schema version 3 migrated to", s.logs())
        self.assertEqual(len([n for n in os.listdir(self.dir) if n.endswith(".backup")]), 1)


class Smaller(Shop):
    def test_claims_merge(self):
        lid, _ = self.licence(1, "--claim", "plan=pro", "--claim", "region=eu",
                              "--claim", "tier=1")
        s = self.serve()
        status, l, _ = self.api(s, "PATCH", "/v1/admin/licences/" + lid, self.full,
                                {"claims": {"plan": None, "seats": "5", "absent": None}})
        self.assertEqual((status, l["claims"]), (200, {"region": "eu", "tier": "1", "seats": "5"}))
        run("licence", "update", lid, "--claim", "plan=basic", "--unset-claim", "region",
            "--claim", "tier=", db=self.db)
        self.assertEqual(self.show(lid)["claims"], {"plan": "basic", "seats": "5"})
        for bad in ({"claims": {"jti": "x"}}, {"claims": {"n": 5}}, {"claims": ["x"]}):
            self.assertEqual(self.api(s, "PATCH", "/v1/admin/licences/" + lid, self.full,
                                      bad)[0], 400, bad)
        self.assertEqual(self.show(lid)["claims"], {"plan": "basic", "seats": "5"})

    def test_the_actor_names_the_person(self):
        me = getpass.getuser()
        for sudo_user, actor in (("alice", "cli:%s (alice)" % me), (me, "cli:" + me),
                                 ("x y;z", "cli:" + me)):
            lid, _ = self.licence(1)
            run("licence", "update", lid, "--seats", "2", db=self.db,
                env={"SUDO_USER": sudo_user})
            self.assertEqual([e["actor"] for e in self.events("--licence", lid)
                              if e["action"] == "licence.update"], [actor], sudo_user)

    def test_seat_add_output_that_cannot_be_written_takes_no_seat(self):
        lid, _ = self.licence(1)
        afile = os.path.join(self.dir, "afile")
        open(afile, "w").close()
        for out in (os.path.join(self.dir, "missing", "x.lic"), os.path.join(afile, "x.lic")):
            p = run("seat", "add", lid, "--machine", machine(1), "-o", out, db=self.db,
                    check=False)
            self.assertEqual(p.returncode, 1, out)
            self.assertIn(out, p.stderr)
        self.assertEqual(self.show(lid)["used"], 0)
        self.assertEqual([e["action"] for e in self.events("--licence", lid)], ["licence.create"])
        # A seat refused leaves no file behind; one taken writes it.
        lic = os.path.join(self.dir, "x.lic")
        run("seat", "add", lid, "--machine", machine(1), "-o", lic, db=self.db)
        with open(lic) as f:
            self.assertEqual(payload(f.read().strip())["sub"], machine(1))
        refused = os.path.join(self.dir, "y.lic")
        p = run("seat", "add", lid, "--machine", machine(2), "-o", refused, db=self.db,
                check=False)
        self.assertEqual(p.returncode, 1)
        self.assertFalse(os.path.exists(refused))

    def test_the_packaged_database_by_default(self):
        path = self.db[len("sqlite:"):]
        lid, _ = self.licence(1)
        env = {"QZ_SERVER_PACKAGED_DB": path}
        clean = {k: v for k, v in os.environ.items() if k != "QZ_SERVER_DB"}
        p = subprocess.run([os.environ.get("QZ_SERVER", "qz-server"), "licence", "list"],
                           capture_output=True, text=True, env=dict(clean, **env), timeout=60)
        self.assertEqual((p.returncode, p.stdout.split()[:1]), (0, [lid]), p.stderr)
        env["QZ_SERVER_PACKAGED_DB"] = os.path.join(self.dir, "absent.db")
        p = subprocess.run([os.environ.get("QZ_SERVER", "qz-server"), "licence", "list"],
                           capture_output=True, text=True, env=dict(clean, **env), timeout=60)
        self.assertEqual(p.returncode, 2)
        self.assertIn("--db URL (or QZ_SERVER_DB) is required", p.stderr)



class Reload(Shop):
    def ossl(self, *args, stdin=None):
        return subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60,
                              cwd=self.dir, input=stdin).stdout

    def certificate(self, serial):
        """A certificate for 127.0.0.1 with this serial, signed by the test's CA, as
        (cert.pem, key.pem) text."""
        if not os.path.exists(os.path.join(self.dir, "ca.pem")):
            self.ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                      "-out", "ca.pem", "-days", "2", "-subj", "/CN=reload CA",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
            with open(os.path.join(self.dir, "ext"), "w") as f:
                f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n")
        self.ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "new.key", "-out",
                  "new.csr", "-subj", "/CN=127.0.0.1")
        self.ossl("x509", "-req", "-in", "new.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-set_serial", serial, "-out", "new.pem", "-days", "2", "-extfile", "ext")
        with open(os.path.join(self.dir, "new.pem")) as c, \
                open(os.path.join(self.dir, "new.key")) as k:
            return c.read(), k.read()

    def install(self, pair):
        for name, text in zip(("cert.pem", "key.pem"), pair):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)

    def serial(self, s):
        """The serial of the certificate a new connection gets, as s_client sees it."""
        shown = self.ossl("s_client", "-connect", "127.0.0.1:%d" % s.port, "-CAfile",
                          os.path.join(self.dir, "ca.pem"), "-verify_return_error",
                          stdin=b"")
        return self.ossl("x509", "-noout", "-serial", stdin=shown).decode().strip()

    def wait_for_log(self, log, words, count):
        for _ in range(100):  # at most 10 s
            with open(log) as f:
                if f.read().count(words) >= count:
                    return
            time.sleep(0.1)
        with open(log) as f:
            self.fail("%r not %d times in the log: %s" % (words, count, f.read()))

    def test_sighup_serves_the_new_certificate_keeping_open_connections(self):
        self.install(self.certificate("0x1001"))
        log = os.path.join(self.dir, "serve.log")
        s = self.serve(tls=(os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")),
                       log=open(log, "w+"))
        self.assertEqual(self.serial(s), "serial=1001")
        held = s.connection(cafile=os.path.join(self.dir, "ca.pem"), timeout=60)
        self.addCleanup(held.close)
        held.request("GET", "/healthz")
        reply = held.getresponse()
        self.assertEqual((reply.status, bool(reply.read())), (200, True))

        self.install(self.certificate("0x2002"))
        s.proc.send_signal(signal.SIGHUP)
        self.wait_for_log(log, "TLS certificate reloaded", 1)
        self.assertEqual(self.serial(s), "serial=2002")
        held.request("GET", "/healthz")  # the open connection goes on, on its old certificate
        self.assertEqual(held.getresponse().status, 200)
        self.assertEqual(held.sock.getpeercert()["serialNumber"], "1001")

        # A pair that does not load: the one serving stays, and the log says why, once.
        with open(os.path.join(self.dir, "cert.pem"), "w") as f:
            f.write("not a certificate\n")
        s.proc.send_signal(signal.SIGHUP)
        self.wait_for_log(log, "TLS certificate not reloaded", 1)
        self.assertEqual(self.serial(s), "serial=2002")
        self.install((self.certificate("0x3003")[0], self.certificate("0x4004")[1]))
        s.proc.send_signal(signal.SIGHUP)
        self.wait_for_log(log, "TLS certificate not reloaded", 2)
        self.assertEqual(self.serial(s), "serial=2002")
        with open(log) as f:
            text = f.read()
        self.assertEqual(text.count("not reloaded"), 2)
        self.assertIn("cert.pem", text)
        self.assertIn("key.pem", text)
        self.assertEqual(s.proc.poll(), None)


if __name__ == "__main__":
    unittest.main()
