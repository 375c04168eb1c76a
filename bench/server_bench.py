#!/usr/bin/python3
"""qz-server's activations a second and their p50/p99 latency on loopback with 8
concurrent clients on kept-alive connections, on SQLite and on PostgreSQL (one
the script starts, as the tests do), with 1024- and 2048-bit keys; beside each,
in the same run, the bare signing rate of the same key on the same cores
(sign_rate). Then, on SQLite at 2048 bits, the same with 2,000 idle and 500
slow connections held open against the rate without them, and one client's
sequential activations over one kept-alive connection against a new
connection each (p50).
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


class Crowd:
    """2,000 idle and 500 slow connections (a byte each every half second),
    each opened again when the server closes it; 50 from each loopback address."""

    def __init__(self, port, idle=2000, slow=500):
        self.port, self.stop, self.n = port, threading.Event(), 0
        self.idle = [self.open() for _ in range(idle)]
        self.slow = [self.open(b"POST /v1/activations HTTP/1.1\r\nContent-Length: 16000\r\n\r\n")
                     for _ in range(slow)]
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self, first=b""):
        self.n += 1
        return harness.crowd_socket(self.port, self.n - 1, 10, first)

    def run(self):
        while not self.stop.wait(0.5):
            for group, first in ((self.idle, b""), (self.slow, None)):
                for i, c in enumerate(group):
                    try:
                        if first is None:
                            c.send(b"x")
                        elif c.recv(1) == b"":
                            raise OSError("closed")
                    except BlockingIOError:
                        pass
                    except OSError:
                        c.close()
                        group[i] = self.open(first if first is not None else
                                             b"POST /v1/activations HTTP/1.1\r\n"
                                             b"Content-Length: 16000\r\n\r\n")

    def close(self):
        self.stop.set()
        self.thread.join()
        for c in self.idle + self.slow:
            c.close()


def sequential(server, key, count, kept):
    """p50 ms of `count` activations one after the other, over one kept-alive
    connection or a new connection each."""
    latencies = []
    conn = None
    for n in range(count):
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
        body = json.dumps({"licence": key, "machine": "%032x" % (9 << 64 | n)})
        start = time.perf_counter()
        conn.request("POST", "/v1/activations", body)
        r = conn.getresponse()
        r.read()
        latencies.append(time.perf_counter() - start)
        if not kept:
            conn.close()
            conn = None
    if conn is not None:
        conn.close()
    latencies.sort()
    return latencies[len(latencies) // 2] * 1000


def setup(work, db, bits):
    """A product with a key of `bits` and a licence of many seats; its key."""
    key = os.path.join(work, "%d.pem" % bits)
    if not os.path.exists(key):
        harness.make_key(key, bits)
    harness.run("init", db=db)
    harness.run("product", "add", "app", "--key", key, "--issuer", "vendor",
                "--audience", "app", db=db)
    out = harness.run("licence", "create", "--product", "app", "--seats", "1000000",
                      db=db).stdout
    return dict(line.split(" ", 1) for line in out.splitlines())["key"]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    harness.SERVER, sign_rate = sys.argv[1], sys.argv[2]
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    pg = postgres.Postgres() if postgres.binaries() else None
    work = tempfile.mkdtemp(prefix="qz-server-bench.")
    print("%-10s %5s %12s %9s %9s %12s %6s" % ("database", "bits", "activations/s", "p50 ms",
                                               "p99 ms", "signatures/s", "ratio"))
    rates = {}
    try:
        for kind in ("sqlite", "postgresql"):
            if kind == "postgresql" and pg is None:
                print("postgresql: not installed, skipped")
                continue
            for bits in (1024, 2048):
                db = ("sqlite:%s/%d.db" % (work, bits)) if kind == "sqlite" else pg.new_database()
                licence = setup(work, db, bits)
                key = os.path.join(work, "%d.pem" % bits)
                server = harness.Server(db, "--rate-limit", "0")
                try:
                    rate, p50, p99 = load(server, licence, seconds)
                finally:
                    server.stop()
                bare = float(subprocess.run([sign_rate, key, str(os.cpu_count()), str(seconds)],
                                            capture_output=True, text=True, check=True).stdout)
                if kind == "sqlite" and bits == 2048:
                    bare2048 = bare
                print("%-10s %5d %12.0f %9.2f %9.2f %12.0f %6.2f" % (kind, bits, rate, p50, p99,
                                                                    bare, rate / bare))
                rates[kind, bits] = rate
        # Under a crowd of idle and slow connections, and one client alone.
        db = "sqlite:%s/crowd.db" % work
        licence = setup(work, db, 2048)
        server = harness.Server(db, "--rate-limit", "0")
        try:
            crowd = Crowd(server.port)
            try:
                rate, p50, p99 = load(server, licence, seconds)
            finally:
                crowd.close()
            kept = sequential(server, licence, 200, True)
            fresh = sequential(server, licence, 200, False)
        finally:
            server.stop()
        print("%-10s %5d %12.0f %9.2f %9.2f %12s %6.2f  with 2000 idle and 500 slow "
              "connections: the rate without them x%.2f" % ("sqlite", 2048, rate, p50, p99, "",
                                                          rate / bare2048,
                                                          rate / rates["sqlite", 2048]))
        print("one client, sequential activations at 2048 bits: p50 %.2f ms kept alive, "
              "%.2f ms on a new connection each (x%.2f)" % (kept, fresh, kept / fresh))
    finally:
        if pg is not None:
            pg.close()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
