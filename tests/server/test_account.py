"""The customer's own page at /account/ in a real browser: headless Chromium
driven by Selenium, as the console's tests drive it, against qz-server on
127.0.0.1 with SQLite. Run by make test-console (QZ_CONSOLE_TESTS=1)."""

import json
import os
import sqlite3
import sys
import time
import unittest

import test_console
from harness import machine, run, source


class Account(test_console.Browser):
    def sign_in_page(self):
        self.b.get(self.base + "/account/")
        return self.wait(lambda: [e for e in self.css("#key") if e.is_displayed()])[0]

    def sign_in(self, key):
        self.sign_in_page().send_keys(key)
        self.b.find_element("css selector", "#sign-in button").click()

    def machines(self):
        return [r.text for r in self.css("#machines tbody tr")]

    def post_session(self, key, client=None, headers=None):
        c = self.server.connection(source=client)
        try:
            c.request("POST", "/account/session", json.dumps({"key": key}), headers or {})
            r = c.getresponse()
            return r.status, json.loads(r.read() or b"null"), r
        finally:
            c.close()

    # --- cases --------------------------------------------------------------
    def test_a_customer_signs_in_sees_two_machines_and_frees_one(self):
        lid, key = self.licence(3, "--transfers", "2")
        for n in (1, 2):
            self.assertEqual(self.server.activate(key, machine(n))[0], 201)
        run("seat", "add", lid, "--machine", machine(3), "-o", os.path.join(self.dir, "o.lic"),
            db=self.db)
        self.sign_in(key)
        self.wait(lambda: len(self.machines()) == 3)
        self.assertIn("3 of 3 in use", self.text())
        self.assertIn("2 of 2 left in the last 30 days", self.text())
        rows = self.machines()
        self.assertEqual([machine(n) in rows[n - 1] for n in (1, 2, 3)], [True] * 3)
        self.assertIn("Freed by your vendor", rows[2])
        self.assertEqual(len(self.css("#machines button")), 2)  # the offline seat has none
        self.shot("account")
        self.b.find_element("css selector", "button[aria-label='Release %s']" % machine(1)).click()
        alert = self.wait(lambda: self.b.switch_to.alert)
        self.assertIn("one of your 2 transfers", alert.text)
        alert.accept()
        self.wait(lambda: "released" in self.text())
        self.assertNotIn(machine(1), "".join(self.machines()))
        self.assertIn("1 of 2 left", self.text())
        l = self.licence_json(lid)
        self.assertEqual(([a["machine"] for a in l["activations"]], l["transfers_used"]),
                         ([machine(2), machine(3)], 1))
        events = self.api("GET", "/v1/admin/events?licence=" + lid, self.full)[1]["events"]
        self.assertEqual((events[0]["action"], events[0]["actor"], events[0]["machine"]),
                         ("seat.deactivate", "customer:127.0.0.1", machine(1)))
        # The key is nowhere the page keeps anything, nor in the database.
        cookie = self.b.get_cookie("qz_account")
        self.assertEqual((cookie["httpOnly"], cookie["sameSite"], cookie["path"]),
                         (True, "Strict", "/account/"))
        kept = self.b.execute_script(
            "return [document.cookie, JSON.stringify(localStorage),"
            " JSON.stringify(sessionStorage), location.href, document.getElementById('key').value,"
            " document.documentElement.outerHTML]")
        cookies = json.dumps(self.b.get_cookies())
        for where in kept + [cookies]:
            for form in (key, key.replace("-", "")):
                self.assertNotIn(form, where)
        with open(self.db[len("sqlite:"):], "rb") as f:
            self.assertNotIn(key.encode(), f.read())
        self.browser_log_is_clean()

    def test_a_wrong_key_and_an_unknown_one_get_the_same_words(self):
        _, key = self.licence(1)
        _, other = self.licence(1)
        run("licence", "revoke", other, db=self.db)  # still a licence: signs in
        unknown = "".join("B" if c != "-" else c for c in key)
        words = set()
        for bad in (unknown, "not a key", key[:-1]):
            with self.subTest(key=bad):
                self.sign_in(bad)
                words.add(self.wait(lambda: self.b.find_element("id", "sign-in-error").text))
                self.assertIsNone(self.b.get_cookie("qz_account"))
                self.assertEqual(self.css("#machines"), [])
        self.assertEqual(words, {"no licence has this key: check it and try again"})
        self.sign_in(other)
        self.wait(lambda: "revoked" in self.b.find_element("id", "status").text)

    def test_sign_in_is_rate_limited_per_address_and_per_key(self):
        _, key = self.licence(1)
        self.server = self.serve("--rate-limit", "3")
        unknown = [key[:-4] + "AAA" + c for c in "0123"]
        for what, keys, clients in (("address", unknown, ["127.0.2.1"] * 4),
                                    ("key", [key[:-4] + "CCCC"] * 4,
                                     [source(40 * n) for n in range(1, 5)])):
            with self.subTest(what):
                got = [self.post_session(k, c)[0] for k, c in zip(keys, clients)]
                self.assertEqual(got, [401, 401, 401, 429])
        # Others still sign in.
        self.assertEqual(self.post_session(key, "127.0.2.9")[0], 201)

    def test_no_transfer_left_is_shown_as_the_date_one_is_again(self):
        lid, key = self.licence(3, "--transfers", "1")
        for n in (1, 2):
            self.server.activate(key, machine(n))
        self.sign_in(key)
        self.wait(lambda: len(self.machines()) == 2)
        for n, expect in ((1, "released"), (2, "No transfer is left")):
            self.b.find_element("css selector",
                                "button[aria-label='Release %s']" % machine(n)).click()
            self.wait(lambda: self.b.switch_to.alert).accept()
            self.wait(lambda: expect in self.text())
        day = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 30 * 86400))
        self.assertIn("the next is possible from " + day, self.text())
        self.assertIn(machine(2), "".join(self.machines()))
        self.assertEqual(self.licence_json(lid)["transfers_used"], 1)
        self.b.refresh()
        self.wait(lambda: "0 of 1 left in the last 30 days: the next from " + day in self.text())
        self.shot("account-no-transfer")

    def test_a_change_needs_the_session_its_csrf_token_and_this_origin(self):
        lid, key = self.licence(2)
        self.server.activate(key, machine(1))
        status, info, r = self.post_session(key)
        self.assertEqual(status, 201)
        cookie = r.getheader("Set-Cookie").split(";")[0]
        own = self.base
        path = "/account/machines/" + machine(1)
        cases = (  # headers, expected status
            ({"Origin": own}, 403),
            ({"X-CSRF-Token": "0" * 64, "Origin": own}, 403),
            ({"X-CSRF-Token": info["csrf"], "Origin": "http://127.0.0.1:1"}, 403),
            ({"X-CSRF-Token": info["csrf"], "Sec-Fetch-Site": "cross-site"}, 403),
            ({"X-CSRF-Token": info["csrf"], "Origin": own, "Cookie": "qz_account=" + "0" * 64},
             401),
            ({"X-CSRF-Token": info["csrf"], "Origin": own, "Sec-Fetch-Site": "same-origin"}, 204),
        )
        for headers, expected in cases:
            with self.subTest(headers=headers):
                status, reply, r = self.api("DELETE", path, headers=dict({"Cookie": cookie},
                                                                         **headers))
                self.assertEqual(status, expected, reply)
                self.assertEqual(r.getheader("Cache-Control"), "no-store")
        self.assertEqual(self.licence_json(lid)["activations"], [])
        # The session reads only its own licence, and ends with a new key.
        self.assertEqual(self.api("GET", "/account/licence", headers={"Cookie": cookie})[1]["id"],
                         lid)
        with sqlite3.connect(self.db[len("sqlite:"):]) as c:
            c.execute("UPDATE licences SET key_hash = 'other' WHERE id = ?", (lid,))
        self.assertEqual(self.api("GET", "/account/licence", headers={"Cookie": cookie})[0], 401)

    def test_the_page_fits_360_px_under_its_csp_and_no_account_turns_it_off(self):
        status, _, r = self.api("GET", "/account/")
        self.assertEqual(status, 200)
        self.assertIn("default-src 'self'", r.getheader("Content-Security-Policy"))
        lid, key = self.licence(4)
        for n in (1, 2, 3):
            self.server.activate(key, machine(n))
        self.b.set_window_size(360, 800)
        self.sign_in(key)
        self.wait(lambda: len(self.machines()) == 3)
        self.assertTrue(self.fits())
        self.assertTrue(self.fits("#machines"))
        self.shot("account-360")
        self.b.find_element("id", "sign-out").click()
        self.wait(lambda: self.b.find_element("id", "sign-in").is_displayed())
        self.assertIsNone(self.b.get_cookie("qz_account"))
        self.browser_log_is_clean()
        off = self.serve("--no-account", "--rate-limit", "0")
        self.server = off
        for method, path in (("GET", "/account/"), ("POST", "/account/session"),
                             ("GET", "/account/licence")):
            with self.subTest(path=path):
                self.assertEqual(self.api(method, path)[0], 404)
        self.assertEqual(self.api("GET", "/console/")[0], 200)


if __name__ == "__main__":
    if os.environ.get("QZ_CONSOLE_TESTS") != "1":
        print("skipped: the account page's browser tests run in make test-console "
              "(QZ_CONSOLE_TESTS=1)")
        sys.exit(77)
    test_console.require()
    unittest.main()
