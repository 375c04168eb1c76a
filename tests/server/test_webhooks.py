"""qz-server's webhooks and idempotent creation, against receivers on 127.0.0.1
written here. Signatures are checked by the Standard Webhooks library from npm
(standardwebhooks), installed into a folder of this test's own beside the
server's build; where npm cannot get it, those checks are skipped with the
reason (and fail under CI=true). Run with a class's name as the argument, as
CTest does; Postgres runs on a PostgreSQL the test starts, in make test-server
(QZ_POSTGRES_TESTS=1), and is skipped (exit 77) elsewhere."""

import concurrent.futures
import hashlib
import http.server
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

from harness import SERVER, Server, Vendor, free_port, machine, run

FAST = {"QZ_SERVER_TEST_RETRY_SECONDS": "1,1,1,1,1,1,1"}


class Receiver:
    """An HTTP receiver on 127.0.0.1: keeps every POST's headers and body, and
    answers the n-th one with `answer(n)`: a status (200 by default), or
    (status, body, headers); after `delay` seconds."""

    def __init__(self, port=None, answer=None, delay=0):
        self.got = []
        self.lock = threading.Condition()
        self.answer = answer or (lambda n: 200)
        self.delay = delay
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with outer.lock:
                    n = len(outer.got)
                    outer.got.append({"at": time.monotonic(), "body": body,
                                      "headers": {k.lower(): v for k, v in self.headers.items()}})
                    outer.lock.notify_all()
                if outer.delay:
                    time.sleep(outer.delay)
                answer = outer.answer(n)
                status, data, headers = (answer if isinstance(answer, tuple)
                                         else (answer, b"ok", {}))
                try:
                    self.send_response(status)
                    for name, value in dict(headers, **{"Content-Length": len(data)}).items():
                        self.send_header(name, str(value))
                    self.end_headers()
                    self.wfile.write(data)
                except ConnectionError:  # the server gave up on this one
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port or 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d/hook" % self.port

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def wait(self, test, seconds=20):
        """The messages received once `test(messages)` holds; fails after `seconds`."""
        until = time.monotonic() + seconds
        with self.lock:
            while not test(self.got):
                left = until - time.monotonic()
                if left <= 0:
                    raise AssertionError("receiver: got %s" % [m["body"] for m in self.got])
                self.lock.wait(left)
            return list(self.got)

    def types(self):
        with self.lock:
            return [json.loads(m["body"])["type"] for m in self.got]


def of_type(kind):
    return lambda got: [m for m in got if json.loads(m["body"])["type"] == kind]


# --- The Standard Webhooks library, from npm ------------------------------------
VERIFY_JS = r"""
const { Webhook } = require("standardwebhooks");
const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
const out = input.map(({ secret, headers, body }) => {
  try { new Webhook(secret).verify(body, headers); return "ok"; }
  catch (e) { return "refused: " + e.message; }
});
process.stdout.write(JSON.stringify(out));
"""


def library_folder():
    """A folder holding node_modules/standardwebhooks; skips (or fails under
    CI=true) when npm cannot get it."""
    where = os.path.join(os.path.dirname(os.path.abspath(SERVER)), "npm-standardwebhooks")
    if os.path.isdir(os.path.join(where, "node_modules", "standardwebhooks")):
        return where
    reason = None
    os.makedirs(where, exist_ok=True)
    try:
        p = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", where,
                            "standardwebhooks@1"], capture_output=True, text=True, timeout=300)
        if p.returncode != 0:
            reason = "npm install standardwebhooks failed: " + p.stderr.strip()[-300:]
    except (OSError, subprocess.TimeoutExpired) as e:
        reason = "npm cannot be run: %s" % e
    if reason:
        if os.environ.get("CI") == "true":
            raise AssertionError(reason)
        raise unittest.SkipTest(reason)
    return where


def verify(items):
    """The library's verdict on each (secret, message) pair: "ok" or "refused: ..."."""
    where = library_folder()
    payload = [{"secret": s, "headers": {k: m["headers"][k] for k in
                                         ("webhook-id", "webhook-timestamp", "webhook-signature")},
                "body": m["body"].decode()} for s, m in items]
    p = subprocess.run(["node", "-e", VERIFY_JS], input=json.dumps(payload), capture_output=True,
                       text=True, timeout=60, cwd=where,
                       env=dict(os.environ, NODE_PATH=os.path.join(where, "node_modules")))
    if p.returncode != 0:
        raise AssertionError("node: " + p.stderr)
    return json.loads(p.stdout)


def readme_receiver():
    """The README's Python receiver: the ```python block that defines verify."""
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")) as f:
        blocks = f.read().split("```python\n")[1:]
    found = [b.split("```")[0] for b in blocks if "def verify(secret, headers, body)" in b]
    if len(found) != 1:
        raise AssertionError("README.md: no receiver example")
    return found[0]


class Hooks(Vendor):
    bits = 1024

    def setUp(self):
        super().setUp()
        self.full = run("token", "create", "full", db=self.db).stdout.strip()

    def receiver(self, **kw):
        r = Receiver(**kw)
        self.addCleanup(r.close)
        return r

    def api(self, s, method, path, body=None, token=None, headers=None):
        h = {"Authorization": "Bearer " + (token or self.full)}
        h.update(headers or {})
        return s.request(method, path, body, headers=h)

    def hook(self, s, url, **body):
        status, made = self.api(s, "POST", "/v1/admin/webhooks", dict(url=url, **body))
        self.assertEqual(status, 201, made)
        return made

    def sql(self, script, *args):
        with sqlite3.connect(self.db[len("sqlite:"):], timeout=30) as c:
            return c.execute(script, args).fetchall()


class Signing(Hooks):
    def test_the_library_accepts_what_is_sent_and_refuses_a_changed_body(self):
        r = self.receiver()
        s = self.serve()
        made = self.hook(s, r.url(), description="CRM")
        self.assertRegex(made["secret"], r"^whsec_[A-Za-z0-9+/]{43}=$")
        self.assertEqual((made["events"], made["description"], made["disabled"],
                          made["last_delivery"]), (["*"], "CRM", False, None))
        lid, key = self.licence(2)
        self.assertEqual(s.activate(key, machine(1))[0], 201)
        got = r.wait(of_type("seat.activate"))
        message = of_type("seat.activate")(got)[0]
        body = json.loads(message["body"])
        self.assertEqual(body["data"]["licence"], lid)
        self.assertEqual(body["data"]["machine"], machine(1))
        self.assertTrue(body["data"]["actor"].startswith("customer:"))
        self.assertRegex(body["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(message["headers"]["content-type"], "application/json")
        self.assertRegex(message["headers"]["webhook-id"], r"^msg_[0-9a-f]{32}$")
        self.assertLess(abs(int(message["headers"]["webhook-timestamp"]) - time.time()), 60)
        self.assertNotIn(key, json.dumps([m["body"].decode() for m in got]))
        changed = dict(message, body=message["body"].replace(b"seat.activate", b"seat.release"))
        other = "whsec_" + "A" * 43 + "="
        self.assertEqual(verify([(made["secret"], message), (made["secret"], changed),
                                 (other, message)])[0], "ok")
        self.assertEqual([v.startswith("refused") for v in
                          verify([(made["secret"], changed), (other, message)])], [True, True])
        # The README's receiver, with Python's standard library only, agrees.
        readme = {}
        exec(readme_receiver(), readme)
        self.assertEqual([readme["verify"](secret, m["headers"], m["body"]) for secret, m in
                          [(made["secret"], message), (made["secret"], changed),
                           (other, message)]], [True, False, False])
        # The secret is shown once: never in the list.
        status, listed = self.api(s, "GET", "/v1/admin/webhooks")
        self.assertEqual(status, 200)
        self.assertNotIn(made["secret"], json.dumps(listed))
        self.assertNotIn(made["secret"], run("webhook", "list", "--json", db=self.db).stdout)


class Types(Hooks):
    def test_each_endpoint_gets_the_events_its_patterns_match(self):
        everything, licences, seats = self.receiver(), self.receiver(), self.receiver()
        s = self.serve()
        self.hook(s, everything.url())
        self.hook(s, licences.url(), events=["licence.*"])
        self.hook(s, seats.url(), events=["seat.activate", "seat.add_offline"])
        lid, key = self.licence(3)
        self.assertEqual(s.activate(key, machine(1))[0], 201)
        status, _ = self.api(s, "POST", "/v1/admin/licences/%s/activations" % lid,
                             {"machine": machine(2)})
        self.assertEqual(status, 201)
        run("licence", "revoke", lid, db=self.db)
        everything.wait(lambda got: len(got) >= 6)
        seats.wait(lambda got: len(got) >= 2)
        licences.wait(lambda got: len(got) >= 2)
        time.sleep(0.5)  # anything more would have come by now
        # Messages go out side by side: in no set order.
        self.assertEqual(sorted(everything.types()),
                         ["licence.create", "licence.revoke", "seat.activate",
                          "seat.add_offline", "webhook.create", "webhook.create"])
        self.assertEqual(sorted(licences.types()), ["licence.create", "licence.revoke"])
        self.assertEqual(sorted(seats.types()), ["seat.activate", "seat.add_offline"])
        offline = json.loads(of_type("seat.add_offline")(seats.got)[0]["body"])
        self.assertEqual((offline["data"]["licence"], offline["data"]["machine"]),
                         (lid, machine(2)))

    def test_a_test_message_goes_to_its_endpoint_alone(self):
        one, two = self.receiver(), self.receiver()
        s = self.serve()
        first = self.hook(s, one.url(), events=["product.*"])
        self.hook(s, two.url())
        status, sent = self.api(s, "POST", "/v1/admin/webhooks/%s/test" % first["id"])
        self.assertEqual(status, 202)
        got = one.wait(lambda got: got)
        self.assertEqual(got[0]["headers"]["webhook-id"], sent["message"])
        self.assertEqual(json.loads(got[0]["body"])["type"], "webhook.test")
        self.assertEqual(two.got, [])
        page = self.deliveries(s, first["id"], lambda d: d)
        self.assertEqual((page[0]["message"], page[0]["type"], page[0]["attempt"],
                          page[0]["status"], page[0]["response"]),
                         (sent["message"], "webhook.test", 1, 200, "ok"))

    def test_answers_are_kept_to_a_kib_cut_past_64_kib_and_never_followed(self):
        elsewhere = self.receiver()
        s = self.serve()
        cases = [  # the answer, and the attempt's status, error and response kept
            ((200, b"x" * 2048, {}), 200, None, "x" * 1024),
            ((200, b"y" * 100000, {}), 200, "its answer was over 64 KiB: cut", "y" * 1024),
            ((302, b"", {"Location": elsewhere.url()}), 302, "HTTP 302", ""),
            ((200, b"caf\xc3\xa9 \xff\x00", {}), 200, None, "caf\u00e9 ??"),
        ]
        for answer, status, error, response in cases:
            r = self.receiver(answer=lambda n, a=answer: a)
            made = self.hook(s, r.url(), events=["nothing.*"])
            self.assertEqual(self.api(s, "POST", "/v1/admin/webhooks/%s/test" % made["id"])[0],
                             202)
            got = self.deliveries(s, made["id"], lambda d: d)[0]
            self.assertEqual((got["status"], got["error"], got["response"]),
                             (status, error, response), answer[:2])
        self.assertEqual(elsewhere.got, [])

    def deliveries(self, s, hook, test):
        for _ in range(100):
            status, page = self.api(s, "GET", "/v1/admin/webhooks/%s/deliveries" % hook)
            self.assertEqual(status, 200)
            if test(page["deliveries"]):
                return page["deliveries"]
            time.sleep(0.1)
        raise AssertionError(page)


class Retries(Hooks):
    def test_a_500_is_sent_again_after_about_5_s_with_the_same_id(self):
        r = self.receiver(answer=lambda n: 500 if n == 0 else 204)
        s = self.serve()
        made = self.hook(s, r.url(), events=["licence.create"])
        self.licence(1)
        got = r.wait(lambda got: len(got) >= 2, seconds=30)
        self.assertEqual(got[0]["headers"]["webhook-id"], got[1]["headers"]["webhook-id"])
        self.assertEqual(got[0]["body"], got[1]["body"])
        self.assertGreaterEqual(got[1]["at"] - got[0]["at"], 4)
        self.assertLess(got[1]["at"] - got[0]["at"], 9)
        page = Types.deliveries(self, s, made["id"], lambda d: len(d) == 2)
        self.assertEqual([(d["attempt"], d["status"]) for d in page], [(2, 204), (1, 500)])
        self.assertEqual(page[1]["error"], "HTTP 500")
        out = run("webhook", "deliveries", made["id"], db=self.db).stdout.splitlines()
        self.assertRegex(out[0], r"  licence\.create  attempt 2  204$")
        self.assertRegex(out[1], r"  licence\.create  attempt 1  500  HTTP 500$")

    def test_events_made_while_the_receiver_is_down_arrive_once_it_is_back(self):
        port = free_port()
        s = self.serve(env=FAST)
        made = self.hook(s, "http://127.0.0.1:%d/hook" % port, events=["licence.create"])
        ids = [self.licence(1)[0] for _ in range(3)]
        Types.deliveries(self, s, made["id"], lambda d: d and d[0]["error"])
        r = self.receiver(port=port)
        got = r.wait(lambda got: len({m["headers"]["webhook-id"] for m in got}) == 3)
        self.assertEqual(sorted(json.loads(m["body"])["data"]["licence"] for m in got),
                         sorted(ids))

    def test_messages_pending_at_a_kill_arrive_after_a_restart(self):
        port = free_port()
        s = self.serve(env=FAST)
        self.hook(s, "http://127.0.0.1:%d/hook" % port, events=["licence.create"])
        ids = [self.licence(1)[0] for _ in range(5)]
        s.stop(signal.SIGKILL)
        r = self.receiver(port=port)
        self.serve(env=FAST)
        got = r.wait(lambda got: len({json.loads(m["body"])["data"]["licence"]
                                      for m in got}) == 5, seconds=40)
        self.assertEqual({json.loads(m["body"])["data"]["licence"] for m in got}, set(ids))

    def test_an_endpoint_failing_for_5_days_is_disabled_with_an_event(self):
        r = self.receiver(answer=lambda n: 500)
        s = self.serve(env=FAST)
        made = self.hook(s, r.url(), events=["licence.create"])
        self.sql("UPDATE webhooks SET failing_since = ? WHERE id = ?",
                 int(time.time()) - 5 * 86400 - 60, made["id"])
        self.licence(1)
        for _ in range(200):
            listed = {w["id"]: w for w in self.api(s, "GET", "/v1/admin/webhooks")[1]["webhooks"]}
            if listed[made["id"]]["disabled"]:
                break
            time.sleep(0.1)
        self.assertTrue(listed[made["id"]]["disabled"])
        events = json.loads(run("events", "--json", db=self.db).stdout)["events"]
        disabled = [e for e in events if e["action"] == "webhook.disable"]
        self.assertEqual([(e["actor"], e["detail"]["webhook"]) for e in disabled],
                         [("server", made["id"])])
        tried = len(r.got)
        self.licence(1)
        time.sleep(1.5)
        self.assertEqual(len(r.got), tried)


class Isolation(Hooks):
    def test_a_receiver_that_never_answers_holds_no_activation_up(self):
        hang = threading.Event()
        self.addCleanup(hang.set)
        r = self.receiver(answer=lambda n: hang.wait(30) and 200)
        keys = [self.licence(100)[1] for _ in range(8)]
        s = self.serve("--rate-limit", "0")
        self.hook(s, r.url(), events=["seat.*"])
        self.assertEqual(s.activate(keys[0], machine(999))[0], 201)
        r.wait(lambda got: got)  # the endpoint hangs from here on

        def client(i):
            took = []
            for n in range(10):
                start = time.monotonic()
                self.assertEqual(s.activate(keys[i], machine(100 * i + n))[0], 201)
                took.append(time.monotonic() - start)
            return max(took)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            slowest = max(pool.map(client, range(8)))
        # An activation waiting on the endpoint would take its 10 s timeout.
        self.assertLess(slowest, 5)


class Endpoints(Hooks):
    def test_the_commands_and_their_refusals(self):
        p = run("webhook", "add", "https://crm.example/hook", "--events", "licence.*,seat.*",
                "--description", "CRM", db=self.db)
        lines = dict(line.split(" ", 1) for line in p.stdout.splitlines())
        self.assertRegex(lines["webhook"], r"^wh_[0-9a-f]{16}$")
        self.assertRegex(lines["secret"], r"^whsec_")
        listed = json.loads(run("webhook", "list", "--json", db=self.db).stdout)
        self.assertEqual([(w["id"], w["url"], w["events"], w["description"]) for w in listed],
                         [(lines["webhook"], "https://crm.example/hook", ["licence.*", "seat.*"],
                           "CRM")])
        self.assertIn(lines["webhook"] + "  https://crm.example/hook  events licence.*,seat.*",
                      run("webhook", "list", db=self.db).stdout)
        for args, words in [
                (["http://crm.example/hook"], "in the clear"),
                (["ftp://crm.example/"], "not an https:// URL"),
                (["not a url"], "url:"),
                (["https://crm.example/", "--events", "seat.*.x"], "is not an action"),
                (["https://crm.example/", "--events", "Seat"], "is not an action")]:
            p = run("webhook", "add", *args, db=self.db, check=False)
            self.assertEqual(p.returncode, 1, args)
            self.assertIn(words, p.stderr, args)
        run("webhook", "add", "http://crm.example/hook", "--allow-http", db=self.db)
        self.assertIn("removed", run("webhook", "remove", lines["webhook"], db=self.db).stdout)
        p = run("webhook", "remove", lines["webhook"], db=self.db, check=False)
        self.assertEqual((p.returncode, "no webhook" in p.stderr), (1, True))
        actions = [e["action"] for e in
                   json.loads(run("events", "--json", "--oldest-first", db=self.db).stdout)["events"]]
        self.assertEqual(actions[-3:], ["webhook.create", "webhook.create", "webhook.remove"])

    def test_the_api_for_tokens_of_some_products_or_read_only(self):
        s = self.serve()
        some = run("token", "create", "some", "--product", "app", db=self.db).stdout.strip()
        reader = run("token", "create", "reader", "--read-only", db=self.db).stdout.strip()
        made = self.hook(s, "https://crm.example/hook", events=["*"])
        for token, method, path, body, status in [
                (some, "GET", "/v1/admin/webhooks", None, 403),
                (reader, "GET", "/v1/admin/webhooks", None, 200),
                (reader, "POST", "/v1/admin/webhooks", {"url": "https://x.example/"}, 403),
                (reader, "DELETE", "/v1/admin/webhooks/" + made["id"], None, 403),
                (None, "POST", "/v1/admin/webhooks", {"url": "https://x.example/", "x": 1}, 400),
                (None, "POST", "/v1/admin/webhooks", {"url": "https://x.example/",
                                                      "events": "*"}, 400),
                (None, "POST", "/v1/admin/webhooks", {"url": "https://x.example/",
                                                      "events": []}, 400),
                (None, "PUT", "/v1/admin/webhooks/" + made["id"], None, 405),
                (None, "GET", "/v1/admin/webhooks/wh_none/deliveries", None, 404),
                (None, "POST", "/v1/admin/webhooks/wh_none/test", None, 404),
                (None, "GET", "/v1/admin/webhooks/%s/deliveries?after=x" % made["id"], None, 400),
                (None, "DELETE", "/v1/admin/webhooks/" + made["id"], None, 204),
                (None, "DELETE", "/v1/admin/webhooks/" + made["id"], None, 404)]:
            got, reply = self.api(s, method, path, body, token=token)
            self.assertEqual(got, status, (method, path, body, reply))


class Idempotency(Hooks):
    BODY = {"product": "app", "seats": 3, "claims": {"order": "1001"}}

    def create(self, s, key, body=None, token=None):
        return self.api(s, "POST", "/v1/admin/licences", body or self.BODY, token=token,
                        headers={"Idempotency-Key": key})

    def test_a_repeat_gets_the_first_answer_across_a_restart(self):
        s = self.serve()
        first = self.create(s, "order-1001")
        self.assertEqual(first[0], 201)
        self.assertEqual(self.create(s, "order-1001"), first)
        s.stop()
        s = self.serve()
        self.assertEqual(self.create(s, "order-1001"), first)
        licences = self.api(s, "GET", "/v1/admin/licences")[1]["licences"]
        self.assertEqual([l["id"] for l in licences], [first[1]["id"]])
        # Another body, another token, another key.
        status, reply = self.create(s, "order-1001", dict(self.BODY, seats=4))
        self.assertEqual((status, reply["code"]), (422, 422))
        other = run("token", "create", "other", db=self.db).stdout.strip()
        self.assertEqual(self.create(s, "order-1001", token=other)[0], 201)
        self.assertEqual(self.create(s, "order-1002")[0], 201)
        self.assertEqual(len(self.api(s, "GET", "/v1/admin/licences")[1]["licences"]), 3)
        # The database keeps neither the Idempotency-Key nor the licence key in clear.
        with open(self.db[len("sqlite:"):], "rb") as f:
            stored = f.read()
        for path in (self.db[len("sqlite:"):] + "-wal",):
            if os.path.exists(path):
                with open(path, "rb") as f:
                    stored += f.read()
        self.assertNotIn(first[1]["key"].encode(), stored)
        self.assertNotIn(b"order-1001", stored.replace(b'"order":"1001"', b""))

    def test_a_running_first_request_and_bad_keys_are_refused(self):
        s = self.serve()
        body = json.dumps(self.BODY)
        self.sql("INSERT INTO idempotency (token, key_hash, request, created) VALUES "
                 "('full', ?, ?, ?)", hashlib.sha256(b"running").hexdigest(),
                 hashlib.sha256(("licences\n" + body).encode()).hexdigest(), int(time.time()))
        status, reply = self.api(s, "POST", "/v1/admin/licences", body,
                                 headers={"Idempotency-Key": "running"})
        self.assertEqual(status, 409, reply)
        for key in ("", "x" * 256, "caf\u00e9"):
            status, reply = self.api(s, "POST", "/v1/admin/licences", body,
                                     headers={"Idempotency-Key": key.encode().decode("latin-1")})
            self.assertEqual(status, 400, (key, reply))
        self.assertEqual(self.create(s, "x" * 255)[0], 201)
        # A refusal is an answer too; a GET ignores the header.
        self.assertEqual(self.create(s, "bad", {"product": "none", "seats": 1})[0], 404)
        self.assertEqual(self.create(s, "bad", {"product": "none", "seats": 1})[0], 404)
        self.assertEqual(self.api(s, "GET", "/v1/admin/licences",
                                  headers={"Idempotency-Key": "x" * 300})[0], 200)


class Postgres(Hooks):
    """Two serve processes on one PostgreSQL deliver each message once."""

    def setUp(self):
        import postgres

        self.pg = postgres.Postgres()
        self.addCleanup(self.pg.close)
        self.db = self.pg.new_database()
        super().setUp()

    def test_two_servers_deliver_each_message_once(self):
        r = self.receiver()
        one, two = self.serve("--rate-limit", "0"), self.serve("--rate-limit", "0")
        self.hook(one, r.url(), events=["seat.activate"])
        _, key = self.licence(100)
        for n in range(40):
            self.assertEqual((one, two)[n % 2].activate(key, machine(n))[0], 201)
        got = r.wait(lambda got: len(got) >= 40)
        time.sleep(1)
        ids = [m["headers"]["webhook-id"] for m in r.got]
        self.assertEqual(len(ids), 40)
        self.assertEqual(len(set(ids)), 40)
        self.assertEqual({json.loads(m["body"])["data"]["machine"] for m in got},
                         {machine(n) for n in range(40)})


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "Postgres":
        if os.environ.get("QZ_POSTGRES_TESTS") != "1":
            print("skipped: the PostgreSQL tests run in make test-server (QZ_POSTGRES_TESTS=1)")
            sys.exit(77)
        import postgres

        postgres.require()
    unittest.main()
