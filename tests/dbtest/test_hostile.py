"""vorn-dbtest against hostile settings and a database that goes away: users, passwords and
hosts holding URL delimiters and control bytes, identifiers of every column type the server
can give as text, the connection lost between the ping and the query, and a server that goes
silent (or only sends notices) at any step. Always the right text or a clear panic within the
time-out, and never the password on any output."""
import os
import select
import socket
import struct
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import PASSWORD, USER

DELIMITERS = ":/?#[]@!$&'()*+,;=% \"<>\\^`{|}"
CONTROLS = "".join(chr(c) for c in range(1, 32)) + "\x7f"


def no_secret(r, secret):
    encoded = urllib.parse.quote(secret, safe="")
    for out in (r.stdout, r.stderr):
        assert secret not in out
        assert encoded not in out
        assert urllib.parse.quote(secret) not in out


def clear_outcome(r):
    """Either the identifier or a panic whose first line says what happened."""
    if r.status == 0:
        return True
    assert r.status == 2, (r.status, r.stderr)
    assert r.stderr.startswith("panic: ") and len(r.first_err) > len("panic: "), r.stderr
    return False


@pytest.mark.parametrize("field", ["user", "password", "host"])
def test_every_delimiter_and_control_byte(cluster, probe, field):
    cluster.instances("text", "'hostile'")
    secret = "S3cret-pw"
    for ch in DELIMITERS + CONTROLS:
        value = "a%sb" % ch
        user, password, host = USER, PASSWORD, cluster.host
        if field == "user":
            user = value
            password = secret  # a user that does not exist: its password must not show
        elif field == "password":
            password = secret + value
            secret = password
        else:
            host = cluster.host + value
            password = secret
        r = probe("-dbhost", host, "-dbuser", user, "-dbpass", password)
        ok = clear_outcome(r)
        if ok:
            assert r.stdout == "connecting to db\nconnection is up\nsystem sarnid is hostile\n"
        no_secret(r, password)
        if field == "password":
            secret = "S3cret-pw"


def test_password_of_every_delimiter_logs_in(cluster, probe):
    # Sent exactly as typed: all of them at once in one role's password.
    password = "pw" + DELIMITERS + "\t end"
    cluster.psql("postgres", "DROP ROLE IF EXISTS hostile; CREATE ROLE hostile LOGIN PASSWORD %s;"
                 % ("'" + password.replace("'", "''") + "'"))
    cluster.psql("sarndb", "GRANT SELECT ON instances TO hostile;")
    cluster.instances("text", "'every delimiter'")
    r = probe("-dbhost", cluster.host, "-dbuser", "hostile", "-dbpass", password)
    assert (r.status, r.stdout) == (0, "connecting to db\nconnection is up\nsystem sarnid is every delimiter\n")
    r = probe("-dbhost", cluster.host, "-dbuser", "hostile", "-dbpass", password + "x")
    assert not clear_outcome(r)
    no_secret(r, password + "x")


# Column types and a value of each; the right text is what the server itself gives as text.
TYPES = [
    ("text", "'t\u00e9xt with \"quotes\" and \\ slash'"), ("varchar(20)", "'v'"),
    ("char(8)", "'pad'"), ("name", "'nm'"), ("smallint", "-7"), ("integer", "2147483647"),
    ("bigint", "-9223372036854775808"), ("numeric(30,10)", "12345678901234567890.0123456789"),
    ("real", "'NaN'"), ("double precision", "'-Infinity'"), ("double precision", "0.1"),
    ("boolean", "true"), ("uuid", "'6f1c2a4e-3b0d-4c8e-9a57-0d2e1f3b4c5d'"), ("date", "'2024-02-29'"),
    ("timestamp", "'2024-02-29 23:59:59.123456'"), ("timestamptz", "'2024-02-29 23:59:59+05:30'"),
    ("time", "'04:05:06'"), ("interval", "'1 year 2 mons -3 days 04:05:06'"),
    ("bytea", "'\\x00ff'::bytea"), ("json", "'{\"a\": [1, null]}'"), ("jsonb", "'{\"b\": 2, \"a\": 1}'"),
    ("inet", "'2001:db8::1/64'"), ("cidr", "'10.0.0.0/8'"), ("macaddr", "'08:00:2b:01:02:03'"),
    ("money", "12.34"), ("integer[]", "'{1,2,NULL}'"), ("text[]", "'{\"a b\",c}'"),
    ("point", "'(1.5,2)'"), ("bit(4)", "B'1010'"), ("varbit", "B'1'"), ("xml", "'<a>x</a>'"),
    ("oid", "4294967295"), ("tsvector", "'a fat cat'"), ("int4range", "'[1,10)'"),
    ("text", "'line one\nline two'"), ("text", "''"),
]


def test_identifier_of_every_column_type(cluster, probe):
    wrong = []
    for column_type, value in TYPES:
        cluster.instances(column_type, value)
        expected = subprocess.run(
            cluster.as_user + [os.path.join(cluster.bindir, "psql"), "-X", "-A", "-t", "-h", cluster.root,
                               "-p", str(cluster.port), "-U", "postgres", "-d", "sarndb", "-c",
                               "SELECT sarnid FROM instances"],
            capture_output=True, text=True, check=True).stdout
        expected = expected[:-1] if expected.endswith("\n") else expected
        r = probe("-dbhost", cluster.host, "-dbpass", PASSWORD)
        got = r.stdout
        want = "connecting to db\nconnection is up\nsystem sarnid is %s\n" % expected
        if (r.status, got, r.stderr) != (0, want, ""):
            wrong.append((column_type, value, r.status, got, r.stderr[:200]))
    assert wrong == []


class Proxy:
    """A TCP proxy in front of the server that passes everything through until the client
    sends `marker`; then, by `then`, it cuts both connections ("cut"), goes silent while
    keeping them open ("silent"), or keeps the client waiting with a server notice every
    quarter second and nothing else ("drip")."""

    NOTICE = b"SWARNING\0VWARNING\0C01000\0Mdrip from the proxy\0\0"

    def __init__(self, target_port, marker=b"SELECT sarnid", then="cut"):
        self.target = target_port
        self.marker = marker
        self.then = then
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.cut = threading.Event()  # the marker came
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", self.target))
        notice = b"N" + struct.pack("!I", 4 + len(self.NOTICE)) + self.NOTICE
        try:
            while True:
                ready, _, _ = select.select([client, server], [], [], 0.25 if self.cut.is_set() else 30)
                if not ready:
                    if not self.cut.is_set():
                        return
                    if self.then == "drip":
                        client.sendall(notice)
                    continue
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    if self.cut.is_set():
                        continue  # nothing more is passed on
                    if s is client and self.marker in data:
                        self.cut.set()
                        if self.then == "cut":
                            return
                        continue
                    (server if s is client else client).sendall(data)
        finally:
            client.close()
            server.close()
            self.listener.close()


def test_database_gone_between_ping_and_query(cluster, probe):
    cluster.instances("text", "'never seen'")
    proxy = Proxy(cluster.port)
    r = probe("-dbhost", "127.0.0.1:%d" % proxy.port, "-dbpass", PASSWORD)
    assert proxy.cut.is_set()
    assert r.stdout == "connecting to db\nconnection is up\n"
    assert not clear_outcome(r)
    assert "never seen" not in r.stderr
    no_secret(r, PASSWORD)


EMPTY_QUERY = b"Q\0\0\0\x05\0"  # the ping's empty query


@pytest.mark.parametrize("marker, then, stdout, first_line", [
    # During start-up, after the password exchange has begun: the connect time-out.
    (b"SCRAM-SHA-256", "silent", "connecting to db\n",
     'panic: connection to server at "127.0.0.1", port %d failed: timeout expired'),
    # Once the connection is up: the same time-out for the ping and for the query.
    (EMPTY_QUERY, "silent", "connecting to db\n",
     "panic: timeout expired: the server did not answer within 2 seconds (connect_timeout)"),
    (b"SELECT sarnid", "silent", "connecting to db\nconnection is up\n",
     "panic: timeout expired: the server did not answer within 2 seconds (connect_timeout)"),
    (b"SELECT sarnid", "drip", "connecting to db\nconnection is up\n",
     "panic: timeout expired: the server did not answer within 2 seconds (connect_timeout)"),
])
def test_server_silent_at_any_step_ends_the_probe(cluster, probe, marker, then, stdout, first_line):
    cluster.instances("text", "'never seen'")
    proxy = Proxy(cluster.port, marker, then)
    started = time.monotonic()
    r = probe("-dbhost", "127.0.0.1:%d" % proxy.port, "-dbpass", PASSWORD,
              extra_env={"PGCONNECT_TIMEOUT": "1"})  # libpq's least: 2 seconds
    took = time.monotonic() - started
    assert proxy.cut.is_set()
    assert (r.status, r.stdout, r.first_err) == (2, stdout, first_line.replace("%d", str(proxy.port)))
    assert "drip" not in r.stderr  # the notices sent meanwhile are dropped
    # The whole step had the time-out, however long the probe ran before it: between 2
    # seconds and a bound far below the run's own limit.
    assert 2 <= took < 20, took
