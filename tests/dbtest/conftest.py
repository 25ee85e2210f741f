"""A throwaway PostgreSQL cluster for the probe: initdb in a temporary directory, a free
loopback port, scram-sha-256 password authentication over TCP, the role "sarndbuser" and
the database "sarndb". Started once per session and removed at the end."""

import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from net_support import free_port  # noqa: E402

BUILD_DIR = os.environ.get("VORN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
PROBE = os.path.join(BUILD_DIR, "vorn-dbtest", "vorn-dbtest")

USER = "sarndbuser"
PASSWORD = "Sarn-probe-pw1"


def pg_bindir():
    dirs = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda d: int(d.split("/")[-2]))
    if not dirs:
        pytest.skip("no PostgreSQL server installed (scripts/bootstrap installs it)")
    return dirs[-1]


class Cluster:
    def __init__(self):
        self.bindir = pg_bindir()
        self.root = tempfile.mkdtemp(prefix="vorn-dbtest-pg-")
        self.data = os.path.join(self.root, "data")
        self.port = free_port()
        self.host = "127.0.0.1:%d" % self.port
        # As root the server must run as another user; it then owns the directory.
        self.as_user = []
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(self.root, pw.pw_uid, pw.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]

    def run(self, *argv, **kw):
        return subprocess.run(self.as_user + list(argv), check=True, capture_output=True, text=True, **kw)

    def start(self):
        b = self.bindir
        self.run(os.path.join(b, "initdb"), "-D", self.data, "-U", "postgres", "-A", "trust",
                 "--auth-host=scram-sha-256", "--no-sync", "-E", "UTF8")
        opts = ("-c listen_addresses=127.0.0.1 -p %d -k %s -c fsync=off "
                "-c password_encryption=scram-sha-256" % (self.port, self.root))
        self.run(os.path.join(b, "pg_ctl"), "-D", self.data, "-l", os.path.join(self.root, "log"),
                 "-o", opts, "-w", "start")
        self.psql("postgres", "CREATE ROLE %s LOGIN PASSWORD '%s';" % (USER, PASSWORD))
        self.psql("postgres", "CREATE DATABASE sarndb OWNER %s;" % USER)

    def stop(self):
        try:
            if os.path.exists(os.path.join(self.data, "postmaster.pid")):
                self.run(os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop")
        finally:
            shutil.rmtree(self.root, ignore_errors=True)

    def psql(self, db, sql):
        """Runs SQL as the superuser over the cluster's own Unix socket."""
        return self.run(os.path.join(self.bindir, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                        "-h", self.root, "-p", str(self.port), "-U", "postgres", "-d", db, "-c", sql)

    def instances(self, column_type, *values):
        """Replaces the table instances with one of the given column type and rows."""
        rows = ", ".join("(%s)" % v for v in values)
        sql = ("DROP TABLE IF EXISTS instances; CREATE TABLE instances (sarnid %s); "
               "ALTER TABLE instances OWNER TO %s; GRANT SELECT ON instances TO PUBLIC;" % (column_type, USER))
        if values:
            sql += " INSERT INTO instances VALUES %s;" % rows
        self.psql("sarndb", sql)


@pytest.fixture(scope="session")
def cluster():
    c = Cluster()
    try:
        c.start()
    except subprocess.CalledProcessError as e:
        c.stop()
        pytest.fail("could not start PostgreSQL: %s\n%s" % (e.stdout, e.stderr))
    yield c
    c.stop()


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    @property
    def first_err(self):
        return self.stderr.split("\n", 1)[0]


@pytest.fixture
def probe():
    """Runs the probe with the given arguments (a clean environment: no PG* variables)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env["HOME"] = tempfile.gettempdir()  # no ~/.pgpass of the tester's

    def run(*args, extra_env=None):
        proc = subprocess.run([PROBE] + list(args), capture_output=True, text=True,
                              env=dict(env, **(extra_env or {})), timeout=60)
        return Result(proc)

    return run
