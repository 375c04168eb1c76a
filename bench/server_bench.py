#!/usr/bin/python3
"""qz-server's activations a second and their p50/p99 latency on loopback with 8
concurrent clients, on SQLite and on PostgreSQL (one the script starts, as the
tests do), with 1024- and 2048-bit keys; beside each, in the same run, the bare
signing rate of the same key on the same cores (sign_rate).
Usage: server_bench.py QZ_SERVER SIGN_RATE [SECONDS]"""
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "server"))
import harness  # noqa: E402
import postgres  # noqa: E402

CLIENTS = 8


def load(server, key, seconds):
    """(activations a second, p50 ms, p99 ms): each client takes a seat for new
    machines over one kept-alive connection."""
    latencies, lock = [], threading.Lock()
    end = time.monotonic() + seconds

    def client(c):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        mine, n = [], 0
        while time.monotonic() < end:
            body = json.dumps({"licence": key, "machine": "%032x" % (c << 64 | n)})
            start = time.perf_counter()
            conn.request("POST", "/v1/activations", body)
            r = conn.getresponse()
            r.read()
            mine.append(time.perf_counter() - start)
            if r.status != 201:
                sys.exit("activation failed: %d" % r.status)
            n += 1
        conn.close()
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=client, args=(c,)) for c in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
    return len(latencies) / seconds, pick(0.50), pick(0.99)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    harness.SERVER, sign_rate = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    pg = postgres.Postgres() if postgres.binaries() else None
    work = tempfile.mkdtemp(prefix="qz-server-bench.")
    print("%-10s %5s %12s %9s %9s %12s %6s" % ("database", "bits", "activations/s", "p50 ms",
                                               "p99 ms", "signatures/s", "ratio"))
    try:
        for kind in ("sqlite", "postgresql"):
            if kind == "postgresql" and pg is None:
                print("postgresql: not installed, skipped")
                continue
            for bits in (1024, 2048):
                db = ("sqlite:%s/%d.db" % (work, bits)) if kind == "sqlite" else pg.new_database()
                key = os.path.join(work, "%d.pem" % bits)
                if not os.path.exists(key):
                    harness.make_key(key, bits)
                harness.run("init", db=db)
                harness.run("product", "add", "app", "--key", key, "--issuer", "vendor",
                            "--audience", "app", db=db)
                out = harness.run("licence", "create", "--product", "app", "--seats", "1000000",
                                  db=db).stdout
                licence = dict(line.split(" ", 1) for line in out.splitlines())["key"]
                server = harness.Server(db, "--rate-limit", "0")
                try:
                    rate, p50, p99 = load(server, licence, seconds)
                finally:
                    server.stop()
                bare = float(subprocess.run([sign_rate, key, str(os.cpu_count()), str(seconds)],
                                            capture_output=True, text=True, check=True).stdout)
                print("%-10s %5d %12.0f %9.2f %9.2f %12.0f %6.2f" % (kind, bits, rate, p50, p99,
                                                                    bare, rate / bare))
    finally:
        if pg is not None:
            pg.close()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
