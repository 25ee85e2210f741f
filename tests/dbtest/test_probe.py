"""vorn-dbtest against a real PostgreSQL server: progress lines, the identifier, exit
statuses and the first line of every failure."""

import pytest

from conftest import PASSWORD, PROBE, USER, free_port

OK_PREFIX = "connecting to db\nconnection is up\n"

USAGE = ("Usage of %s:\n"
         "  -dbhost string\n    \tHost IP or FQDN for database (default \"localhost\")\n"
         "  -dbpass string\n    \tPassword for database\n"
         "  -dbuser string\n    \tDatabase user (default \"sarndbuser\")\n") % PROBE


def assert_panic(r, first_line, stdout):
    assert r.status == 2, r.stderr
    assert r.stdout == stdout
    assert r.first_err == first_line
    message, blank, trace = r.stderr.partition("\n\n")  # an empty line, then the stack trace
    assert blank and trace.strip() and r.stderr.endswith("\n")


@pytest.mark.parametrize("column_type, values, shown", [
    ("text", ["'sarn-0001'"], "sarn-0001"),
    ("integer", ["42"], "42"),
    ("uuid", ["'6f1c2a4e-3b0d-4c8e-9a57-0d2e1f3b4c5d'"], "6f1c2a4e-3b0d-4c8e-9a57-0d2e1f3b4c5d"),
    ("text", ["'first'", "'second'", "'third'"], "first"),  # first row the server returns
    ("text", ["'with spaces and %s'"], "with spaces and %s"),
])
def test_prints_identifier(cluster, probe, column_type, values, shown):
    cluster.instances(column_type, *values)
    r = probe("-dbhost", cluster.host, "-dbuser", USER, "-dbpass", PASSWORD)
    assert (r.status, r.stdout, r.stderr) == (0, OK_PREFIX + "system sarnid is %s\n" % shown, "")


def test_option_forms_and_trailing_arguments_ignored(cluster, probe):
    cluster.instances("text", "'abc'")
    # Joined and double-hyphen forms; the user defaults to sarndbuser; parsing stops at
    # "extra", so the wrong password after it is never read.
    r = probe("--dbhost=" + cluster.host, "-dbpass=" + PASSWORD, "extra", "-dbpass", "wrong")
    assert (r.status, r.stdout, r.stderr) == (0, OK_PREFIX + "system sarnid is abc\n", "")
    r = probe("-dbhost", cluster.host, "-dbpass", PASSWORD, "--", "-dbuser", "nobody")
    assert (r.status, r.stdout, r.stderr) == (0, OK_PREFIX + "system sarnid is abc\n", "")


@pytest.mark.parametrize("setup, first_line", [
    (lambda c: c.instances("text"), "panic: sql: no rows in result set"),
    (lambda c: c.instances("text", "NULL", "'later'"),
     'panic: sql: Scan error on column index 0, name "sarnid": converting NULL to string is unsupported'),
    (lambda c: c.psql("sarndb", "DROP TABLE IF EXISTS instances;"),
     'panic: ERROR:  relation "instances" does not exist at character 20'),
    (lambda c: c.psql("sarndb", "DROP TABLE IF EXISTS instances; CREATE TABLE instances (id int);"
                                "ALTER TABLE instances OWNER TO sarndbuser;"),
     'panic: ERROR:  column "sarnid" does not exist at character 8'),
    (lambda c: c.psql("sarndb", "DROP TABLE IF EXISTS instances; CREATE TABLE instances (sarnid text);"),
     "panic: ERROR:  permission denied for table instances"),
])
def test_query_and_scan_failures(cluster, probe, setup, first_line):
    setup(cluster)
    r = probe("-dbhost", cluster.host, "-dbpass", PASSWORD)
    assert_panic(r, first_line, OK_PREFIX)


def test_wrong_password_never_shown(cluster, probe):
    secret = "Wr0ng-Secret"
    r = probe("-dbhost", cluster.host, "-dbpass", secret)
    assert_panic(r, 'panic: connection to server at "127.0.0.1", port %d failed: '
                    'FATAL:  password authentication failed for user "sarndbuser"' % cluster.port,
                 "connecting to db\n")
    assert secret not in r.stderr


def test_user_and_password_with_url_delimiters(cluster, probe):
    # Sent exactly as typed: a password full of URL delimiters logs in, and a role whose
    # name holds them is found.
    user, password = "odd:us@er/x", "p@ss/w?rd#1%:x"
    cluster.psql("postgres", "DROP ROLE IF EXISTS \"%s\"; CREATE ROLE \"%s\" LOGIN PASSWORD '%s';"
                 % (user, user, password))
    cluster.instances("text", "'delims'")
    r = probe("-dbhost", cluster.host, "-dbuser", user, "-dbpass", password)
    assert (r.status, r.stdout, r.stderr) == (0, OK_PREFIX + "system sarnid is delims\n", "")

    # A wrong one of the same kind fails as a password failure, and does not leak.
    wrong = "p@ss/w?rd#2%:x"
    r = probe("-dbhost", cluster.host, "-dbuser", user, "-dbpass", wrong)
    assert_panic(r, 'panic: connection to server at "127.0.0.1", port %d failed: '
                    'FATAL:  password authentication failed for user "%s"' % (cluster.port, user),
                 "connecting to db\n")
    for part in (wrong, "p@ss", "w?rd", "p%40ss"):
        assert part not in r.stderr


@pytest.mark.parametrize("host, first_line", [
    ("[::1", 'panic: end of string reached when looking for matching "]" in IPv6 host address in URI: '
             '"postgres://sarndbuser:xxxxx@[::1/sarndb?sslmode=disable"'),
    ("[::1]x", 'panic: unexpected character "x" at position 42 in URI (expected ":" or "/"): '
               '"postgres://sarndbuser:xxxxx@[::1]x/sarndb?sslmode=disable"'),
])
def test_echoed_url_hides_password(probe, host, first_line):
    secret = "Hush-42@top"
    r = probe("-dbhost", host, "-dbpass", secret)
    assert_panic(r, first_line, "connecting to db\n")
    assert secret not in r.stderr and "Hush-42%40top" not in r.stderr


def test_nothing_listening(probe):
    port = free_port()
    r = probe("-dbhost", "127.0.0.1:%d" % port, "-dbpass", PASSWORD)
    assert_panic(r, 'panic: connection to server at "127.0.0.1", port %d failed: Connection refused' % port,
                 "connecting to db\n")
    assert "\n\tIs the server running on that host" in r.stderr  # the client's whole message


def test_database_missing_is_a_ping_failure(cluster, probe):
    cluster.psql("postgres", "ALTER DATABASE sarndb RENAME TO sarndb_away;")
    try:
        r = probe("-dbhost", cluster.host, "-dbpass", PASSWORD)
    finally:
        cluster.psql("postgres", "ALTER DATABASE sarndb_away RENAME TO sarndb;")
    assert_panic(r, 'panic: connection to server at "127.0.0.1", port %d failed: '
                    'FATAL:  database "sarndb" does not exist' % cluster.port, "connecting to db\n")


@pytest.mark.parametrize("args, message", [
    (["-x"], "flag provided but not defined: -x"),
    (["-dbhost", "h", "-dbuser"], "flag needs an argument: -dbuser"),
    (["-=x"], "bad flag syntax: -=x"),
    (["---dbhost=h"], "bad flag syntax: ---dbhost=h"),
    (["-h"], None),
    (["-help"], None),
    (["--help"], None),
    (["-dbpass", "x", "-h", "-x"], None),
])
def test_option_errors_and_help(probe, args, message):
    r = probe(*args)
    expected = USAGE if message is None else message + "\n" + USAGE
    assert (r.status, r.stdout, r.stderr) == (2, "", expected)


NOISY = """
DROP TABLE IF EXISTS instances;
CREATE FUNCTION noisy(fail boolean) RETURNS SETOF text LANGUAGE plpgsql AS $$
BEGIN
  RAISE NOTICE 'a notice from the server';
  RAISE WARNING 'a warning from the server';
  IF fail THEN RAISE EXCEPTION 'the query failed'; END IF;
  RETURN NEXT 'noisy-1';
END $$;
CREATE VIEW instances AS SELECT noisy(%s) AS sarnid;
ALTER VIEW instances OWNER TO sarndbuser;
"""


@pytest.mark.parametrize("source", ["query", "start-up"])
@pytest.mark.parametrize("fail", [False, True])
def test_server_notices_never_reach_stderr(cluster, probe, source, fail):
    # From a function the query runs, or from the database's settings, which the server
    # applies (and warns about) while the connection is starting up.
    if source == "query":
        cluster.psql("sarndb", NOISY % ("true" if fail else "false"))
        undo = ("sarndb", "DROP VIEW instances; DROP FUNCTION noisy(boolean);")
        first_line, shown = "panic: ERROR:  the query failed", "noisy-1"
    else:
        cluster.instances("text", "'quiet'")
        if fail:
            cluster.psql("sarndb", "DROP TABLE instances;")
        cluster.psql("postgres", "ALTER DATABASE sarndb SET default_text_search_config = 'no_such_cfg';")
        undo = ("postgres", "ALTER DATABASE sarndb RESET default_text_search_config;")
        first_line, shown = 'panic: ERROR:  relation "instances" does not exist at character 20', "quiet"
    try:
        r = probe("-dbhost", cluster.host, "-dbpass", PASSWORD)
    finally:
        cluster.psql(*undo)
    if fail:
        assert_panic(r, first_line, OK_PREFIX)
        assert "WARNING" not in r.stderr and "NOTICE" not in r.stderr
    else:
        assert (r.status, r.stdout, r.stderr) == (0, OK_PREFIX + "system sarnid is %s\n" % shown, "")


@pytest.mark.parametrize("value, first_line", [
    ("abc", 'invalid integer value "abc" for connection option "connect_timeout"'),
    ("99999999999", 'invalid integer value "99999999999" for connection option "connect_timeout"'),
])
def test_bad_connect_timeout_in_the_environment(cluster, probe, value, first_line):
    r = probe("-dbhost", cluster.host, "-dbpass", PASSWORD, extra_env={"PGCONNECT_TIMEOUT": value})
    assert_panic(r, 'panic: connection to server at "127.0.0.1", port %d failed: %s' % (cluster.port, first_line),
                 "connecting to db\n")


def test_silent_server_times_out(probe):
    # Accepts (the kernel completes the handshake) and never answers the start-up packet.
    import socket
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        r = probe("-dbhost", "127.0.0.1:%d" % port, "-dbpass", PASSWORD,
                  extra_env={"PGCONNECT_TIMEOUT": "2"})
    assert_panic(r, 'panic: connection to server at "127.0.0.1", port %d failed: timeout expired'
                 % port, "connecting to db\n")


def test_no_port_means_5432(probe):
    import socket
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", 5432)) == 0:
            pytest.skip("something listens on port 5432 here")
    for args in ([], ["-dbhost", "127.0.0.1"]):
        r = probe(*args)
        assert r.status == 2 and r.stdout == "connecting to db\n"
        assert 'port 5432 failed: Connection refused' in r.first_err, r.stderr
