#!/usr/bin/python3
"""qz-server's administration beside its activations, on loopback, as ratios of
one run: the activation rate (8 clients) with an admin client creating licences
beside it over the management API, against the rate without it, on SQLite and
on PostgreSQL (one the script starts); the p99 of GET /v1/admin/licences, a
page of 100 out of 100,000 licences, on SQLite; and the activation rate with
1,000,000 events kept against that with none, on SQLite.
Usage: admin_bench.py QZ_SERVER [SECONDS]"""
import http.client
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "server"))
import harness  # noqa: E402
import postgres  # noqa: E402
from server_bench import load  # noqa: E402


def prepare(db, key):
    """An admin token on a new database."""
    harness.run("init", db=db)
    harness.run("product", "add", "app", "--key", key, "--audience", "app", db=db)
    return harness.run("token", "create", "bench", db=db).stdout.strip()


def new_licence(db):
    """A new licence's key: each run's machines take new seats."""
    out = harness.run("licence", "create", "--product", "app", "--seats", "1000000",
                      db=db).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())["key"]


def admin_client(server, token, stop):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    headers = {"Authorization": "Bearer " + token}
    while not stop.is_set():
        conn.request("POST", "/v1/admin/licences", json.dumps({"product": "app", "seats": 5}),
                     headers)
        r = conn.getresponse()
        r.read()
        if r.status != 201:
            sys.exit("licence creation failed: %d" % r.status)
    conn.close()


def rate(db, seconds, token=None):
    licence = new_licence(db)
    server = harness.Server(db, "--rate-limit", "0")
    stop = threading.Event()
    beside = threading.Thread(target=admin_client, args=(server, token, stop)) if token else None
    try:
        if beside:
            beside.start()
        return load(server, licence, seconds)[0]
    finally:
        stop.set()
        if beside:
            beside.join()
        server.stop()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    harness.SERVER = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    pg = postgres.Postgres() if postgres.binaries() else None
    work = tempfile.mkdtemp(prefix="qz-admin-bench.")
    key = os.path.join(work, "key.pem")
    harness.make_key(key, 1024)
    try:
        for kind in ("sqlite", "postgresql"):
            if kind == "postgresql" and pg is None:
                print("postgresql: not installed, skipped")
                continue
            db = "sqlite:%s/a.db" % work if kind == "sqlite" else pg.new_database()
            token = prepare(db, key)
            alone = rate(db, seconds)
            beside = rate(db, seconds, token)
            print("%-10s activations/s %8.0f alone, %8.0f beside licence creation: ratio %.2f"
                  % (kind, alone, beside, beside / alone))

        # A page of 100 out of 100,000 licences, and 1,000,000 events.
        db = "sqlite:%s/b.db" % work
        token = prepare(db, key)
        path = db[len("sqlite:"):]
        with sqlite3.connect(path) as c:
            c.executemany("INSERT INTO licences (id, product, key_hash, seats, expires, status, "
                          "claims, created, transfers) VALUES (?, 'app', ?, 5, NULL, 'active', "
                          "'{}', ?, 3)",
                          (("lic_%016x" % n, "%064x" % n, 1700000000 + n // 10)
                           for n in range(100000)))
        server = harness.Server(db, "--rate-limit", "0")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            took, after = [], None
            for _ in range(500):
                start = time.perf_counter()
                conn.request("GET", "/v1/admin/licences?limit=100" +
                             ("&after=" + after if after else ""),
                             headers={"Authorization": "Bearer " + token})
                r = conn.getresponse()
                page = json.loads(r.read())
                took.append(time.perf_counter() - start)
                after = page["next"]
            conn.close()
        finally:
            server.stop()
        took.sort()
        print("sqlite     GET /v1/admin/licences, 100 of 100,000: p50 %.2f ms, p99 %.2f ms"
              % (took[len(took) // 2] * 1000, took[int(0.99 * len(took))] * 1000))
        none = rate(db, seconds)
        with sqlite3.connect(path) as c:
            c.executemany("INSERT INTO events (at, actor, action, licence, machine, detail) "
                          "VALUES (?, 'customer:127.0.0.1', 'seat.renew', ?, NULL, '{}')",
                          ((int(time.time()) - n % 86400, "lic_%016x" % (n % 100000))
                           for n in range(1000000)))
        many = rate(db, seconds)
        print("sqlite     activations/s %8.0f with no events, %8.0f with 1,000,000: ratio %.2f"
              % (none, many, many / none))
    finally:
        if pg is not None:
            pg.close()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
