"""test_admin.py's classes on PostgreSQL. Run by make test-server
(QZ_POSTGRES_TESTS=1); skipped (exit 77) where PostgreSQL is not installed,
failing under CI=true."""


import postgres
import test_admin
import test_keys
import test_lifecycle
from postgres import OnPostgres, setUpModule, tearDownModule  # noqa: F401


class Tokens(OnPostgres, test_admin.Tokens):
    pass


class Api(OnPostgres, test_admin.Api):
    pass


class Offline(OnPostgres, test_admin.Offline):
    pass


class Transfers(OnPostgres, test_admin.Transfers):
    pass


class Events(OnPostgres, test_admin.Events):
    pass


class Metrics(OnPostgres, test_admin.Metrics):
    pass


class Live(OnPostgres, test_admin.Live):
    pass


class Migration(OnPostgres, test_admin.Migration):
    pass


# test_lifecycle.py's that are not SQLite's own.
class Rekey(OnPostgres, test_lifecycle.Rekey):
    pass


class Customers(OnPostgres, test_lifecycle.Customers):
    pass


class ClaimsAndActor(OnPostgres, test_lifecycle.Smaller):
    test_the_packaged_database_by_default = None


class KeyRotation(OnPostgres, test_keys.Rotation):
    pass


class KeyAlgorithms(OnPostgres, test_keys.Algorithms):
    pass


if __name__ == "__main__":
    postgres.main()
