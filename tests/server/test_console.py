"""The web console in a real browser: headless Chromium driven by Selenium,
against qz-server on 127.0.0.1 with SQLite. Run by make test-console
(QZ_CONSOLE_TESTS=1); skipped (exit 77) where Chromium, its driver or Selenium
is missing, failing under CI=true. Screenshots of every
page go to QZ_SHOTS (else the working folder, the build's when CTest runs it)."""

import base64
import glob
import http.client
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import QZ, Vendor, machine, make_ca, run

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
XSS = "<img src=x onerror=alert(1)>"
SHOTS = os.environ.get("QZ_SHOTS", os.getcwd())


def require():
    why = None
    try:
        import selenium  # noqa: F401
    except ImportError:
        why = "python3-selenium is not installed"
    if not os.access(CHROMIUM, os.X_OK) or not os.access(DRIVER, os.X_OK):
        why = "chromium and chromium-driver are not installed"
    if why:
        if os.environ.get("CI") == "true":
            print("FAILED: " + why)
            sys.exit(1)
        print("skipped: " + why)
        sys.exit(77)


def record(mac):
    return bytes(66) + bytes(mac) + bytes(60)


class Browser(Vendor):
    """A server with a full and a read-only admin token, and headless Chromium."""

    bits = 1024

    def setUp(self):
        super().setUp()
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.full = run("token", "create", "full", db=self.db).stdout.strip()
        self.reader = run("token", "create", "reader", "--read-only", db=self.db).stdout.strip()
        self.server = self.serve("--rate-limit", "0")
        self.base = self.server.url()
        self.downloads = os.path.join(self.dir, "downloads")
        os.mkdir(self.downloads)
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1200,900",
                     "--user-data-dir=" + os.path.join(self.dir, "profile")):
            opts.add_argument(flag)
        opts.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                               "download.prompt_for_download": False})
        opts.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        self.b = webdriver.Chrome(service=Service(DRIVER), options=opts)
        self.addCleanup(self.b.quit)
        self.b.set_page_load_timeout(30)
        self.b.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": self.downloads})

    # --- helpers ----------------------------------------------------------
    def wait(self, what, timeout=15):
        """Waits, at most `timeout` seconds, for what() to be true; its value."""
        end = time.monotonic() + timeout
        while True:
            try:
                v = what()
                if v:
                    return v
            except Exception:  # the page is still changing
                if time.monotonic() > end:
                    raise
            if time.monotonic() > end:
                self.fail("timed out waiting in the console")
            time.sleep(0.1)

    def css(self, selector):
        return self.b.find_elements("css selector", selector)

    def text(self):
        return self.b.find_element("id", "page").text

    def sign_in(self, token):
        self.b.get(self.base + "/console/")
        box = self.wait(lambda: [e for e in self.css("#token") if e.is_displayed()])[0]
        box.send_keys(token)
        self.b.find_element("css selector", "#sign-in button").click()

    def signed_in(self, token):
        self.sign_in(token)
        self.wait(lambda: self.b.find_element("id", "nav").is_displayed())
        self.wait(lambda: "Overview" in self.text())

    def go(self, hash_, expect):
        self.b.get(self.base + "/console/" + hash_)
        self.wait(lambda: expect in self.text())

    def buttons(self):
        return [e.text for e in self.css("button, input[type=submit]")
                if e.is_displayed() and e.is_enabled()]

    def api(self, method, path, token=None, body=None, headers=None):
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + token
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            c.request(method, path, body=json.dumps(body) if body is not None else None,
                      headers=h)
            r = c.getresponse()
            data = r.read()
            is_json = (r.getheader("Content-Type") or "").startswith("application/json")
            return r.status, (json.loads(data) if data and is_json else data), r
        finally:
            c.close()

    def licence_json(self, lid):
        return self.api("GET", "/v1/admin/licences/" + lid, self.full)[1]

    def confirm(self, names):
        alert = self.wait(lambda: self.b.switch_to.alert)
        self.assertIn(names, alert.text)
        alert.accept()

    def shot(self, name):
        self.b.save_screenshot(os.path.join(SHOTS, "console-%s.png" % name))

    def browser_log_is_clean(self):
        """Every request of the page went to the server, and no CSP refused anything."""
        logs = [json.loads(e["message"])["message"] for e in self.b.get_log("performance")]
        urls = {m["params"]["request"]["url"] for m in logs
                if m["method"] == "Network.requestWillBeSent"}
        self.assertTrue(urls)
        # chrome:// is the browser's own interface (the downloads bubble), not the page.
        network = [u for u in urls if u.split(":")[0] in ("http", "https", "ws", "wss", "ftp")]
        self.assertEqual([u for u in network if not u.startswith(self.base + "/")], [])
        console = [e["message"] for e in self.b.get_log("browser")]
        self.assertEqual([m for m in console if "Content Security Policy" in m or "Refused" in m],
                         [])

    def local_server(self, handler):
        """An HTTP server of the test's own on 127.0.0.1, in a thread; its port."""
        server = http.server.HTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_port

    def edit_terms(self, **fields):
        """Fills the licence page's fields and saves."""
        for name, value in fields.items():
            box = self.b.find_element("id", "l-" + name)
            box.clear()
            box.send_keys(value)
        self.b.find_element("xpath", "//button[text()='Save changes']").click()

    def fits(self, selector="html"):
        """The element's content is no wider than the element itself."""
        return self.b.execute_script(
            "const e = document.querySelector(arguments[0]);"
            "return e.scrollWidth <= (e === document.documentElement ? window.innerWidth"
            " : e.clientWidth)", selector)


class Console(Browser):
    # --- cases --------------------------------------------------------------
    def test_sign_in_with_a_bad_token_then_a_good_one_keeps_no_token(self):
        self.sign_in("qzat_not-a-token")
        err = self.wait(lambda: self.b.find_element("id", "sign-in-error").text)
        self.assertIn("unknown admin token", err)
        self.assertIsNone(self.b.get_cookie("qz_session"))
        self.signed_in(self.full)
        self.assertIn("Signed in as full", self.b.find_element("id", "who").text)
        cookie = self.b.get_cookie("qz_session")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual((cookie["sameSite"], cookie["path"]), ("Strict", "/"))
        self.assertGreaterEqual(len(cookie["value"]), 32)
        stored = self.b.execute_script(
            "return [document.cookie, JSON.stringify(localStorage), JSON.stringify(sessionStorage),"
            " location.href, document.getElementById('token').value]")
        self.assertTrue(all(self.full not in s for s in stored), stored)
        with open(self.db[len("sqlite:"):], "rb") as f:
            self.assertNotIn(self.full.encode(), f.read())

    def test_a_new_licence_shows_its_key_once(self):
        self.signed_in(self.full)
        self.go("#/new", "Create licence")
        self.b.find_element("id", "n-seats").clear()
        self.b.find_element("id", "n-seats").send_keys("3")
        self.b.find_element("id", "n-customer").send_keys("Example Ltd")
        self.b.find_element("id", "n-reference").send_keys("PO-17")
        self.b.find_element("id", "n-claims").send_keys("edition=pro")
        self.shot("new")
        self.b.find_element("css selector", "#page button[type=submit]").click()
        key = self.wait(lambda: self.b.find_element("id", "new-key").get_attribute("value"))
        self.assertIn("will not be shown again", self.text())
        self.assertIn("Copy key", self.buttons())
        self.shot("new-key")
        status, reply = self.server.activate(key, machine(1))
        self.assertEqual(status, 201, reply)
        lid = self.b.find_element("css selector", "#page a").text
        l = self.licence_json(lid)
        self.assertEqual((l["claims"], l["customer"], l["email"], l["reference"]),
                         ({"edition": "pro"}, "Example Ltd", None, "PO-17"))
        self.go("#/licences", lid)
        row = self.b.find_element("xpath", "//tr[td/a[text()='%s']]" % lid).text
        self.assertIn("Example Ltd", row)
        self.go("#/licence/" + lid, machine(1))
        self.assertNotIn(key, self.b.page_source)

    def test_two_machines_are_listed_and_one_released(self):
        lid, key = self.licence(3)
        for n in (1, 2):
            self.assertEqual(self.server.activate(key, machine(n))[0], 201)
        self.signed_in(self.full)
        self.go("#/licence/" + lid, machine(2))
        rows = [r.text for r in self.css("#machines tbody tr")]
        self.assertEqual([machine(1) in rows[0], machine(2) in rows[1]], [True, True])
        self.assertIn("online", rows[0])
        self.shot("licence")
        self.b.find_element("css selector", "button[aria-label='Release %s']" % machine(1)).click()
        self.confirm(lid)
        self.wait(lambda: machine(1) not in self.b.find_element("id", "machines").text)
        self.assertEqual([a["machine"] for a in self.licence_json(lid)["activations"]],
                         [machine(2)])

    def test_a_floating_licence_shows_its_leases(self):
        out = run("licence", "create", "--product", "app", "--floating", "2", "--borrow-days",
                  "1", db=self.db).stdout
        fields = dict(line.split(" ", 1) for line in out.splitlines())
        for n, more in ((1, {}), (2, {"borrow_hours": 5})):
            status, _ = self.server.request("POST", "/v1/leases", {
                "licence": fields["key"], "machine": machine(n), **more})
            self.assertEqual(status, 201)
        self.signed_in(self.full)
        self.go("#/licence/" + fields["licence"], machine(2))
        rows = [r.text for r in self.css("#leases tbody tr")]
        self.assertEqual(len(rows), 2, rows)
        self.assertIn("heartbeats", rows[0])
        self.assertIn("borrowed", rows[1])
        self.assertIn("Leases out", self.text())
        self.shot("floating")

    def test_suspend_resume_revoke_reach_the_api(self):
        lid, _ = self.licence(1)
        self.signed_in(self.full)
        self.go("#/licence/" + lid, "Suspend")
        for button, status in (("Suspend", "suspended"), ("Resume", "active"),
                               ("Revoke", "revoked")):
            with self.subTest(button=button):
                self.b.find_element("xpath", "//button[text()='%s']" % button).click()
                self.confirm(lid)
                self.wait(lambda: self.b.find_element("id", "status").text == status)
                self.assertEqual(self.licence_json(lid)["status"], status)
        self.assertNotIn("Resume", self.buttons())

    def test_terms_changed_from_the_page_reach_the_api_and_a_refusal_is_in_words(self):
        lid, key = self.licence(3, "--claim", "edition=pro", "--claim", "region=eu")
        for n in (1, 2):
            self.assertEqual(self.server.activate(key, machine(n))[0], 201)
        self.signed_in(self.full)
        self.go("#/licence/" + lid, "Change the terms")

        self.edit_terms(seats="1")
        words = self.wait(lambda: self.b.find_element("id", "edit-status").text)
        self.assertIn("Refused: seats: 2 are in use", words)
        self.assertEqual(self.licence_json(lid)["seats"], 3)
        self.shot("licence-refused")
        self.edit_terms(seats="5", expires="2031-01-31", transfers="1",
                        claims="edition=enterprise\nregion=eu")
        self.wait(lambda: "Saved: seats, expires, transfers, claims." in self.text())
        l = self.licence_json(lid)
        self.assertEqual((l["seats"], l["expires"], l["transfers"], l["claims"]),
                         (5, "2031-01-31T00:00:00Z", 1,
                          {"edition": "enterprise", "region": "eu"}))
        self.assertIn("2 / 5", self.b.find_element("id", "seats").text)
        # The events, newest first: the change heads the licence's list.
        first = self.css("#page table.events tbody tr")[0].text
        self.assertIn("licence.update", first)
        self.edit_terms(seats="5")
        self.wait(lambda: "Nothing changed." in self.b.find_element("id", "edit-status").text)

    def test_the_frame_keeps_its_shape_and_every_date_is_iso(self):
        lid, key = self.licence(2, "--expires", "2031-06-30")
        self.server.activate(key, machine(1))
        for width in (1200, 360):
            with self.subTest(width=width):
                self.b.delete_all_cookies()
                self.b.set_window_size(width, 900)
                self.b.get(self.base + "/console/")
                self.wait(lambda: self.b.find_element("id", "sign-in").is_displayed())
                self.assertEqual([a.text for a in self.css("header a") if a.is_displayed()], [])
                height = self.b.find_element("tag name", "header").size["height"]
                self.signed_in(self.full)
                for hash_, expect in (("#/overview", "Seats by product"), ("#/licences", lid),
                                      ("#/licence/" + lid, machine(1)),
                                      ("#/events", "seat.activate"), ("#/new", "Create licence")):
                    self.go(hash_, expect)
                    self.assertEqual(self.b.find_element("tag name", "header").size["height"],
                                     height, hash_)
                    self.assertEqual(self.css("input[type=date]"), [], hash_)
        self.b.set_window_size(1200, 900)
        self.go("#/events", "seat.activate")
        looks = self.b.execute_script(
            "return [...document.querySelectorAll('#page button')].map(b => [b.textContent,"
            " b.disabled, getComputedStyle(b).opacity])")
        paging = {name: (off, float(opacity)) for name, off, opacity in looks}
        self.assertEqual([paging["Previous page"][0], paging["Next page"][0]], [True, True])
        self.assertLess(paging["Next page"][1], 0.6)
        self.assertEqual(paging["Show"], (False, 1.0))
        self.shot("events")
        # Dates as ISO 8601 wherever the pages show one: tables, the chart's days.
        self.go("#/licence/" + lid, machine(1))
        self.assertEqual(self.b.find_element("id", "expires").text, "2031-06-30T00:00:00Z")
        iso = r"^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}:\d{2}Z)?$"
        cells = [c.text for c in self.css("#machines td")[2:4]]
        self.assertTrue(all(re.match(iso, c) for c in cells), cells)
        self.go("#/overview", "Seats by product")
        days = [t.get_attribute("textContent") for t in self.css("svg.chart text")][2:]
        self.assertEqual(len(days), 5)
        self.assertTrue(all(re.match(iso, d) for d in days), days)

    def test_a_record_file_gets_a_lic_that_checks(self):
        lid, _ = self.licence(2)
        path = os.path.join(self.dir, "MachineInfo.dat")
        with open(path, "wb") as f:
            f.write(record(b"\x02\x00\x00\x00\x00\x07"))
        mid = subprocess.run([QZ, "id", path], capture_output=True, text=True, check=True,
                             timeout=30).stdout.split()[0]
        self.signed_in(self.full)
        self.go("#/offline", "Make the licence file")
        self.b.find_element("id", "o-licence").send_keys(lid)
        self.b.find_element("id", "o-file").send_keys(path)
        self.shot("offline")
        self.b.find_element("css selector", "#page button[type=submit]").click()
        self.wait(lambda: "Download licence.lic" in self.text())
        lic = self.wait(lambda: [p for p in glob.glob(os.path.join(self.downloads, "*.lic"))
                                 if os.path.getsize(p) > 0])[0]
        check = subprocess.run([QZ, "licence", "check", "--key", self.pub, "--id", mid,
                                "--audience", "app", "--issuer", "vendor", lic],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertEqual([(a["machine"], a["kind"]) for a in self.licence_json(lid)["activations"]],
                         [(mid, "offline")])

    def test_a_read_only_token_sees_every_page_and_no_control_that_changes(self):
        lid, key = self.licence(2)
        self.server.activate(key, machine(1))
        self.signed_in(self.reader)
        harmless = {"Sign out", "Show", "Find", "Previous page", "Next page"}
        for hash_, expect in (("#/overview", "Seats by product"), ("#/licences", lid),
                              ("#/licence/" + lid, machine(1)), ("#/events", "licence.create"),
                              ("#/new", "may only read"), ("#/offline", "may only read")):
            with self.subTest(page=hash_):
                self.go(hash_, expect)
                self.assertLessEqual(set(self.buttons()), harmless, hash_)
                if hash_.startswith("#/licence/"):
                    self.assertEqual([e for e in self.css("#page input, #page textarea")
                                      if e.is_displayed()], [])
        self.assertEqual([e.is_displayed() for e in self.css("#nav-new, #nav-offline")],
                         [False, False])

    def test_a_stored_xss_claim_stays_text(self):
        from selenium.common.exceptions import NoAlertPresentException

        lid, _ = self.licence(1, "--claim", "customer=" + XSS)
        self.signed_in(self.full)
        for hash_ in ("#/licence/" + lid, "#/licences"):
            with self.subTest(page=hash_):
                self.go(hash_, lid)
                if hash_ == "#/licences":
                    self.b.find_element("id", "f-search").send_keys(XSS + "\n")
                    self.wait(lambda: lid in self.text())
                time.sleep(0.3)
                with self.assertRaises(NoAlertPresentException):
                    self.b.switch_to.alert.text
                self.assertEqual(self.css("#page img"), [])
        self.go("#/licence/" + lid, XSS)
        nodes = self.b.execute_script(
            "return [...document.querySelectorAll('#page dd')].filter(d => d.textContent === "
            "arguments[0]).map(d => [d.childNodes.length, d.firstChild.nodeType])", XSS)
        self.assertEqual(nodes, [[1, 3]])

    def test_a_search_by_key_keeps_the_key_out_of_every_address(self):
        lid, key = self.licence(1)
        other, _ = self.licence(1)
        self.signed_in(self.full)
        for page, box in (("#/overview", "o-find"), ("#/licences", "f-search")):
            with self.subTest(page=page):
                self.go("#/overview", "Overview")
                self.go(page, "Overview" if page == "#/overview" else other)
                self.b.find_element("id", box).send_keys(key + "\n")
                self.wait(lambda: lid in self.text() and other not in self.text())
                urls = self.b.execute_script(
                    "return [location.href, ...performance.getEntriesByType('resource')"
                    ".map(e => e.name)]")
                self.assertEqual([u for u in urls if key in u or key.replace("-", "%2D") in u],
                                 [])
        # The licences page shown again from the menu lists every licence.
        self.go("#/overview", "Overview")
        self.b.find_element("css selector", "nav a[href='#/licences']").click()
        self.wait(lambda: other in self.text())

    def test_cross_origin_and_csrf_less_changes_are_refused(self):
        lid, _ = self.licence(1)
        self.signed_in(self.full)
        cookie = "qz_session=" + self.b.get_cookie("qz_session")["value"]
        csrf = self.b.execute_script("return fetch('/console/session').then(r => r.json())")["csrf"]
        own = self.base
        path = "/v1/admin/licences/" + lid
        cases = (  # headers, expected status
            ({"X-CSRF-Token": csrf, "Origin": own, "Sec-Fetch-Site": "same-origin"}, 200),
            ({"Origin": own, "Sec-Fetch-Site": "same-origin"}, 403),
            ({"X-CSRF-Token": "0" * 64, "Origin": own}, 403),
            ({"X-CSRF-Token": csrf, "Origin": "http://127.0.0.1:1"}, 403),
            ({"X-CSRF-Token": csrf, "Sec-Fetch-Site": "same-site"}, 403),
        )
        for headers, expected in cases:
            with self.subTest(headers=headers):
                status, reply, r = self.api("PATCH", path, body={"seats": 2},
                                            headers=dict(headers, Cookie=cookie))
                self.assertEqual(status, expected, reply)
                self.assertEqual(r.getheader("Cache-Control"), "no-store")
        # A real form on another origin (another port of 127.0.0.1: same site, so
        # the Strict cookie goes with it) posting a licence as text/plain.
        form = ("<form method=post enctype=text/plain action='%s/v1/admin/licences'>"
                "<input name='{\"product\":\"app\",\"seats\":1,\"x\":\"' value='\"}'></form>"
                "<script>document.forms[0].submit()</script>" % own).encode()

        class Page(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(form)

            def log_message(self, *args):
                pass

        self.b.get("http://127.0.0.1:%d/" % self.local_server(Page))
        self.wait(lambda: "forbidden" in self.b.page_source.lower()
                  or "csrf" in self.b.page_source.lower())
        self.assertIn("CSRF", self.b.page_source)
        self.assertEqual(len(self.api("GET", "/v1/admin/licences", self.full)[1]["licences"]), 1)

    def test_sign_out_and_a_revoked_token_end_the_session(self):
        for end in ("sign-out", "revoke"):
            with self.subTest(end=end):
                self.b.delete_all_cookies()
                self.signed_in(self.full if end == "sign-out" else self.reader)
                cookie = "qz_session=" + self.b.get_cookie("qz_session")["value"]
                self.assertEqual(self.api("GET", "/v1/admin/licences",
                                          headers={"Cookie": cookie})[0], 200)
                if end == "sign-out":
                    self.b.find_element("id", "sign-out").click()
                else:
                    run("token", "revoke", "reader", db=self.db)
                    self.b.refresh()
                self.wait(lambda: self.b.find_element("id", "sign-in").is_displayed())
                self.assertEqual(self.api("GET", "/v1/admin/licences",
                                          headers={"Cookie": cookie})[0], 401)
                self.assertEqual(self.api("GET", "/console/session",
                                          headers={"Cookie": cookie})[0], 401)

    def test_no_console_serves_no_page_and_takes_no_cookie(self):
        self.signed_in(self.full)
        cookie = "qz_session=" + self.b.get_cookie("qz_session")["value"]
        off = self.serve("--no-console", "--rate-limit", "0")
        self.server = off
        for method, path in (("GET", "/console/"), ("GET", "/console/console.js"),
                             ("POST", "/console/session"), ("GET", "/v1/admin/licences")):
            with self.subTest(path=path):
                status = self.api(method, path, headers={"Cookie": cookie})[0]
                self.assertEqual(status, 401 if path.startswith("/v1/") else 404)

    def test_the_cookie_is_secure_under_tls_or_behind_a_tls_proxy(self):
        import ssl

        ca = make_ca(os.path.join(self.dir, "ca"))
        cert, key = os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")
        for name, extra, tls, secure in (("plain", (), None, False),
                                         ("behind a proxy", ("--plain-http",), None, True),
                                         ("tls", (), (cert, key), True)):
            with self.subTest(name):
                s = self.serve(*extra, tls=tls)
                c = (http.client.HTTPSConnection("127.0.0.1", s.port, timeout=30,
                                                 context=ssl._create_unverified_context())
                     if tls else http.client.HTTPConnection("127.0.0.1", s.port, timeout=30))
                c.request("POST", "/console/session", json.dumps({"token": self.full}))
                r = c.getresponse()
                r.read()
                c.close()
                self.assertEqual(r.status, 201)
                attrs = [a.strip() for a in r.getheader("Set-Cookie").split(";")]
                self.assertLessEqual({"HttpOnly", "SameSite=Strict", "Path=/"}, set(attrs))
                self.assertEqual("Secure" in attrs, secure)
                # Under TLS only this host may set it, so only that name is read.
                name = attrs[0].split("=")[0]
                self.assertEqual(name, "__Host-qz_session" if secure else "qz_session")
                secret = attrs[0].split("=", 1)[1]
                for sent, known in (("__Host-qz_session", secure), ("qz_session", not secure)):
                    c = (http.client.HTTPSConnection("127.0.0.1", s.port, timeout=30,
                                                     context=ssl._create_unverified_context())
                         if tls else http.client.HTTPConnection("127.0.0.1", s.port, timeout=30))
                    c.request("GET", "/console/session", headers={"Cookie": sent + "=" + secret})
                    r = c.getresponse()
                    r.read()
                    c.close()
                    self.assertEqual(r.status, 200 if known else 401, sent)

    def test_every_page_under_its_csp_stays_on_the_server_and_fits_360_px(self):
        status, _, r = self.api("GET", "/console/")
        self.assertEqual(status, 200)
        csp = r.getheader("Content-Security-Policy")
        self.assertIn("default-src 'self'", csp)
        self.assertNotIn("unsafe-inline", csp)
        self.assertEqual((r.getheader("X-Frame-Options"), r.getheader("Referrer-Policy")),
                         ("DENY", "no-referrer"))
        lid, key = self.licence(4, "--claim", "customer=Example Ltd")
        for n in (1, 2, 3):
            self.server.activate(key, machine(n))
        self.server.activate("WRONG-KEY", machine(4))
        for _ in range(3):
            self.licence(2)
        self.b.get(self.base + "/console/")
        self.wait(lambda: self.b.find_element("id", "sign-in").is_displayed())
        self.shot("sign-in")
        self.signed_in(self.full)
        pages = (("overview", "#/overview", "refusals"), ("licences", "#/licences", lid),
                 ("licence", "#/licence/" + lid, machine(3)),
                 ("events", "#/events", "seat.activate"), ("new", "#/new", "Create licence"),
                 ("offline", "#/offline", "Make the licence file"))
        for name, hash_, expect in pages:
            self.go(hash_, expect)
            self.shot(name)
            if name == "overview":  # a bar each for activations and refusals, 30 days
                self.assertEqual(len(self.css("svg.chart rect")), 60)
        self.b.set_window_size(360, 800)
        for name, hash_, expect in pages:
            with self.subTest(width=360, page=name):
                self.go(hash_, expect)
                width = self.b.execute_script(
                    "return [document.documentElement.scrollWidth, window.innerWidth]")
                self.assertLessEqual(width[0], width[1], name)
        self.go("#/licence/" + lid, machine(3))
        self.assertTrue(self.fits("#machines"))
        self.shot("licence-360")
        self.go("#/licences", lid)
        self.shot("licences-360")
        self.b.set_window_size(1200, 900)
        self.go("#/licence/" + lid, machine(3))
        self.browser_log_is_clean()


class ConsoleWithPeers(Browser):
    """The console's parts over routes that others build: the licence's
    customer, e-mail and reference, the claims' merge patch, rekey, and the
    webhook endpoints."""

    def test_the_customer_fields_and_a_removed_claim_reach_the_api(self):
        lid, _ = self.licence(1, "--claim", "edition=pro", "--claim", "region=eu")
        self.signed_in(self.full)
        self.go("#/licence/" + lid, "Change the terms")
        self.edit_terms(customer="Example Ltd", email="it@example.com", reference="PO-17",
                        claims="edition=pro")
        self.wait(lambda: "Saved: claims, customer, email, reference." in self.text())
        l = self.licence_json(lid)
        self.assertEqual((l["customer"], l["email"], l["reference"], l["claims"]),
                         ("Example Ltd", "it@example.com", "PO-17", {"edition": "pro"}))
        self.assertEqual(self.b.find_element("id", "customer").text, "Example Ltd")
        self.edit_terms(reference="")
        self.wait(lambda: "Saved: reference." in self.text())
        self.assertIsNone(self.licence_json(lid)["reference"])

    def test_a_new_key_is_shown_once_and_the_old_one_stops(self):
        lid, old = self.licence(2)
        self.signed_in(self.full)
        self.go("#/licence/" + lid, "New key")
        self.b.find_element("xpath", "//button[text()='New key']").click()
        self.confirm(lid)
        key = self.wait(lambda: self.b.find_element("id", "new-key").get_attribute("value"))
        self.assertNotEqual(key, old)
        self.assertIn("will not be shown again", self.text())
        self.assertIn("Copy key", self.buttons())
        self.assertEqual(self.server.activate(key, machine(1))[0], 201)
        self.assertEqual(self.server.activate(old, machine(2))[0], 404)
        self.b.refresh()
        self.wait(lambda: machine(1) in self.text())
        self.assertNotIn(key, self.b.page_source)

    def test_the_webhooks_page_adds_an_endpoint_whose_test_message_arrives(self):
        import hashlib
        import hmac

        got = []

        class Receiver(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                got.append((dict(self.headers), body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        url = "http://127.0.0.1:%d/hooks" % self.local_server(Receiver)
        self.signed_in(self.full)
        self.go("#/webhooks", "Add an endpoint")
        self.b.find_element("id", "w-url").send_keys(url)
        self.b.find_element("id", "w-description").send_keys("the CRM")
        self.b.find_element("xpath", "//button[text()='Add endpoint']").click()
        secret = self.wait(lambda: self.b.find_element("id", "new-secret").get_attribute("value"))
        self.assertTrue(secret.startswith("whsec_"))
        self.assertIn("will not be shown again", self.text())
        self.shot("webhooks")
        self.b.find_element("css selector", "button[aria-label='Send a test to %s']" % url).click()
        self.wait(lambda: "queued" in self.text())
        headers, body = self.wait(lambda: got, timeout=30)[0]
        headers = {k.lower(): v for k, v in headers.items()}
        self.assertEqual(json.loads(body)["type"], "webhook.test")
        signed = "%s.%s.%s" % (headers["webhook-id"], headers["webhook-timestamp"], body.decode())
        mac = hmac.new(base64.b64decode(secret[len("whsec_"):]), signed.encode(),
                       hashlib.sha256).digest()
        self.assertIn("v1," + base64.b64encode(mac).decode(),
                      headers["webhook-signature"].split(" "))
        self.b.find_element("css selector", "button[aria-label='Deliveries to %s']" % url).click()
        self.wait(lambda: "webhook.test" in self.b.find_element("id", "deliveries").text)
        self.b.find_element("css selector", "button[aria-label='Remove %s']" % url).click()
        self.confirm(url)
        self.wait(lambda: "Removed" in self.text())
        self.assertEqual(self.api("GET", "/v1/admin/webhooks", self.full)[1]["webhooks"], [])
        self.assertNotIn(secret, self.b.page_source)
        # A read-only token sees the endpoints and no control that changes them.
        self.api("POST", "/v1/admin/webhooks", self.full, {"url": url})
        self.b.delete_all_cookies()
        self.signed_in(self.reader)
        self.go("#/webhooks", url)
        self.assertEqual(set(self.buttons()), {"Sign out", "Deliveries"})
        self.assertEqual(self.css("#add-webhook"), [])


if __name__ == "__main__":
    # A browser for each case takes minutes: make test-console runs these; make
    # test leaves them out, and a plain ctest names them skipped.
    if os.environ.get("QZ_CONSOLE_TESTS") != "1":
        print("skipped: the console's browser tests run in make test-console (QZ_CONSOLE_TESTS=1)")
        sys.exit(77)
    require()
    unittest.main()
