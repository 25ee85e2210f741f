"""The HTTP front, black-box: listeners, TLS and ALPN, the route matcher's own redirects, the
handler chain and its request log, documents never served from above the root, and many
requests at once on both protocols. Real binary, real curl, raw sockets where curl would
tidy the request."""

import hashlib
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import (WAIT, free_port, listening_ports, make_cert, tls_context, wait_for,
                      wait_listening)

TIME = r"\d\d:\d\d:\d\d\.\d{3}"
NO_CACHE = {
    "cache-control": "no-cache, no-store, must-revalidate",
    "pragma": "no-cache",
    "expires": "0",
}
SECRET = "top-secret-outside-the-root"


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """A folder with cert.pem and key.pem for localhost and another pair (other-*.pem); made
    once (key generation is most of a test's set-up)."""
    d = tmp_path_factory.mktemp("tls")
    make_cert(d)
    make_cert(d, "other-", cn="other")
    return d


@pytest.fixture
def tree(tmp_path):
    """A document root with a secret file beside it (never to be served)."""
    (tmp_path / "secret.txt").write_text(SECRET + "\n")
    root = tmp_path / "www"
    root.mkdir()
    (root / "a.txt").write_text("hello\n")
    (root / "a b.txt").write_text("spaced\n")
    (root / "sub").mkdir()
    (root / "sub" / "c.txt").write_text("in sub\n")
    (root / "idx").mkdir()
    (root / "idx" / "index.html").write_text("<p>index</p>\n")
    (root / "etc").mkdir()
    (root / "etc" / "passwd").write_text("the root's own etc/passwd\n")
    big = os.urandom(3 * 1024 * 1024 + 123)
    (root / "big.bin").write_bytes(big)
    return root


@pytest.fixture
def start(start_server, tls_files, tree):
    """Starts vornserve over tree; by default on free loopback ports for both listeners, plain
    log."""

    def _start(*extra, http=True, https=True, wait=True, cert=None, key=None):
        http_port = free_port() if http else None
        https_port = free_port() if https else None
        args = ["-C=false", "-r", str(tree),
                "-c", str(cert or tls_files / "cert.pem"), "-k", str(key or tls_files / "key.pem"),
                "-l", "127.0.0.1:%d" % http_port if http else "",
                "-t", "127.0.0.1:%d" % https_port if https else ""]
        args += list(extra)
        server = start_server(*args, http_port=http_port, https_port=https_port)
        if wait:
            wait_listening(server, *[p for p in (http_port, https_port) if p is not None])
        return server

    return _start


def curl(*args, timeout=WAIT * 3):
    r = subprocess.run(["curl", "-s", "-k", "--max-time", str(timeout)] + list(args),
                       capture_output=True, timeout=timeout + 5)
    return r


def head_and_body(*args):
    """(status, headers with lower-case names, body bytes) from one curl exchange."""
    r = curl("-i", *args)
    assert r.returncode == 0, r.stderr
    raw = r.stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


def raw_exchange(port, data, timeout=WAIT):
    """Sends bytes, reads until the server closes; returns what came back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                break
            if not b:
                break
            chunks.append(b)
    return b"".join(chunks)


def parse_responses(data):
    """Splits HTTP/1.1 responses sent back to back (Content-Length framed)."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        assert sep, data
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        n = int(headers.get("content-length", "0"))
        out.append((lines[0], headers, rest[:n]))
        data = rest[n:]
    return out


# ---------------------------------------------------------------- listeners


def test_blank_addresses_start_nothing(start):
    server = start(http=False, https=False, wait=False)
    server.wait_for_lines(1)
    time.sleep(1.0)  # (nothing to wait for: that it stays up and writes nothing more is the point)
    assert server.proc.poll() is None
    lines = server.stderr_lines()
    assert len(lines) == 1 and re.fullmatch(TIME + r" INFO documentRoot is  .*/www", lines[0])


def test_one_blank_address_runs_only_the_other(start):
    only_http = start(https=False)
    assert curl("-o", "/dev/null", "-w", "%{http_code}", only_http.http("/a.txt")).stdout == b"200"
    assert "Starting https" not in only_http.stderr_text()

    only_https = start(http=False)
    r = curl("-o", "/dev/null", "-w", "%{http_code}", only_https.https("/a.txt"))
    assert r.stdout == b"200"
    assert "Starting http server" not in only_https.stderr_text()


@pytest.mark.parametrize("which", ["http", "https"])
def test_port_in_use_is_fatal(start, which):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        flag = "-l" if which == "http" else "-t"
        server = start(flag, "127.0.0.1:%d" % port, wait=False)
        assert server.wait_exit() == 1
    critical = [l for l in server.stderr_lines() if " CRITICAL " in l]
    assert len(critical) == 1
    assert re.fullmatch(TIME + r" CRITICAL listen tcp 127\.0\.0\.1:%d: bind: address already in use"
                        % port, critical[0]), critical


@pytest.mark.parametrize("which", ["http", "https"])
@pytest.mark.parametrize("port, message", [
    ("99999", "listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: invalid port"),
    ("65536", "listen tcp 127.0.0.1:65536: address 127.0.0.1:65536: invalid port"),
    ("000065536", "listen tcp 127.0.0.1:000065536: address 127.0.0.1:000065536: invalid port"),
    ("+8080", "listen tcp 127.0.0.1:+8080: address 127.0.0.1:+8080: invalid port"),
    ("-1", "listen tcp 127.0.0.1:-1: address 127.0.0.1:-1: invalid port"),
    (" 8080", "listen tcp 127.0.0.1: 8080: address 127.0.0.1: 8080: invalid port"),
    ("8080 ", "listen tcp 127.0.0.1:8080 : address 127.0.0.1:8080 : invalid port"),
    ("no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"),
])
def test_malformed_port_is_fatal(start, which, port, message):
    flag = "-l" if which == "http" else "-t"
    server = start(flag, "127.0.0.1:" + port, wait=False)
    assert server.wait_exit() == 1
    critical = [l for l in server.stderr_lines() if " CRITICAL " in l]
    assert len(critical) == 1, server.stderr_text()
    assert critical[0].split(" CRITICAL ", 1)[1] == message


@pytest.mark.parametrize("which", ["http", "https"])
@pytest.mark.parametrize("port", ["", "0", "http-alt", "65535"])
def test_accepted_ports_listen_where_asked(start, which, port):
    flag = "-l" if which == "http" else "-t"
    other = "-t" if which == "http" else "-l"
    want = socket.getservbyname(port, "tcp") if port == "http-alt" else int(port or 0)
    if want:
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", want))
            except OSError:
                pytest.skip("port %d is taken on this machine" % want)
    server = start(flag, "127.0.0.1:" + port, other, "", wait=False)
    ports = set()

    def listens():
        nonlocal ports
        assert server.running(), server.stderr_text()
        ports = listening_ports(server.proc.pid)
        return ports

    wait_for(listens, WAIT, "a listener")
    if want:
        assert ports == {want}
    else:
        assert len(ports) == 1 and 0 not in ports
    assert " CRITICAL " not in server.stderr_text()


@pytest.mark.parametrize("cert,key,message", [
    ("missing.pem", "key.pem", "open {d}/missing.pem: no such file or directory"),
    ("cert.pem", "missing.pem", "open {d}/missing.pem: no such file or directory"),
    ("junk.pem", "key.pem", "tls: failed to find any PEM data in certificate input"),
    ("cert.pem", "junk.pem", "tls: failed to find any PEM data in key input"),
    ("cert.pem", "other-key.pem", "tls: private key does not match public key"),
    ("adir", "key.pem", "read {d}/adir: is a directory"),
])
def test_bad_key_pair_is_fatal_beside_a_healthy_http_listener(start, tls_files, cert, key,
                                                               message):
    (tls_files / "junk.pem").write_text("not a pem file\n")
    (tls_files / "adir").mkdir(exist_ok=True)
    server = start(cert=tls_files / cert, key=tls_files / key, wait=False)
    # The HTTPS listener binds before loading the pair; either way the process ends.
    assert server.wait_exit() == 1
    lines = server.stderr_lines()
    critical = [l for l in lines if " CRITICAL " in l]
    assert critical == [critical[-1]] and lines[-1] == critical[0]
    expected = message.format(d=str(tls_files).rstrip("/"))
    assert critical[0].split(" CRITICAL ", 1)[1] == expected


def test_tls_offers_h2_and_http11(start):
    server = start()
    for flag, version in (("--http2", b"2"), ("--http1.1", b"1.1")):
        r = curl(flag, "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                 server.https("/a.txt"))
        assert r.stdout == version + b" 200", (flag, r.stdout, r.stderr)
    server.wait_log(r"INFO GET /a\.txt HTTP/2\.0$")
    server.wait_log(r"INFO GET /a\.txt HTTP/1\.1$")
    # An ALPN-less TLS client gets HTTP/1.1.
    with socket.create_connection(("127.0.0.1", server.https_port), timeout=WAIT) as s:
        with tls_context().wrap_socket(s) as t:
            assert t.selected_alpn_protocol() is None
            t.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                b = t.recv(65536)
                if not b:
                    break
                data += b
    assert data.startswith(b"HTTP/1.1 200 OK\r\n") and data.endswith(b"\r\n\r\nhello\n")


def test_tls_handshake_error_is_logged_plain(start):
    server = start()
    raw_exchange(server.https_port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    server.wait_log(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from "
                    r"127\.0\.0\.1:\d+: .+$")
    # ... and the listener goes on.
    assert curl("-o", "/dev/null", "-w", "%{http_code}", server.https("/a.txt")).stdout == b"200"


# ---------------------------------------------------------------- route matcher


@pytest.mark.parametrize("target,location", [
    ("/a/../b", "/b"),
    ("/a//b?x=1", "/a/b?x=1"),
    ("/./a.txt", "/a.txt"),
    ("/sub/./c.txt?q=%20", "/sub/c.txt?q=%20"),
    ("//a.txt", "/a.txt"),
    ("/vorn/latest/system", "/vorn/latest/system/"),
    ("/vorn/latest/system?k=v", "/vorn/latest/system/?k=v"),
    ("/vorn/latest/../latest/system", "/vorn/latest/system/"),
])
def test_matcher_redirects_without_log_or_no_cache_headers(start, target, location):
    server = start(https=False)
    data = raw_exchange(server.http_port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                           % target).encode())
    [(status, headers, body)] = parse_responses(data)
    assert status == "HTTP/1.1 301 Moved Permanently"
    assert headers["location"] == location
    assert not set(NO_CACHE) & set(headers), headers
    assert body == ('<a href="%s">Moved Permanently</a>.\n\n' % location).encode()
    # The follow-up is logged; the redirect itself left no line at all.
    assert curl("-o", "/dev/null", server.http("/a.txt")).returncode == 0
    server.wait_log(r"--> \d+ .* GET /a\.txt$")
    requests = [l for l in server.stderr_lines() if " INFO GET " in l or " INFO --> " in l]
    assert len(requests) == 2, requests


def test_matcher_redirect_over_http2_and_connect_is_not_cleaned(start):
    server = start()
    status, headers, _ = head_and_body("--http2", "--path-as-is", server.https("/sub/../a.txt"))
    assert status == 301 and headers["location"] == "/a.txt"
    assert not set(NO_CACHE) & set(headers)
    # CONNECT paths are taken as they are: no clean-path redirect.
    data = raw_exchange(server.http_port,
                        b"CONNECT /x/../a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert not data.startswith(b"HTTP/1.1 301"), data


def test_routes_and_methods(start):
    server = start()
    # Every method, whatever the host, reaches the system chain below its subtree (whose own
    # answer depends on the configuration service, absent here); the paths beside it reach
    # the file server.
    for url in (server.http, server.https):
        for method in ("GET", "POST", "DELETE", "PATCH"):
            status, headers, body = head_and_body("-X", method, "-H", "Host: elsewhere",
                                                  url("/vorn/latest/system/below/it"))
            assert body != b"404 page not found\n", (method, status)
            assert headers["cache-control"] == NO_CACHE["cache-control"]
            server.wait_log(r"INFO --> %d .* - %s /vorn/latest/system/below/it$" % (status, method))
        status, _, body = head_and_body(url("/vorn/latest/systemx"))
        assert (status, body) == (404, b"404 page not found\n")


# ---------------------------------------------------------------- chain and request log


def test_request_and_completion_lines(start):
    server = start()
    cases = [
        (["--http1.1", server.http("/a.txt?x=1&y")], "GET", "/a.txt?x=1&y", "HTTP/1.1", 200, "OK"),
        (["--http2", server.https("/nope")], "GET", "/nope", "HTTP/2.0", 404, "Not Found"),
        (["--http1.1", server.http("/a%20b.txt?")], "GET", "/a%20b.txt?", "HTTP/1.1", 200, "OK"),
        (["-I", "--http2", server.https("/a.txt")], "HEAD", "/a.txt", "HTTP/2.0", 200, "OK"),
        (["--http1.1", server.http("/index.html")], "GET", "/index.html", "HTTP/1.1", 301,
         "Moved Permanently"),
    ]
    for args, method, url, proto, code, reason in cases:
        before = len(server.stderr_lines())
        assert curl("-o", "/dev/null", *args).returncode == 0
        server.wait_log(r"--> %d .* %s %s$" % (code, method, re.escape(url)))
        # Only the levelled log's lines (a readiness probe may leave a handshake error).
        new = [l for l in server.stderr_lines()[before:] if re.match(TIME, l)]
        assert len(new) == 2, new
        assert re.fullmatch(TIME + " INFO " + re.escape("%s %s %s" % (method, url, proto)),
                            new[0]), new[0]
        assert re.fullmatch(TIME + r" INFO --> %d %s - \d+\.\d{3}ms - %s %s"
                            % (code, reason, method, re.escape(url)), new[1]), new[1]
    # The completion line's own line feed ends the record: no empty line follows.
    assert "\n\n" not in server.stderr_text()


def test_static_handler_debug_line(start):
    server = start("-d", https=False)
    assert curl("-o", "/dev/null", server.http("/a.txt")).returncode == 0
    server.wait_log(r"--> 200 OK")
    lines = server.stderr_lines()
    i = next(n for n, l in enumerate(lines) if " INFO GET /a.txt " in l)
    assert re.fullmatch(TIME + " DEBUG in FileServer wrapper, calling ServeHTTP for FileServer "
                        "handler", lines[i + 1]), lines[i:i + 3]


@pytest.mark.parametrize("path,status", [
    ("/a.txt", 200), ("/nope", 404), ("/index.html", 301), ("/sub", 301), ("/sub/", 200),
    ("/idx/", 200), ("/vorn/latest/system/", None),
])
def test_no_cache_headers_on_every_chained_response(start, path, status):
    server = start()
    for args in (["--http1.1", server.http(path)], ["--http2", server.https(path)],
                 ["--http1.1", server.https(path)]):
        got, headers, _ = head_and_body(*args)
        assert status is None or got == status, (args, got)
        for k, v in NO_CACHE.items():
            assert headers.get(k) == v, (args, headers)
        assert "date" in headers


def test_response_framing(start, tree):
    server = start()
    # Pipelined requests come back in order, each with its length.
    data = raw_exchange(server.http_port,
                        b"GET /sub/c.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                        b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                        b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
                        b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    responses = []
    rest = data
    # The HEAD answer carries a length but no body; split it by hand.
    for expect_body in (True, False, True, True):
        head, _, rest = rest.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in
                   (l.partition(":") for l in lines[1:])}
        n = int(headers["content-length"]) if expect_body else 0
        responses.append((lines[0], headers, rest[:n]))
        rest = rest[n:]
    assert rest == b""
    assert [r[0] for r in responses] == ["HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                         "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"]
    assert responses[0][2] == b"in sub\n"
    assert responses[1][1]["content-length"] == "6"
    assert responses[2][2] == b"404 page not found\n"
    assert responses[3][1]["connection"] == "close" and responses[3][2] == b"hello\n"

    # HTTP/1.0: closed after the answer unless keep-alive is asked for.
    data = raw_exchange(server.http_port, b"GET /a.txt HTTP/1.0\r\n\r\n")
    assert data.startswith(b"HTTP/1.0 200 OK\r\n") and data.endswith(b"hello\n")
    server.wait_log(r"INFO GET /a\.txt HTTP/1\.0$")
    # ... and kept open, saying so, when it is.
    data = raw_exchange(server.http_port, b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                          b"GET /a.txt HTTP/1.0\r\n\r\n")
    answers = data.split(b"HTTP/1.0 200 OK\r\n")
    assert len(answers) == 3 and answers[0] == b"", data
    heads = [a.split(b"\r\n\r\n")[0].split(b"\r\n") for a in answers[1:]]
    assert heads[0][-1] == b"Connection: keep-alive", heads[0]
    assert not [h for h in heads[1] if h.lower().startswith(b"connection:")], heads[1]

    # A large file arrives whole on each transport.
    want = hashlib.sha256((tree / "big.bin").read_bytes()).hexdigest()
    for args in (["--http1.1", server.http("/big.bin")], ["--http1.1", server.https("/big.bin")],
                 ["--http2", server.https("/big.bin")]):
        r = curl(*args)
        assert r.returncode == 0 and hashlib.sha256(r.stdout).hexdigest() == want, args


def test_malformed_requests_get_400(start):
    server = start()
    for req in (b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", b"GET nothing HTTP/1.1\r\nHost: x\r\n\r\n",
                b"NOT HTTP\r\n\r\n"):
        data = raw_exchange(server.http_port, req)
        assert data == (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        b"Connection: close\r\n\r\n400 Bad Request"), (req, data)
    assert curl("-o", "/dev/null", "-w", "%{http_code}", server.http("/a.txt")).stdout == b"200"
    # The same answer to a malformed target over HTTP/2, on a stream of its own.
    status, headers, body = head_and_body("--http2", "--path-as-is", server.https("/%zz"))
    assert (status, headers["content-type"], body) == (400, "text/plain; charset=utf-8",
                                                       b"400 Bad Request")


# ---------------------------------------------------------------- the document root's bounds


TRAVERSALS = [
    "/../secret.txt",
    "/../../../../etc/passwd",
    "/%2e%2e/secret.txt",
    "/%2E%2E/%2e%2e/etc/passwd",
    "/..%2fsecret.txt",
    "/sub/..%2f..%2fsecret.txt",
    "/%2e%2e%2fsecret.txt",
    "/sub/%2e%2e/%2e%2e/secret.txt",
    "/..\\secret.txt",
    "/sub\\..\\..\\secret.txt",
    "/%5c..%5csecret.txt",
    "/a.txt%00/../../secret.txt",
    "/%00/../secret.txt",
    "/secret.txt%00",
    "/../www/../secret.txt",
]


def follow(port, target, hops=5):
    """Requests target over a raw socket, following redirects; the final (status, body)."""
    for _ in range(hops):
        data = raw_exchange(port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                   % target).encode())
        [(status, headers, body)] = parse_responses(data)
        assert SECRET.encode() not in body
        if " 301 " not in status:
            return status, body
        loc = headers["location"]
        assert loc.startswith("/") or loc.startswith("."), loc
        if loc.startswith("."):
            return status, body
        target = loc
    raise AssertionError("redirect loop from " + target)


@pytest.mark.parametrize("target", TRAVERSALS)
def test_nothing_above_the_root(start, target):
    server = start(https=False)
    status, body = follow(server.http_port, target)
    # Whatever the answer, it comes from inside the root: the root's own etc/passwd at most.
    assert SECRET.encode() not in body
    assert status.split()[1] in ("200", "301", "400", "404", "500"), status
    if status.split()[1] == "200":
        assert body == b"the root's own etc/passwd\n", (target, body)


def test_nothing_above_the_root_over_http2(start):
    server = start()
    for target in TRAVERSALS:
        if "\\" in target:
            continue  # curl will not send a raw backslash in a URL
        r = curl("--http2", "--path-as-is", "-L", server.https(target))
        assert r.returncode == 0, (target, r.stderr)
        assert SECRET.encode() not in r.stdout, target


# ---------------------------------------------------------------- concurrency


def test_many_parallel_requests_on_both_protocols(start, tree):
    server = start()
    n = 200
    for proto, url in (("--http1.1", server.http), ("--http2", server.https),
                       ("--http1.1", server.https)):
        urls = []
        for i in range(n):
            urls.append(url("/sub/c.txt?n=%d" % i) if i % 2 else url("/a.txt?n=%d" % i))
        r = curl(proto, "--parallel", "--parallel-max", "50", "-w", "%{http_code}\n", *urls)
        assert r.returncode == 0, r.stderr
        out = r.stdout.decode()
        assert out.count("200\n") == n, out[:400]
        assert out.count("hello\n") == n // 2 and out.count("in sub\n") == n // 2
    # Every request was logged with its own pair of lines.
    server.wait_log(r" INFO --> 200 OK - ", count=3 * n)
    log = server.stderr_text()
    assert len(re.findall(r" INFO --> 200 OK - ", log)) == 3 * n


def test_options_star_is_answered_by_the_server_itself(start):
    server = start(https=False)
    data = raw_exchange(server.http_port,
                        b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    [(status, headers, body)] = parse_responses(data)
    assert status == "HTTP/1.1 200 OK" and headers["content-length"] == "0" and body == b""
    assert not set(NO_CACHE) & set(headers)
    assert "OPTIONS" not in server.stderr_text()


def test_client_leaving_mid_body_costs_only_its_connection(start):
    server = start()
    for port, wrap in ((server.http_port, False), (server.https_port, True)):
        for _ in range(5):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            if wrap:
                s = tls_context().wrap_socket(s)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            assert s.recv(100).startswith(b"HTTP/1.1 200 OK")
            # Leave with a reset while the server is still sending.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
    # Each of the ten still gets its completion line, with the status that was sent.
    server.wait_log(r"INFO --> 200 OK - .* - GET /big\.bin$", count=10)
    assert server.proc.poll() is None
    assert curl("-o", "/dev/null", "-w", "%{http_code}", server.http("/a.txt")).stdout == b"200"
