"""A PostgreSQL server of the tests' own: Debian's postgresql binaries, initdb
and pg_ctl in a temporary folder as an unprivileged user (nobody when run as
root), listening only on a unix socket in that folder; stopped and removed
afterwards."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile


def binaries():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    return os.path.dirname(found[-1]) if found else None


def require():
    """The binaries' folder; when there are none, exits 77 (skipped) with the
    reason, or fails under CI=true."""
    where = binaries()
    if where is None:
        reason = "PostgreSQL is not installed (apt-get install postgresql)"
        if os.environ.get("CI") == "true":
            sys.exit("FAILED: " + reason)
        print("skipped: " + reason)
        sys.exit(77)
    return where


class Postgres:
    def __init__(self):
        self.bin = require()
        self.dir = tempfile.mkdtemp(prefix="qz-pg.")
        self.data = os.path.join(self.dir, "data")
        self.as_user = []
        if os.geteuid() == 0:
            os.chown(self.dir, 65534, 65534)
            self.as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        self.run("initdb", "-D", self.data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                 "--no-sync")
        self.start()
        self.databases = 0

    def run(self, tool, *args, check=True):
        return subprocess.run([*self.as_user, os.path.join(self.bin, tool), *args],
                              capture_output=True, text=True, timeout=120, check=check,
                              cwd=self.dir)

    def start(self):
        self.run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "log"), "-w", "-t",
                 "60", "-o", "-k %s -c listen_addresses='' -c fsync=off -c max_connections=300"
                 % self.dir, "start")

    def stop(self):
        self.run("pg_ctl", "-D", self.data, "-w", "-t", "60", "-m", "fast", "stop")

    def new_database(self):
        """The URL of a new, empty database."""
        self.databases += 1
        name = "t%d" % self.databases
        self.run("psql", "-h", self.dir, "-U", "postgres", "-d", "postgres", "-q", "-c",
                 "CREATE DATABASE %s" % name)
        return "postgresql:///%s?host=%s&user=postgres" % (name, self.dir)

    def close(self):
        self.run("pg_ctl", "-D", self.data, "-w", "-t", "60", "-m", "immediate", "stop",
                 check=False)
        shutil.rmtree(self.dir, True)


# The one server a test module starts: its setUpModule and tearDownModule are
# these (imported into it), and its classes take OnPostgres first.
SHARED = None


def setUpModule():
    global SHARED
    SHARED = Postgres()


def tearDownModule():
    global SHARED
    if SHARED is not None:
        SHARED.close()
        SHARED = None


class OnPostgres:
    """Each test on a new database of the module's server."""

    def setUp(self):
        self.db = SHARED.new_database()
        super().setUp()

    def new_database(self):
        return SHARED.new_database()

    def sql(self, script):
        """Runs statements on the database behind the program's back."""
        name = self.db[len("postgresql:///"):self.db.index("?")]
        SHARED.run("psql", "-h", SHARED.dir, "-U", "postgres", "-d", name, "-q", "-v",
                   "ON_ERROR_STOP=1", "-c", script)


def main():
    """Runs the calling module's tests under make test-server
    (QZ_POSTGRES_TESTS=1); else, or without PostgreSQL, exits 77 (skipped)."""
    import unittest
    if os.environ.get("QZ_POSTGRES_TESTS") != "1":
        print("skipped: the PostgreSQL tests run in make test-server (QZ_POSTGRES_TESTS=1)")
        sys.exit(77)
    require()
    unittest.main(module="__main__")
