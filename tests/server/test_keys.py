"""qz-server's product keys: rotation with both halves published, retirement
once the old key's tokens have lapsed, EdDSA and ES256 products, and the
migration of each product's key. Tokens are checked as customers do: PyJWT's
PyJWKClient on /v1/keys, and qz licence check --jwks."""

import json
import os
import sqlite3
import subprocess
import sys
import unittest

import jwt

from harness import QZ, Vendor, machine, run


def header(token):
    return jwt.get_unverified_header(token)


def genkey(path, kind):
    args = {"rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
            "ed25519": ["-algorithm", "ed25519"],
            "p256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]}[kind]
    subprocess.run(["openssl", "genpkey", *args, "-out", path], check=True,
                   capture_output=True, timeout=60)
    os.chmod(path, 0o600)
    return path


class Keys(Vendor):
    def keys(self, s):
        status, body = s.request("GET", "/v1/keys")
        self.assertEqual(status, 200)
        return body

    def jwks_verifies(self, s, token):
        """PyJWT, choosing the key by kid from /v1/keys: the claims."""
        key = jwt.PyJWKClient(s.url() + "/v1/keys", cache_jwk_set=False).get_signing_key_from_jwt(
            token)
        return jwt.decode(token, key.key, algorithms=[header(token)["alg"]], audience="app")

    def qz_check(self, s, token, mid):
        """qz licence check --jwks with the body of /v1/keys: the process."""
        jwks, lic = os.path.join(self.dir, "keys.json"), os.path.join(self.dir, "t.lic")
        with open(jwks, "w") as f:
            json.dump(self.keys(s), f)
        with open(lic, "w") as f:
            f.write(token + "\n")
        return subprocess.run([QZ, "licence", "check", "--jwks", jwks, "--id", mid,
                               "--audience", "app", "--issuer", "vendor", lic],
                              capture_output=True, text=True, timeout=30)

    def sql(self, script):
        """Runs statements on the database behind the program's back."""
        with sqlite3.connect(self.db[len("sqlite:"):]) as c:
            c.executescript(script)

    def key_list(self):
        return json.loads(run("product", "key", "list", "app", "--json", db=self.db).stdout)


class Rotation(Keys):
    def test_a_new_key_signs_while_the_old_one_still_verifies_until_retired(self):
        _, key = self.licence(5)
        s = self.serve()
        status, old = s.activate(key, machine(1))
        self.assertEqual(status, 201)
        old_kid = header(old["token"])["kid"]
        self.assertEqual([k["kid"] for k in self.keys(s)["keys"]], [old_kid])

        new = genkey(os.path.join(self.dir, "new.pem"), "rsa")
        added = run("product", "key", "add", "app", "--key", new, db=self.db).stdout.strip()
        fingerprint = subprocess.run([QZ, "rsa", "fingerprint", new], capture_output=True,
                                     text=True, check=True, timeout=30).stdout.split()[0]
        self.assertEqual(added, fingerprint)
        listed = self.key_list()
        self.assertEqual([(k["kid"], k["algorithm"], k["size"], k["state"]) for k in listed],
                         [(old_kid, "RS256", "2048 bits", "verifying"),
                          (added, "RS256", "2048 bits", "signing")])
        self.assertRegex(listed[0]["created"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        text = run("product", "key", "list", "app", db=self.db).stdout
        self.assertIn(old_kid + "  RS256 2048 bits  added ", text)
        self.assertTrue(text.splitlines()[1].endswith("  signing"), text)

        # New tokens, and renewals, name the new key; both verify through /v1/keys.
        status, fresh = s.activate(key, machine(2))
        self.assertEqual((status, header(fresh["token"])["kid"]), (201, added))
        status, renewed = s.activate(key, machine(1))
        self.assertEqual((status, header(renewed["token"])["kid"]), (200, added))
        self.assertEqual(sorted(k["kid"] for k in self.keys(s)["keys"]), sorted([old_kid, added]))
        for token, mid in ((old["token"], machine(1)), (fresh["token"], machine(2))):
            self.assertEqual(self.jwks_verifies(s, token)["sub"], mid)
            p = self.qz_check(s, token, mid)
            self.assertEqual(p.returncode, 0, p.stderr)

        # The signing key cannot go; the old one not while its tokens may be good.
        p = run("product", "key", "retire", "app", added, db=self.db, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("signs product 'app'", p.stderr)
        p = run("product", "key", "retire", "app", old_kid, db=self.db, check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("tokens signed with %s may be good until " % old_kid, p.stderr)
        self.assertIn("--force", p.stderr)
        run("product", "key", "retire", "app", old_kid, "--force", db=self.db)
        self.assertEqual([k["kid"] for k in self.keys(s)["keys"]], [added])
        self.assertEqual([k["state"] for k in self.key_list()], ["retired", "signing"])
        with self.assertRaises(jwt.PyJWKClientError):
            self.jwks_verifies(s, old["token"])
        p = self.qz_check(s, old["token"], machine(1))
        self.assertEqual(p.returncode, 1)
        self.assertIn("no key of the set checks", p.stderr)
        self.assertEqual(self.jwks_verifies(s, fresh["token"])["sub"], machine(2))
        actions = [e["action"] for e in json.loads(run("events", "--json",
                                                       db=self.db).stdout)["events"]]
        self.assertIn("product.key_add", actions)
        self.assertIn("product.key_retire", actions)

    def test_retiring_waits_for_online_tokens_and_for_offline_seats(self):
        lid, key = self.licence(5)
        run("seat", "add", lid, "--machine", machine(9), "-o", os.path.join(self.dir, "off.lic"),
            db=self.db)
        old_kid = self.key_list()[0]["kid"]
        new = run("product", "key", "add", "app", "--key",
                  genkey(os.path.join(self.dir, "new.pem"), "rsa"), db=self.db).stdout.strip()

        def age(days):
            """Moves the key's change of signer, and the offline seat's token, days back."""
            self.sql("UPDATE product_keys SET superseded = superseded - %d WHERE id = '%s'; "
                     "UPDATE activations SET token_expires = token_expires - %d"
                     % (days * 86400, old_kid, days * 86400))

        # Past the online tokens' 30 days, the offline seat's token still holds it.
        age(31)
        p = run("product", "key", "retire", "app", old_kid, db=self.db, check=False)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("may be good until", p.stderr)
        age(366)
        run("product", "key", "retire", "app", old_kid, db=self.db)
        # Both keys may have been added within the same second.
        self.assertEqual(sorted((k["kid"], k["state"]) for k in self.key_list()),
                         sorted([(old_kid, "retired"), (new, "signing")]))
        for bad, words in ((("retire", "app", "SHA256:none"), "has no key SHA256:none"),
                           (("retire", "nope", old_kid), "no product 'nope'"),
                           (("list", "nope"), "no product 'nope'"),
                           (("add", "app", "--key", self.key), "has the key")):
            p = run("product", "key", *bad, db=self.db, check=False)
            self.assertEqual(p.returncode, 1, bad)
            self.assertIn(words, p.stderr)

    def test_an_offline_seat_renewed_online_keeps_its_token_holding_the_key(self):
        lid, key = self.licence(5)
        off = os.path.join(self.dir, "off.lic")
        run("seat", "add", lid, "--machine", machine(9), "-o", off, db=self.db)
        s = self.serve()
        self.assertEqual(s.activate(key, machine(9))[0], 200)
        old_kid = self.key_list()[0]["kid"]
        run("product", "key", "add", "app", "--key",
            genkey(os.path.join(self.dir, "new.pem"), "rsa"), db=self.db)
        self.assertEqual(header(s.activate(key, machine(9))[1]["token"])["kid"],
                         self.key_list()[-1]["kid"])
        # Past the online tokens' days: the .lic of a year still holds the old key.
        self.sql("UPDATE product_keys SET superseded = superseded - %d WHERE id = '%s'"
                 % (31 * 86400, old_kid))
        p = run("product", "key", "retire", "app", old_kid, db=self.db, check=False)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("may be good until", p.stderr)
        with open(off) as f:
            self.assertEqual(header(f.read().strip())["kid"], old_kid)


class Algorithms(Keys):
    def activate_here(self, s, licence, pub, alg):
        import test_server

        found = test_server.an_interface()
        if found is None:
            return  # no interface with a hardware address here
        out = os.path.join(self.dir, alg + ".lic")
        p = subprocess.run([QZ, "activate", "--server", s.url(), "--licence", licence, "-i",
                            found[0], "-o", out], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        p = subprocess.run([QZ, "licence", "check", "--key", pub, "-i", found[0], "--audience",
                            "app", out], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_eddsa_and_es256_products_sign_tokens_pyjwt_and_qz_verify(self):
        s = None
        for kind, alg, kty in (("ed25519", "EdDSA", "OKP"), ("p256", "ES256", "EC")):
            with self.subTest(alg):
                name = "app-" + kind
                key = genkey(os.path.join(self.dir, kind + ".pem"), kind)
                # The key's kind must be the algorithm asked for.
                p = run("product", "add", name, "--key", key, db=self.db, check=False)
                self.assertEqual(p.returncode, 1)
                self.assertIn("a key for %s, not RS256 (--algorithm %s)" % (alg, alg), p.stderr)
                out = run("product", "add", name, "--key", key, "--algorithm", alg,
                          "--issuer", "vendor", "--audience", "app", "--token-days", "1",
                          db=self.db).stdout
                self.assertIn("signing %s with SHA256:" % alg, out)
                licence = run("licence", "create", "--product", name, "--seats", "2",
                              db=self.db).stdout.split()[-1]
                s = s or self.serve()
                status, body = s.activate(licence, machine(3))
                self.assertEqual(status, 201, body)
                token = body["token"]
                self.assertEqual(header(token)["alg"], alg)
                published = {k["kid"]: k for k in self.keys(s)["keys"]}
                self.assertEqual(published[header(token)["kid"]]["kty"], kty)
                self.assertEqual(self.jwks_verifies(s, token)["sub"], machine(3))
                pub = os.path.join(self.dir, kind + ".pub")
                subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", pub],
                               check=True, capture_output=True, timeout=30)
                with open(pub) as f:
                    self.assertEqual(jwt.decode(token, f.read(), algorithms=[alg],
                                                audience="app")["sub"], machine(3))
                p = self.qz_check(s, token, machine(3))
                self.assertEqual(p.returncode, 0, p.stderr)
                # An RSA key never checks it, nor the RSA product's JWK.
                p = subprocess.run([QZ, "licence", "check", "--key", self.pub, "--id", machine(3),
                                    "--audience", "app", "-"], input=token, capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual((p.returncode, p.stderr.strip()),
                                 (1, "qz: -: unsupported algorithm"))
                # qz activate writes it, and qz licence check takes it for this machine.
                self.activate_here(s, licence, pub, alg)
        listed = {p["name"]: p["algorithm"] for p in
                  json.loads(run("product", "list", "--json", db=self.db).stdout)}
        self.assertEqual(listed, {"app": "RS256", "app-ed25519": "EdDSA", "app-p256": "ES256"})
        p = run("product", "add", "x", "--key", self.key, "--algorithm", "ES256", db=self.db,
                check=False)
        self.assertIn("a key for RS256, not ES256", p.stderr)


class KeyMigration(Keys):
    def test_each_products_key_becomes_its_signing_key_under_its_kid(self):
        key = "7QK2-" * 7 + "7QK2"
        self.db = "sqlite:" + os.path.join(self.dir, "v3.db")
        run("init", "--schema-version", "3", db=self.db)
        with open(self.key) as f:
            pem = f.read()
        kid = subprocess.run([QZ, "rsa", "fingerprint", self.key], capture_output=True, text=True,
                             check=True, timeout=30).stdout.split()[0]
        import hashlib
        with sqlite3.connect(self.db[len("sqlite:"):]) as c:
            c.execute("INSERT INTO products (name, private_key, kid, issuer, audience, token_days, "
                      "created) VALUES ('app', ?, ?, 'vendor', 'app', 30, 1)", (pem, kid))
            c.execute("INSERT INTO licences (id, product, key_hash, seats, status, claims, created)"
                      " VALUES ('lic_old', 'app', ?, 5, 'active', '{}', 1)",
                      (hashlib.sha256(key.replace("-", "").encode()).hexdigest(),))
            c.execute("INSERT INTO activations (id, licence, machine, first_seen, last_seen) "
                      "VALUES ('a1', 'lic_old', ?, 1, 2)", (machine(1),))
        run("init", db=self.db)
        self.assertEqual([(k["kid"], k["state"], k["algorithm"]) for k in self.key_list()],
                         [(kid, "signing", "RS256")])
        s = self.serve()
        status, body = s.activate(key, machine(1))
        self.assertEqual((status, header(body["token"])["kid"]), (200, kid))
        self.assertEqual([k["kid"] for k in self.keys(s)["keys"]], [kid])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]])
