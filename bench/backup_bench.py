#!/usr/bin/python3
"""qz-server backup of a SQLite database of 100,000 licences and 1,000,000
events while 8 clients activate on loopback: how long one backup takes, and the
activation rate while backups run back to back against the rate, in the same
run, without them (the goal: 0.8 or more).
Usage: backup_bench.py QZ_SERVER [SECONDS]"""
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

CLIENTS = 8


def activations(server, key, seconds, first, beside=None):
    """Activations a second over `seconds` by 8 clients, each on one kept-alive
    connection, machines numbered from `first`; `beside` runs meanwhile and
    gets the time the clients stop."""
    done, lock = [0], threading.Lock()
    end = time.monotonic() + seconds

    def client(c):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        n = 0
        while time.monotonic() < end:
            body = json.dumps({"licence": key, "machine": "%032x" % (first + (c << 40) + n)})
            conn.request("POST", "/v1/activations", body)
            r = conn.getresponse()
            r.read()
            if r.status != 201:
                sys.exit("activation failed: %d" % r.status)
            n += 1
        conn.close()
        with lock:
            done[0] += n

    threads = [threading.Thread(target=client, args=(c,)) for c in range(CLIENTS)]
    for t in threads:
        t.start()
    if beside:
        beside(end)
    for t in threads:
        t.join()
    return done[0] / seconds


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    harness.SERVER = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = tempfile.mkdtemp(prefix="qz-backup-bench.")
    try:
        key = os.path.join(work, "key.pem")
        harness.make_key(key, 2048)
        db = "sqlite:%s/a.db" % work
        harness.run("init", db=db)
        harness.run("product", "add", "app", "--key", key, "--audience", "app", db=db)
        out = harness.run("licence", "create", "--product", "app", "--seats", "1000000",
                          db=db).stdout
        licence = dict(line.split(" ", 1) for line in out.splitlines())["key"]
        with sqlite3.connect(db[len("sqlite:"):]) as c:
            c.executemany("INSERT INTO licences (id, product, key_hash, seats, expires, status, "
                          "claims, created, transfers, customer) VALUES (?, 'app', ?, 5, NULL, "
                          "'active', '{\"plan\":\"pro\"}', ?, 3, ?)",
                          (("lic_%016x" % n, "%064x" % n, 1700000000 + n // 10,
                            "Customer %d Ltd" % n) for n in range(99999)))
            c.executemany("INSERT INTO events (at, actor, action, licence, machine, detail) "
                          "VALUES (?, 'customer:127.0.0.1', 'seat.renew', ?, ?, '{}')",
                          ((int(time.time()) - n % 86400, "lic_%016x" % (n % 99999),
                            "%032x" % n) for n in range(1000000)))
        size = os.path.getsize(db[len("sqlite:"):])
        server = harness.Server(db, "--rate-limit", "0")
        took = []

        def backups(end):
            n = 0
            while time.monotonic() < end:
                copy = os.path.join(work, "copy.db")
                start = time.monotonic()
                subprocess.run([harness.SERVER, "backup", copy, "--db", db], check=True,
                               capture_output=True, timeout=600)
                took.append(time.monotonic() - start)
                n += 1

        try:
            alone = activations(server, licence, seconds, 0)
            during = activations(server, licence, seconds, 1 << 60, backups)
            again = activations(server, licence, seconds, 2 << 60)
        finally:
            server.stop()
        base = (alone + again) / 2
        print("sqlite     %d MB database: backup %.2f s (mean of %d); activations/s %.0f "
              "without, %.0f during backups: ratio %.2f (goal 0.8)"
              % (size // 1000000, sum(took) / len(took), len(took), base, during,
                 during / base))
    finally:
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
