"""The server under faults around it: the configuration service killed and restarted under
load, files changed while they are sent, a document root that becomes unreadable, and clients
that vanish mid-response or mid-handshake. Each time the server answers what it can, ends only
the connections it must, and goes on."""
import http.client
import os
import random
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

import h2.config
import h2.connection
import h2.events
import pytest

from conftest import BUILD, SYSTEM, SYSTEM_INI, tls_context

from net_support import wait_for
from test_system_endpoint import curl

SANITIZED = bool(os.environ.get("VORN_SANITIZE"))
WAIT = 60 if SANITIZED else 20


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def test_service_killed_and_restarted_under_load(inidb, server_factory):
    inidb.write(SYSTEM_INI, "".join("[interface::eth%d]\nv4address = 10.0.0.%d/24\n" % (i, i)
                                    for i in range(4)))
    inidb.start()
    srv = server_factory()
    static = os.urandom(200000)
    write(os.path.join(srv.docroot, "static.bin"), static)
    good = curl(srv.http(SYSTEM))[2]
    stop = threading.Event()
    system_codes, static_bad, errors = [], [], []

    def system_client():
        conn = http.client.HTTPConnection("127.0.0.1", srv.http_port, timeout=WAIT)
        while not stop.is_set():
            try:
                conn.request("GET", "/vorn/latest/system/")
                r = conn.getresponse()
                body = r.read()
                system_codes.append((time.monotonic(), r.status, body == good))
            except Exception as e:  # noqa: BLE001 - every failure is a finding here
                errors.append(repr(e))
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", srv.http_port, timeout=WAIT)

    def static_client():
        conn = http.client.HTTPConnection("127.0.0.1", srv.http_port, timeout=WAIT)
        while not stop.is_set():
            try:
                conn.request("GET", "/static.bin")
                r = conn.getresponse()
                if r.status != 200 or r.read() != static:
                    static_bad.append(r.status)
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", srv.http_port, timeout=WAIT)

    threads = [threading.Thread(target=system_client) for _ in range(4)]
    threads += [threading.Thread(target=static_client) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        time.sleep(1)
        inidb.proc.send_signal(signal.SIGKILL)
        inidb.proc.wait()
        killed_at = time.monotonic()
        wait_for(lambda: any(t > killed_at + 0.2 and c == 500 for t, c, _ in system_codes),
                 timeout=WAIT, what="500 answers while the service is down")
        os.unlink(inidb.socket)
        inidb.start()
        back_at = time.monotonic()
        wait_for(lambda: sum(t > back_at and c == 200 for t, c, _ in system_codes) >= 5,
                 timeout=WAIT, what="200 answers once the service is back")
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=WAIT)
    assert errors == []
    assert static_bad == []
    # Every answer was a whole document or a 500, never a partial one.
    assert all(c == 500 or (c == 200 and whole) for _, c, whole in system_codes)
    assert {c for _, c, _ in system_codes} == {200, 500}
    assert srv.proc.poll() is None


def big_file(srv, name, size=64 << 20):
    path = os.path.join(srv.docroot, name)
    with open(path, "wb") as f:
        f.truncate(size)  # sparse: cheap to make, zeros when read
    return path


def start_http1_download(srv, name, secure=False):
    """Sends a GET and reads the header and a first piece of the body; returns the socket,
    the Content-Length and what was read of the body."""
    s = socket.create_connection(("127.0.0.1", srv.https_port if secure else srv.http_port))
    if secure:
        s = tls_context(["http/1.1"]).wrap_socket(s)
    s.settimeout(WAIT)
    s.sendall(b"GET /%s HTTP/1.1\r\nHost: x\r\n\r\n" % name.encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, _, body = buf.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0]
                 .split(b":")[1])
    return s, length, body


def drain(s, want):
    """Reads until `want` bytes came or the server closed; returns the byte count."""
    n = 0
    while n < want:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        n += len(chunk)
    return n


@pytest.mark.parametrize("secure", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("change", ["truncate", "replace", "delete"])
def test_file_changed_while_being_sent(inidb, server_factory, change, secure):
    srv = server_factory()
    path = big_file(srv, "big.bin")
    write(os.path.join(srv.docroot, "warm.txt"), b"warm\n")
    assert curl(srv.http("/warm.txt"))[2] == b"warm\n"  # the loop's lazily made parts
    time.sleep(0.2)
    idle = fd_count(srv.proc.pid)
    s, length, body = start_http1_download(srv, "big.bin", secure)
    if change == "truncate":
        with open(path, "r+b") as f:
            f.truncate(1 << 20)
    elif change == "replace":
        write(path + ".new", b"new content\n")
        os.replace(path + ".new", path)
    else:
        os.unlink(path)
    got = len(body) + drain(s, length - len(body))
    s.close()
    if change == "truncate":
        # The promised length can no longer be sent: the server ends the connection rather
        # than pad or hang, and the client sees a short body.
        assert got < length
    else:
        # The open file is still the old one: it is sent whole.
        assert got == length
    wait_for(lambda: fd_count(srv.proc.pid) <= idle, timeout=WAIT, what="descriptors back")
    assert srv.proc.poll() is None
    write(os.path.join(srv.docroot, "after.txt"), b"still serving\n")
    assert curl(srv.http("/after.txt"))[2] == b"still serving\n"


def test_file_truncated_while_sent_over_http2(inidb, server_factory):
    srv = server_factory()
    path = big_file(srv, "big.bin")
    write(os.path.join(srv.docroot, "small.bin"), b"small\n")
    s = tls_context(["h2"]).wrap_socket(socket.create_connection(("127.0.0.1", srv.https_port)))
    s.settimeout(WAIT)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    big = conn.get_next_available_stream_id()
    conn.send_headers(big, [(":method", "GET"), (":scheme", "https"), (":authority", "x"),
                            (":path", "/big.bin")], end_stream=True)
    s.sendall(conn.data_to_send())
    received, ended, reset, small_body = 0, False, False, None
    truncated = False
    small = None
    while not (ended or reset) or (small is not None and small_body is None):
        data = s.recv(1 << 16)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.DataReceived):
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                if ev.stream_id == big:
                    received += len(ev.data)
                else:
                    small_body = (small_body or b"") + ev.data
            elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == big:
                ended = True
            elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id == small:
                small_body = small_body or b""
            elif isinstance(ev, h2.events.StreamReset) and ev.stream_id == big:
                reset = True
        if received and not truncated:
            with open(path, "r+b") as f:
                f.truncate(1 << 20)
            truncated = True
            # Another stream on the same connection, asked after the truncation.
            small = conn.get_next_available_stream_id()
            conn.send_headers(small, [(":method", "GET"), (":scheme", "https"),
                                      (":authority", "x"), (":path", "/small.bin")], end_stream=True)
        s.sendall(conn.data_to_send())
    s.close()
    # The big stream cannot be finished as promised: it is reset (or the connection ends),
    # never padded to its length and never left hanging.
    assert reset or not ended, "stream ended normally after %d bytes" % received
    assert received < 64 << 20
    assert srv.proc.poll() is None
    assert curl("--http2", srv.https("/small.bin"))[2] == b"small\n"


def test_document_root_unreadable_and_readable_again(inidb, server_factory, tmp):
    if os.geteuid() == 0 and not shutil.which("setpriv"):
        pytest.skip("running as root without setpriv: permissions would not apply")
    # A build under a folder that nobody may enter (a private temporary folder) cannot be
    # run as nobody at all.
    if os.geteuid() == 0 and subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "test", "-x",
             os.path.join(BUILD, "vornserve", "vornserve")]).returncode != 0:
        pytest.skip("the build is out of nobody's reach")
    # As root the server would read anything: run it as nobody, where it belongs.
    os.chmod(tmp, 0o755)
    extra_prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] \
        if os.geteuid() == 0 else []
    srv = server_factory(prefix=extra_prefix)
    root = srv.docroot
    os.chmod(root, 0o755)
    write(os.path.join(root, "page.txt"), b"page\n")
    os.chmod(os.path.join(root, "page.txt"), 0o644)
    assert curl(srv.http("/page.txt"))[:3:2] == (200, b"page\n")
    os.chmod(root, 0o000)
    try:
        for path in ("/page.txt", "/"):
            status, _, _ = curl(srv.http(path))
            assert status in (403, 404, 500), (path, status)
    finally:
        os.chmod(root, 0o755)
    assert curl(srv.http("/page.txt"))[:3:2] == (200, b"page\n")
    assert curl("--http2", srv.https("/page.txt"))[:3:2] == (200, b"page\n")
    assert srv.proc.poll() is None


def reset(s):
    """Closes with a TCP reset (linger zero) instead of a graceful close."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def test_clients_that_reset_mid_response_and_mid_handshake(inidb, server_factory):
    srv = server_factory()
    big_file(srv, "big.bin", 16 << 20)
    write(os.path.join(srv.docroot, "ok.txt"), b"ok\n")
    assert curl(srv.http("/ok.txt"))[2] == b"ok\n"
    time.sleep(0.3)
    pid = srv.proc.pid
    idle = fd_count(pid)
    rnd = random.Random(7)

    def mid_response(secure):
        s, _, _ = start_http1_download(srv, "big.bin", secure)
        reset(s)

    def mid_handshake():
        s = socket.create_connection(("127.0.0.1", srv.https_port))
        hello = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = tls_context(["h2", "http/1.1"]).wrap_bio(hello[0], hello[1])
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        client_hello = hello[1].read()
        # A part of the ClientHello, or all of it and then nothing.
        s.sendall(client_hello[:rnd.randrange(1, len(client_hello) + 1)])
        time.sleep(0.01)
        reset(s)

    def mid_h2():
        s = tls_context(["h2"]).wrap_socket(socket.create_connection(("127.0.0.1", srv.https_port)))
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        for _ in range(5):
            conn.send_headers(conn.get_next_available_stream_id(),
                              [(":method", "GET"), (":scheme", "https"), (":authority", "x"),
                               (":path", "/big.bin")], end_stream=True)
        s.sendall(conn.data_to_send())
        s.recv(1 << 16)
        reset(s)

    jobs = [lambda: mid_response(False), lambda: mid_response(True), mid_handshake, mid_h2] * 15
    rnd.shuffle(jobs)
    threads = [threading.Thread(target=j) for j in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=WAIT)
    wait_for(lambda: fd_count(pid) <= idle, timeout=WAIT,
             what="descriptors back to %d (now %d)" % (idle, fd_count(pid)))
    assert srv.proc.poll() is None
    assert curl(srv.http("/ok.txt"))[2] == b"ok\n"
    assert curl("--http2", srv.https("/ok.txt"))[2] == b"ok\n"
