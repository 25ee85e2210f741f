"""vornserve against hostile clients, black-box: request headers, chunk lines and trailers over
their caps, framing that a proxy could read differently, missing or doubled Host, HTTP/2 clients
that give no window, reset what they ask for or open hundreds of streams, and a server out of
descriptors. Each attack is refused or bounded, and another client is served meanwhile. The
completion line's time covers sending the answer."""

import contextlib
import os
import re
import resource
import socket
import ssl
import struct
import subprocess
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest

from conftest import SANITIZED, WAIT, Server, free_port, tls_context, wait_listening

BAD_REQUEST = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
               b"Connection: close\r\n\r\n400 Bad Request")
TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
             b"charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large")
BIG = 3 * 1024 * 1024

# The sanitizers' allocator keeps what is freed for a while (its quarantine): there the memory a
# server gains shows all that an attack made it allocate, not only what it holds. The thread
# sanitizer's shadow memory adds five to ten times what the server touches. The bounds are
# held in the optimised build; under the sanitizers they only catch gross growth.
# A sanitized server is also slower, so a flooding client gets further ahead of it before the
# server's answer lands.
SLACK = (8 if "thread" in os.environ.get("VORN_SANITIZE", "") else 3) if SANITIZED else 1


class Front:
    """A running vornserve on both listeners over a small document root."""

    def __init__(self, server, http, https, root):
        self.server, self.http_port, self.https_port, self.root = server, http, https, root

    @property
    def pid(self):
        return self.server.proc.pid

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

    def log(self):
        return self.server.stderr_text()

    def descriptors(self, to=""):
        """How many descriptors the server holds; with `to`, only those whose target starts
        with it ("socket:", or a directory's path and a slash)."""
        fd = "/proc/%d/fd" % self.pid
        targets = []
        for n in os.listdir(fd):
            try:
                targets.append(os.readlink(os.path.join(fd, n)))
            except FileNotFoundError:  # closed meanwhile
                pass
        return sum(t.startswith(to) for t in targets)

    def held(self):
        """Sockets and files of the root: what connections and exchanges hold (an event loop
        that starts late, as under a sanitizer, opens descriptors of its own meanwhile)."""
        return self.descriptors("socket:") + self.descriptors(os.path.realpath(self.root) + "/")

    def served(self, path="/a.txt", https=False):
        """Whether another client gets an answer right now (curl, short time-out)."""
        url = ("https://127.0.0.1:%d" % self.https_port if https else
               "http://127.0.0.1:%d" % self.http_port) + path
        r = subprocess.run(["curl", "-sk", "--max-time", str(WAIT), "-o", "/dev/null",
                            "-w", "%{http_code}", url], capture_output=True, timeout=WAIT + 5)
        return r.stdout == b"200"


@pytest.fixture
def front(start_server, tmp_path, tls_cert):
    root = tmp_path / "www"
    root.mkdir()
    (root / "a.txt").write_bytes(b"hello\n")
    (root / "digits.txt").write_bytes(b"0123456789" * 10000)  # 100,000 bytes
    (root / "big.bin").write_bytes(os.urandom(BIG))
    cert, key = tls_cert
    http, https = free_port(), free_port()
    s = start_server("-C=false", "-r", str(root), "-c", cert, "-k", key,
                     "-l", "127.0.0.1:%d" % http, "-t", "127.0.0.1:%d" % https)
    wait_listening(s, http, https)
    return Front(s, http, https, root)


def exchange(port, data, chunk=None, end=False, pause=0):
    """Sends data (in pieces of `chunk` bytes if given, `pause` seconds apart) while reading,
    then with `end` stops sending; returns everything the server sent before it closed. A
    server that closes while data is still going out is fine."""
    got = []
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        def reader():
            while True:
                try:
                    b = s.recv(65536)
                except OSError:
                    return
                if not b:
                    return
                got.append(b)
        t = threading.Thread(target=reader)
        t.start()
        try:
            step = chunk or len(data)
            for i in range(0, len(data), step):
                if i and pause:
                    time.sleep(pause)
                s.sendall(data[i:i + step])
            if end:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # closed by the server under our feet
        t.join(WAIT)
        assert not t.is_alive(), "the server never closed the connection"
    return b"".join(got)


def tls_exchange(port, data, end=False):
    """exchange() for HTTP/1.1 over TLS: sends data whole (then with `end` stops sending) and
    returns everything the server sent before it closed."""
    got = []
    with tls_context(["http/1.1"]).wrap_socket(connect(port)) as s:
        s.sendall(data)
        if end:
            # The TCP stream's end without TLS's close_notify (SSLSocket.shutdown would leave
            # TLS, and read the records undecrypted).
            socket.socket.shutdown(s, socket.SHUT_WR)
        while True:
            try:
                b = s.recv(65536)
            except (OSError, ssl.SSLError):
                break
            if not b:
                break
            got.append(b)
    return b"".join(got)


def send(front, proto, data, end=False):
    """What the server answers to data over plain HTTP/1 ("http") or over TLS ("https")."""
    if proto == "https":
        return tls_exchange(front.https_port, data, end)
    return exchange(front.http_port, data, end=end)


def statuses(data):
    return re.findall(rb"^HTTP/1\.[01] (\d{3}) ", data, re.M)


# ---------------------------------------------------------------- HTTP/1 caps and framing


@pytest.mark.parametrize("final", [False, True], ids=["never-ends", "ends"])
def test_header_section_is_capped_across_reads(front, final):
    fields = b"a:\r\n" * 200_000  # 800 KB of the smallest fields, in 1 KB pieces
    data = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n" + fields + (b"\r\n" if final else b"")
    assert exchange(front.http_port, data, chunk=1024) == TOO_LARGE
    assert front.served()


def test_header_section_over_the_cap_in_two_reads(front):
    # The first read ends inside a field, once the parser has taken the lines before it; the
    # header section ends in the second, 10 KB in all.
    head = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n"
    fields = b"".join(b"X-F%d: %s\r\n" % (i, b"f" * 90) for i in range(100))
    first, second = head + fields[:7000], fields[7000:] + b"\r\n"
    # (The pause lets the server read the first part alone; read at once it is 431 too.)
    assert exchange(front.http_port, first + second, chunk=len(first), pause=0.3) == TOO_LARGE


def request_of(size, before=b""):
    """A GET whose header section (with the empty lines `before` it) is `size` bytes."""
    head = b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: "
    pad = size - len(before) - len(head) - 4
    assert pad >= 0
    return before + head + b"p" * pad + b"\r\n\r\n"


@pytest.mark.parametrize("size, before, served", [
    (8191, b"", True), (8192, b"", True), (8193, b"", False),
    (8192, b"\r\n", True), (8193, b"\r\n", False), (8192, b"\n" * 100, True),
    (8193, b"\n" * 100, False),
])
@pytest.mark.parametrize("chunk", [None, 1000, 4096], ids=["whole", "1000", "4096"])
def test_header_cap_boundary(front, size, before, served, chunk):
    answer = exchange(front.http_port, request_of(size, before), chunk=chunk)
    if served:
        assert statuses(answer) == [b"200"]
    else:
        assert answer == TOO_LARGE


@pytest.mark.parametrize("size", [511, 512, 513, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1])
def test_pipelined_requests_around_the_read_sizes(front, size):
    """A plain connection's first read after a wait lands in 512 bytes of its own, and reads
    go on 16 KiB at a time: requests that end on and around those bounds, sent together."""
    filler = b"GET /a.txt HTTP/1.1\r\nHost: x\r\nX-Pad: "
    first = filler + b"p" * (size - len(filler) - 4) + b"\r\n\r\n"
    if size > 8192:
        # Over the header cap: several requests make up the size instead.
        unit = filler + b"p" * 200 + b"\r\n\r\n"
        count = size // len(unit)
        rest = size - count * len(unit)
        first = unit * (count - 1) + filler + b"p" * (len(unit) + rest - len(filler) - 4) + b"\r\n\r\n"
    assert len(first) == size
    answer = exchange(front.http_port, first + request_of(100))
    assert statuses(answer) == [b"200"] * (first.count(b"GET ") + 1)


def test_header_just_under_the_cap_is_served(front):
    filler = b"X-Filler: " + b"f" * (8 * 1024 - 200) + b"\r\n"
    data = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n" + filler + b"Connection: close\r\n\r\n"
    assert statuses(exchange(front.http_port, data)) == [b"200"]


@pytest.mark.parametrize("body", [
    b"0\r\n" + b"x: y\r\n" * (8 * 1024 * 1024 // 6),   # an endless trailer section
    b"5;" + b"e" * (8 * 1024 * 1024) + b"\r\nhello\r\n0\r\n\r\n",  # an endless chunk extension
    # A byte a chunk, each chunk line within its cap: 1.2 MB on the wire for 200 bytes.
    (b"1;" + b"e" * 6000 + b"\r\nx\r\n") * 200 + b"0\r\n\r\n",
], ids=["trailer", "chunk-extension", "extensions-past-the-drain"])
def test_chunk_lines_and_trailers_are_capped(front, body):
    # The request is answered at once (nothing reads its body), then the body over its cap
    # closes the connection: the request behind it is never served.
    data = (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
            b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    assert statuses(exchange(front.http_port, data, chunk=65536)) == [b"200"]
    assert front.served()


@pytest.mark.parametrize("fields", [
    b"Transfer-Encoding: gzip\r\n",
    b"Transfer-Encoding: xchunked\r\n",
    b"Transfer-Encoding:\r\n",
    b"Transfer-Encoding: chunked, gzip\r\n",
    b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
    b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
    b"Transfer-Encoding: \xa0gzip, chunked\r\n",  # not a token: the parser would frame no body
    b"",             # no Host
    b"Host: y\r\n",  # a second Host
], ids=["gzip", "xchunked", "empty", "chunked-not-last", "chunked-twice", "with-length",
        "obs-text", "no-host", "two-hosts"])
def test_ambiguous_framing_and_host_get_400_and_close(front, fields):
    host = b"" if fields == b"" else b"Host: x\r\n"
    data = (b"POST /a.txt HTTP/1.1\r\n" + host + fields + b"\r\n" +
            b"0\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    assert exchange(front.http_port, data) == BAD_REQUEST


# Host field values (RFC 9112, 3.2; RFC 3986, 3.2.2): True for those served.
HOSTS = [
    (b"", True),
    (b"example.com", True),
    (b"example.com:8080", True),
    (b"example.com:", True),                  # port = *DIGIT
    (b"192.0.2.1:80", True),
    (b"[::1]", True),
    (b"[2001:db8::10]:443", True),
    (b"[::ffff:192.0.2.1]", True),
    (b"[v1.fe80::a+en1]", True),              # IPvFuture
    (b"a-b.c_d~e!$&'()*+,;=%41", True),       # every reg-name character
    (b"a@b/c", False),
    (b"a b", False),
    (b"a:b", False),                          # a port that is not digits
    (b"a:80:80", False),
    (b"%4", False),                           # a cut percent-encoding
    (b"[::1", False),
    (b"[::1]x", False),
    (b"[1.2.3.4]", False),                    # an IPv4 address is not an IP literal
    (b"[fe80::1%25eth0]", False),             # nor is a zone
    (b"[v1.]", False),
    (b"a?b", False),
    (b"a#b", False),
    (b"\"a\"", False),
]


@pytest.mark.parametrize("proto", ["http", "https"])
def test_invalid_host_gets_400_and_close(front, proto):
    """Each value over HTTP/1.1 and HTTP/1.0 on a connection of its own, with a request behind
    it: a valid one is served and the connection goes on (HTTP/1.0 closes after its answer), an
    invalid one gets the 400 alone."""
    wrong = []
    for host, valid in HOSTS:
        for version in (b"1.1", b"1.0"):
            data = (b"GET /a.txt HTTP/" + version + b"\r\nHost: " + host + b"\r\n\r\n"
                    b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = send(front, proto, data)
            if valid:
                ok = statuses(answer) == ([b"200", b"200"] if version == b"1.1" else [b"200"])
            else:
                ok = answer == BAD_REQUEST
            if not ok:
                wrong.append((host, version, answer[:200]))
    assert not wrong


@pytest.mark.parametrize("before", [b"\r\n", b"\n", b"\r\n\r\n\n\r\n"],
                         ids=["crlf", "lf", "several"])
def test_empty_lines_before_a_request_line_are_ignored(front, before):
    # At the start of the connection, between keep-alive requests and behind a body.
    data = (before + b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n" +
            before + b"POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
            before + b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert statuses(exchange(front.http_port, data)) == [b"200", b"200", b"200"]
    # Sent a byte at a time, split inside a CRLF.
    assert statuses(exchange(front.http_port, data, chunk=1)) == [b"200", b"200", b"200"]
    assert statuses(tls_exchange(front.https_port, data)) == [b"200", b"200", b"200"]


# The answer to each, the client's end of the stream included. Over TLS a client that ends the
# TCP stream without TLS's close_notify leaves a failed TLS session, on which no answer can
# go: those that are answered only at the end ("at end") are sent over plain HTTP alone.
EMPTY_LINES = [
    (b"\r\n" * 5000, TOO_LARGE, False),                       # endless: bounded by the cap
    (b"\r\n" * 4000 + b"GET /a.txt HTTP/1.1\r\nHost: x\r\nX: " + b"y" * 300 + b"\r\n\r\n",
     TOO_LARGE, False),                                       # with the header, over 8 KiB
    (b"\r\n\rGET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", BAD_REQUEST, False),  # a CR, no LF
    (b"\r\n\r", BAD_REQUEST, True),                          # the same, then gone
    (b"\r\nGET /a.txt HTT", BAD_REQUEST, True),               # a request left unfinished
    (b"\r\n\n", b"", False),                                  # empty lines, then gone
]


@pytest.mark.parametrize("data, answer, at_end", EMPTY_LINES,
                         ids=["endless", "with-header-over-cap", "cr-alone", "cr-alone-at-end",
                              "unfinished", "only-empty-lines"])
@pytest.mark.parametrize("proto", ["http", "https"])
def test_empty_lines_count_against_the_header_cap(front, data, answer, at_end, proto):
    if proto == "https" and at_end:
        pytest.skip("answered only after the client's end, which fails a TLS session")
    assert send(front, proto, data, end=True) == answer
    assert front.served()


def test_http10_without_host_is_served_and_with_transfer_encoding_closes(front):
    assert statuses(exchange(front.http_port, b"GET /a.txt HTTP/1.0\r\n\r\n")) == [b"200"]
    data = (b"POST /a.txt HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"0\r\n\r\nGET /a.txt HTTP/1.0\r\n\r\n")
    answer = exchange(front.http_port, data)
    assert statuses(answer) == [b"200"]
    assert b"Connection: keep-alive" not in answer


def test_unread_bodies_are_drained_or_close_the_connection(front):
    # A short body is drained after the answer and the next request is served.
    data = (b"POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
            b"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"3;ext=1\r\nabc\r\n0\r\nTrailer: t\r\n\r\n"
            b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert statuses(exchange(front.http_port, data)) == [b"200", b"200", b"200"]

    # A client that waits to be asked for its body gets the answer at once, and the
    # connection closes; so does one whose body is too long to drain.
    for fields in (b"Expect: 100-continue\r\nContent-Length: 1000\r\n",
                   b"Content-Length: 50000000\r\n"):
        with socket.create_connection(("127.0.0.1", front.http_port), timeout=WAIT) as s:
            s.sendall(b"PUT /a.txt HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n")
            answer = b""
            while b"hello\n" not in answer:
                b = s.recv(65536)
                assert b, answer
                answer += b
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nConnection: close\r\n" in answer


# ---------------------------------------------------------------- HTTP/2


class H2Client:
    """An HTTP/2 client over TLS that sends exactly the frames it is told to."""

    def __init__(self, port, window=None, small=False):
        self.sock = tls_context(["h2"]).wrap_socket(connect(port, small))
        assert self.sock.selected_alpn_protocol() == "h2"
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        if window is not None:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.flush()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def headers(self, path, extra=()):
        return [(":method", "GET"), (":scheme", "https"), (":authority", "x"),
                (":path", path)] + list(extra)

    def request(self, path, extra=(), send=True):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, self.headers(path, extra), end_stream=True)
        if send:
            self.flush()
        return sid

    def responses(self, ids):
        """Reads until every stream in ids has ended; {id: (status, body)}."""
        out = {i: [None, bytearray()] for i in ids}
        left = set(ids)
        while left:
            data = self.sock.recv(65536)
            assert data, "connection closed"
            for ev in self.conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id in out:
                    out[ev.stream_id][0] = dict(ev.headers)[b":status"]
                elif isinstance(ev, h2.events.DataReceived) and ev.stream_id in out:
                    out[ev.stream_id][1] += ev.data
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                    left.discard(ev.stream_id)
            self.flush()
        return {i: (v[0], bytes(v[1])) for i, v in out.items()}

    def close(self):
        self.sock.close()

    # Frames written by hand, for what a well-behaved client library will not send. Header
    # blocks go through the connection's own HPACK encoder, so that its table stays in step.

    def raw_headers(self, sid, path, end_stream=True):
        block = self.conn.encoder.encode(self.headers(path))
        return frame(0x1, 0x4 | (0x1 if end_stream else 0), sid, block)

    def goaway(self, timeout=WAIT):
        """Reads frames until the server's GOAWAY (its error code) or the end (None)."""
        buf = bytearray()
        self.sock.settimeout(timeout)
        while True:
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                if buf[3] == 0x7:
                    return struct.unpack(">I", buf[13:17])[0]
                del buf[:9 + length]
            try:
                data = self.sock.recv(65536)
            except (OSError, ssl.SSLError):
                return None
            if not data:
                return None
            buf += data


def connect(port, small=False):
    """A connection to the server's port; with `small`, its receive buffer is as small as the
    kernel lets it be, so that what the server sends and the client does not read stays with
    the server."""
    s = socket.socket()
    s.settimeout(WAIT)
    if small:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    return s


def frame(kind, flags, sid, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + struct.pack(">I", sid) + payload


PROTOCOL_ERROR, ENHANCE_YOUR_CALM = 0x1, 0xb


def test_streams_without_window_hold_few_descriptors(front):
    idle = front.held()
    clients = []
    for _ in range(3):
        c = H2Client(front.https_port, window=0)
        for _ in range(250):
            c.request("/digits.txt", send=False)
        c.flush()
        clients.append(c)
    time.sleep(1.0)  # (nothing to wait for: the streams stall by design)
    # Each connection: its socket and at most 16 files being sent; not one file per stream.
    assert front.held() - idle <= 3 * (1 + 16) + 4
    assert front.served(https=True) and front.served()
    for c in clients:
        c.close()


@pytest.mark.parametrize("proto", ["http", "https"])
def test_connections_left_open_after_their_last_answer_hold_only_their_sockets(front, proto):
    """After its last answer ("Connection: close") a connection waits for the client to leave,
    however long that takes; meanwhile it holds its socket and nothing of the exchange, not
    the file it served."""
    idle = front.held()
    left_open = []
    for _ in range(20):
        if proto == "https":
            s = tls_context(["http/1.1"]).wrap_socket(connect(front.https_port))
        else:
            s = connect(front.http_port)
        s.sendall(b"GET /digits.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while len(got.partition(b"\r\n\r\n")[2]) < 100_000:
            got += s.recv(65536)
        left_open.append(s)  # answered in full, and never closed by the client
    time.sleep(0.3)
    assert front.descriptors(os.path.realpath(front.root) + "/") == 0
    assert front.held() - idle <= 20
    assert front.served(https=proto == "https")
    for s in left_open:
        s.close()


def test_waiting_streams_are_served_once_the_client_reads(front):
    c = H2Client(front.https_port)
    ids = [c.request("/digits.txt") for _ in range(60)]
    got = c.responses(ids)
    want = (front.root / "digits.txt").read_bytes()
    assert all(v == (b"200", want) for v in got.values())
    c.close()


@pytest.mark.parametrize("trailer, value", [
    ("range", "bytes=0-0"),
    ("if-modified-since", "Fri, 01 Jan 2100 00:00:00 GMT"),
])
def test_trailers_are_dropped_on_both_protocols(front, trailer, value):
    """A field sent after the body is no part of the request: the whole file, 200."""
    c = H2Client(front.https_port)
    sid = c.conn.get_next_available_stream_id()
    c.conn.send_headers(sid, c.headers("/a.txt", [("content-length", "4")]))
    c.conn.send_data(sid, b"body")
    c.conn.send_headers(sid, [(trailer, value)], end_stream=True)
    c.flush()
    assert c.responses([sid])[sid] == (b"200", b"hello\n")
    c.close()
    http1 = exchange(front.http_port, b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n%s: %s\r\n\r\n"
                     % (trailer.encode(), value.encode()))
    assert statuses(http1) == [b"200"] and http1.endswith(b"\r\n\r\nhello\n")


def test_headers_on_a_skipped_stream_id_end_the_connection(front):
    """A client's stream IDs only go up: HEADERS on an ID it skipped is a connection error.
    Trailers on a stream that the server has reset meanwhile (the client could not know) are
    not."""
    c = H2Client(front.https_port)
    sid = c.conn.get_next_available_stream_id()
    c.conn.send_headers(sid, c.headers("/a.txt", [("x-big-%d" % i, "v" * 8000) for i in range(9)]))
    c.flush()  # over the request's header budget: the server resets the stream
    c.conn.send_data(sid, b"x" * 10)
    c.conn.send_headers(sid, [("x-trailer", "late")], end_stream=True)
    c.flush()
    later = c.request("/a.txt")
    assert c.responses([later])[later] == (b"200", b"hello\n")
    c.close()

    c = H2Client(front.https_port)
    c.sock.sendall(c.raw_headers(5, "/a.txt") + c.raw_headers(3, "/a.txt"))
    assert c.goaway() == PROTOCOL_ERROR
    c.close()
    assert front.served(https=True)


def test_reset_flood_ends_in_goaway_and_holds_no_memory(front):
    """With every running place taken by answers the client gives no window for, streams that
    are complete and then reset by the server (their window overflowed) must neither pile up
    nor go on for ever: the connection ends with ENHANCE_YOUR_CALM."""
    c = H2Client(front.https_port, window=0)
    for _ in range(16):
        c.request("/digits.txt", send=False)
    c.flush()
    time.sleep(0.5)
    before = front.rss_kib()
    sid, sent, code = 33, 0, None
    overflow = struct.pack(">I", 0x7FFFFFFF)
    try:
        while sent < 1_000_000:
            batch = bytearray()
            for _ in range(1000):
                batch += c.raw_headers(sid, "/a.txt") + frame(0x8, 0, sid, overflow)
                sid += 2
            c.sock.sendall(batch)
            sent += 1000
    except OSError:
        pass  # closed by the server under our feet
    code = c.goaway()
    grown = front.rss_kib() - before
    c.close()
    assert code == ENHANCE_YOUR_CALM, (code, sent)
    assert sent < 20_000 * SLACK and grown < 4096 * SLACK, (sent, grown)
    assert front.served(https=True)


def test_silent_tls_connections_cost_little(front):
    """A TLS connection that sends nothing holds no TLS session: little more than its socket."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))

    def hold(n):
        before = front.rss_kib()
        held = [socket.create_connection(("127.0.0.1", front.https_port)) for _ in range(n)]
        front.server.wait_for(lambda _: front.descriptors() >= n, fail=False)
        time.sleep(0.5)
        per = (front.rss_kib() - before) * 1024 / n
        assert front.served(https=True)
        for s in held:
            s.close()
        return per

    try:
        hold(200)  # the allocator's arenas warmed first: the figure is per connection
        per = hold(2000)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    # (The sanitizers give every allocation a guard zone of its own.)
    assert per < (20480 if SANITIZED else 2048), per


def test_reset_streams_are_never_run(front):
    c = H2Client(front.https_port)
    for i in range(50):
        sid = c.request("/a.txt?reset=%d" % i, send=False)
        c.conn.reset_stream(sid)
    c.flush()  # all 100 frames in one write
    sid = c.request("/a.txt?after")
    assert c.responses([sid])[sid] == (b"200", b"hello\n")
    front.server.wait_for(lambda b: b"GET /a.txt?after" in b)
    assert "reset=" not in front.log()
    c.close()


def multipart_parts(body, boundary):
    parts = body.split(b"--" + boundary)
    assert parts[0] == b"" and parts[-1] == b"--\r\n"
    out = []
    for p in parts[1:-1]:
        head, _, data = p.partition(b"\r\n\r\n")
        assert data.endswith(b"\r\n") or p is parts[-2]
        rng = re.search(rb"Content-Range: bytes (\d+)-(\d+)/(\d+)", head)
        out.append((int(rng.group(1)), int(rng.group(2)), data[:int(rng.group(2)) - int(rng.group(1)) + 1]))
    return out


@pytest.mark.parametrize("proto", ["http1", "h2"])
def test_many_ranges_are_streamed_whole(front, proto):
    ranges = [(i * 331, i * 331 + 5) for i in range(300)]
    header = "bytes=" + ",".join("%d-%d" % r for r in ranges)
    want = (front.root / "digits.txt").read_bytes()
    if proto == "h2":
        c = H2Client(front.https_port)
        sid = c.request("/digits.txt", extra=[("range", header)])
        status, body = c.responses([sid])[sid]
        c.close()
        assert status == b"206"
    else:
        r = subprocess.run(["curl", "-s", "-D", "-", "-H", "Range: " + header,
                            "http://127.0.0.1:%d/digits.txt" % front.http_port],
                           capture_output=True, timeout=WAIT)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 206")
        assert int(re.search(rb"Content-Length: (\d+)", head).group(1)) == len(body)
    boundary = re.match(rb"--([0-9a-f]+)\r\n", body)
    parts = multipart_parts(body, boundary.group(1))
    assert [(a, b) for a, b, _ in parts] == ranges
    assert all(data == want[a:b + 1] for a, b, data in parts)


# ---------------------------------------------------------------- directory listings

@pytest.fixture
def many(front):
    """A directory of 20,000 files below the document root, and its listing page: 6.8 MB,
    more than the kernel takes into a connection's socket buffer (4 MiB at most), so that a
    server that made the page whole would hold the rest of it for each client that does not
    read."""
    d = front.root / "many"
    d.mkdir()
    names = ["file-%06d-%s.txt" % (i, "x" * 150) for i in range(20_000)]
    for n in names:
        os.close(os.open(d / n, os.O_CREAT | os.O_WRONLY, 0o644))
    return b"<pre>\n" + b"".join(b'<a href="%s">%s</a>\n' % (n.encode(), n.encode())
                                 for n in sorted(names)) + b"</pre>\n"


def warmed(front, many):
    """Has the listing made a few times over, so that what the server keeps for making any
    listing (a thread's buffers) is in its memory before it is measured."""
    for proto in ("http1", "h2", "http1", "h2"):
        assert fetch(front, proto, "/many/") == many
    settled(front.pid)
    return front.rss_kib()


def settled(pid):
    """Waits until the server has used no CPU for half a second (it has done all it can)."""
    deadline = time.monotonic() + WAIT
    used = -1.0
    while used != _cpu(pid) and time.monotonic() < deadline:
        used = _cpu(pid)
        time.sleep(0.5)


def fetch(front, proto, path):
    r = subprocess.run(["curl", "-sk", "--max-time", str(WAIT), "--http2" if proto == "h2" else
                        "--http1.1", ("https://127.0.0.1:%d" % front.https_port if proto == "h2"
                                      else "http://127.0.0.1:%d" % front.http_port) + path],
                       capture_output=True, timeout=WAIT + 5)
    return r.stdout


@contextlib.contextmanager
def measured(front, attack):
    """What the server's memory grows by once attack() has done all it can; the connections it
    returns are closed at the end."""
    settled(front.pid)
    before = front.rss_kib()
    held = attack()
    settled(front.pid)
    try:
        yield front.rss_kib() - before
    finally:
        for s in held:
            try:
                s.shutdown(socket.SHUT_RDWR)  # (else a thread's read under it keeps it open)
            except OSError:
                pass
            s.close()


@pytest.mark.parametrize("proto", ["http1", "h2"])
def test_never_reading_clients_of_a_large_listing_hold_little(front, many, proto):
    """Forty clients ask for a large listing and read nothing: each holds a piece of it at
    most, not the page (nor all its names), while another client gets it whole."""
    warmed(front, many)

    def attack():
        held = []
        for _ in range(40):
            if proto == "http1":
                s = connect(front.http_port, small=True)
                s.sendall(b"GET /many/ HTTP/1.1\r\nHost: x\r\n\r\n")  # 28 bytes
                held.append(s)
            else:
                c = H2Client(front.https_port, small=True)
                c.request("/many/")
                held.append(c.sock)
        return held

    with measured(front, attack) as grown:
        assert fetch(front, proto, "/many/") == many
        assert front.served() and front.served(https=True)
    # 400 KiB a client; a server that made the page whole held megabytes for each.
    assert grown < 40 * 400 * SLACK, grown


def test_listing_streams_of_one_connection_share_its_answer_budget(front, many):
    """A client gives a connection all the window it wants but no stream more than its first
    64 KiB, and reads what comes: its sixteen running listings may not each keep a piece past
    the connection's budget for answers held in memory."""
    warmed(front, many)

    def attack():
        clients = []
        for _ in range(4):
            c = H2Client(front.https_port)
            c.conn.increment_flow_control_window(1 << 30)
            for _ in range(16):
                c.request("/many/", send=False)
            c.flush()
            clients.append(c)
        for c in clients:
            threading.Thread(target=drain, args=(c.sock,), daemon=True).start()
        return [c.sock for c in clients]

    with measured(front, attack) as grown:
        assert fetch(front, "h2", "/many/") == many
    # Sixteen pieces a connection would be 3 MiB; the budget is 1 MiB, and one piece past it.
    assert grown < 4 * 2048 * SLACK, grown


def drain(s):
    """Reads and drops what comes on s until it closes."""
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass


# ---------------------------------------------------------------- descriptors


def test_out_of_descriptors_waits_and_recovers(tmp_path, tls_cert):
    root = tmp_path / "www"
    root.mkdir()
    (root / "a.txt").write_bytes(b"hello\n")
    http = free_port()

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, 48))

    server = Server(["-C=false", "-r", str(root), "-t=", "-l", "127.0.0.1:%d" % http],
                    preexec_fn=low_limit)
    proc = server.proc
    try:
        wait_listening(server, http)
        # The soft limit was raised to the hard one at start.
        limits = open("/proc/%d/limits" % proc.pid).read()
        assert re.search(r"Max open files\s+48\s+48", limits), limits
        # One exchange first: the sanitizers' runtime, the first time it checks an object's
        # type, needs a descriptor of its own, which it would not get with the table full.
        with socket.create_connection(("127.0.0.1", http), timeout=WAIT) as warm:
            warm.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            while warm.recv(65536):
                pass
        idle = [socket.create_connection(("127.0.0.1", http)) for _ in range(60)]
        time.sleep(0.5)
        cpu0 = _cpu(proc.pid)
        time.sleep(2.0)
        # Out of descriptors, the accept loop pauses instead of spinning (a spinning loop would
        # use all of the two seconds)...
        used = _cpu(proc.pid) - cpu0
        # (A sanitizer's runtime keeps threads of its own busy now and then.)
        assert used < (1.0 if SANITIZED else 0.5), used
        assert proc.poll() is None
        for s in idle:
            s.close()
        # ... and serves again once clients go.
        deadline = time.monotonic() + WAIT
        while True:
            r = subprocess.run(["curl", "-s", "--max-time", "2", "http://127.0.0.1:%d/a.txt" % http],
                               capture_output=True)
            if r.stdout == b"hello\n":
                break
            assert time.monotonic() < deadline, "never served again"
        assert proc.poll() is None
    finally:
        server.stop()


def _cpu(pid):
    """User and system CPU seconds used so far by process pid."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- the completion line's time


@pytest.mark.parametrize("proto", ["http", "https"])
def test_a_file_that_shrinks_while_sent_ends_its_connection(front, proto):
    """HTTP/1: never fewer bytes than promised passed off as the whole answer; the connection
    ends short, and the next client is served."""
    path = front.root / "shrinking.bin"
    path.write_bytes(os.urandom(8 * 1024 * 1024))
    if proto == "https":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", front.https_port), timeout=WAIT))
    else:
        s = socket.create_connection(("127.0.0.1", front.http_port), timeout=WAIT)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /shrinking.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    got = s.recv(4096)
    assert got.startswith(b"HTTP/1.1 200 OK") and b"Content-Length: 8388608" in got
    os.truncate(path, 100_000)
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
    s.close()
    assert len(got.partition(b"\r\n\r\n")[2]) < 8 * 1024 * 1024
    assert front.served(https=proto == "https")


def test_a_file_that_shrinks_while_sent_over_http2_resets_only_its_stream(front):
    path = front.root / "shrinking.bin"
    path.write_bytes(os.urandom(8 * 1024 * 1024))
    c = H2Client(front.https_port)
    sid = c.request("/shrinking.bin")
    received = 0
    while received == 0:  # the answer has begun; the client gives no more window yet
        for ev in c.conn.receive_data(c.sock.recv(65536)):
            if isinstance(ev, h2.events.DataReceived):
                received += len(ev.data)
    os.truncate(path, 100_000)
    ended = None
    while ended is None:
        for ev in c.conn.receive_data(c.sock.recv(65536)):
            if isinstance(ev, h2.events.DataReceived):
                received += len(ev.data)
                c.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)):
                ended = ev
        c.flush()
    assert isinstance(ended, h2.events.StreamReset) and received < 8 * 1024 * 1024
    later = c.request("/a.txt")
    assert c.responses([later])[later] == (b"200", b"hello\n")
    c.close()


@pytest.mark.parametrize("args, proto", [
    (["--http1.1"], "HTTP/1.1"),
    (["--http1.1", "https"], "HTTP/1.1"),
    (["--http2", "https"], "HTTP/2.0"),
])
def test_completion_time_covers_a_slow_download(front, args, proto):
    size = 32 * 1024 * 1024
    with open(front.root / "huge.bin", "wb") as f:
        f.truncate(size)
    https = "https" in args
    url = ("https://127.0.0.1:%d" % front.https_port if https else
           "http://127.0.0.1:%d" % front.http_port) + "/huge.bin"
    flags = [a for a in args if a != "https"]
    # 32 MiB at 12 MiB/s: the kernel's socket buffers on loopback take several MiB at once,
    # but not all of it, so the last byte leaves the server well after a second.
    r = subprocess.run(["curl", "-sk", "--limit-rate", "12M", "-o", "/dev/null", "-w", "%{size_download}"]
                       + flags + [url], capture_output=True, timeout=WAIT * 3)
    assert r.stdout == str(size).encode()
    front.server.wait_for(lambda b: b"--> 200 OK" in b)
    m = re.search(r"INFO --> 200 OK - (\d+\.\d{3})ms - GET /huge\.bin$", front.log(), re.M)
    assert m, front.log()
    assert float(m.group(1)) >= 500.0, m.group(0)


# ---------------------------------------------------------------- TLS versions and ciphers


@pytest.mark.parametrize("args, accepted", [
    (["-tls1_3"], True),
    (["-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"], True),
    (["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"], True),
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True),
    (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], True),
    (["-tls1_2", "-cipher", "AES128-GCM-SHA256"], False),          # no forward secrecy
    (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"], False),       # not AEAD
])
def test_tls_versions_and_ciphers(front, args, accepted):
    # Without the system's configuration, whose floor could stop the client itself from
    # offering what it is asked to (then a refusal would prove nothing).
    env = dict(os.environ, OPENSSL_CONF="/dev/null")
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % front.https_port]
                       + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT, env=env)
    out = r.stdout.decode("utf-8", "replace")
    negotiated = re.search(r"Cipher is (\S+)", out)
    assert (r.returncode == 0 and negotiated is not None and negotiated.group(1) != "(NONE)") == accepted, out + r.stderr.decode()


def test_tls13_prefers_aes128_gcm(front):
    """Of the suites a client offers, the server's order decides: AES-128-GCM first, in TLS 1.3
    as in 1.2, whatever order the client lists them in."""
    env = dict(os.environ, OPENSSL_CONF="/dev/null")
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % front.https_port,
                        "-tls1_3", "-ciphersuites",
                        "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT, env=env)
    assert re.search(r"Cipher is TLS_AES_128_GCM_SHA256", r.stdout.decode()), r.stdout.decode()
