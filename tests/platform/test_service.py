"""Black-box behaviour of the stand-in inidb service with real client processes."""
import os
import random
import re
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import INIDB, Client, Inidb, wait_for


def frame(msg_type, req_id, *fields):
    body = struct.pack(">BI", msg_type, req_id)
    for f in fields:
        if isinstance(f, int):
            body += struct.pack(">i", f)
        else:
            f = f.encode() if isinstance(f, str) else f
            body += struct.pack(">I", len(f)) + f
    return struct.pack(">I", len(body)) + body


def test_notifications_reach_other_processes(service, clients):
    path = service.write("sys.ini", "[net]\nhost=a\n")
    a, b = clients(), clients()
    code_a, ha = a.open(path)
    code_b, hb = b.open(path)
    assert (code_a, code_b) == (0, 0)

    assert a.cmd("put", ha, "net", "host", "b") == "put 0"
    b.wait_note("note put %d\tnet\thost\tb\tlib" % hb)
    assert b.cmd("get", hb, "net", "host", "") == "get b"

    assert a.cmd("flush", ha) == "flush 0"
    assert service.read("sys.ini") == "[net]\nhost=b\n"
    for c, h in ((a, ha), (b, hb)):
        c.wait_note("note transaction %d\t0\tlib" % h)
        transactions = [n for n in c.notes if n.startswith("note transaction")]
        assert transactions == ["note transaction %d\t1\tlib" % h, "note transaction %d\t0\tlib" % h]
    assert not [n for n in a.notes if n.startswith("note put")], "the writer is not told"

    done = service.set_variable("mode", "maintenance")
    assert done.returncode == 0, done.stderr
    for c, h in ((a, ha), (b, hb)):
        c.wait_note("note setvar %d\tmode\tmaintenance\tlib" % h)


def test_set_variable_without_a_service_fails(base):
    done = Inidb(base).set_variable("x", "y")
    assert done.returncode == 1
    assert "cannot connect" in done.stderr


def test_open_codes(service, clients):
    c = clients()
    os.makedirs(service.path("etc/sarn"))
    service.write("etc/sarn/system.ini", "[a]\n")
    outside = os.path.join(service.base, "outside")
    os.makedirs(outside)
    os.symlink(outside, service.path("link"))
    assert c.open("/etc/sarn/system.ini")[0] == 0
    assert c.open("etc/sarn/./system.ini")[0] == 0
    assert c.open("/etc/sarn/missing.ini")[0] == 3
    assert c.open("/etc/sarn/new.ini", 4)[0] == 0
    assert os.path.getsize(service.path("etc/sarn/new.ini")) == 0
    assert c.open("/../inidb.log")[0] == 5
    assert c.open("/link/x.ini", 4)[0] == 5
    assert not os.path.exists(os.path.join(outside, "x.ini"))
    assert c.cmd("open", "/etc/sarn/system.ini", "/nonexistent.sock", 0).split()[1] == "2"


@pytest.mark.parametrize("bad, reason", [
    (frame(99, 1), "unknown request type 99"),
    (frame(1, 1, "/f.ini"), "malformed request"),           # open without its flags
    (struct.pack(">I", 5) + b"\x04\x00", "disconnected in the middle of a request"),
    (struct.pack(">I", 0x7fffffff), "announced a request of 2147483647 bytes"),
    (b"\x00\x00\x00\x02GET / HTTP/1.1\r\n\r\n", "malformed request"),
])
def test_bad_input_costs_only_that_connection(service, clients, bad, reason):
    path = service.write("f.ini", "[s]\ne=1\n")
    good = clients()
    code, h = good.open(path)
    assert code == 0
    before = len(service.log_lines())

    s = socket.socket(socket.AF_UNIX)
    s.connect(service.socket)
    s.sendall(bad)
    s.shutdown(socket.SHUT_WR)
    s.settimeout(10)
    assert s.recv(100) == b""  # the service closes this connection
    s.close()

    wait_for(lambda: len(service.log_lines()) > before, what="a log line")
    new = service.log_lines()[before:]
    assert len(new) == 1 and reason in new[0] and "closing it" in new[0], new
    assert service.proc.poll() is None
    assert good.cmd("put", h, "s", "e", "2") == "put 0"
    assert good.cmd("get", h, "s", "e", "") == "get 2"
    assert clients().open(path)[0] == 0


def test_vanished_client_loses_unflushed_changes_only(service, clients):
    path = service.write("f.ini", "[s]\nkept=old\nlost=old\n")
    writer = clients()
    _, h = writer.open(path)
    assert writer.cmd("put", h, "s", "kept", "new") == "put 0"
    assert writer.cmd("flush", h) == "flush 0"
    assert writer.cmd("put", h, "s", "lost", "new") == "put 0"
    writer.proc.kill()
    writer.proc.wait()
    reader = clients()

    def reread(entry):
        _, h = reader.open(path)
        value = reader.cmd("get", h, "s", entry, "")
        assert reader.cmd("destroy", h) == "destroy 0"
        return value

    # The service notices the vanished client in its own time.
    wait_for(lambda: reread("lost") == "get old", what="the unflushed change to go")
    assert reread("kept") == "get new"


def test_service_gone(service, clients):
    path = service.write("f.ini", "[s]\ne=1\n")
    c = clients()
    _, h = c.open(path)
    service.kill(9)
    c.wait_note("note error %d\t2\tlost the connection to inidb: the service closed the connection\tlib" % h)
    assert c.cmd("put", h, "s", "e", "2") == "put 2"
    assert c.cmd("get", h, "s", "e", "dflt") == "get dflt"
    assert c.cmd("destroy", h) == "destroy 0"
    assert c.cmd("destroy", h) == "destroy 4"
    assert c.open(path)[0] == 2


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class CuttingRelay:
    """Passes frames between clients and the service, and breaks a connection instead of
    passing on the first request of the given type (None: never). `passed` lists the types
    of the requests passed on, `accepted` counts the clients' connections. With `stale`, the
    reply to an open that is not its connection's first comes with that frame ahead of it, as
    if the service had sent it to the connection before."""

    def __init__(self, service, path, cut_type, stale=None):
        self.service, self.cut_type, self.stale = service, cut_type, stale
        self.passed = []
        self.accepted = 0
        self.ended = 0  # connections the clients have closed
        self.sent_down = 0  # bytes from the service to the clients
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                down, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            up = socket.socket(socket.AF_UNIX)
            up.connect(self.service.socket)
            stale = []  # set by a later open: goes down just ahead of its reply
            threading.Thread(target=self._replies, args=(up, down, stale), daemon=True).start()
            threading.Thread(target=self._requests, args=(down, up, stale), daemon=True).start()

    def _replies(self, up, down, stale):
        try:
            while (data := up.recv(65536)):
                self.sent_down += len(data)
                down.sendall((stale.pop() if stale else b"") + data)
        except OSError:
            pass

    def _requests(self, down, up, stale):
        opens = 0
        while (head := read_exact(down, 4)) is not None:
            body = read_exact(down, struct.unpack(">I", head)[0])
            if body is None or body[0] == self.cut_type:
                break
            self.passed.append(body[0])
            if body[0] == 1:
                opens += 1
                if opens > 1 and self.stale:
                    stale.append(self.stale)
            up.sendall(head + body)
        if head is None:
            self.ended += 1
        for s in (down, up):
            s.shutdown(socket.SHUT_RDWR)
            s.close()

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("cut_at", ["open", "close"])
def test_connection_broken_before_the_reply_of_an_open_or_a_close(service, clients, tmp_path,
                                                                  cut_at):
    # The open and the close wait for their replies on the calling thread; a connection that
    # breaks first ends the call (no hang), as the service going away does.
    path = service.write("cut.ini", "[s]\ne=1\n")
    relay_path = str(tmp_path / "relay.sock")
    relay = CuttingRelay(service, relay_path, {"open": 1, "close": 2}[cut_at])
    try:
        c = clients()
        code, h = map(int, c.cmd("open", path, relay_path, 0, timeout=10).split()[1:])
        if cut_at == "open":
            assert (code, h) == (2, -1)
        else:
            assert code == 0
            assert c.cmd("get", h, "s", "e", "") == "get 1"
            # A close asks the service only when the document may hold unflushed changes.
            assert c.cmd("put", h, "s", "f", "2") == "put 0"
            assert c.cmd("destroy", h, timeout=10) == "destroy 0"
            assert c.cmd("destroy", h) == "destroy 4"
        # The client is still sound: it opens and reads through the service itself.
        _, h2 = c.open(path)
        assert c.cmd("get", h2, "s", "e", "") == "get 1"
        assert c.cmd("destroy", h2) == "destroy 0"
    finally:
        relay.close()


def test_stopping_with_clients_connected_frees_them(service, clients):
    # A client with a document open, one in the middle of a request and one that has sent
    # nothing are all still connected when the service is told to stop: it ends cleanly and
    # gives back everything they held (a sanitizer build reports any leak at exit).
    path = service.write("f.ini", "[s]\ne=1\n")
    partial, idle = socket.socket(socket.AF_UNIX), socket.socket(socket.AF_UNIX)
    try:
        for s in (partial, idle):
            s.connect(service.socket)
        partial.sendall(struct.pack(">I", 100) + b"x" * 10)
        # Answered after the service has taken the two above.
        assert clients().open(path)[0] == 0
        service.kill(15)
        log = "\n".join(service.log_lines())
        assert service.proc.returncode == 0, log
        assert "stopping" in log and "Sanitizer" not in log, log
    finally:
        partial.close()
        idle.close()


# Whichever connection of a file closes last takes the file's unflushed changes with it, even
# one that never wrote, and its close returns once they are gone: the next open reads the file
# as flushed. A connection that has seen no change at all closes without asking the service
# (no close request goes out). Steps run in order on one client's handles; "seen" waits for
# the put's notification on a handle (the relay passes it on in its own time).
@pytest.mark.parametrize("steps, expected, asked", [
    # a put, seen by the other connection as an update; then both close, either first
    ("open a; open b; put a; seen b; destroy a; destroy b", "old", 2),
    ("open a; open b; put a; seen b; destroy b; destroy a", "old", 2),
    # the put came before the other connection opened: its open says so
    ("open a; put a; open b; destroy a; destroy b", "old", 2),
    # flushed: the change stays
    ("open a; open b; put a; flush a; seen b; destroy a; destroy b", "new", 2),
    # nothing changed
    ("open a; open b; destroy a; destroy b", "old", 0),
])
def test_unflushed_changes_go_with_the_last_connection(service, clients, tmp_path, steps,
                                                        expected, asked):
    relay = CuttingRelay(service, str(tmp_path / "relay.sock"), None)
    try:
        c = clients()
        for round in range(5):
            path = service.write("last%d.ini" % round, "[s]\ne=old\n")
            del relay.passed[:]
            handles = {}
            for step in steps.split("; "):
                verb, name = step.split()
                if verb == "open":
                    answer = c.cmd("open", path, relay.listener.getsockname(), 0)
                    code, handles[name] = map(int, answer.split()[1:])
                    assert code == 0
                elif verb == "put":
                    assert c.cmd("put", handles[name], "s", "e", "new") == "put 0"
                elif verb == "seen":
                    c.wait_note("note put %d\ts\te\tnew\tlib" % handles[name])
                else:
                    assert c.cmd(verb, handles[name]) == verb + " 0", step
            assert relay.passed.count(2) == asked, (round, relay.passed)
            _, h = c.open(path)
            assert c.cmd("get", h, "s", "e", "") == "get " + expected, round
            assert c.cmd("destroy", h) == "destroy 0"
    finally:
        relay.close()


def test_a_closed_connection_leaves_its_socket_to_the_next_open(service, clients, tmp_path):
    # Later opens reuse the socket of a closed connection. Each starts afresh: it reads the
    # document as the service has it then, and nothing the service sent for the connection
    # before it (the relay slips a set-variable notification in ahead of each later open).
    path = service.write("kept.ini", "[s]\ne=old\n")
    relay = CuttingRelay(service, str(tmp_path / "relay.sock"), None,
                         stale=frame(66, 0, "stale", "note"))
    try:
        c = clients()

        def open_():
            answer = c.cmd("open", path, relay.listener.getsockname(), 0)
            code, h = map(int, answer.split()[1:])
            assert code == 0
            return h

        h = open_()
        assert c.cmd("put", h, "s", "e", "unflushed") == "put 0"
        assert c.cmd("destroy", h) == "destroy 0"
        h = open_()
        assert c.cmd("get", h, "s", "e", "") == "get old"
        assert c.cmd("put", h, "s", "e", "new") == "put 0"
        assert c.cmd("flush", h) == "flush 0"
        assert c.cmd("destroy", h) == "destroy 0"
        h = open_()
        assert c.cmd("get", h, "s", "e", "") == "get new"
        assert c.cmd("destroy", h) == "destroy 0"
        # A failed open leaves the socket clean as well.
        answer = c.cmd("open", path + ".missing", relay.listener.getsockname(), 0)
        assert answer.split()[1:] == ["3", "-1"]
        h = open_()
        assert c.cmd("destroy", h) == "destroy 0"
        assert relay.accepted == 1
        assert relay.passed.count(1) == 5
        with c.cv:
            assert not [n for n in c.notes if "stale" in n], c.notes
    finally:
        relay.close()


def test_a_kept_socket_that_no_open_takes_is_closed_after_a_while(service, clients, tmp_path):
    path = service.write("idle.ini", "[s]\ne=1\n")
    relay = CuttingRelay(service, str(tmp_path / "relay.sock"), None)
    try:
        c = clients()
        for _ in range(2):
            code, h = map(int, c.cmd("open", path, relay.listener.getsockname(), 0).split()[1:])
            assert code == 0
            assert c.cmd("destroy", h) == "destroy 0"
        assert (relay.accepted, relay.ended) == (1, 0)
        wait_for(lambda: relay.ended == 1, timeout=15, what="the kept socket to be closed")
        assert c.cmd("open", path, relay.listener.getsockname(), 0).split()[1] == "0"
        assert relay.accepted == 2
    finally:
        relay.close()


def test_an_open_is_sent_the_document_only_when_its_held_copy_is_not_the_same(
        service, clients, tmp_path):
    # The library holds the copy of the document that an open was sent, and the next open of
    # the file is told "unchanged" instead of being sent it again, as long as it is.
    big = "".join("k%05d = %s\n" % (i, "v" * 40) for i in range(1500))
    path = service.write("held.ini", "[s]\ne=old\n" + big)
    relay = CuttingRelay(service, str(tmp_path / "relay.sock"), None)
    try:
        c, other = clients(), clients()

        def sent_for(check):
            before = relay.sent_down
            code, h = map(int, c.cmd("open", path, relay.listener.getsockname(), 0).split()[1:])
            assert code == 0
            check(h)
            assert c.cmd("destroy", h) == "destroy 0"
            return relay.sent_down - before

        def reads(value):
            def check(h):
                assert c.cmd("get", h, "s", "e", "") == "get " + value
            return check

        assert sent_for(reads("old")) > len(big)
        assert sent_for(reads("old")) < 1000
        # Changed through another connection: the held copy is no longer the document.
        _, h = other.open(path)
        assert other.cmd("put", h, "s", "e", "put") == "put 0"
        assert other.cmd("flush", h) == "flush 0"
        assert other.cmd("destroy", h) == "destroy 0"
        assert sent_for(reads("put")) > len(big)
        # A put of our own goes to our copy alone: the held one, and the next open, still
        # have the document as it was (the put was not flushed).
        def put_and_read(h):
            assert c.cmd("put", h, "s", "e", "mine") == "put 0"
            reads("mine")(h)

        sent_for(put_and_read)
        assert sent_for(reads("put")) > len(big)
        # Changed on disk.
        service.write("held.ini", "[s]\ne=disk\n" + big)
        assert sent_for(reads("disk")) > len(big)
        assert sent_for(reads("disk")) < 1000
    finally:
        relay.close()


def test_kept_sockets_of_a_service_that_went_away_are_not_used(service, clients):
    # The service restarts between two connections: the next open connects afresh.
    path = service.write("f.ini", "[s]\ne=1\n")
    c = clients()
    for _ in range(2):
        _, h = c.open(path)
        assert c.cmd("destroy", h) == "destroy 0"
    service.kill(9)
    assert c.open(path)[0] == 2
    service.start()
    assert service.answers()
    code, h = c.open(path)
    assert code == 0
    assert c.cmd("get", h, "s", "e", "") == "get 1"


def test_second_service_refuses_a_live_socket_and_replaces_a_dead_one(service, base):
    second = subprocess.run([INIDB, "--socket", service.socket, "--root", service.root],
                            capture_output=True, text=True, timeout=10)
    assert second.returncode == 1
    assert "already answers" in second.stderr
    service.kill(9)
    assert os.path.exists(service.socket)
    service.start()
    assert service.answers()


PAD = 300000


def consistent(text):
    m = re.fullmatch(r"\[storm\]\nk=(\d+)\npad=([a-z]+)\n", text)
    return m is not None and m.group(2) == chr(ord("a") + int(m.group(1)) % 26) * PAD


def test_flush_is_atomic_when_the_service_is_killed(service, clients):
    service.write("storm.ini", "[storm]\nk=0\npad=%s\n" % ("a" * PAD))
    rng = random.Random(1234)
    seen = set()
    for _ in range(12):
        c = clients()
        code, h = c.open("/storm.ini")
        assert code == 0
        c.proc.stdin.write("storm\t%d\t100000\t%d\n" % (h, PAD))
        c.proc.stdin.flush()
        # Let a few flushes through, then kill at a random moment of a later one.
        started = rng.randint(1, 4)
        with c.cv:
            assert c.cv.wait_for(lambda: sum("transaction" in n for n in c.notes) >= 2 * started, 30)
        time.sleep(rng.uniform(0, 0.03))
        service.kill(9)
        with c.cv:
            assert c.cv.wait_for(lambda: c.answers, 10)
        assert c.answers[-1].endswith(" 2")  # the storm ended with the service gone
        text = service.read("storm.ini")
        assert consistent(text), text[:80]
        seen.add(text[:20])
        service.start()
    assert len(seen) > 1, "the storm never got a flush through"


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the command as another user")
def test_set_variable_only_from_an_administrator(service, clients):
    c = clients()
    _, h = c.open(service.write("f.ini", "[s]\n"))
    os.chmod(service.base, 0o755)
    os.chmod(service.socket, 0o777)
    as_nobody = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                INIDB, "--socket", service.socket, "--set-variable", "x", "1"],
                               capture_output=True, text=True, timeout=10)
    assert as_nobody.returncode == 1
    assert "refused set-variable" in as_nobody.stderr
    assert any("set-variable refused to uid 65534" in l for l in service.log_lines())
    assert service.set_variable("x", "2").returncode == 0
    c.wait_note("note setvar %d\tx\t2\tlib" % h)
    assert not [n for n in c.notes if "\tx\t1\t" in n]


def test_running_out_of_descriptors_turns_newcomers_away(base):
    service = Inidb(base)
    with open(service.log, "ab") as log:
        service.proc = subprocess.Popen(
            ["bash", "-c", 'ulimit -n 16 && exec "$0" --socket "$1" --root "$2"',
             INIDB, service.socket, service.root], stdout=log, stderr=log)
    try:
        wait_for(service.answers, what="inidb")
        service.write("f.ini", "[s]\n")
        crowd = []
        for _ in range(24):
            s = socket.socket(socket.AF_UNIX)
            s.connect(service.socket)
            crowd.append(s)
        wait_for(lambda: any("refusing a connection" in l for l in service.log_lines()),
                 what="the refusal")
        for s in crowd:
            s.close()
        assert service.proc.poll() is None
        c = Client(service)
        try:
            wait_for(lambda: c.open("/f.ini")[0] == 0, what="a good open")
        finally:
            c.close()
        # Turned away once each, not logged in a loop.
        assert sum("refusing" in l for l in service.log_lines()) <= 24
    finally:
        service.kill(15)


def test_texts_with_nul_bytes_are_refused(service):
    service.write("f.ini", "[s]\n")
    s = socket.socket(socket.AF_UNIX)
    s.connect(service.socket)
    s.settimeout(10)

    def ask(msg):
        s.sendall(msg)
        while True:
            (length,) = struct.unpack(">I", s.recv(4, socket.MSG_WAITALL))
            body = s.recv(length, socket.MSG_WAITALL)
            if body[0] != 65:  # the writer's own copy of a put comes first
                break
        msg_type, _, code = struct.unpack(">BIi", body[:9])
        assert msg_type == 64
        return code

    try:
        assert ask(frame(1, 1, b"/f.ini\0/../../etc/passwd", 0)) == 5
        assert ask(frame(1, 2, "/f.ini", 0)) == 0
        assert ask(frame(4, 3, "s", b"e\0", "v")) == 5
        assert ask(frame(4, 4, "s", "e", "v")) == 0
    finally:
        s.close()
