"""qz-server as a vendor and its customers meet it, on SQLite (on PostgreSQL
too where QZ_SERVER_TEST_DB names one: see test_postgres.py)."""

import base64
import concurrent.futures
import hashlib
import hmac
import http.client
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from harness import (MACHINE, QZ, SERVER, Server, Vendor, an_interface, crowd_socket, free_port,
                     machine, make_ca, make_key, race_activations, require_netns, run, source)

NO_SEAT_LEFT = ("no seat left: all 1 seat is held by other machines; free one with qz "
                "deactivate on a machine that holds it, or ask the vendor for more seats")


def soon(seconds):
    """A date `seconds` from now, as --expires takes it."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds))


class Admin(Vendor):
    def test_init_migrates_an_older_database_in_place(self):
        path = os.path.join(self.dir, "old.db")
        # The tables as the first schema left them, with a licence's seat in them.
        with sqlite3.connect(path) as c:
            c.executescript("""
              CREATE TABLE schema_version (version INTEGER NOT NULL);
              INSERT INTO schema_version VALUES (1);
              CREATE TABLE products (name TEXT PRIMARY KEY, private_key TEXT NOT NULL,
                kid TEXT NOT NULL, issuer TEXT, audience TEXT, token_days INTEGER NOT NULL,
                lease_days INTEGER, created BIGINT NOT NULL);
              CREATE TABLE licences (id TEXT PRIMARY KEY, product TEXT NOT NULL REFERENCES
                products (name), key_hash TEXT NOT NULL UNIQUE, seats INTEGER NOT NULL,
                expires BIGINT, status TEXT NOT NULL, claims TEXT NOT NULL,
                created BIGINT NOT NULL);
              CREATE TABLE activations (id TEXT PRIMARY KEY, licence TEXT NOT NULL REFERENCES
                licences (id), machine TEXT NOT NULL, first_seen BIGINT NOT NULL,
                last_seen BIGINT NOT NULL, UNIQUE (licence, machine));
              INSERT INTO products VALUES ('p', 'k', 'kid', NULL, NULL, 30, NULL, 0);
              INSERT INTO licences VALUES ('lic_1', 'p', 'h', 5, NULL, 'active', '{}', 0);
              INSERT INTO activations VALUES ('a1', 'lic_1', '%s', 1, 2);
            """ % MACHINE)
        os.chmod(path, 0o600)
        db = "sqlite:" + path
        self.assertRegex(run("init", db=db).stdout, r"schema version 1 migrated to \d+")
        self.assertIn("up to date", run("init", db=db).stdout)
        self.assertIn(MACHINE, run("licence", "show", "lic_1", db=db).stdout)
        with sqlite3.connect(path) as c:
            self.assertEqual(c.execute("PRAGMA journal_mode").fetchone()[0], "wal")
            self.assertEqual(c.execute("SELECT count(*) FROM sqlite_master WHERE name = "
                                       "'activations_last_seen'").fetchone()[0], 1)
            c.execute("UPDATE schema_version SET version = 99")
        p = run("init", db=db, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("made by a newer qz-server", p.stderr)

    def test_database_and_key_files(self):
        self.assertEqual(os.stat(self.db[len("sqlite:"):]).st_mode & 0o777, 0o600)
        for mode in (0o640, 0o604, 0o660):
            os.chmod(self.key, mode)
            p = run("product", "add", "other", "--key", self.key, db=self.db, check=False)
            self.assertEqual(p.returncode, 1, mode)
            self.assertIn("chmod 600", p.stderr)
        os.chmod(self.key, 0o600)
        junk = os.path.join(self.dir, "junk")
        with open(junk, "w") as f:
            f.write("not a key\n")
        os.chmod(junk, 0o600)
        p = run("product", "add", "other", "--key", junk, db=self.db, check=False)
        self.assertIn("not a private key: RSA, EC P-256 or Ed25519", p.stderr)
        self.assertIn("exists", run("product", "add", "app", "--key", self.key, db=self.db,
                                    check=False).stderr)
        # A bare path and QZ_SERVER_DB name the same database as sqlite:PATH.
        lid, _ = self.licence(1)
        bare = self.db[len("sqlite:"):]
        self.assertIn(lid, run("licence", "list", "--db", bare).stdout)

    def test_a_key_is_shown_once_and_only_its_digest_is_kept(self):
        lid, key = self.licence(3, "--claim", "plan=pro", "--expires", "2099-01-01")
        self.assertRegex(key, r"^([0-9A-HJKMNP-TV-Z]{4}-){7}[0-9A-HJKMNP-TV-Z]{4}$")
        self.assertNotEqual(self.licence(3)[1], key)
        normal = key.replace("-", "")
        with open(self.db[len("sqlite:"):], "rb") as f:
            stored = f.read()
        for name in ("-wal",):
            if os.path.exists(self.db[len("sqlite:"):] + name):
                with open(self.db[len("sqlite:"):] + name, "rb") as f:
                    stored += f.read()
        self.assertNotIn(normal.encode(), stored)
        self.assertNotIn(key.encode(), stored)
        self.assertIn(hashlib.sha256(normal.encode()).hexdigest().encode(), stored)
        # The key, in any case and with O for 0, finds the licence as its id does.
        shown = self.show(key.lower().replace("0", "o"))
        self.assertEqual(shown["id"], lid)
        self.assertEqual(shown["claims"], {"plan": "pro"})
        self.assertEqual(shown["expires"], "2099-01-01T00:00:00Z")
        self.assertEqual(run("licence", "show", "bogus", db=self.db, check=False).returncode, 1)

    def test_bad_arguments(self):
        for args in (["licence", "create", "--product", "nope", "--seats", "1"],
                     ["licence", "create", "--product", "app", "--seats", "1", "--claim", "x"],
                     ["licence", "create", "--product", "app", "--seats", "1", "--claim", "sub=x"],
                     ["licence", "create", "--product", "app", "--seats", "1", "--claim", "jti=x"],
                     ["licence", "create", "--product", "app", "--seats", "1", "--expires", "x"],
                     ["licence", "create", "--product", "app", "--seats", "0"],
                     ["serve", "--listen", "0.0.0.0:%d" % 1],
                     ["serve", "--listen", "127.0.0.1"],
                     ["serve", "--listen", "127.0.0.1:99999"]):
            p = run(*args, db=self.db, check=False)
            self.assertIn(p.returncode, (1, 2), args)
            self.assertTrue(p.stderr.startswith("qz-server: "), (args, p.stderr))
        p = run("licence", "list", check=False, env={"QZ_SERVER_DB": ""})
        self.assertEqual(p.returncode, 2)
        self.assertIn("non-loopback", run("serve", "--listen", "0.0.0.0:1", db=self.db,
                                          check=False).stderr)

    def test_usage_errors_name_the_problem(self):
        cases = [
            (["licence", "lst"], "unknown command 'qz-server licence lst' "
             "(see qz-server licence --help)"),
            (["licence"], "missing command: qz-server licence takes create, list, show, revoke, "
             "suspend, resume, update or rekey"),
            ([], "missing command: qz-server takes init, product, licence, seat, serve, token, "
             "events, webhook or backup"),
            (["product"], "missing command: qz-server product takes add, list or key"),
            (["licence", "list", "--jsno"], "unknown option '--jsno' "
             "(see qz-server licence list --help)"),
            (["licence", "create", "--product", "app", "--seats", "1", "--expires", "2020-01-01"],
             "--expires 2020-01-01 is in the past"),
            (["product", "add", "x", "--key", self.key, "--audience", ""], "--audience: empty"),
        ]
        for args, words in cases:
            p = run(*args, db=self.db, check=False)
            self.assertEqual(p.returncode, 2, args)
            self.assertTrue(p.stderr.startswith("qz-server: usage: "), (args, p.stderr))
            self.assertIn(words, p.stderr, args)
        # --db falls through to every command.
        self.assertEqual(run("licence", "list", "--db", self.db).returncode, 0)

    def test_database_files_and_paths(self):
        path = self.db[len("sqlite:"):]
        for name in ("", "-wal", "-shm"):
            with open(path + name, "ab"):
                pass
            os.chmod(path + name, 0o640)
            for args in (["init"], ["serve", "--listen", "127.0.0.1:%d" % free_port()]):
                p = run(*args, db=self.db, check=False)
                self.assertEqual(p.returncode, 1, (name, args))
                self.assertIn("chmod 600 %s%s" % (path, name), p.stderr)
            os.chmod(path + name, 0o600)
        self.assertIn("up to date", run("init", db=self.db).stdout)
        # A missing folder is named; a mistyped path leaves nothing behind; a
        # file named like PostgreSQL is a SQLite file.
        p = run("init", db="sqlite:" + os.path.join(self.dir, "nope", "x.db"), check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("no folder " + os.path.join(self.dir, "nope"), p.stderr)
        typo = os.path.join(self.dir, "tpyo.db")
        p = run("licence", "list", db=typo, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("qz-server init", p.stderr)
        self.assertFalse(os.path.exists(typo))
        pg = os.path.join(self.dir, "postgres.db")
        self.assertEqual(run("init", "--db", "postgres.db", cwd=self.dir).returncode, 0)
        self.assertEqual(os.stat(pg).st_mode & 0o777, 0o600)
        # A PostgreSQL URL's password stays out of the message, and libpq's
        # lines and tabs make one line.
        p = run("licence", "list", db="postgresql://qz:s3cret@127.0.0.1:%d/qz" % free_port(),
                check=False)
        self.assertEqual(p.returncode, 1)
        self.assertNotIn("s3cret", p.stderr)
        self.assertIn("postgresql://qz:***@127.0.0.1", p.stderr)
        self.assertEqual(p.stderr.count("\n"), 1, p.stderr)
        self.assertNotIn("\t", p.stderr)

    def test_products_audience_key_and_list(self):
        # The audience defaults to the product's name: a second product on the
        # same key stands apart; the same key and audience twice is refused.
        p = run("product", "add", "pro", "--key", self.key, "--token-days", "3", db=self.db)
        self.assertIn("audience pro\ntoken days 3 ", p.stdout)
        self.assertEqual(p.stderr, "")
        p = run("product", "add", "lite", "--key", self.key, "--audience", "pro", db=self.db,
                check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("product 'pro' signs with the same key for the audience 'pro'", p.stderr)
        small = os.path.join(self.dir, "small.pem")
        make_key(small, 1024)
        p = run("product", "add", "old", "--key", small, "--lease-days", "7", "--token-days", "7",
                db=self.db)
        self.assertIn("warning: %s: an RSA key of 1024 bits" % small, p.stderr)
        listed = json.loads(run("product", "list", "--json", db=self.db).stdout)
        fingerprint = lambda pub: subprocess.run(
            [QZ, "rsa", "fingerprint", pub], capture_output=True, text=True, check=True,
            timeout=30).stdout.split()[0]
        self.assertEqual(listed, [
            {"name": "app", "issuer": "vendor", "audience": "app", "token_days": 30,
             "lease_days": None, "key": fingerprint(self.pub), "algorithm": "RS256"},
            {"name": "old", "issuer": None, "audience": "old", "token_days": 7,
             "lease_days": 7, "key": listed[1]["key"], "algorithm": "RS256"},
            {"name": "pro", "issuer": None, "audience": "pro", "token_days": 3,
             "lease_days": None, "key": fingerprint(self.pub), "algorithm": "RS256"}])
        self.assertNotEqual(listed[1]["key"], listed[0]["key"])
        text = run("product", "list", db=self.db).stdout.splitlines()
        self.assertEqual(text[2], "pro  issuer -  audience pro  token days 3  lease days -  key "
                         + fingerprint(self.pub) + " RS256")

    def test_an_expired_licence_is_listed_expired(self):
        lid, _ = self.licence(1, "--expires", soon(2))
        later, _ = self.licence(1, "--expires", "2099-01-01")
        suspended, _ = self.licence(1, "--expires", soon(2))
        run("licence", "suspend", suspended, db=self.db)
        time.sleep(3)
        statuses = {l["id"]: l["status"] for l in
                    json.loads(run("licence", "list", "--json", db=self.db).stdout)}
        self.assertEqual(statuses, {lid: "expired", later: "active", suspended: "suspended"})
        self.assertEqual(self.show(lid)["status"], "expired")
        self.assertIn("\nstatus expired\n", run("licence", "show", lid, db=self.db).stdout)
        self.assertRegex(run("licence", "list", db=self.db).stdout, lid + r"  app  0/1 seats  expired")


class Api(Vendor):
    def test_activate_renew_and_refusals_by_status(self):
        lid, key = self.licence(2, "--claim", "plan=pro")
        s = self.serve()
        status, body = s.activate(key)
        self.assertEqual(status, 201)
        self.assertEqual(body["seats"], {"used": 1, "total": 2})
        self.assertEqual(body["machine"], MACHINE)
        self.assertIsNone(body["expires"])
        status, again = s.activate(key)
        self.assertEqual((status, again["seats"]["used"]), (200, 1))
        payload = json.loads(base64.urlsafe_b64decode(again["token"].split(".")[1] + "=="))
        self.assertEqual(payload["sub"], MACHINE)
        self.assertEqual(payload["plan"], "pro")
        self.assertEqual(payload["iss"], "vendor")
        self.assertEqual(payload["aud"], "app")
        self.assertEqual(payload["exp"] - payload["iat"], 30 * 86400)
        self.assertRegex(payload["jti"], "^[0-9a-f]{32}$")
        first = json.loads(base64.urlsafe_b64decode(body["token"].split(".")[1] + "=="))
        self.assertEqual(first["jti"], payload["jti"])  # the same activation
        self.assertEqual(s.activate(key, machine(1))[0], 201)
        status, body = s.activate(key, machine(2))
        self.assertEqual((status, body["code"]), (409, 409))
        self.assertEqual(body["error"], "no seat left: all 2 seats are held by other machines; "
                         "free one with qz deactivate on a machine that holds it, or ask the "
                         "vendor for more seats")
        self.assertEqual(s.activate("AAAA-" * 7 + "AAAA")[0], 404)
        self.assertEqual(s.activate("not a key")[0], 404)
        # Freeing a seat makes room.
        bearer = {"Authorization": "Bearer " + key}
        self.assertEqual(s.request("DELETE", "/v1/activations/" + machine(1), headers=bearer),
                         (204, None))
        self.assertEqual(s.request("DELETE", "/v1/activations/" + machine(1),
                                   headers=bearer)[0], 404)
        self.assertEqual(s.request("DELETE", "/v1/activations/" + machine(1))[0], 401)
        self.assertEqual(s.activate(key, machine(2))[0], 201)
        # Suspended, resumed, revoked; expired.
        run("licence", "suspend", lid, db=self.db)
        self.assertEqual(s.activate(key), (403, {"error": "licence suspended", "code": 403}))
        run("licence", "resume", lid, db=self.db)
        self.assertEqual(s.activate(key)[0], 200)
        run("licence", "revoke", key, db=self.db)
        self.assertEqual(s.activate(key)[0], 403)
        self.assertEqual(run("licence", "resume", lid, db=self.db, check=False).returncode, 1)
        _, old = self.licence(1, "--expires", soon(2))
        time.sleep(3)
        self.assertEqual(s.activate(old), (403, {"error": "licence expired", "code": 403}))
        # The log: a line a request, the licence's id, never its key or a token.
        self.assertEqual(s.stop(), 0)
        logs = s.logs()
        self.assertRegex(logs, r"\n\S+Z 127\.0\.0\.1 POST /v1/activations 201 \d+ ms licence="
                         + lid + "\n")
        self.assertRegex(logs, r"DELETE /v1/activations/ID 204 \d+ ms licence=" + lid)
        for secret in (key, key.replace("-", ""), again["token"], again["token"].split(".")[2]):
            self.assertNotIn(secret, logs)

    def test_the_reply_gives_the_licence_and_the_token_expiry(self):
        s = self.serve()
        day = 86400
        # The token lasts the product's 30 days, or less when the licence ends sooner.
        for expires, licence_end, token_days in ((None, None, 30),
                                                 ("2099-01-01", "2099-01-01T00:00:00Z", 30),
                                                 (soon(2 * day), soon(2 * day), 2)):
            _, key = self.licence(1, *(["--expires", expires] if expires else []))
            status, body = s.activate(key)
            self.assertEqual(status, 201)
            exp = json.loads(base64.urlsafe_b64decode(body["token"].split(".")[1] + "=="))["exp"]
            self.assertEqual(body["expires"], licence_end)
            self.assertEqual(body["token_expires"],
                             time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(exp)))
            self.assertAlmostEqual(exp, time.time() + token_days * day, delta=60)

    def test_a_renewal_racing_a_release_never_renews_a_freed_seat(self):
        lid, key = self.licence(1, "--transfers", "1000")
        s = self.serve("--rate-limit", "0")
        bearer = {"Authorization": "Bearer " + key}
        self.assertEqual(s.activate(key)[0], 201)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            for _ in range(30):
                renew = pool.submit(s.activate, key)
                free = pool.submit(s.request, "DELETE", "/v1/activations/" + MACHINE, None,
                                   bearer)
                (renewed, body), (freed, _) = renew.result(timeout=60), free.result(timeout=60)
                held = [m["machine"] for m in self.show(lid)["activations"]]
                if renewed == 200:  # renewed, then freed
                    self.assertEqual((freed, body["seats"]["used"], held), (204, 1, []))
                    self.assertEqual(s.activate(key)[0], 201)
                else:  # freed, then taken anew
                    self.assertEqual((renewed, freed, held), (201, 204, [MACHINE]))

    def test_bad_requests(self):
        _, key = self.licence(1)
        s = self.serve()
        good = {"licence": key, "machine": MACHINE}
        zero_id = subprocess.run([QZ, "id", "-"], input=bytes(132), capture_output=True,
                                 timeout=30).stdout.split()[0].decode()
        cases = [
            ("{", 400), ("[]", 400), ("null", 400), ('"x"', 400), ("", 400),
            ({"licence": key}, 400), ({"machine": MACHINE}, 400),
            (dict(good, extra="x"), 400), (dict(good, licence=5), 400),
            (dict(good, machine=None), 400), (dict(good, machine=MACHINE.upper()), 400),
            (dict(good, machine=MACHINE[:31]), 400), (dict(good, machine=MACHINE + "0"), 400),
            (dict(good, machine="g" * 32), 400), (dict(good, machine=zero_id), 400),
            ('{"licence": "%s", "machine": "%s", "licence": 1}' % (key, MACHINE), 400),
            ('{"licence": "%s", "machine": "%s", "machine": "%s"}' % (key, MACHINE, MACHINE), 400),
            (b'{"licence": "\xff", "machine": "%s"}' % MACHINE.encode(), 400),
            ("x" * (16 * 1024 + 1), 413),
        ]
        for body, status in cases:
            got = s.request("POST", "/v1/activations", body)
            self.assertEqual(got[0], status, body if len(str(body)) < 100 else "large")
            self.assertEqual(got[1]["code"], status)
            self.assertIsInstance(got[1]["error"], str)
        self.assertEqual(s.request("GET", "/v1/nothing")[0], 404)
        self.assertEqual(s.request("DELETE", "/v1/activations/" + zero_id,
                                   headers={"Authorization": "Bearer " + key})[0], 400)
        # A body cut short, a header that never ends: refused, and the server goes on.
        for raw in (b"POST /v1/activations HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{",
                    b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: " + b"a" * 20000):
            with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
                c.sendall(raw)
                c.shutdown(socket.SHUT_WR)
                reply = b""
                while True:
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                self.assertRegex(reply, rb"^(HTTP/1.1 4\d\d |$)")
        self.assertEqual(s.request("GET", "/healthz"), (200, {"status": "ok"}))
        self.assertEqual(s.activate(key)[0], 201)

    def test_rate_limit_per_address(self):
        _, key = self.licence(1)
        s = self.serve("--rate-limit", "5")
        statuses = [s.activate(key)[0] for _ in range(8)]
        self.assertEqual(statuses[:5], [201, 200, 200, 200, 200])
        self.assertEqual(statuses[5:], [429] * 3)
        # Each says when to try again: within the minute the bucket takes to fill.
        c = s.connection()
        c.request("POST", "/v1/activations", json.dumps({"licence": key, "machine": MACHINE}))
        r = c.getresponse()
        r.read()
        c.close()
        self.assertEqual(r.status, 429)
        self.assertTrue(1 <= int(r.getheader("Retry-After")) <= 12, r.getheader("Retry-After"))

    def test_tokens_verify_with_pyjwt_and_qz_licence_check(self):
        import jwt  # PyJWT

        _, key = self.licence(1, "--claim", "plan=pro")
        s = self.serve()
        token = s.activate(key)[1]["token"]
        keys = s.request("GET", "/v1/keys")[1]["keys"]
        self.assertEqual(len(keys), 1)
        self.assertEqual({k: keys[0][k] for k in ("kty", "alg", "use")},
                         {"kty": "RSA", "alg": "RS256", "use": "sig"})
        fingerprint = subprocess.run([QZ, "rsa", "fingerprint", self.pub], capture_output=True,
                                     text=True, check=True, timeout=30).stdout.split()[0]
        self.assertEqual(keys[0]["kid"], fingerprint)
        # The key set is kept between requests, and follows a product added.
        self.assertEqual(s.request("GET", "/v1/keys")[1]["keys"], keys)
        other = os.path.join(self.dir, "other.pem")
        make_key(other, 1024)
        run("product", "add", "other", "--key", other, "--audience", "other", db=self.db)
        self.assertEqual(len(s.request("GET", "/v1/keys")[1]["keys"]), 2)
        client = jwt.PyJWKClient(s.url() + "/v1/keys")
        signing = client.get_signing_key_from_jwt(token)
        claims = jwt.decode(token, signing.key, algorithms=["RS256"], audience="app",
                            issuer="vendor")
        self.assertEqual((claims["sub"], claims["plan"]), (MACHINE, "pro"))
        path = os.path.join(self.dir, "token")
        with open(path, "w") as f:
            f.write(token + "\n")
        p = subprocess.run([QZ, "licence", "check", "--key", self.pub, "--id", MACHINE,
                            "--audience", "app", "--issuer", "vendor", path],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("licence good for " + MACHINE, p.stdout)


class Seats(Vendor):
    bits = 1024

    def test_200_concurrent_activations_take_exactly_the_10_seats(self):
        lid, key = self.licence(10)
        statuses = race_activations([self.serve("--rate-limit", "0")], key)
        self.assertEqual(statuses.count(201), 10)
        self.assertEqual(statuses.count(409), 190)
        shown = self.show(lid)
        self.assertEqual(shown["used"], 10)
        self.assertEqual(len(shown["activations"]), 10)


class Durability(Vendor):
    bits = 1024

    def test_acknowledged_activations_survive_kill_9(self):
        lid, key = self.licence(40)
        s = self.serve("--rate-limit", "0")
        acknowledged, lock, stop = set(), threading.Lock(), threading.Event()

        def stream(worker):
            for n in range(worker, 10000, 4):
                if stop.is_set():
                    return
                try:
                    status, _ = s.activate(key, machine(n))
                except (OSError, http.client.HTTPException):
                    return
                if status in (200, 201):
                    with lock:
                        acknowledged.add(machine(n))

        threads = [threading.Thread(target=stream, args=(w,)) for w in range(4)]
        for t in threads:
            t.start()
        for _ in range(100):  # up to 10 s for the first seats
            with lock:
                if len(acknowledged) >= 15:
                    break
            time.sleep(0.1)
        self.assertEqual(s.stop(signal.SIGKILL), -signal.SIGKILL)
        stop.set()
        for t in threads:
            t.join(timeout=60)
        self.assertGreaterEqual(len(acknowledged), 1)
        again = self.serve("--rate-limit", "0")
        self.assertEqual(again.request("GET", "/healthz")[0], 200)
        shown = self.show(lid)
        held = {m["machine"] for m in shown["activations"]}
        self.assertLessEqual(acknowledged, held)
        self.assertLessEqual(len(held), 40)


class SlowClients(Vendor):
    bits = 1024

    def test_one_byte_a_second_is_cut_off_and_others_are_served(self):
        _, key = self.licence(1)
        timeout = 3
        s = self.serve("--read-timeout", str(timeout))
        request = b"POST /v1/activations HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n" + b"{" * 60
        cut = []

        def slow():
            start = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", s.port), timeout=30) as c:
                    for i in range(len(request)):  # a byte a second, until refused
                        c.sendall(request[i:i + 1])
                        time.sleep(1)
                        if time.monotonic() - start > 25:
                            break
            except OSError:
                pass
            cut.append(time.monotonic() - start)

        threads = [threading.Thread(target=slow) for _ in range(50)]
        for t in threads:
            t.start()
        time.sleep(1)
        for _ in range(5):
            start = time.monotonic()
            self.assertEqual(s.activate(key, MACHINE)[0] in (200, 201), True)
            self.assertLess(time.monotonic() - start, timeout)
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(len(cut), 50)
        # Each was cut off within the timeout, and the next write or two failed.
        self.assertLess(max(cut), timeout + 4)
        self.assertEqual(s.request("GET", "/healthz")[0], 200)
        s.stop()
        self.assertEqual(len(re.findall(r" 127\.0\.0\.1 (POST /v1/activations|- -) 408 \d+ ms\n",
                                        s.logs())), 50)


class Lifecycle(Vendor):
    bits = 1024

    def test_sigterm_finishes_the_requests_in_flight_and_exits_0(self):
        _, key = self.licence(50)
        s = self.serve("--rate-limit", "0")
        results = []

        def client(n):
            try:
                results.append(s.activate(key, machine(n))[0])
            except OSError as e:
                results.append(e)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(20)]
        for t in threads:
            t.start()
        time.sleep(0.05)
        self.assertEqual(s.stop(), 0)
        for t in threads:
            t.join(timeout=60)
        # Whatever got an answer got a whole one.
        for r in results:
            self.assertTrue(r in (201,) or isinstance(r, OSError), r)
        self.assertRegex(s.logs(), "stopped\n$")


class Tls(Vendor):
    bits = 1024

    def make_ca(self, name):
        return make_ca(os.path.join(self.dir, name), "test CA " + name)

    def test_https_with_a_test_made_ca(self):
        import ssl

        _, key = self.licence(1)
        ca = self.make_ca("good")
        other = self.make_ca("other")
        s = self.serve(tls=(os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")))
        c = s.connection(cafile=os.path.join(ca, "ca.pem"))
        c.request("POST", "/v1/activations", json.dumps({"licence": key, "machine": MACHINE}))
        self.assertEqual(c.getresponse().status, 201)
        c.close()
        c = s.connection(cafile=os.path.join(other, "ca.pem"))
        with self.assertRaises(ssl.SSLCertVerificationError):
            c.request("GET", "/healthz")
        c.close()
        # A plain HTTP client gets nowhere, and the server goes on.
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as raw:
            raw.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            raw.settimeout(30)
            try:
                self.assertNotIn(b"200", raw.recv(100))
            except OSError:
                pass
        c = s.connection(cafile=os.path.join(ca, "ca.pem"))
        c.request("GET", "/healthz")
        self.assertEqual(c.getresponse().status, 200)
        c.close()
        self.assertEqual(run("serve", "--listen", "127.0.0.1:1", "--tls-cert",
                             os.path.join(ca, "server.pem"), db=self.db, check=False).returncode, 2)


class TlsProxy:
    """A TLS proxy on 127.0.0.1 in front of a plain HTTP server, as a vendor
    puts one: each request goes on with X-Forwarded-For naming its client.
    Serves for at most 120 s."""

    def __init__(self, upstream, cert, key):
        import http.server
        import ssl

        class Forward(http.server.BaseHTTPRequestHandler):
            def forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("connection", "x-forwarded-for")}
                headers["X-Forwarded-For"] = self.client_address[0]
                up = http.client.HTTPConnection("127.0.0.1", upstream, timeout=30)
                try:
                    up.request(self.command, self.path, body, headers)
                    r = up.getresponse()
                    data = r.read()
                    self.send_response(r.status)
                    for k, v in r.getheaders():
                        if k.lower() not in ("connection", "content-length", "date", "server"):
                            self.send_header(k, v)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                finally:
                    up.close()

            do_GET = do_POST = do_DELETE = do_PATCH = forward

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Forward)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.1,), daemon=True)
        self.thread.start()
        self.timer = threading.Timer(120, self.server.shutdown)
        self.timer.start()

    def close(self):
        self.timer.cancel()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


def read_replies(sock, count, deadline):
    """The first `count` replies on a raw socket: [(status, headers, body)];
    fewer when the server closes it first."""
    data, replies = b"", []
    while len(replies) < count:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end].decode("latin-1").split("\r\n")
            headers = {k.lower(): v.strip() for k, v in
                       (line.split(":", 1) for line in head[1:])}
            length = int(headers.get("content-length", "0"))
            if len(data) >= end + 4 + length:
                replies.append((int(head[0].split()[1]), headers, data[end + 4:end + 4 + length]))
                data = data[end + 4 + length:]
                continue
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            break
        data += chunk
    return replies


def closed_by_server(sock, wait=5):
    """Whether the server closes the connection (within `wait` seconds)."""
    sock.settimeout(wait)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Network(Vendor):
    """The HTTP layer: connection limits, pipelining, proxies, the log and
    the listening socket."""

    bits = 1024

    def test_connections_over_the_limits_are_closed_at_once(self):
        # (serve's options, connections opened first, whether one more is closed)
        for extra, first, closed in (
                ([], 64, True),
                (["--trusted-proxy", "127.0.0.0/8"], 64, False),
                (["--max-connections", "5"], 5, True),
                (["--max-connections-per-address", "3"], 3, True)):
            s = self.serve(*extra)
            held = []
            try:
                for _ in range(first):  # each one served before the next is opened
                    held.append(socket.create_connection(("127.0.0.1", s.port), timeout=10))
                    held[-1].sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(read_replies(held[-1], 1, time.monotonic() + 10)[0][0], 200)
                with socket.create_connection(("127.0.0.1", s.port), timeout=10) as one_more:
                    self.assertEqual(closed_by_server(one_more, 2), closed, extra)
                if extra == []:
                    # Another address is not shut out by this one.
                    c = s.connection(source="127.0.0.2")
                    c.request("GET", "/healthz")
                    self.assertEqual(c.getresponse().status, 200)
                    c.close()
            finally:
                for c in held:
                    c.close()
            # Once they are gone, there is room again.
            for _ in range(50):
                with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
                    c.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                    if read_replies(c, 1, time.monotonic() + 5):
                        break
                time.sleep(0.1)
            else:
                self.fail("no room after the connections closed: %s" % extra)
            s.stop()

    def test_idle_connections_are_closed_after_the_idle_timeout(self):
        s = self.serve("--idle-timeout", "1", "--read-timeout", "5")
        fresh = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        kept = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        start = time.monotonic()
        kept.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(read_replies(kept, 1, start + 5)[0][0], 200)
        for c in (fresh, kept):
            self.assertTrue(closed_by_server(c, 5))
            c.close()
        self.assertLess(time.monotonic() - start, 3)

    def test_pipelined_requests_are_answered_in_order_at_once(self):
        _, key = self.licence(1)
        s = self.serve("--rate-limit", "0", "--idle-timeout", "5")
        activation = json.dumps({"licence": key, "machine": MACHINE}).encode()
        five = (b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                b"POST /v1/activations HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                b"GET /v1/nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                b"GET /v1/activations HTTP/1.1\r\nHost: x\r\n\r\n"
                b"GET /v1/keys HTTP/1.1\r\nHost: x\r\n\r\n") % (len(activation), activation)
        start = time.monotonic()

        def connection(n):
            with socket.create_connection(("127.0.0.1", s.port), timeout=10,
                                          source_address=(source(n), 0)) as c:
                c.sendall(five)
                return [r[0] for r in read_replies(c, 5, start + 10)]

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(connection, range(120)))
        self.assertLess(time.monotonic() - start, 10)
        # The first activation takes the seat, the others renew it.
        self.assertEqual(sorted(answers), [[200, 200, 404, 405, 200]] * 119
                         + [[200, 201, 404, 405, 200]])

    def test_wrong_method_is_405_with_allow(self):
        s = self.serve()
        for method, path, allow in (("GET", "/v1/activations", "POST"),
                                    ("PUT", "/v1/activations/" + MACHINE, "DELETE"),
                                    ("POST", "/v1/keys", "GET, HEAD"),
                                    ("DELETE", "/healthz", "GET, HEAD")):
            c = s.connection()
            c.request(method, path)
            r = c.getresponse()
            self.assertEqual((r.status, r.getheader("Allow")), (405, allow), path)
            self.assertEqual(json.loads(r.read()), {"error": "method not allowed", "code": 405})
            c.close()
        c = s.connection()
        c.request("HEAD", "/healthz")
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (200, b""))
        c.close()

    def test_rate_limits_and_the_log_take_the_client_behind_a_trusted_proxy(self):
        _, key = self.licence(2)
        junk = {"X-Forwarded-For": "198.51.100.7"}
        genuine = {"X-Forwarded-For": "203.0.113.9, 127.0.0.3"}  # through two proxies
        # (trusted proxies, the genuine customer's status after 650 junk requests)
        for proxies, status in ((["--trusted-proxy", "127.0.0.0/8", "--trusted-proxy",
                                  "::1/128"], 201),
                                ([], 429)):
            s = self.serve(*proxies)
            c = s.connection()
            statuses = []
            for _ in range(650):
                c.request("POST", "/v1/activations", "junk", headers=junk)
                r = c.getresponse()
                r.read()
                statuses.append(r.status)
            c.close()
            self.assertEqual(statuses[0], 400)
            self.assertEqual(statuses[-1], 429)
            c = s.connection()
            c.request("POST", "/v1/activations", json.dumps({"licence": key, "machine": MACHINE}),
                      headers=genuine)
            self.assertEqual(c.getresponse().status, status, proxies)
            c.close()
            s.stop()
            if proxies:
                self.assertIn(" 198.51.100.7 POST /v1/activations 400 ", s.logs())
                self.assertIn(" 203.0.113.9 POST /v1/activations 201 ", s.logs())
            else:
                self.assertNotIn("198.51.100.7", s.logs())
        for bad in ("10.0.0.0/33", "10.0.0.1/x", "not-an-address", "::1/129"):
            p = run("serve", "--listen", "127.0.0.1:1", "--trusted-proxy", bad, db=self.db,
                    check=False)
            self.assertEqual(p.returncode, 2, bad)
            self.assertIn("--trusted-proxy", p.stderr)

    def test_a_body_framed_but_by_length_or_chunked_alone_is_refused_and_closed(self):
        s = self.serve()
        hidden = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
        # (Transfer-Encoding, Content-Length, body; whether it is refused): each
        # refused one has a second request after it that a reader of another
        # framing would answer.
        rows = ((b"identity", b"0", b""), (b"gzip", b"0", b""), (b"xchunked", b"0", b""),
                (b"chunked, identity", b"0", b""), (b"gzip, chunked", None, b"0\r\n\r\n"),
                (b"chunked", b"0", b"0\r\n\r\n"), (b"CHUNKED", b"5", b"0\r\n\r\n"))
        for coding, length, body in rows:
            with self.subTest(coding=coding, length=length):
                head = b"POST /v1/activations HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding
                if length is not None:
                    head += b"\r\nContent-Length: " + length
                with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
                    c.sendall(head + b"\r\n\r\n" + body + hidden)
                    replies = read_replies(c, 2, time.monotonic() + 10)
                    self.assertEqual([r[0] for r in replies], [400], replies)
                    self.assertTrue(closed_by_server(c))
        # Chunked alone is read, and the next request on the connection answered.
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            body = b'{"licence": "x"}'
            c.sendall(b"POST /v1/activations HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
                      b"\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(body), body) + hidden)
            replies = read_replies(c, 2, time.monotonic() + 10)
            self.assertEqual([(r[0], json.loads(r[2]).get("error")) for r in replies],
                             [(400, "licence and machine are required"), (200, None)])

    def test_ipv6_clients_are_counted_by_their_network(self):
        _, key = self.licence(1)
        proxy = ["--trusted-proxy", "127.0.0.1/32"]
        # (serve options, X-Forwarded-For of the 3 requests; statuses at --rate-limit 2)
        rows = (([], ["2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:3::a"], [400, 400, 400]),
                ([], ["2001:db8:1:2::a", "2001:db8:1:2::b", "2001:db8:1:2:ffff::1"],
                 [400, 400, 429]),
                (["--ipv6-prefix", "48"], ["2001:db8:1:2::a", "2001:db8:1:3::a", "2001:db8:1::"],
                 [400, 400, 429]),
                (["--ipv6-prefix", "128"], ["2001:db8:1:2::a", "2001:db8:1:2::b",
                                            "2001:db8:1:2::a"], [400, 400, 400]))
        for extra, clients, statuses in rows:
            with self.subTest(extra=extra, clients=clients):
                s = self.serve("--rate-limit", "2", *proxy, *extra)
                got = []
                for client in clients:
                    c = s.connection()
                    c.request("POST", "/v1/activations", "junk",
                              headers={"X-Forwarded-For": client})
                    r = c.getresponse()
                    r.read()
                    got.append(r.status)
                    c.close()
                self.assertEqual(got, statuses)
                s.stop()
        for bad in ("0", "129", "x"):
            p = run("serve", "--listen", "127.0.0.1:1", "--ipv6-prefix", bad, db=self.db,
                    check=False)
            self.assertEqual(p.returncode, 2, bad)

    def test_ipv6_connections_are_counted_by_their_network(self):
        # Addresses of two /64s on the loopback of a network namespace the test
        # makes, which takes root.
        require_netns(self)
        script = r"""
import json, socket, subprocess, sys, time
server, db = sys.argv[1], sys.argv[2]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
for a in ("fd00:1:2:3::a", "fd00:1:2:3::b", "fd00:1:2:3::c", "fd00:1:2:4::a"):
    subprocess.run(["ip", "-6", "addr", "add", a + "/128", "dev", "lo", "nodad"], check=True)
proc = subprocess.Popen([server, "serve", "--db", db, "--listen", "[::1]:8080",
                         "--max-connections-per-address", "2"], stderr=subprocess.DEVNULL)
try:
    for _ in range(100):
        try:
            socket.create_connection(("::1", 8080), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    held, out = [], []
    for source in ("fd00:1:2:3::a", "fd00:1:2:3::b", "fd00:1:2:3::c", "fd00:1:2:4::a"):
        c = socket.create_connection(("::1", 8080), timeout=5, source_address=(source, 0))
        held.append(c)
        time.sleep(0.2)
        c.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            out.append(c.recv(12).decode())
        except OSError:
            out.append("")
    print(json.dumps(out))
finally:
    proc.terminate()
    proc.wait(timeout=30)
"""
        p = subprocess.run(["unshare", "--net", sys.executable, "-c", script, SERVER,
                            self.db], capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        # Two from one /64 are all it may hold; the next /64 is another client.
        self.assertEqual(json.loads(p.stdout), ["HTTP/1.1 200", "HTTP/1.1 200", "",
                                                "HTTP/1.1 200"])

    def test_the_packaged_options_behind_a_tls_proxy(self):
        import shlex
        import ssl

        unit = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                            "qz-server.service")
        with open(unit) as f:
            line = next(l for l in f if l.startswith('Environment="QZ_SERVER_OPTIONS='))
        packaged = shlex.split(line.split("=", 1)[1])[0].split("=", 1)[1].split()
        _, key = self.licence(1)
        admin = run("token", "create", "console", db=self.db).stdout.strip()
        s = self.serve(*packaged, "--rate-limit", "20")
        ca = make_ca(os.path.join(self.dir, "ca"))
        proxy = TlsProxy(s.port, os.path.join(ca, "server.pem"), os.path.join(ca, "server.key"))
        self.addCleanup(proxy.close)
        origin = "https://127.0.0.1:%d" % proxy.port

        def through(method, path, body=None, headers=None, source="127.0.1.1"):
            c = http.client.HTTPSConnection(
                "127.0.0.1", proxy.port, timeout=30, source_address=(source, 0),
                context=ssl.create_default_context(cafile=os.path.join(ca, "ca.pem")))
            try:
                c.request(method, path, body, headers or {})
                r = c.getresponse()
                return r.status, r.getheader("Set-Cookie"), r.read()
            finally:
                c.close()

        # The browser's https:// origin signs in, and the cookie is Secure.
        status, cookie, _ = through("POST", "/console/session", json.dumps({"token": admin}),
                                    {"Origin": origin, "Sec-Fetch-Site": "same-origin"})
        self.assertEqual(status, 201)
        attrs = [a.strip() for a in cookie.split(";")]
        self.assertTrue(attrs[0].startswith("__Host-qz_session="), attrs)
        self.assertIn("Secure", attrs)
        self.assertEqual(through("GET", "/console/session", headers={"Cookie": attrs[0]})[0], 200)
        # Each customer is counted as the proxy names them: one client's junk
        # uses up its own limit only.
        statuses = [through("POST", "/v1/activations", "junk")[0] for _ in range(21)]
        self.assertEqual((statuses[0], statuses[-1]), (400, 429))
        body = json.dumps({"licence": key, "machine": MACHINE})
        self.assertEqual(through("POST", "/v1/activations", body, source="127.0.1.2")[0], 201)
        s.stop()
        self.assertIn(" 127.0.1.2 POST /v1/activations 201 ", s.logs())

    def test_log_lines_escape_what_the_request_sent(self):
        _, key = self.licence(1)
        s = self.serve()
        self.assertEqual(s.activate(key)[0], 201)
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(b"GET /x%0aforged%20200%201%20ms%1b[31m%5c HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(read_replies(c, 1, time.monotonic() + 10)[0][0], 404)
        # A request refused before it reached a route has a line of its own.
        self.assertEqual(s.request("POST", "/v1/activations", "x" * 20000)[0], 413)
        s.stop()
        lines = s.logs().splitlines()
        self.assertEqual(len([l for l in lines if "forged" in l]), 1, lines)
        self.assertRegex(s.logs(), r"\S+Z 127\.0\.0\.1 GET "
                         r"/x\\nforged\\x20200\\x201\\x20ms\\x1b\[31m\\\\ 404 \d+ ms\n")
        self.assertRegex(s.logs(), r"\S+Z 127\.0\.0\.1 POST /v1/activations 413 \d+ ms\n")
        self.assertNotIn("\x1b", s.logs())

    def test_a_lost_listening_socket_ends_serve_with_status_1(self):
        s = Server(self.db, env={"QZ_SERVER_TEST_LOSE_LISTENER": "1"})
        try:
            status = s.proc.wait(timeout=30)
        finally:
            s.stop()
        self.assertEqual(status, 1)
        self.assertIn("qz-server: serve: the listening socket was lost: ", s.logs())

    def test_running_out_of_files_is_waited_out(self):
        s = Server(self.db, files=48)
        self.addCleanup(s.stop)
        # More connections than the server has descriptors for: those beyond
        # wait in the queue while accepting fails.
        held = [socket.create_connection(("127.0.0.1", s.port), timeout=10,
                                         source_address=(source(40 * n), 0)) for n in range(60)]
        late = s.connection(timeout=10, source="127.0.0.2")
        late.connect()
        time.sleep(0.5)
        for c in held:
            c.close()
        late.request("GET", "/healthz")
        self.assertEqual(late.getresponse().status, 200)
        late.close()
        self.assertIsNone(s.proc.poll())
        s.stop()
        self.assertIn("qz-server: accepting a connection: Too many open files (trying again)\n",
                      s.logs())

    def test_a_port_in_use_is_refused_with_the_reason(self):
        s = self.serve()
        p = run("serve", "--listen", "127.0.0.1:%d" % s.port, db=self.db, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, "qz-server: serve: cannot listen on 127.0.0.1:%d: "
                         "Address already in use\n" % s.port)
        self.assertEqual(s.request("GET", "/healthz")[0], 200)


class Attack(Vendor):
    """Hostile clients in numbers: idle and slow connections by the thousand
    while customers activate."""

    bits = 1024

    def test_slow_and_idle_connections_do_not_starve_customers(self):
        import resource
        import selectors

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, 8192)
        if want < 3500:
            self.skipTest("the file limit (%d) is too low for 3,000 connections" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        _, key = self.licence(1000)
        read_timeout = 3
        s = self.serve("--rate-limit", "0", "--read-timeout", str(read_timeout))
        head = b"POST /v1/activations HTTP/1.1\r\nHost: x\r\nContent-Length: 16000\r\n\r\n"
        # 2,000 idle, 500 sending headers and 500 sending a body, a byte at a time;
        # 50 connections from each address.
        sel = selectors.DefaultSelector()
        idle, slow = [], {}
        try:
            for n in range(3000):
                if n < 2000:
                    idle.append(crowd_socket(s.port, n))
                    continue
                c = crowd_socket(s.port, n, first=head if n >= 2500 else
                                 b"GET /healthz HTTP/1.1\r\n")
                slow[c] = [time.monotonic(), None]
                sel.register(c, selectors.EVENT_READ)
            latencies, failures, stop = [], [], threading.Event()

            def customer(n):
                c = s.connection(timeout=10, source="127.0.3.%d" % (n + 1))
                try:
                    while not stop.is_set():
                        for method, path, body in (
                                ("POST", "/v1/activations",
                                 json.dumps({"licence": key, "machine": machine(n)})),
                                ("GET", "/healthz", None)):
                            t = time.perf_counter()
                            c.request(method, path, body)
                            r = c.getresponse()
                            r.read()
                            latencies.append(time.perf_counter() - t)
                            if r.status not in (200, 201):
                                failures.append(r.status)
                finally:
                    c.close()

            customers = [threading.Thread(target=customer, args=(n,)) for n in range(8)]
            for t in customers:
                t.start()
            # A byte a connection every half second until the server closes it.
            end = time.monotonic() + read_timeout + 3
            tick = 0
            while time.monotonic() < end and any(v[1] is None for v in slow.values()):
                for c, v in slow.items():
                    if v[1] is None:
                        try:
                            c.send(b"X-A: b\r\n"[tick % 8:tick % 8 + 1])
                        except OSError:
                            pass
                tick += 1
                following = time.monotonic() + 0.5
                while time.monotonic() < following:
                    for k, _ in sel.select(timeout=max(0, following - time.monotonic())):
                        try:
                            data = k.fileobj.recv(4096)
                        except BlockingIOError:
                            continue
                        except OSError:
                            data = b""
                        if not data:  # closed by the server
                            slow[k.fileobj][1] = time.monotonic()
                            sel.unregister(k.fileobj)
            stop.set()
            for t in customers:
                t.join(timeout=30)
            with open("/proc/%d/status" % s.proc.pid) as f:
                peak = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) * 1024
            lasted = [v[1] - v[0] for v in slow.values() if v[1] is not None]
        finally:
            for c in idle + list(slow):
                c.close()
        self.assertEqual(failures, [])
        self.assertGreater(len(latencies), 100)
        latencies.sort()
        self.assertLess(latencies[int(0.99 * len(latencies))], 0.1)
        self.assertEqual(len(lasted), 1000)
        self.assertLess(max(lasted), read_timeout + 1.5)
        self.assertLess(peak, 256 << 20)


class Customer(Vendor):
    """qz activate and qz deactivate, as a customer's machine runs them."""

    bits = 1024

    def setUp(self):
        super().setUp()
        found = an_interface()
        if found is None:
            self.skipTest("no interface with a hardware address here")
        self.interface, self.id = found

    def qz(self, *args):
        return subprocess.run([QZ, *args, "-i", self.interface], capture_output=True, text=True,
                              timeout=60, cwd=self.dir)

    def test_activate_writes_the_token_and_deactivate_frees_the_seat(self):
        lid, key = self.licence(1)
        s = self.serve()
        p = self.qz("activate", "--server", s.url(), "--licence", key, "-o", "token")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stdout, r"^activated: seat 1 of 1, until \d{4}-\d\d-\d\dT[\d:]{8}Z\n$")
        check = subprocess.run([QZ, "licence", "check", "--key", self.pub, "--id", self.id,
                                "--audience", "app", os.path.join(self.dir, "token")], capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertEqual([m["machine"] for m in self.show(lid)["activations"]], [self.id])
        # To standard output the token goes alone; the words go to standard error.
        p = self.qz("activate", "--server", s.url() + "/", "--licence", key)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.count("."), 2)
        self.assertRegex(p.stderr, r"^renewed: 1 of 1 seats in use, until \d{4}-")
        # The app-specific identifier takes a seat of its own: none is left.
        p = self.qz("activate", "--server", s.url(), "--licence", key, "--app", "editor")
        self.assertEqual((p.returncode, p.stderr),
                         (1, "qz: activate: %s (HTTP 409)\n" % NO_SEAT_LEFT))
        p = self.qz("deactivate", "--server", s.url(), "--licence", key)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.show(lid)["activations"], [])
        p = self.qz("activate", "--server", s.url(), "--licence", key, "--app", "editor")
        self.assertEqual(p.returncode, 0, p.stderr)
        app_id = hmac.new(bytes.fromhex(self.id), b"editor", "sha256").hexdigest()[:32]
        self.assertEqual([m["machine"] for m in self.show(lid)["activations"]], [app_id])
        p = self.qz("deactivate", "--server", s.url(), "--licence", key)
        self.assertEqual((p.returncode, p.stderr),
                         (1, "qz: deactivate: that machine holds no seat (HTTP 404)\n"))

    def test_refusals_exit_1_and_an_unreachable_server_3(self):
        _, key = self.licence(1)
        s = self.serve()
        p = self.qz("activate", "--server", s.url(), "--licence", "AAAA-BBBB")
        self.assertEqual((p.returncode, p.stderr), (1, "qz: activate: unknown licence (HTTP 404)\n"))
        closed = "http://127.0.0.1:%d" % free_port()
        for command in ("activate", "deactivate"):
            p = self.qz(command, "--server", closed, "--licence", key)
            self.assertEqual(p.returncode, 3, p.stderr)
            self.assertIn("cannot connect", p.stderr)
        self.assertEqual(self.qz("activate", "--server", "ftp://x", "--licence", key).returncode, 2)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "token")))

    def test_https_is_verified_against_cacert(self):
        _, key = self.licence(1)
        ca, other = Tls.make_ca(self, "good"), Tls.make_ca(self, "other")
        s = self.serve(tls=(os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")))
        p = self.qz("activate", "--server", s.url(), "--licence", key, "--cacert",
                    os.path.join(other, "ca.pem"), "-o", "token")
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn("issuer is not a CA this machine trusts", p.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "token")))
        # Nor does the system's store know the test's CA.
        self.assertEqual(self.qz("activate", "--server", s.url(), "--licence", key).returncode, 3)
        p = self.qz("activate", "--server", s.url(), "--licence", key, "--cacert",
                    os.path.join(ca, "ca.pem"), "-o", "token")
        self.assertEqual(p.returncode, 0, p.stderr)


if __name__ == "__main__":
    unittest.main()
