#!/usr/bin/python3
"""qz-server's webhooks against the activations around them, on SQLite and on
PostgreSQL (one the script starts, as the tests do):
- activations a second at 8 clients with 3 endpoints (one fast, one answering
  after 2 s, one that never answers), over the same without endpoints in the
  same run, the best of two turns each (the goal: 0.9 or more);
- the delay from an activation to its message's arrival at a fast receiver,
  p50 and p99, with 100,000 messages pending for an endpoint that never
  answers (the goal: p99 under 1 s).
Receivers are asyncio servers on 127.0.0.1 in processes of this script's own.
Usage: webhook_bench.py QZ_SERVER [SECONDS]"""
import asyncio
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import json

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "server"))
import harness  # noqa: E402
import postgres  # noqa: E402
from server_bench import load, setup  # noqa: E402

PENDING = 100000
ROUNDS = 2


class Receiver:
    """A process of its own (this script with --receive DELAY), apart from the
    clients' interpreter, answering each POST with 204 after DELAY seconds on
    kept-alive connections; `arrived` maps each message's machine to when it
    came (time.monotonic, the same clock in both processes)."""

    def __init__(self, delay=0.0):
        self.arrived = {}
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--receive",
                                      str(delay)], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for line in self.proc.stdout:
            machine, at = line.split()
            self.arrived.setdefault(machine, float(at))

    def url(self):
        return "http://127.0.0.1:%d/hook" % self.port

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def receive(delay):
    """The receiver's process: the port, then "MACHINE TIME" for each message."""

    async def serve(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                body = await reader.readexactly(length)
                try:
                    machine = json.loads(body)["data"]["machine"]
                    if machine:
                        sys.stdout.write("%s %.6f\n" % (machine, time.monotonic()))
                        sys.stdout.flush()
                except (ValueError, KeyError, TypeError):
                    pass
                if delay:
                    await asyncio.sleep(delay)
                writer.write(b"HTTP/1.1 204 No Content\r\n\r\n")
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            writer.close()

    async def main():
        server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
        print(server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(main())


def dead():
    """A listening socket that never accepts: connections wait, unanswered."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    return s, "http://127.0.0.1:%d/hook" % s.getsockname()[1]


def rate(db, licence, seconds, endpoints):
    for url in endpoints:
        harness.run("webhook", "add", url, db=db)
    server = harness.Server(db, "--rate-limit", "0")
    try:
        return load(server, licence, seconds)[0]
    finally:
        server.stop()


def fill(db, pg, hook):
    """PENDING messages due now for the endpoint `hook`."""
    now = int(time.time())
    if db.startswith("sqlite:"):
        with sqlite3.connect(db[len("sqlite:"):]) as c:
            c.executemany("INSERT INTO webhook_messages (id, webhook, type, payload, created, "
                          "next_at, attempts, state) VALUES (?, ?, 'bench', '{}', ?, ?, 0, "
                          "'pending')", (("msg_bench%d" % n, hook, now, now)
                                         for n in range(PENDING)))
        return
    name = db[len("postgresql:///"):db.index("?")]
    pg.run("psql", "-h", pg.dir, "-U", "postgres", "-d", name, "-q", "-v", "ON_ERROR_STOP=1",
           "-c", "INSERT INTO webhook_messages (id, webhook, type, payload, created, next_at, "
           "attempts, state) SELECT 'msg_bench' || g, '%s', 'bench', '{}', %d, %d, 0, 'pending' "
           "FROM generate_series(1, %d) g" % (hook, now, now, PENDING))


def delays(db, pg, licence, seconds):
    """(p50, p99) ms from an activation's request to its message's arrival."""
    hole, hole_url = dead()
    fast = Receiver()
    try:
        hook = harness.run("webhook", "add", hole_url, "--events", "bench.*",
                           db=db).stdout.split()[1]
        fill(db, pg, hook)
        harness.run("webhook", "add", fast.url(), "--events", "seat.activate", db=db)
        server = harness.Server(db, "--rate-limit", "0")
        sent = {}
        try:
            conn = http_connection(server.port)
            end, n = time.monotonic() + seconds, 0
            while time.monotonic() < end:
                machine = "%032x" % (0xB << 120 | n)
                sent[machine] = time.monotonic()
                conn.request("POST", "/v1/activations",
                             json.dumps({"licence": licence, "machine": machine}))
                r = conn.getresponse()
                r.read()
                if r.status != 201:
                    sys.exit("activation failed: %d" % r.status)
                n += 1
                time.sleep(0.02)
            until = time.monotonic() + 30
            while len(fast.arrived) < len(sent) and time.monotonic() < until:
                time.sleep(0.1)
        finally:
            server.stop()
        if len(fast.arrived) < len(sent):
            sys.exit("%d of %d messages arrived" % (len(fast.arrived), len(sent)))
        waits = sorted(fast.arrived[m] - t for m, t in sent.items())
        pick = lambda q: waits[min(len(waits) - 1, int(q * len(waits)))] * 1000
        return pick(0.5), pick(0.99)
    finally:
        fast.close()
        hole.close()


def http_connection(port):
    import http.client

    return http.client.HTTPConnection("127.0.0.1", port, timeout=30)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--receive":
        return receive(float(sys.argv[2]))
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    harness.SERVER = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    pg = postgres.Postgres() if postgres.binaries() else None
    work = tempfile.mkdtemp(prefix="qz-webhook-bench.")
    print("load average at the start: %.2f %.2f %.2f" % os.getloadavg())
    try:
        for kind in ("sqlite", "postgresql"):
            if kind == "postgresql" and pg is None:
                print("postgresql: not installed, skipped")
                continue
            fresh = lambda name: ("sqlite:%s/%s-%s.db" % (work, kind, name) if kind == "sqlite"
                                  else pg.new_database())
            fast, slow = Receiver(), Receiver(2.0)
            hole, hole_url = dead()
            bare = hooked = 0
            try:
                # Taking turns, the best of each: the machine's other load
                # comes and goes.
                for n in range(ROUNDS):
                    db = fresh("bare%d" % n)
                    bare = max(bare, rate(db, setup(work, db, 2048), seconds, []))
                    db = fresh("hooks%d" % n)
                    hooked = max(hooked, rate(db, setup(work, db, 2048), seconds,
                                              [fast.url(), slow.url(), hole_url]))
            finally:
                fast.close()
                slow.close()
                hole.close()
            print("%-10s activations/s at 8 clients: %.0f without endpoints, %.0f with a fast, "
                  "a slow (2 s) and a dead one: ratio %.2f (goal >= 0.9)"
                  % (kind, bare, hooked, hooked / bare))
            db = fresh("delay")
            p50, p99 = delays(db, pg, setup(work, db, 2048), seconds)
            print("%-10s delay to a fast receiver with %d messages pending for a dead endpoint: "
                  "p50 %.0f ms, p99 %.0f ms (goal p99 < 1000 ms)" % (kind, PENDING, p50, p99))
        print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    finally:
        if pg is not None:
            pg.close()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    main()
