#!/usr/bin/python3
"""qz-server's lease heartbeats under a steady offered load: CLIENTS simulated
holders of one floating licence (5,000 by default), each sending its heartbeat
once every PERIOD seconds (60) at its own offset, for SECONDS (120), on SQLite
on loopback. The offered rate is CLIENTS / PERIOD a second; reported beside it:
the rate answered in each whole second (the worst second's distance from the
offered rate, which should stay within 10%) and the heartbeats' p50/p99
latency from the moment each was due (p99 under 50 ms). The requests go out
over 64 kept-alive connections, each heartbeat at its due time.
Usage: lease_bench.py QZ_SERVER [CLIENTS [SECONDS [PERIOD]]]"""
import heapq
import http.client
import json
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "server"))
import harness  # noqa: E402

CONNECTIONS = 64


def main():
    harness.SERVER = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 120
    period = float(sys.argv[4]) if len(sys.argv) > 4 else 60
    with tempfile.TemporaryDirectory() as d:
        db = "sqlite:" + os.path.join(d, "db")
        key = os.path.join(d, "vendor.pem")
        harness.make_key(key, 2048)
        harness.run("init", db=db)
        harness.run("product", "add", "app", "--key", key, db=db)
        out = harness.run("licence", "create", "--product", "app", "--floating", str(clients),
                          "--lease-seconds", str(int(period * 3)), db=db).stdout
        licence = dict(l.split(" ", 1) for l in out.splitlines())["key"]
        server = harness.Server(db, "--rate-limit", "0")
        try:
            run(server, licence, clients, seconds, period)
        finally:
            server.stop()


def run(server, licence, clients, seconds, period):
    leases = [None] * clients

    def checkout(worker):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        for i in range(worker, clients, CONNECTIONS):
            conn.request("POST", "/v1/leases", json.dumps({"licence": licence,
                                                           "machine": harness.machine(i)}))
            r = conn.getresponse()
            body = json.loads(r.read())
            if r.status != 201:
                sys.exit("checkout %d: %d %s" % (i, r.status, body))
            leases[i] = body["lease"]
        conn.close()

    threads = [threading.Thread(target=checkout, args=(w,)) for w in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    # Every heartbeat's due time, spread evenly: client i at i * period / clients.
    start = time.monotonic() + 1
    due = []
    n = 0
    while True:
        at = n * period / clients
        if at >= seconds:
            break
        due.append((start + at, n % clients))
        n += 1
    queue, lock = list(due), threading.Lock()
    heapq.heapify(queue)
    latencies, answered, failures = [], [], []
    auth = {"Authorization": "Bearer " + licence}

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        mine, done = [], []
        while True:
            with lock:
                if not queue:
                    break
                when, i = heapq.heappop(queue)
            wait = when - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            conn.request("POST", "/v1/leases/" + leases[i], headers=auth)
            r = conn.getresponse()
            r.read()
            now = time.monotonic()
            if r.status != 200:
                failures.append(r.status)
            mine.append(now - when)
            done.append(now)
        conn.close()
        with lock:
            latencies.extend(mine)
            answered.extend(done)

    threads = [threading.Thread(target=worker) for _ in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        sys.exit("%d heartbeats failed: %s" % (len(failures), sorted(set(failures))))
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
    offered = clients / period
    per_second = [0] * int(seconds)
    for t in answered:
        s = int(t - start)
        if 0 <= s < len(per_second):
            per_second[s] += 1
    worst = max(abs(c - offered) / offered for c in per_second[1:-1] or per_second)
    print("lease heartbeats: %d clients every %g s for %g s: offered %.1f/s, answered %.1f/s; "
          "worst second %.1f%% from the offered rate (goal: within 10%%); p50 %.2f ms, "
          "p99 %.2f ms (goal: under 50 ms)"
          % (clients, period, seconds, offered, len(latencies) / seconds, worst * 100,
             pick(0.5), pick(0.99)))


if __name__ == "__main__":
    main()
