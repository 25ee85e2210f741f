"""The static file server through the wire: redirects, index pages, listings, content types,
conditional requests, byte ranges, HEAD and error pages, over HTTP/1.1 and HTTP/2 with real
curl; raw sockets for requests curl would tidy; a large file checked by its digest."""

import email.utils
import hashlib
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import WAIT, free_port, tls_context, wait_listening

SECRET = b"outside-the-document-root"
MTIME = 1700000000
MTIME_TEXT = "Tue, 14 Nov 2023 22:13:20 GMT"
TEXT = "text/plain; charset=utf-8"

LISTING = (
    b"<pre>\n"
    b"<a href=\".dot\">.dot</a>\n"
    b"<a href=\"%3Cx%3E&%27%22\">&lt;x&gt;&amp;&#39;&#34;</a>\n"
    b"<a href=\"a/\">a/</a>\n"
    b"<a href=\"a-b\">a-b</a>\n"
    b"<a href=\"./c:d\">c:d</a>\n"
    b"<a href=\"q%3F%23%25\">q?#%</a>\n"
    b"<a href=\"sp%20ace/\">sp ace/</a>\n"
    b"</pre>\n"
)


@pytest.fixture
def site(tmp_path):
    (tmp_path / "secret.txt").write_bytes(SECRET + b"\n")
    root = tmp_path / "www"
    root.mkdir()
    (root / "hello.html").write_bytes(b"<p>hello</p>\n")
    (root / "style.css").write_bytes(b"p { color: red }\n")
    (root / "page").write_bytes(b"\n <!DOCTYPE html><title>sniffed</title>\n")
    (root / "digits").write_bytes(b"0123456789")
    (root / ".dotfile").write_bytes(b"dot\n")
    (root / "sub").mkdir()
    (root / "sub" / "index.html").write_bytes(b"<h1>sub</h1>\n")
    (root / "link").symlink_to(tmp_path / "secret.txt")
    (root / "loop").symlink_to("loop")
    (root / "big.bin").write_bytes(os.urandom(5 * 1024 * 1024 + 17))
    lst = root / "list"
    lst.mkdir()
    (lst / "a").mkdir()
    (lst / "sp ace").mkdir()
    for name in ("a-b", "<x>&'\"", "c:d", "q?#%", ".dot"):
        (lst / name).write_bytes(b"")
    for p in (root / "digits", root / "hello.html", lst):
        os.utime(p, (MTIME, MTIME))
    return root


@pytest.fixture
def server(start_server, site, tls_cert):
    http, https = free_port(), free_port()
    cert, key = tls_cert
    s = start_server("-C=false", "-r", str(site), "-c", cert, "-k", key,
                     "-l", "127.0.0.1:%d" % http, "-t", "127.0.0.1:%d" % https)
    wait_listening(s, http, https)
    s.urls = {"h1": "http://127.0.0.1:%d" % http, "h1s": "https://127.0.0.1:%d" % https,
              "h2": "https://127.0.0.1:%d" % https}
    s.http_port = http
    return s


def fetch(server, proto, target, *args):
    """(status, headers with lower-case names, body) of one exchange made by curl."""
    flag = "--http1.1" if proto == "h1" else "--http2"
    r = subprocess.run(["curl", "-s", "-k", "-i", "--path-as-is", "--max-time", str(WAIT * 3), flag]
                       + list(args) + [server.urls[proto] + target],
                       capture_output=True, timeout=WAIT * 3 + 5)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if proto == "h2":
        assert lines[0].startswith("HTTP/2 "), lines[0]
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    return int(lines[0].split()[1]), headers, body


def raw_get(port, target):
    """One request sent as bytes, as curl would never send it; (status line, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    return lines[0], headers, body


def multipart_parts(content_type, body):
    """[(headers, bytes)] of a multipart/byteranges body, checking its framing."""
    m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", content_type)
    assert m, content_type
    b = m.group(1).encode()
    assert body.startswith(b"--" + b + b"\r\n") and body.endswith(b"\r\n--" + b + b"--\r\n")
    parts = []
    for chunk in body[len(b) + 4:-(len(b) + 8)].split(b"\r\n--" + b + b"\r\n"):
        head, _, data = chunk.partition(b"\r\n\r\n")
        hdrs = dict(l.split(": ", 1) for l in head.decode().split("\r\n"))
        parts.append((hdrs, data))
    return parts


PROTOS = ["h1", "h2"]


@pytest.mark.parametrize("proto", PROTOS)
def test_redirects_index_and_listing(server, proto):
    for target, location in [("/index.html?x=1&y", "./?x=1&y"), ("/sub?q=%20", "sub/?q=%20"),
                             ("/hello.html/?a=b", "../hello.html?a=b"),
                             ("/list/sp%20ace", "sp%20ace/")]:
        status, headers, body = fetch(server, proto, target)
        assert (status, headers.get("location")) == (301, location), target
        assert headers["cache-control"] == "no-cache, no-store, must-revalidate"

    status, headers, body = fetch(server, proto, "/sub/")
    assert (status, body) == (200, b"<h1>sub</h1>\n")
    assert headers["content-type"] == "text/html; charset=utf-8"

    status, headers, body = fetch(server, proto, "/list/")
    assert status == 200 and body == LISTING
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert headers["last-modified"] == MTIME_TEXT
    status, _, body = fetch(server, proto, "/list/", "-H", "If-Modified-Since: " + MTIME_TEXT)
    assert (status, body) == (304, b"")


@pytest.mark.parametrize("proto", PROTOS)
def test_files_types_and_conditions(server, proto):
    for target, ctype, body in [("/hello.html", "text/html; charset=utf-8", b"<p>hello</p>\n"),
                                ("/style.css", "text/css; charset=utf-8", b"p { color: red }\n"),
                                ("/page", "text/html; charset=utf-8",
                                 b"\n <!DOCTYPE html><title>sniffed</title>\n"),
                                ("/digits", TEXT, b"0123456789"),
                                ("/.dotfile", TEXT, b"dot\n"),
                                ("/link", TEXT, SECRET + b"\n")]:  # links are followed
        status, headers, got = fetch(server, proto, target)
        assert (status, got) == (200, body), target
        assert headers["content-type"] == ctype, target
        assert headers["content-length"] == str(len(body)), target
        assert headers["accept-ranges"] == "bytes", target

    status, headers, body = fetch(server, proto, "/digits", "-I")
    assert (status, body) == (200, b"")
    assert headers["content-length"] == "10" and headers["last-modified"] == MTIME_TEXT

    later = email.utils.formatdate(MTIME + 60, usegmt=True)
    earlier = email.utils.formatdate(MTIME - 60, usegmt=True)
    for hdr, status in [("If-Modified-Since: " + MTIME_TEXT, 304),
                        ("If-Modified-Since: " + later, 304),
                        ("If-Modified-Since: " + earlier, 200),
                        ("If-Unmodified-Since: " + earlier, 412),
                        ("If-None-Match: *", 304)]:
        got, headers, _ = fetch(server, proto, "/digits", "-H", hdr)
        assert got == status, hdr
        assert headers["last-modified"] == MTIME_TEXT


@pytest.mark.parametrize("proto", PROTOS)
def test_ranges(server, proto):
    status, headers, body = fetch(server, proto, "/digits", "-H", "Range: bytes=2-5")
    assert (status, body, headers["content-range"]) == (206, b"2345", "bytes 2-5/10")
    assert headers["content-length"] == "4"

    status, headers, body = fetch(server, proto, "/digits", "-H", "Range: bytes=-2,1-1, 4-")
    assert status == 206 and headers["content-length"] == str(len(body))
    assert multipart_parts(headers["content-type"], body) == [
        ({"Content-Range": "bytes 8-9/10", "Content-Type": TEXT}, b"89"),
        ({"Content-Range": "bytes 1-1/10", "Content-Type": TEXT}, b"1"),
        ({"Content-Range": "bytes 4-9/10", "Content-Type": TEXT}, b"456789"),
    ]

    status, headers, body = fetch(server, proto, "/digits", "-H", "Range: bytes=10-")
    assert (status, headers["content-range"]) == (416, "bytes */10")
    assert body == b"invalid range: failed to overlap\n"
    assert headers["content-type"] == TEXT and headers["x-content-type-options"] == "nosniff"

    # Ranges adding up to more than the file: the whole file instead.
    status, headers, body = fetch(server, proto, "/digits", "-H", "Range: bytes=0-7,2-9")
    assert (status, body) == (200, b"0123456789") and "content-range" not in headers


@pytest.mark.parametrize("proto", PROTOS)
def test_error_pages(server, proto):
    for target, status, body in [("/missing", 404, b"404 page not found\n"),
                                 ("/hello.html/x", 404, b"404 page not found\n"),
                                 ("/loop", 500, b"500 Internal Server Error\n")]:
        got, headers, data = fetch(server, proto, target)
        assert (got, data) == (status, body), target
        assert headers["content-type"] == TEXT and headers["x-content-type-options"] == "nosniff"
        assert headers["cache-control"] == "no-cache, no-store, must-revalidate"
        assert headers["content-length"] == str(len(body))


def test_nothing_above_the_root_over_a_raw_socket(server):
    for target in [b"/%2e%2e/secret.txt", b"/%2E%2E%2fsecret.txt", b"/..%2f..%2fsecret.txt",
                   b"/sub/%2e%2e/%2e%2e/secret.txt", b"/..\\secret.txt", b"/sub\\..\\..\\secret.txt",
                   b"/%5c..%5csecret.txt", b"/%2e%2e%00/secret.txt", b"/hello.html%00.png",
                   b"/%00"]:
        seen = []
        for _ in range(4):  # follow the route matcher's redirects to where they lead
            status, headers, body = raw_get(server.http_port, target)
            assert SECRET not in body, target
            seen.append(status)
            if " 301 " not in status or not headers["location"].startswith("/"):
                break
            target = headers["location"].encode()
        assert status.split()[1] in ("301", "404", "500"), (target, seen)
    # A NUL never cuts a name short: "/hello.html%00.png" is not "/hello.html".
    assert raw_get(server.http_port, b"/hello.html%00.png")[0] == \
        "HTTP/1.1 500 Internal Server Error"


@pytest.mark.parametrize("proto", PROTOS)
def test_large_file_whole_and_in_ranges(server, site, proto):
    data = (site / "big.bin").read_bytes()
    status, headers, body = fetch(server, proto, "/big.bin")
    assert status == 200 and hashlib.sha256(body).digest() == hashlib.sha256(data).digest()
    assert headers["content-length"] == str(len(data))
    assert headers["content-type"] == "application/octet-stream"

    status, headers, body = fetch(server, proto, "/big.bin", "-H", "Range: bytes=1000001-4000000")
    assert status == 206 and headers["content-range"] == "bytes 1000001-4000000/%d" % len(data)
    assert hashlib.sha256(body).digest() == hashlib.sha256(data[1000001:4000001]).digest()

    status, headers, body = fetch(server, proto, "/big.bin", "-H", "Range: bytes=0-99999,-2000000")
    parts = multipart_parts(headers["content-type"], body)
    assert status == 206 and len(body) == int(headers["content-length"])
    digest = lambda b: hashlib.sha256(b).hexdigest()
    assert [p[0]["Content-Range"] for p in parts] == [
        "bytes 0-99999/%d" % len(data), "bytes %d-%d/%d" % (len(data) - 2000000, len(data) - 1, len(data))]
    assert [digest(p[1]) for p in parts] == [digest(data[:100000]), digest(data[-2000000:])]


class Opens:
    """Counts the opens of the files in a directory with inotify: the kernel's own record of
    every time the server opened them. (Closes are watched too: the kernel folds identical
    events in a row into one, and each open is followed by its close.)"""

    IN_OPEN = 0x20
    IN_CLOSE_NOWRITE = 0x10

    def __init__(self, directory):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0
        assert self.libc.inotify_add_watch(self.fd, str(directory).encode(),
                                         self.IN_OPEN | self.IN_CLOSE_NOWRITE) >= 0

    def take(self, name):
        """The opens of `name` since the last call."""
        import struct
        time.sleep(0.05)  # (events are queued as the opens happen; give the last one a moment)
        count = 0
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return count
            at = 0
            while at < len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                entry = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                count += mask & self.IN_OPEN and entry == name

    def close(self):
        os.close(self.fd)


@pytest.mark.parametrize("proto", ["h1", "h1s", "h2"])
def test_every_request_reads_the_file_as_it_now_is(server, site, proto):
    """Nothing of a file is kept between requests: each one opens the file afresh (as counted
    by the kernel), so every change on disk shows in the very next answer, whatever stays the
    same (size, modification time) and however settled the file was before."""
    path = site / "edited.txt"
    path.write_bytes(b"first version\n")
    os.utime(path, (MTIME, MTIME))
    time.sleep(1.2)  # settled: no change for over a second
    opens = Opens(site)
    try:
        for _ in range(5):
            assert fetch(server, proto, "/edited.txt")[2] == b"first version\n"
        assert opens.take("edited.txt") == 5
        changes = [
            ("rewritten, same size and times", lambda: (path.write_bytes(b"other version\n"),
                                                        os.utime(path, (MTIME, MTIME))),
             (200, b"other version\n")),
            ("replaced by rename", lambda: ((site / "next.txt").write_bytes(b"third version\n"),
                                            os.utime(site / "next.txt", (MTIME, MTIME)),
                                            os.rename(site / "next.txt", path)),
             (200, b"third version\n")),
            ("removed", path.unlink, (404, b"404 page not found\n")),
        ]
        for what, change, (status, body) in changes:
            change()
            got = fetch(server, proto, "/edited.txt")
            assert (got[0], got[2]) == (status, body), what
        for i in range(20):  # edited again and again within the same instant
            path.write_bytes(b"version %05d\n" % i)
            assert fetch(server, proto, "/edited.txt")[2] == b"version %05d\n" % i
        assert opens.take("edited.txt") == 2 + 20  # (a file that is not there is not opened)
    finally:
        opens.close()


def test_answers_left_waiting_keep_their_bytes_while_others_are_served(server, site):
    """A connection writes its answer into a buffer its thread lends it for the exchange. Clients
    that pipeline a few MB of answers and read none leave theirs waiting on full sockets,
    holding those buffers, while other connections are served on the same threads; then they
    read on. Every body comes back byte for byte, over plain HTTP/1.1 and HTTPS, for sizes on
    and around the inline and piece boundaries (16 KiB, 64 KiB)."""

    sizes = [16383, 16384, 16385, 0, 1, 65535, 65536, 65537]
    files = {}
    for n in sizes:
        files[n] = os.urandom(n)
        (site / ("size-%d" % n)).write_bytes(files[n])
    https_port = int(server.urls["h1s"].rsplit(":", 1)[1])

    def connect(tls, receive_buffer=None):
        s = socket.socket()
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(WAIT * 3)
        s.connect(("127.0.0.1", https_port if tls else server.http_port))
        return tls_context().wrap_socket(s, server_hostname="localhost") if tls else s

    def ask(s, order):
        """A request for each size in order, all at once."""
        s.sendall(b"".join(b"GET /size-%d HTTP/1.1\r\nHost: x\r\n\r\n" % n for n in order))

    def answers(s, order):
        """Reads the answers to ask(s, order); the sizes whose answer is wrong."""
        data, at, wrong = b"", 0, []
        for n in order:
            while (end := data.find(b"\r\n\r\n", at)) < 0:
                data += s.recv(65536)
            length = int(re.search(rb"\r\nContent-Length: (\d+)", data[at:end]).group(1))
            while len(data) < end + 4 + length:
                data += s.recv(65536)
            if not data[at:].startswith(b"HTTP/1.1 200 ") or data[end + 4:end + 4 + length] != files[n]:
                wrong.append(n)
            data, at = data[end + 4 + length:], 0
        return wrong

    fast_done = threading.Event()
    failures = []

    def slow(tls):
        try:
            s = connect(tls, receive_buffer=4096)
            order = sizes * 32  # about 7.9 MB of answers, more than both socket buffers hold
            ask(s, order)
            fast_done.wait(WAIT * 5)
            failures.extend(("slow", tls, n) for n in answers(s, order))
            s.close()
        except Exception as e:  # noqa: BLE001 (reported below, with the thread's protocol)
            failures.append(("slow", tls, repr(e)))

    def fast(tls):
        try:
            s = connect(tls)
            for _ in range(4):
                ask(s, sizes)
                failures.extend(("fast", tls, n) for n in answers(s, sizes))
            s.close()
        except Exception as e:  # noqa: BLE001
            failures.append(("fast", tls, repr(e)))

    slow_threads = [threading.Thread(target=slow, args=(tls,)) for tls in (False, True) * 2]
    fast_threads = [threading.Thread(target=fast, args=(tls,)) for tls in (False, True) * 3]
    for t in slow_threads:
        t.start()
    time.sleep(0.5)  # the slow clients' answers fill their sockets and wait
    for t in fast_threads:
        t.start()
    for t in fast_threads:
        t.join(WAIT * 5)
    fast_done.set()
    for t in slow_threads:
        t.join(WAIT * 10)
    assert not failures, failures
    assert not any(t.is_alive() for t in slow_threads + fast_threads)
