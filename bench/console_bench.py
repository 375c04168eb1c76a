#!/usr/bin/python3
"""The console's licences page over 100,000 licences: the time from asking for
the page in headless Chromium to its first page of rows shown, beside
GET /v1/admin/licences alone (the page's first request) in the same run, as
medians of a few tries; and the size of the console's files.
Usage: console_bench.py QZ_SERVER [LICENCES]"""
import http.client
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "server"))
import harness  # noqa: E402

TRIES = 5


def main():
    harness.SERVER = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    files = os.path.join(HERE, "..", "server", "console")
    size = sum(os.path.getsize(os.path.join(files, n)) for n in
               ("index.html", "console.css", "console.js"))
    print("console files: %.1f KiB of 100 KiB" % (size / 1024))
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    with tempfile.TemporaryDirectory(prefix="qz-console-bench.") as d:
        db = os.path.join(d, "db")
        harness.run("init", db="sqlite:" + db)
        key = os.path.join(d, "k.pem")
        harness.make_key(key, 2048)
        harness.run("product", "add", "app", "--key", key, db="sqlite:" + db)
        token = harness.run("token", "create", "bench", db="sqlite:" + db).stdout.strip()
        with sqlite3.connect(db) as c:
            now = int(time.time())
            c.executemany(
                "INSERT INTO licences (id, product, key_hash, seats, expires, status, claims, "
                "created, transfers) VALUES (?, 'app', ?, 5, NULL, 'active', ?, ?, 3)",
                (("lic_%016x" % i, "%064x" % i, json.dumps({"customer": "c%d" % i}), now - count + i)
                 for i in range(count)))
        server = harness.Server("sqlite:" + db, "--rate-limit", "0")
        try:
            api = []
            for _ in range(TRIES):
                c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
                start = time.perf_counter()
                c.request("GET", "/v1/admin/licences?limit=50",
                          headers={"Authorization": "Bearer " + token})
                r = c.getresponse()
                r.read()
                api.append(time.perf_counter() - start)
                c.close()
            opts = webdriver.ChromeOptions()
            opts.binary_location = "/usr/bin/chromium"
            for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                         "--no-first-run", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync",
                         "--user-data-dir=" + os.path.join(d, "profile")):
                opts.add_argument(flag)
            b = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
            try:
                b.get(server.url() + "/console/")
                b.find_element("id", "token").send_keys(token)
                b.find_element("css selector", "#sign-in button").click()
                for _ in range(300):
                    if b.find_element("id", "nav").is_displayed():
                        break
                    time.sleep(0.05)
                page = []
                for _ in range(TRIES):
                    b.get("about:blank")
                    start = time.perf_counter()
                    b.get(server.url() + "/console/#/licences")
                    for _ in range(6000):
                        if b.find_elements("css selector", "#page tbody a"):
                            break
                        time.sleep(0.005)
                    page.append(time.perf_counter() - start)
            finally:
                b.quit()
        finally:
            server.stop()
    a, p = statistics.median(api), statistics.median(page)
    print("%d licences: GET /v1/admin/licences %.1f ms; the licences page shown %.0f ms "
          "(%.0fx the request alone; under 1 s: %s)" % (count, a * 1000, p * 1000, p / a,
                                                        "yes" if p < 1 else "NO"))


if __name__ == "__main__":
    main()
