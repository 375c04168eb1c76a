"""qz-server on PostgreSQL: the API and the seat rules as on SQLite, two
servers sharing one database, kill -9, and PostgreSQL going away and coming
back. Run by make test-server (QZ_POSTGRES_TESTS=1); skipped (exit 77) where
PostgreSQL is not installed, failing under CI=true."""

import time

import postgres
import test_server
from harness import machine, race_activations
from postgres import OnPostgres, setUpModule, tearDownModule  # noqa: F401
from test_leases import floating_licence, race_leases


class Api(OnPostgres, test_server.Api):
    pass


class Durability(OnPostgres, test_server.Durability):
    pass


class Shared(OnPostgres, test_server.Vendor):
    bits = 1024

    def test_two_servers_on_one_database_never_overrun_the_seats(self):
        lid, key = self.licence(10)
        servers = [self.serve("--rate-limit", "0"), self.serve("--rate-limit", "0")]
        statuses = race_activations(servers, key)
        self.assertEqual((statuses.count(201), statuses.count(409)), (10, 190))
        self.assertEqual(self.show(lid)["used"], 10)

    def test_two_servers_on_one_database_never_lend_more_leases_than_n(self):
        lid, key = floating_licence(self.db, 3)
        servers = [self.serve("--rate-limit", "0"), self.serve("--rate-limit", "0")]
        statuses = [s for s, _ in race_leases(servers, key, 20)]
        self.assertEqual((statuses.count(201), statuses.count(409)), (3, 17))
        self.assertEqual(self.show(lid)["leases_out"], 3)

    def test_postgresql_going_away_gives_503_until_it_is_back(self):
        _, key = self.licence(5)
        s = self.serve("--rate-limit", "0")
        self.assertEqual(s.activate(key, machine(1))[0], 201)
        postgres.SHARED.stop()
        try:
            for path in ("/healthz", "/v1/keys"):
                self.assertEqual(s.request("GET", path)[0], 503)
            self.assertEqual(s.activate(key, machine(2)),
                             (503, {"error": "the database cannot be reached", "code": 503}))
            c = s.connection()
            c.request("GET", "/healthz")
            r = c.getresponse()
            r.read()
            c.close()
            self.assertEqual((r.status, r.getheader("Retry-After")), (503, "5"))
        finally:
            postgres.SHARED.start()
        for _ in range(50):  # the server reconnects on the next request
            if s.request("GET", "/healthz")[0] == 200:
                break
            time.sleep(0.2)
        self.assertEqual(s.activate(key, machine(2))[0], 201)
        self.assertEqual(s.activate(key, machine(1))[0], 200)
        self.assertIsNone(s.proc.poll())


if __name__ == "__main__":
    # A PostgreSQL server started and stopped several times takes a minute or
    # more: make test-server runs these; make test leaves them out, and a
    # plain ctest names them skipped.
    postgres.main()
