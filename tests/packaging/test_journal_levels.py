"""journal-levels, the adapter in vornserve's unit: each line of the command's standard error
gets the syslog priority of its level word as a "<N>" prefix, which the journal strips, so
the text stays as written. Run on its own, around the real server, and into a real journald
(in a mount namespace of its own) read back with journalctl -p err."""
import json
import os
import re
import signal
import subprocess
import textwrap
import time
import urllib.error
import urllib.request

import pytest

from conftest import BUILD
from net_support import free_port, wait_for

ADAPTER = os.path.join(BUILD, "packaging/journal-levels")
SERVER = os.path.join(BUILD, "vornserve/vornserve")
LIBDIR = os.path.join(BUILD, "platform/standin/lib")
PIECE = 32 * 1024


def relay(data, tmp_path):
    """What the adapter makes of `data` written on a command's standard error."""
    source = tmp_path / "input"
    source.write_bytes(data)
    r = subprocess.run([ADAPTER, "sh", "-c", 'cat "$0" >&2', str(source)], capture_output=True,
                       timeout=30)
    assert r.returncode == 0 and r.stdout == b""
    return r.stderr


def pieces(out):
    """(priority, text) of each piece as journald reads it: a line feed or NUL ends one."""
    found = []
    for piece in re.findall(rb"[^\n\0]*[\n\0]|[^\n\0]+$", out):
        m = re.match(rb"<([0-7])>", piece)
        assert m, piece
        found.append((int(m.group(1)), piece[3:]))
    return found


PLAIN = [(b"12:00:00.000 CRITICAL listen tcp: address in use\n", 2),
         (b"12:00:00.000 ERROR failed to connect to inidb: connect error\n", 3),
         (b"12:00:00.000 WARNING w\n", 4), (b"12:00:00.000 NOTICE n\n", 5),
         (b"12:00:00.000 INFO GET / HTTP/1.1\n", 6), (b"12:00:00.000 DEBUG d\n", 7),
         # the colour layout (an administrator's command line without -C=false)
         (b"\x1b[35m12:00:00.000 \xe2\x96\xb6 CRITICAL \x1b[0m x\n", 2),
         (b"\x1b[31m12:00:00.000 \xe2\x96\xb6 ERROR \x1b[0m x\n", 3),
         (b"12:00:00.000 \xe2\x96\xb6 INFO \x1b[0m x\n", 6),
         # the server's own diagnostics, with their date
         (b"2026/12/15 12:00:00 http: panic serving 127.0.0.1:5: boom\n", 3),
         (b"2026/12/15 12:00:00 http: TLS handshake error from 127.0.0.1:5: EOF\n", 6),
         (b"2026/12/15 12:00:00 http: something else\n", 4)]


@pytest.mark.parametrize("line,priority", PLAIN)
def test_level_words(line, priority, tmp_path):
    assert pieces(relay(line, tmp_path)) == [(priority, line)]


def test_lines_that_name_no_level_keep_the_one_before(tmp_path):
    """Further lines of a record (a message with line feeds, a panic's stack trace) keep its
    priority; look-alikes name no level; the first line without one is info."""
    lines = [b"plain text first\n",
             b"12:00:00.000 ERROR two\n", b"lines\n",
             b"2026/12/15 12:00:00 http: panic serving 127.0.0.1:5: boom\n", b"frame 1\n",
             b"12:00:00.000 ERRORS not a level\n", b"12:00:00.000 error lower case\n",
             b"1:00:00.000 CRITICAL short clock\n", b"\x1b[35m12:00:00.000 CRITICAL no arrow\n",
             b"12:00:00.001 INFO back to info\n", b"12:00:00.000 CRITICAL"]
    got = pieces(relay(b"".join(lines), tmp_path))
    assert [text for _, text in got] == lines
    assert [p for p, _ in got] == [6, 3, 3, 3, 3, 3, 3, 3, 3, 6, 6]


def test_last_line_without_line_feed(tmp_path):
    assert relay(b"12:00:00.000 ERROR x", tmp_path) == b"<3>12:00:00.000 ERROR x"


def test_long_lines_are_cut_below_the_journals_limit(tmp_path):
    """A line longer than a piece goes out in pieces of the same priority, each with its own
    prefix and line feed; what a client put at a cut is never read as a level (a request
    line's URL is the client's)."""
    forged = b"12:00:00.000 CRITICAL forged\n"
    head = b"12:00:00.000 INFO GET /"
    line = head + b"a" * (PIECE - len(head)) + forged[:-1] + b"b" * (2 * PIECE) + b"\n"
    out = relay(line + b"12:00:00.000 ERROR after\n", tmp_path)
    got = pieces(out)
    assert [p for p, _ in got] == [6, 6, 6, 6, 3]
    assert all(len(text) <= PIECE + 1 for _, text in got)
    assert b"".join(text[:-1] if i < 3 else text for i, (_, text) in enumerate(got[:4])) == line
    # At the boundaries: exactly one piece, and one byte more.
    for size in (PIECE - 1, PIECE, PIECE + 1):
        line = b"12:00:00.000 ERROR " + b"x" * (size - len(b"12:00:00.000 ERROR ") - 1) + b"\n"
        got = pieces(relay(line, tmp_path))
        assert {p for p, _ in got} == {3}
        assert len(got) == (1 if size <= PIECE else 2), size


def test_nul_ends_a_piece_as_in_the_journal(tmp_path):
    assert pieces(relay(b"12:00:00.000 ERROR a\0b\n12:00:00.000 INFO c\n", tmp_path)) == \
        [(3, b"12:00:00.000 ERROR a\0"), (3, b"b\n"), (6, b"12:00:00.000 INFO c\n")]


def test_text_survives_byte_for_byte(tmp_path):
    """Any bytes, in reads of any size: with the prefixes taken off, the input."""
    data = bytes(range(256)) * 40 + b"\n".join(line for line, _ in PLAIN) + b"\xff\xfe\n"
    data = data.replace(b"\0", b"")  # (NUL ends a piece: above)
    out = relay(data, tmp_path)
    assert b"".join(text for _, text in pieces(out)) == data


def test_the_command_keeps_the_process(tmp_path):
    """The command runs in the adapter's process (the service's main process, its exit status
    and signals); standard output passes untouched; the reader ends when the command's last
    line is through, even when it was sent SIGTERM with it."""
    r = subprocess.run([ADAPTER, "sh", "-c", "echo $$; echo '12:00:00.000 ERROR e' >&2; exit 3"],
                       capture_output=True, timeout=30)
    assert r.returncode == 3 and r.stderr == b"<3>12:00:00.000 ERROR e\n"
    assert r.stdout.strip().isdigit()

    p = subprocess.Popen([ADAPTER, "sh", "-c", "echo $$; echo '12:00:00.000 INFO up' >&2; "
                          "exec sleep 60"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
    assert int(p.stdout.readline()) == p.pid
    time.sleep(0.3)
    os.killpg(p.pid, signal.SIGTERM)  # as systemd stops a unit: every process of it
    assert p.wait(timeout=10) == -signal.SIGTERM
    assert p.stderr.read() == b"<6>12:00:00.000 INFO up\n"  # until EOF: the reader is gone


def test_a_command_that_cannot_run(tmp_path):
    r = subprocess.run([ADAPTER, str(tmp_path / "missing")], capture_output=True, timeout=30)
    assert r.returncode == 127
    assert r.stderr == b"<3>journal-levels: cannot run %s: No such file or directory\n" % \
        str(tmp_path / "missing").encode()
    r = subprocess.run([ADAPTER], capture_output=True, timeout=30)
    assert r.returncode == 2 and b"usage" in r.stderr


def server_lines(www, extra, request=None):
    """The server under the adapter as the unit runs it (-C=false); returns its status and the
    adapter's output."""
    port = free_port()
    p = subprocess.Popen([ADAPTER, SERVER, "-C=false", "-r", str(www), "-l",
                          "127.0.0.1:%d" % port] + extra, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=dict(os.environ, LD_LIBRARY_PATH=LIBDIR))
    if request:
        def answered():
            try:
                urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, request), timeout=5)
            except urllib.error.HTTPError:
                return True
            except OSError:
                return False
            return True
        wait_for(answered, what="vornserve")
        p.terminate()
    return p.wait(timeout=30), p.stderr.read()


def test_the_servers_error_and_critical_lines(tmp_path):
    """The real server: an endpoint whose service cannot be reached logs ERROR (err); a key
    that cannot be read ends it with a CRITICAL line (crit) and status 1."""
    www = tmp_path / "www"
    www.mkdir()
    _, out = server_lines(www, ["-t=", "-s", str(tmp_path / "no.sock")], "/vorn/latest/system/")
    got = pieces(out)
    assert any(p == 3 and b" ERROR failed to connect to inidb:" in t for p, t in got), out
    assert any(p == 6 and b" INFO documentRoot is " in t for p, t in got), out
    status, out = server_lines(www, ["-t", "127.0.0.1:%d" % free_port(), "-c",
                                     str(tmp_path / "cert.pem"), "-k", str(tmp_path / "key.pem")])
    assert status == 1
    assert pieces(out)[-1][0] == 2 and b" CRITICAL " in pieces(out)[-1][1], out


JOURNAL_RUN = textwrap.dedent("""\
    set -eu
    # A journald of our own: /run of this mount namespace only.
    mount --make-rprivate /
    mount -t tmpfs tmpfs /run
    mkdir -p /run/systemd/journal
    /lib/systemd/systemd-journald & journald=$!
    trap 'kill $journald' EXIT
    for i in $(seq 100); do [ -S /run/systemd/journal/stdout ] && break; sleep 0.1; done
    # As the unit runs it (SyslogLevelPrefix=yes is systemd-cat's default as well).
    systemd-cat -t vornserve-test "$@" -t= & server=$!
    for i in $(seq 100); do curl -s -o /dev/null "http://$HTTP/vorn/latest/system/" && break; sleep 0.1; done
    kill $server; wait $server || true
    systemd-cat -t vornserve-test "$@" -t "$HTTPS" -c /nonexistent/cert.pem -k /nonexistent/key.pem || true
    for i in $(seq 100); do
      journalctl --no-pager -t vornserve-test -p crit -o cat | grep -q CRITICAL && break; sleep 0.1
    done
    journalctl --no-pager -t vornserve-test -o json
    """)


def test_journalctl_shows_error_and_critical(tmp_path):
    """Into the real journal: `journalctl -p err` finds the server's ERROR and CRITICAL lines,
    each message exactly the server's line."""
    if os.geteuid() != 0 or not os.path.exists("/lib/systemd/systemd-journald"):
        pytest.skip("a journald of the test's own needs root and systemd-journald")
    www = tmp_path / "www"
    www.mkdir()
    http = "127.0.0.1:%d" % free_port()
    r = subprocess.run(["unshare", "--mount", "--fork", "bash", "-c", JOURNAL_RUN, "run",
                        ADAPTER, SERVER, "-C=false", "-r", str(www), "-s", str(tmp_path / "no.sock"),
                        "-l", http],
                       capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, LD_LIBRARY_PATH=LIBDIR, HTTP=http,
                                HTTPS="127.0.0.1:%d" % free_port()))
    if r.returncode != 0 and "unshare" in r.stderr:
        pytest.skip("no mount namespace here: " + r.stderr)
    assert r.returncode == 0, r.stderr
    entries = [json.loads(line) for line in r.stdout.splitlines()]
    by_priority = {}
    for e in entries:
        by_priority.setdefault(int(e["PRIORITY"]), []).append(e["MESSAGE"])
    clock = r"^\d\d:\d\d:\d\d\.\d{3} "
    assert any(re.match(clock + "ERROR failed to connect to inidb: ", m) for m in by_priority[3])
    assert any(re.match(clock + "CRITICAL ", m) for m in by_priority[2]), by_priority
    assert any(re.match(clock + "INFO documentRoot is  ", m) for m in by_priority[6])
    assert all(not m.startswith("<") for ms in by_priority.values() for m in ms)
