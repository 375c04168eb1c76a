"""qz-server's administration while it serves: admin tokens, the management API,
offline seats, transfer limits, the audit trail, metrics and the schema's
migration. test_admin_postgres.py runs the same classes on PostgreSQL."""

import base64
import calendar
import collections
import concurrent.futures
import hashlib
import http.client
import json
import os
import re
import sqlite3
import subprocess
import threading
import time
import unittest

from harness import QZ, Vendor, an_interface, machine, make_key, run

TOKEN_KINDS = ("none", "unknown", "revoked", "expired", "read-only", "other product", "full")


def record(mac):
    """A 132-byte machine record holding the address `mac` (6 bytes)."""
    return bytes(66) + bytes(mac) + bytes(60)


def machine_of(path):
    return subprocess.run([QZ, "id", path], capture_output=True, text=True, check=True,
                          timeout=30).stdout.split()[0]


class Shop(Vendor):
    bits = 1024

    def setUp(self):
        super().setUp()
        self.full = self.token("full")

    def token(self, name, *extra):
        return run("token", "create", name, *extra, db=self.db).stdout.strip()

    def product(self, name, *extra, check=True):
        """Adds a product with a key of its own; qz-server's completed process."""
        key = os.path.join(self.dir, name + ".pem")
        make_key(key, 1024)
        return run("product", "add", name, "--key", key, *extra, db=self.db, check=check)

    def api(self, s, method, path, token=None, body=None):
        """(status, decoded reply or text or None, headers)."""
        c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=60)
        try:
            headers = {"Authorization": "Bearer " + token} if token else {}
            if body is not None and not isinstance(body, (str, bytes)):
                body = json.dumps(body)
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            data = r.read().decode()
            if r.getheader("Content-Type", "").startswith("application/json") and data:
                data = json.loads(data)
            return r.status, data or None, dict(r.getheaders())
        finally:
            c.close()

    def events(self, *extra):
        return json.loads(run("events", "--json", *extra, db=self.db).stdout)["events"]

    def sql(self, script):
        """Runs statements on the database behind the program's back."""
        with sqlite3.connect(self.db[len("sqlite:"):]) as c:
            c.executescript(script)


class Tokens(Shop):
    def test_a_token_is_shown_once_and_only_its_hash_is_kept(self):
        self.assertRegex(self.full, r"^qzat_[A-Za-z0-9_-]{32}$")  # 192 bits
        self.assertNotEqual(self.token("second"), self.full)
        listed = run("token", "list", db=self.db).stdout
        as_json = json.loads(run("token", "list", "--json", db=self.db).stdout)
        self.assertEqual([t["name"] for t in as_json], ["full", "second"])
        self.assertEqual(set(as_json[0]), {"name", "products", "read_only", "created",
                                           "last_used", "expires", "revoked"})
        for shown in (listed, json.dumps(as_json)):
            self.assertNotIn(self.full[5:], shown)
        if self.db.startswith("sqlite:"):
            with sqlite3.connect(self.db[len("sqlite:"):]) as c:
                rows = c.execute("SELECT * FROM tokens").fetchall()
            self.assertNotIn(self.full[5:], repr(rows))
            self.assertIn(hashlib.sha256(self.full.encode()).hexdigest(),
                          [r[1] for r in rows])
        for bad, words in ((("token", "create", "full"), "exists"),
                           (("token", "create", "a b"), "token name"),
                           (("token", "create", "x", "--product", "nope"), "no product"),
                           (("token", "revoke", "nope"), "no token")):
            p = run(*bad, db=self.db, check=False)
            self.assertEqual(p.returncode, 1, bad)
            self.assertIn(words, p.stderr)

    def test_each_endpoint_by_token_kind(self):
        self.product("other")
        tokens = {"none": None, "unknown": "qzat_" + "A" * 32, "full": self.full,
                  "read-only": self.token("reader", "--read-only"),
                  "other product": self.token("elsewhere", "--product", "other"),
                  "expired": self.token("old", "--expires", "2001-01-01"),
                  "revoked": self.token("gone")}
        run("token", "revoke", "gone", db=self.db)
        lid, _ = self.licence(5)
        s = self.serve("--rate-limit", "0")
        m = machine(7)
        lic = "/v1/admin/licences/" + lid
        # method, path, body, whether it writes, the full token's status
        endpoints = (("GET", "/v1/admin/licences", None, False, 200),
                     ("POST", "/v1/admin/licences", {"product": "app", "seats": 1}, True, 201),
                     ("GET", lic, None, False, 200),
                     ("PATCH", lic, {"seats": 6}, True, 200),
                     ("POST", lic + "/activations", {"machine": m}, True, 201),
                     ("DELETE", lic + "/activations/" + m, None, True, 204),
                     ("GET", "/v1/admin/events", None, False, 200),
                     ("GET", "/metrics", None, False, 200))
        for method, path, body, writes, ok in endpoints:
            listing = path in ("/v1/admin/licences", "/v1/admin/events", "/metrics")
            for kind in TOKEN_KINDS:
                expected = {"none": 401, "unknown": 401, "revoked": 401, "expired": 401,
                            "read-only": 403 if writes else ok,
                            # Another product's licence is as unknown as none;
                            # the metrics show every product.
                            "other product": (404 if path.startswith(lic) else
                                              ok if listing and not writes and
                                              path != "/metrics" else 403),
                            "full": ok}[kind]
                with self.subTest(method=method, path=path, token=kind):
                    status, reply, headers = self.api(s, method, path, tokens[kind], body)
                    self.assertEqual(status, expected, reply)
                    if status == 401:
                        self.assertTrue(headers["WWW-Authenticate"].startswith("Bearer"))
                    if status >= 400:
                        self.assertEqual(reply["code"], status)
        # A token for another product sees none of this one's licences or events.
        status, page, _ = self.api(s, "GET", "/v1/admin/licences", tokens["other product"])
        self.assertEqual(page["licences"], [])
        status, page, _ = self.api(s, "GET", "/v1/admin/events", tokens["other product"])
        self.assertEqual(page["events"], [])
        # Nor learns whether a key, an id or a cursor is one of them: each is
        # answered as one that does not exist.
        _, key = self.licence(1)
        for path in ("/v1/admin/licences/%s", "/v1/admin/events?licence=%s",
                     "/v1/admin/licences?after=%s"):
            for probe in (lid, key):
                with self.subTest(path=path, probe=probe[:4]):
                    theirs = self.api(s, "GET", path % probe, tokens["other product"])[:2]
                    made_up = probe[:-1] + ("2" if probe[-1] != "2" else "3")
                    unknown = self.api(s, "GET", path % made_up, tokens["other product"])[:2]
                    self.assertEqual(theirs, unknown)
                    self.assertIn(theirs[0], (400, 404))
        listed = {t["name"]: t for t in json.loads(run("token", "list", "--json",
                                                       db=self.db).stdout)}
        self.assertIsNotNone(listed["full"]["last_used"])
        self.assertIsNone(listed["gone"]["last_used"])

    def test_every_route_is_held_to_the_address_and_token_limits(self):
        lid, key = self.licence(1)
        s = self.serve("--rate-limit", "5")

        def send(method, path, source, headers=None, body=None):
            c = s.connection(source=source)
            try:
                c.request(method, path, body, headers or {})
                r = c.getresponse()
                r.read()
                return r.status, r.getheader("Retry-After")
            finally:
                c.close()

        # From one address, made-up tokens and none alike: the sixth is 429
        # saying when to come back, on every route.
        made_up = lambda n: {"Authorization": "Bearer qzat_" + ("%032d" % n)}
        routes = (("GET", "/v1/admin/licences", made_up), ("GET", "/metrics", made_up),
                  ("GET", "/v1/admin/licences/" + lid, made_up),
                  ("GET", "/v1/keys", lambda n: {}), ("GET", "/console/session", lambda n: {}),
                  ("DELETE", "/v1/activations/" + machine(1), made_up))
        for n, (method, path, headers) in enumerate(routes):
            with self.subTest(path=path):
                source = "127.0.2.%d" % (n + 1)
                replies = [send(method, path, source, headers(i)) for i in range(6)]
                self.assertNotIn(429, [status for status, _ in replies[:5]])
                self.assertEqual(replies[5][0], 429)
                self.assertTrue(1 <= int(replies[5][1]) <= 12, replies[5])
        # A token's own bucket follows it from address to address.
        bearer = {"Authorization": "Bearer " + self.full}
        replies = [send("GET", "/v1/admin/overview", "127.0.3.%d" % (n + 1), bearer)
                   for n in range(6)]
        self.assertEqual([status for status, _ in replies], [200] * 5 + [429])
        # So does a session's, whatever else its cookie header carries.
        c = s.connection()
        c.request("POST", "/console/session", json.dumps({"token": self.token("console")}))
        r = c.getresponse()
        r.read()
        session = r.getheader("Set-Cookie").split(";")[0]
        c.close()
        replies = [send("GET", "/v1/admin/overview", "127.0.4.%d" % (n + 1),
                        {"Cookie": "junk%d=%d; %s" % (n, n, session)}) for n in range(6)]
        self.assertEqual([status for status, _ in replies], [200] * 5 + [429])


class Api(Shop):
    def test_create_show_patch_and_release(self):
        s = self.serve("--rate-limit", "0")
        status, made, _ = self.api(s, "POST", "/v1/admin/licences", self.full,
                                   {"product": "app", "seats": 2,
                                    "expires": "2099-12-31T00:00:00Z", "claims": {"plan": "pro"},
                                    "transfers": 1})
        self.assertEqual(status, 201, made)
        lid, key = made["id"], made["key"]
        self.assertEqual((made["seats"], made["used"], made["status"], made["expires"],
                          made["claims"], made["transfers"]),
                         (2, 0, "active", "2099-12-31T00:00:00Z", {"plan": "pro"}, 1))
        self.assertEqual(s.activate(key, machine(1))[0], 201)
        self.assertEqual(s.activate(key, machine(2))[0], 201)
        for by in (lid, key):
            status, shown, _ = self.api(s, "GET", "/v1/admin/licences/" + by, self.full)
            self.assertEqual(status, 200)
            self.assertNotIn("key", shown)
            self.assertEqual([(a["machine"], a["kind"]) for a in shown["activations"]],
                             [(machine(1), "online"), (machine(2), "online")])
            self.assertEqual(set(shown["activations"][0]),
                             {"machine", "kind", "first_seen", "last_seen", "lease_end"})
        path = "/v1/admin/licences/" + lid
        status, reply, _ = self.api(s, "PATCH", path, self.full, {"seats": 1})
        self.assertEqual((status, reply["error"]), (409, "seats: 2 are in use, more than 1"))
        status, patched, _ = self.api(s, "PATCH", path, self.full,
                                      {"seats": 3, "expires": None, "claims": {"plan": "max"}})
        self.assertEqual((status, patched["seats"], patched["expires"], patched["claims"]),
                         (200, 3, None, {"plan": "max"}))
        self.assertEqual(s.activate(key, machine(1))[0], 200)  # the same key goes on
        for status_to, expected in (("suspended", 200), ("active", 200), ("revoked", 200),
                                    ("active", 409), ("suspended", 409), ("paused", 400)):
            with self.subTest(status=status_to):
                got, reply, _ = self.api(s, "PATCH", path, self.full, {"status": status_to})
                self.assertEqual(got, expected, reply)
        self.assertEqual(s.activate(key, machine(1))[0], 403)
        m = path + "/activations/" + machine(2)
        self.assertEqual(self.api(s, "DELETE", m, self.full)[0], 204)
        self.assertEqual(self.api(s, "DELETE", m, self.full)[0], 404)
        self.assertEqual(self.show(lid)["used"], 1)

    def test_the_command_line_shows_licences_as_the_api_does(self):
        self.product("leased", "--lease-days", "30")
        out = run("licence", "create", "--product", "leased", "--seats", "2", db=self.db).stdout
        lid, key = out.split()[1], out.split()[3]
        s = self.serve("--rate-limit", "0")
        self.assertEqual(s.activate(key, machine(1))[0], 201)
        run("seat", "add", lid, "--machine", machine(2), db=self.db)
        status, api, _ = self.api(s, "GET", "/v1/admin/licences/" + lid, self.full)
        self.assertEqual(status, 200)
        self.assertEqual(self.show(lid), api)
        _, page, _ = self.api(s, "GET", "/v1/admin/licences", self.full)
        listed = json.loads(run("licence", "list", "--json", db=self.db).stdout)
        self.assertEqual(listed, page["licences"])
        text = run("licence", "show", lid, db=self.db).stdout
        self.assertIn("transfers used 0 of 3 in 30 days\n", text)
        seats = {a["machine"]: a for a in api["activations"]}
        self.assertIn("machine %s online first %s last %s lease end %s\n" % (
            machine(1), seats[machine(1)]["first_seen"], seats[machine(1)]["last_seen"],
            seats[machine(1)]["lease_end"]), text)
        self.assertRegex(text, "machine %s offline first .* lease end -\n" % machine(2))

    def test_refusals(self):
        s = self.serve("--rate-limit", "0")
        lid, key = self.licence(1)
        for body, status in (("not json", 400), ([], 400),
                             ({"product": "app"}, 400),
                             ({"product": "app", "seats": 0}, 400),
                             ({"product": "app", "seats": "2"}, 400),
                             ({"product": "app", "seats": 1, "extra": 1}, 400),
                             ({"product": "app", "seats": 1, "expires": "2001-01-01T00:00:00Z"},
                              400),
                             ({"product": "app", "seats": 1, "expires": "soon"}, 400),
                             ({"product": "app", "seats": 1, "claims": {"jti": "x"}}, 400),
                             ({"product": "app", "seats": 1, "claims": {"n": 1}}, 400),
                             ({"product": "app", "seats": 1, "transfers": -1}, 400),
                             ({"product": "nope", "seats": 1}, 404),
                             # A member given twice could be read either way.
                             ('{"product": "app", "seats": 1, "seats": 3}', 400),
                             ('{"product": "app", "seats": 1, "claims": {"a": "1", "a": "2"}}',
                              400)):
            with self.subTest(body=body):
                got, reply, _ = self.api(s, "POST", "/v1/admin/licences", self.full, body)
                self.assertEqual((got, reply["code"]), (status, status), reply)
        self.assertEqual(self.show(lid)["seats"], 1)
        status, reply, _ = self.api(s, "PATCH", "/v1/admin/licences/" + lid, self.full,
                                    '{"seats": 1, "seats": 3}')
        self.assertEqual((status, reply["error"]), (400, "member seats is given twice"))
        self.assertEqual(self.show(lid)["seats"], 1)
        unknown = "AAAA-" * 7 + "AAAA"
        for method, path, status in (("GET", "/v1/admin/licences/" + unknown, 404),
                                     ("GET", "/v1/admin/nothing", 404),
                                     ("PUT", "/v1/admin/licences", 405),
                                     ("DELETE", "/v1/admin/licences/" + lid, 405),
                                     ("GET", "/v1/admin/licences?limit=0", 400),
                                     ("GET", "/v1/admin/licences?limit=1001", 400),
                                     ("GET", "/v1/admin/licences?after=lic_none", 400),
                                     ("GET", "/v1/admin/events?after=x", 400),
                                     ("GET", "/v1/admin/events?since=yesterday", 400),
                                     ("GET", "/v1/admin/events?order=up", 400),
                                     # Text that is not UTF-8, in a query or a path.
                                     ("GET", "/v1/admin/licences?q=%ff", 400),
                                     ("GET", "/v1/admin/licences?q=%c3%28", 400),
                                     ("GET", "/v1/admin/licences/%ed%a0%80", 400)):
            with self.subTest(method=method, path=path):
                got, reply, _ = self.api(s, method, path, self.full)
                self.assertEqual(got, status, reply)
                self.assertNotIn(unknown, json.dumps(reply))  # a key is never echoed

    def test_every_json_body_refuses_a_member_given_twice(self):
        # One reader takes the first, another the last: no body is read either way.
        s = self.serve("--rate-limit", "0")
        _, key = self.licence(1)
        seat = '{"licence": "%s", "machine": "%s", "machine": "%s"}' % (key, machine(1),
                                                                       machine(2))
        rows = (("/v1/activations", None, seat, "machine"),
                ("/v1/leases", None, seat, "machine"),
                ("/console/session", None, '{"token": "%s", "token": "x"}' % self.full, "token"),
                ("/account/session", None, '{"key": "%s", "key": "x"}' % key, "key"),
                ("/v1/admin/licences/search", self.full, '{"q": "a", "q": "b"}', "q"),
                ("/v1/admin/webhooks", self.full,
                 '{"url": "https://a.example/", "url": "https://b.example/"}', "url"))
        for path, token, body, member in rows:
            with self.subTest(path=path):
                status, reply, _ = self.api(s, "POST", path, token, body)
                self.assertEqual((status, reply["error"]),
                                 (400, "member %s is given twice" % member))

    def test_pages_of_2500_licences_see_each_once(self):
        s = self.serve("--rate-limit", "0")

        def make(n):
            status, reply, _ = self.api(s, "POST", "/v1/admin/licences", self.full,
                                        {"product": "app", "seats": 1 + n % 3})
            self.assertEqual(status, 201, reply)
            return reply["id"]

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            made = set(pool.map(make, range(2500)))
        seen, sizes, after = [], [], None
        for _ in range(10):
            path = "/v1/admin/licences?limit=1000" + ("&after=" + after if after else "")
            status, page, _ = self.api(s, "GET", path, self.full)
            self.assertEqual(status, 200)
            seen += [l["id"] for l in page["licences"]]
            sizes.append(len(page["licences"]))
            after = page["next"]
            if after is None:
                break
        self.assertEqual(sizes, [1000, 1000, 500])
        self.assertEqual(len(seen), len(set(seen)))
        self.assertEqual(set(seen), made)
        status, page, _ = self.api(s, "GET", "/v1/admin/licences", self.full)
        self.assertEqual((len(page["licences"]), page["next"]), (100, seen[99]))
        for lid in seen[:3]:
            self.api(s, "PATCH", "/v1/admin/licences/" + lid, self.full, {"status": "revoked"})
        status, page, _ = self.api(s, "GET", "/v1/admin/licences?status=revoked&product=app",
                                   self.full)
        self.assertEqual(([l["id"] for l in page["licences"]], page["next"]), (seen[:3], None))

    def test_licence_update_keeps_the_key(self):
        lid, key = self.licence(2)
        s = self.serve("--rate-limit", "0")
        for n in (1, 2):
            self.assertEqual(s.activate(key, machine(n))[0], 201)
        p = run("licence", "update", lid, "--seats", "1", db=self.db, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("2 are in use", p.stderr)
        run("licence", "update", key, "--seats", "5", "--expires", "2098-01-01", "--claim",
            "plan=pro", "--transfers", "7", db=self.db)
        shown = self.show(lid)
        self.assertEqual((shown["seats"], shown["expires"], shown["claims"], shown["transfers"]),
                         (5, "2098-01-01T00:00:00Z", {"plan": "pro"}, 7))
        run("licence", "update", lid, "--expires", "never", "--claim", "plan=", db=self.db)
        shown = self.show(lid)
        self.assertEqual((shown["expires"], shown["claims"]), (None, {}))
        self.assertEqual(s.activate(key, machine(3))[0], 201)


class Offline(Shop):
    def test_a_record_gets_a_seat_and_a_token_that_checks_for_it(self):
        lid, key = self.licence(2)
        path = os.path.join(self.dir, "MachineInfo.dat")
        with open(path, "wb") as f:
            f.write(record(b"\x02\x00\x00\x00\x00\x01"))
        mid = machine_of(path)
        lic = os.path.join(self.dir, "app.lic")
        p = run("seat", "add", lid, "--record", path, "-o", lic, db=self.db)
        self.assertIn("1 of 2 seats", p.stdout)
        check = subprocess.run([QZ, "licence", "check", "--key", self.pub, "--id", mid,
                                "--audience", "app", "--issuer", "vendor", "--json", lic],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stderr)
        claims = json.loads(check.stdout)
        self.assertAlmostEqual(claims["exp"] - claims["iat"], 365 * 86400, delta=5)
        shown = self.show(lid)
        self.assertEqual([(a["machine"], a["kind"]) for a in shown["activations"]],
                         [(mid, "offline")])
        # Through the API, by record; then the licence is full.
        s = self.serve("--rate-limit", "0")
        other = base64.b64encode(record(b"\x02\x00\x00\x00\x00\x02")).decode()
        status, reply, _ = self.api(s, "POST", "/v1/admin/licences/%s/activations" % lid,
                                    self.full, {"record": other})
        self.assertEqual((status, reply["seats"]), (201, {"used": 2, "total": 2}))
        status, reply, _ = self.api(s, "POST", "/v1/admin/licences/%s/activations" % lid,
                                    self.full, {"machine": machine(9)})
        self.assertEqual((status, reply["error"]), (409, "no seat left"))
        p = run("seat", "add", lid, "--machine", machine(9), db=self.db, check=False)
        self.assertEqual((p.returncode, p.stderr), (1, "qz-server: no seat left\n"))
        self.assertEqual(s.activate(key, machine(9))[0], 409)
        # Only the vendor frees it.
        status, reply, _ = self.api(s, "DELETE", "/v1/activations/" + mid, key)
        self.assertEqual(status, 403, reply)
        run("seat", "release", lid, mid, db=self.db)
        self.assertEqual(self.show(lid)["used"], 1)

    def test_the_token_ends_with_the_licence_or_the_products_offline_days(self):
        lid, _ = self.licence(1, "--expires", "2099-06-30")
        token = run("seat", "add", lid, "--machine", machine(1), db=self.db).stdout.strip()
        payload = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
        self.assertEqual(payload["exp"], calendar.timegm((2099, 6, 30, 0, 0, 0)))
        self.product("short", "--offline-days", "10")
        out = run("licence", "create", "--product", "short", "--seats", "1", db=self.db).stdout
        lid2 = out.split()[1]
        token = run("seat", "add", lid2, "--machine", machine(1), db=self.db).stdout.strip()
        payload = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
        self.assertEqual(payload["exp"] - payload["iat"], 10 * 86400)

    def test_a_lapsed_lease_frees_online_seats_only(self):
        self.product("leased", "--lease-days", "1", "--token-days", "1")
        out = run("licence", "create", "--product", "leased", "--seats", "3", db=self.db).stdout
        lid, key = out.split()[1], out.split()[3]
        run("seat", "add", lid, "--machine", machine(1), db=self.db)
        s = self.serve("--rate-limit", "0")
        self.assertEqual(s.activate(key, machine(2))[0], 201)
        self.sql("UPDATE activations SET last_seen = last_seen - 2 * 86400")
        status, reply = s.activate(key, machine(3))
        self.assertEqual(status, 201)
        self.assertEqual(sorted(a["machine"] for a in self.show(lid)["activations"]),
                         [machine(1), machine(3)])
        # The lapse is on record, and no token outlives the lease it was given for.
        lapses = [e for e in self.events() if e["action"] == "seat.lapse"]
        self.assertEqual([(e["actor"], e["machine"]) for e in lapses], [("server", machine(2))])
        payload = json.loads(base64.urlsafe_b64decode(reply["token"].split(".")[1] + "=="))
        self.assertLessEqual(payload["exp"] - payload["iat"], 86400)

    def test_a_lease_shorter_than_the_tokens_is_refused(self):
        for n, (extra, ok) in enumerate(((("--lease-days", "1"), False),
                                         (("--lease-days", "29"), False),
                                         (("--lease-days", "7", "--token-days", "14"), False),
                                         (("--lease-days", "30"), True),
                                         (("--lease-days", "7", "--token-days", "7"), True))):
            p = self.product("p%d" % n, *extra, check=False)
            self.assertEqual(p.returncode, 0 if ok else 1, (extra, p.stderr))
            if not ok:
                self.assertIn("shorter than --token-days", p.stderr)

    def test_bad_records_are_refused(self):
        lid, _ = self.licence(5)
        s = self.serve("--rate-limit", "0")
        cases = ((bytes(131), "132 bytes, not 131"), (bytes(133), "132 bytes, not 133"),
                 (bytes(132), "all-zero record"),
                 (b"\x01" + bytes(131), "address is all zeros"))
        for n, (data, words) in enumerate(cases):
            with self.subTest(words=words):
                path = os.path.join(self.dir, "bad%d" % n)
                with open(path, "wb") as f:
                    f.write(data)
                p = run("seat", "add", lid, "--record", path, db=self.db, check=False)
                self.assertEqual(p.returncode, 1)
                self.assertIn(words, p.stderr)
                status, reply, _ = self.api(s, "POST", "/v1/admin/licences/%s/activations" % lid,
                                            self.full,
                                            {"record": base64.b64encode(data).decode()})
                self.assertEqual(status, 400)
                self.assertIn(words, reply["error"])
        for body in ({"record": "***"}, {}, {"machine": machine(1), "record": "AA=="},
                     {"machine": "xyz"}):
            status, reply, _ = self.api(s, "POST", "/v1/admin/licences/%s/activations" % lid,
                                        self.full, body)
            self.assertEqual(status, 400, body)
        self.assertEqual(self.show(lid)["used"], 0)


class Transfers(Shop):
    def test_the_fourth_deactivation_in_30_days_waits(self):
        lid, key = self.licence(1)
        s = self.serve("--rate-limit", "0")
        bearer = key
        for n in range(3):
            self.assertEqual(s.activate(key, machine(n))[0], 201)
            self.assertEqual(self.api(s, "DELETE", "/v1/activations/" + machine(n), bearer)[0],
                             204)
        self.assertEqual(s.activate(key, machine(3))[0], 201)
        status, reply, headers = self.api(s, "DELETE", "/v1/activations/" + machine(3), bearer)
        self.assertEqual(status, 429)
        self.assertRegex(reply["error"], r"^at most 3 deactivations in 30 days: the next is "
                                         r"possible from \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertTrue(29 * 86400 < int(headers["Retry-After"]) <= 30 * 86400)
        self.assertEqual(self.show(lid)["used"], 1)
        # The vendor's releases are not counted, nor refused.
        run("seat", "release", lid, machine(3), db=self.db)
        self.assertEqual(s.activate(key, machine(4))[0], 201)
        status, _, _ = self.api(s, "DELETE", "/v1/admin/licences/%s/activations/%s"
                                % (lid, machine(4)), self.full)
        self.assertEqual(status, 204)
        # More transfers given, one more passes.
        run("licence", "update", lid, "--transfers", "4", db=self.db)
        self.assertEqual(s.activate(key, machine(5))[0], 201)
        self.assertEqual(self.api(s, "DELETE", "/v1/activations/" + machine(5), bearer)[0], 204)

    def test_qz_deactivate_exits_4_saying_when(self):
        found = an_interface()
        if found is None:
            self.skipTest("no interface with a hardware address here")
        _, key = self.licence(1, "--transfers", "1")
        s = self.serve("--rate-limit", "0")

        def qz(command):
            return subprocess.run([QZ, command, "--server", s.url(), "--licence", key, "-i",
                                   found[0]], capture_output=True, text=True, timeout=60,
                                  cwd=self.dir)

        for command, status in (("activate", 0), ("deactivate", 0), ("activate", 0),
                                ("deactivate", 4)):
            p = qz(command)
            self.assertEqual(p.returncode, status, p.stderr)
        # A wait of 30 days is a date, not seconds.
        said = re.match(r"^qz: deactivate: at most 1 deactivation in 30 days: the next is "
                        r"possible from (\S+Z) \(HTTP 429\); try again after (\S+Z)\n$", p.stderr)
        self.assertIsNotNone(said, p.stderr)
        then = [calendar.timegm(time.strptime(d, "%Y-%m-%dT%H:%M:%SZ")) for d in said.groups()]
        self.assertLessEqual(abs(then[0] - then[1]), 5)
        self.assertAlmostEqual(then[1] - time.time(), 30 * 86400, delta=60)

    def test_zero_transfers_and_the_products_default(self):
        _, none = self.licence(1, "--transfers", "0")
        self.product("one", "--transfers", "1")
        out = run("licence", "create", "--product", "one", "--seats", "1", db=self.db).stdout
        one = out.split()[3]
        s = self.serve("--rate-limit", "0")
        self.assertEqual(s.activate(none, machine(1))[0], 201)
        status, reply, _ = self.api(s, "DELETE", "/v1/activations/" + machine(1), none)
        self.assertEqual(status, 403, reply)
        for n, expected in ((1, 204), (2, 429)):
            self.assertEqual(s.activate(one, machine(n))[0], 201)
            self.assertEqual(self.api(s, "DELETE", "/v1/activations/" + machine(n), one)[0],
                             expected)


class Events(Shop):
    def test_each_action_once_with_its_actor_and_no_secret_anywhere(self):
        import getpass

        cli = "cli:" + getpass.getuser()
        lid, key = self.licence(3)
        s = self.serve("--rate-limit", "0")
        status, made, _ = self.api(s, "POST", "/v1/admin/licences", self.full,
                                   {"product": "app", "seats": 1})
        api_lid, api_key = made["id"], made["key"]
        customer = "customer:127.0.0.1"
        s.activate(key, machine(1))                                            # seat.activate
        s.activate(key, machine(1))                                            # seat.renew
        s.activate(api_key, machine(1))
        s.activate(api_key, machine(2))                                        # refused, 409
        self.api(s, "DELETE", "/v1/activations/" + machine(1), key)            # seat.deactivate
        run("seat", "add", lid, "--machine", machine(3), db=self.db)           # seat.add_offline
        run("seat", "release", lid, machine(3), db=self.db)                    # seat.release
        self.api(s, "PATCH", "/v1/admin/licences/" + api_lid, self.full, {"seats": 2})
        run("licence", "revoke", lid, db=self.db)                              # licence.revoke
        bad = run("licence", "show", "AAAA-" * 7 + "AAAA", db=self.db, check=False)
        run("token", "revoke", "full", db=self.db)
        expected = collections.Counter({
            ("product.add", cli, None, None): 1,
            ("token.create", cli, None, None): 1,
            ("licence.create", cli, lid, None): 1,
            ("licence.create", "token:full", api_lid, None): 1,
            ("seat.activate", customer, lid, machine(1)): 1,
            ("seat.renew", customer, lid, machine(1)): 1,
            ("seat.activate", customer, api_lid, machine(1)): 1,
            ("activation.refused", customer, api_lid, machine(2)): 1,
            ("seat.deactivate", customer, lid, machine(1)): 1,
            ("seat.add_offline", cli, lid, machine(3)): 1,
            ("seat.release", cli, lid, machine(3)): 1,
            ("licence.update", "token:full", api_lid, None): 1,
            ("licence.revoke", cli, lid, None): 1,
            ("token.revoke", cli, None, None): 1})
        events = self.events()
        got = collections.Counter((e["action"], e["actor"], e["licence"], e["machine"])
                                  for e in events)
        self.assertEqual(got, expected)
        refused = [e for e in events if e["action"] == "activation.refused"][0]
        self.assertEqual(refused["detail"]["status"], 409)
        story = ["licence.create", "seat.activate", "activation.refused", "licence.update"]
        self.assertEqual([e["action"] for e in self.events("--licence", api_lid)], story[::-1])
        self.assertEqual([e["action"] for e in self.events("--licence", api_lid,
                                                           "--oldest-first")], story)
        self.assertEqual(self.events("--since", "2098-01-01"), [])
        ids = [int(e["id"]) for e in events]
        self.assertEqual(ids, sorted(ids, reverse=True))
        # The API's pages, two events at a time, hold the same, newest first; a
        # reader walking forward from a cursor asks for the oldest first.
        reader = self.token("reader", "--read-only")
        now = self.events()
        self.assertEqual((now[0]["action"], now[1:]), ("token.create", events))
        self.assertEqual(self.events("--oldest-first"), now[::-1])
        for order, expected in (("", now), ("&order=desc", now), ("&order=asc", now[::-1])):
            paged, after = [], None
            for _ in range(20):
                status, page, _ = self.api(s, "GET", "/v1/admin/events?limit=2" + order +
                                           ("&after=" + after if after else ""), reader)
                self.assertEqual(status, 200)
                paged += page["events"]
                after = page["next"]
                if after is None:
                    break
            with self.subTest(order=order):
                self.assertEqual(paged, expected)
        text = run("events", db=self.db).stdout
        s.stop()
        secrets = [key, api_key, self.full, reader]
        secrets += [k.replace("-", "") for k in (key, api_key)]
        everything = (json.dumps(events) + json.dumps(paged) + text + s.logs() + bad.stderr +
                      run("token", "list", "--json", db=self.db).stdout)
        for secret in secrets:
            self.assertNotIn(secret, everything)

    def test_serve_prunes_events_older_than_events_days(self):
        self.licence(1)
        old = int(time.time()) - 10 * 86400
        self.sql("UPDATE events SET at = %d WHERE action = 'product.add'" % old)
        self.serve("--events-days", "5")
        for _ in range(100):  # at most 10 s
            if [e["action"] for e in self.events()] == ["licence.create", "token.create"]:
                break
            time.sleep(0.1)
        self.assertEqual([e["action"] for e in self.events()], ["licence.create", "token.create"])


class Metrics(Shop):
    def test_the_counts_match_the_traffic(self):
        from prometheus_client.parser import text_string_to_metric_families

        _, key = self.licence(2)
        self.licence(3)
        s = self.serve("--rate-limit", "0")
        for m, _ in ((1, 201), (1, 200), (2, 201), (3, 409)):
            s.activate(key, machine(m))
        s.activate("AAAA-" * 7 + "AAAA", machine(1))
        for n in range(3):  # paths of no route count as one
            self.assertEqual(self.api(s, "GET", "/nothing/%d" % n)[0], 404)
        self.assertEqual(self.api(s, "GET", "/metrics")[0], 401)
        status, text, headers = self.api(s, "GET", "/metrics", self.token("r", "--read-only"))
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        samples = {}
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value

        def value(name, **labels):
            return samples.get((name, tuple(sorted(labels.items()))), 0)

        for result, code, n in (("activated", "201", 2), ("renewed", "200", 1),
                                ("refused", "409", 1), ("refused", "404", 1)):
            self.assertEqual(value("qz_activations_total", result=result, status=code), n)
        route = "/v1/activations"
        self.assertEqual(value("qz_requests_total", route=route, status="201"), 2)
        self.assertEqual(value("qz_requests_total", route=route, status="409"), 1)
        self.assertEqual(value("qz_requests_total", route="/metrics", status="401"), 1)
        self.assertEqual(value("qz_requests_total", route="other", status="404"), 3)
        self.assertEqual(value("qz_request_duration_seconds_count", route=route), 5)
        self.assertEqual(value("qz_request_duration_seconds_bucket", route=route, le="+Inf"), 5)
        self.assertEqual((value("qz_seats_used", product="app"),
                          value("qz_seats_total", product="app")), (2, 5))
        self.assertEqual(value("qz_database_errors_total"), 0)
        self.assertTrue(any(k[0] == "qz_build_info" for k in samples))


class Live(Shop):
    def test_administration_while_serving(self):
        keys = [self.licence(4)[1] for _ in range(8)]
        s = self.serve("--rate-limit", "0", "--threads", "16")
        done = threading.Event()
        statuses = collections.Counter()
        lock = threading.Lock()

        def client(n):
            for _ in range(2000):
                if done.is_set():
                    break
                status = s.activate(keys[n], machine(n))[0]
                with lock:
                    statuses[status] += 1

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            running = [pool.submit(client, n) for n in range(8)]
            try:
                made = [self.licence(2)[0] for _ in range(50)]
                for lid in made[:10]:
                    run("licence", "suspend", lid, db=self.db)
                for lid in made[:5]:
                    run("licence", "resume", lid, db=self.db)
                for lid in made[5:8]:
                    run("licence", "revoke", lid, db=self.db)
                run("licence", "update", made[9], "--seats", "9", db=self.db)
            finally:
                done.set()
            for r in running:
                r.result()
        self.assertEqual(set(statuses), {200, 201}, statuses)
        self.assertEqual(statuses[201], 8)
        listed = {l["id"]: l for l in json.loads(run("licence", "list", "--json",
                                                     db=self.db).stdout)}
        self.assertEqual(sum(l["used"] for l in listed.values()), 8)
        self.assertEqual([listed[lid]["status"] for lid in made[:10]],
                         ["active"] * 5 + ["revoked"] * 3 + ["suspended"] * 2)


class Migration(Shop):
    def test_a_version_2_database_migrates_intact(self):
        key = "7QK2-" * 7 + "7QK2"
        with open(self.key) as f:
            pem = f.read().replace("'", "''")
        self.db = self.new_database()
        self.assertIn("schema version 2 created",
                      run("init", "--schema-version", "2", db=self.db).stdout)
        self.sql("""
          INSERT INTO products VALUES ('old', '%s', 'kid', 'vendor', 'old', 30, NULL, 1);
          INSERT INTO licences VALUES ('lic_old', 'old', '%s', 5, NULL, 'active',
                                       '{"plan":"pro"}', 1);
          INSERT INTO activations VALUES ('a1', 'lic_old', '%s', 1, 2);
        """ % (pem, hashlib.sha256(key.replace("-", "").encode()).hexdigest(), machine(1)))
        # Any command migrates it, as init does.
        self.assertRegex(run("licence", "list", db=self.db).stderr,
                         r"schema version 2 migrated to \d+")
        self.assertRegex(run("init", db=self.db).stdout, r"schema version \d+: up to date")
        shown = self.show("lic_old")
        self.assertEqual((shown["product"], shown["seats"], shown["claims"], shown["transfers"],
                          shown["activations"][0]["machine"], shown["activations"][0]["kind"]),
                         ("old", 5, {"plan": "pro"}, 3, machine(1), "online"))
        s = self.serve()
        self.assertEqual(s.activate(key, machine(1))[0], 200)
        self.assertEqual(s.activate(key, machine(2))[0], 201)

    def new_database(self):
        return "sqlite:" + os.path.join(self.dir, "v2.db")


class Root(Shop):
    def test_root_on_another_accounts_database_is_refused(self):
        if os.geteuid() != 0 or not self.db.startswith("sqlite:"):
            self.skipTest("needs root and SQLite")
        path = self.db[len("sqlite:"):]
        for name in os.listdir(self.dir):
            os.chown(os.path.join(self.dir, name), 65534, 65534)
        os.chown(self.dir, 65534, 65534)
        before = sorted(os.listdir(self.dir))
        import pwd

        owner = pwd.getpwuid(65534).pw_name
        p = run("licence", "show", "lic_x y", db=self.db, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.endswith(
            "run runuser -u %s -- qz-server licence show 'lic_x y'\n" % owner), p.stderr)
        p = run("init", "--db", os.path.join(self.dir, "new.db"), check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("runuser -u %s -- qz-server init --db " % owner, p.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), before)
        self.assertEqual({os.stat(os.path.join(self.dir, n)).st_uid for n in before}, {65534})
        del path


if __name__ == "__main__":
    unittest.main()
