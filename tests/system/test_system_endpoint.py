"""The system interfaces endpoint end to end: the real vornserve, the real stand-in inidb,
a system configuration written here, real HTTP clients."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import SYSTEM, SYSTEM_INI, stop, wait_for

TIME = rb"^\d\d:\d\d:\d\d\.\d{3} "


def curl(*args):
    """Returns (status, headers as a lower-cased dict, body bytes)."""
    with tempfile.NamedTemporaryFile() as hdr:
        p = subprocess.run(["curl", "-sS", "-k", "-D", hdr.name, "-o", "-"] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        assert p.returncode == 0, p.stderr
        raw = open(hdr.name, "rb").read().decode("latin-1")
    blocks = [b for b in raw.split("\r\n\r\n") if b.strip()]
    lines = blocks[-1].split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, p.stdout


def log_lines(server, settle=5.0):
    """stderr lines with the time stamp cut off (plain layout). The completion line follows
    the last byte of its answer, so it may land just after the client has its answer: wait
    (a while at most) until every request line has its completion line. The handshake error
    that the readiness probe of the TLS port leaves is dropped: it may come late, among the
    others."""
    def lines_of(err):
        return [re.sub(TIME, b"", l) for l in err.split(b"\n")
                if l and b"http: TLS handshake error" not in l]

    def complete(err):
        lines = lines_of(err)
        requests = sum(1 for l in lines if re.fullmatch(rb"INFO \S+ \S+ HTTP/\d\.\d", l))
        return sum(1 for l in lines if l.startswith(b"INFO --> ")) >= requests

    server.wait_for(complete, settle, fail=False)
    return lines_of(server.stderr)


RICH_INI = (
    b"[general]\n"
    b"name = x\n"
    b"[interface::eth0]\n"
    b"v4address = 10.0.0.1/24\n"
    b"v6address = fe80::1/64\n"
    b"v4address = 10.0.0.2/24\n"
    b"V4ADDRESS = ignored\n"
    b"[interface::e]\n"
    b"v4address = 1.1.1.1\n"
    b"[interface::e1]\n"
    b"[interfaces:eth9]\n"
    b"v4address = 2.2.2.2\n"
    b"[Interface::eth3]\n"
    b"v4address = 3.3.3.3\n"
    b"[interface::odd]\n"
    b"v4address = <a>&'b' \"q\" 50% \x01\x7f caf\xc3\xa9 \xff end\n"
)

RICH_JSON = (
    b'{\n'
    b'    "interfaces": [\n'
    b'        {\n'
    b'            "name": "eth0",\n'
    b'            "v4address": "10.0.0.2/24",\n'
    b'            "v6address": "fe80::1/64"\n'
    b'        },\n'
    b'        {\n'
    b'            "name": "e1",\n'
    b'            "v4address": "",\n'
    b'            "v6address": ""\n'
    b'        },\n'
    b'        {\n'
    b'            "name": "odd",\n'
    b'            "v4address": "\\u003ca\\u003e\\u0026\'b\' \\"q\\" 50% \\u0001\x7f caf\xc3\xa9 \\ufffd end",\n'
    b'            "v6address": ""\n'
    b'        }\n'
    b'    ]\n'
    b'}'
)


def test_interfaces_document_and_log_lines(inidb, server_factory):
    inidb.write(SYSTEM_INI, RICH_INI)
    inidb.start()
    srv = server_factory()
    status, headers, body = curl(srv.http(SYSTEM))
    assert status == 200
    assert headers["content-type"] == "application/json; charset=utf-8"
    assert headers["cache-control"] == "no-cache, no-store, must-revalidate"
    assert headers["pragma"] == "no-cache" and headers["expires"] == "0"
    assert body == RICH_JSON

    odd_value = b"<a>&'b' \"q\" 50% \x01\x7f caf\xc3\xa9 \xff end"
    sections = [
        b"{general [{name x}]}",
        # values are read by name, so both occurrences read the last one
        b"{interface::eth0 [{v4address 10.0.0.2/24} {v6address fe80::1/64} "
        b"{v4address 10.0.0.2/24} {V4ADDRESS ignored}]}",
        b"{interface::e [{v4address 1.1.1.1}]}",
        b"{interface::e1 []}",
        b"{interfaces:eth9 [{v4address 2.2.2.2}]}",
        b"{Interface::eth3 [{v4address 3.3.3.3}]}",
        b"{interface::odd [{v4address " + odd_value + b"}]}",
    ]
    expected = [b"INFO GET /vorn/latest/system/ HTTP/1.1",
                b"INFO tree is: &{[" + b" ".join(sections) + b"]}"]
    for sec, name in zip(sections, [b"general", b"interface::eth0", b"interface::e",
                                    b"interface::e1", b"interfaces:eth9", b"Interface::eth3",
                                    b"interface::odd"]):
        expected.append(b"INFO section is " + sec)
        if len(name) > 12:
            expected.append(b"INFO prefix is " + name[:11])
            expected.append(b"INFO name is " + name[11:])
    lines = log_lines(srv)
    start = lines.index(expected[0])
    assert lines[start:start + len(expected)] == expected
    assert re.fullmatch(rb"INFO --> 200 OK - \d+\.\d{3}ms - GET /vorn/latest/system/",
                        lines[start + len(expected)])


def test_no_sections_gives_empty_list_never_null(inidb, server_factory):
    inidb.write(SYSTEM_INI, b"; nothing but a comment\n")
    inidb.start()
    srv = server_factory()
    status, _, body = curl(srv.http(SYSTEM))
    assert (status, body) == (200, b'{\n    "interfaces": []\n}')


def test_request_is_ignored(inidb, server_factory):
    inidb.write(SYSTEM_INI, b"[interface::eth0]\nv4address = 10.1.1.1/8\n")
    inidb.start()
    srv = server_factory()
    _, _, plain = curl(srv.http(SYSTEM))
    for args in (["-X", "POST", "-d", "payload", srv.http(SYSTEM)],
                 [srv.http("/vorn/latest/system/below/it?q=1&r")],
                 ["-H", "Accept: text/html", srv.http("/vorn/latest/system/?x")],
                 ["--http2", srv.https(SYSTEM)],
                 ["--http1.1", srv.https(SYSTEM)]):
        status, headers, body = curl(*args)
        assert (status, body) == (200, plain), args
        assert headers["content-type"] == "application/json; charset=utf-8"


def test_debug_lines_only_with_d(inidb, server_factory):
    inidb.write(SYSTEM_INI, b"[interface::eth0]\nv4address = 10.1.1.1/8\n")
    inidb.start()
    srv = server_factory(extra=["-d"])
    _, _, body = curl(srv.http(SYSTEM))
    lines = log_lines(srv)
    assert b"DEBUG connecting to inidb" in lines
    joined = b"\n".join(lines)
    assert b"DEBUG returning: " + body in joined


def test_service_not_running_answers_500_with_one_error_line(inidb, server_factory):
    inidb.write(SYSTEM_INI, b"[interface::eth0]\n")   # written, but the service is never started
    srv = server_factory()
    status, headers, body = curl(srv.http(SYSTEM))
    assert (status, body) == (500, b"")
    assert "content-type" not in headers
    assert headers["cache-control"] == "no-cache, no-store, must-revalidate"
    lines = log_lines(srv)
    assert lines.count(b"ERROR failed to connect to inidb: Connect failed") == 1
    assert [l for l in lines if l.startswith(b"ERROR")] == [b"ERROR failed to connect to inidb: Connect failed"]
    assert any(re.fullmatch(rb"INFO --> 500 Internal Server Error - \d+\.\d{3}ms - GET /vorn/latest/system/", l)
               for l in lines)
    # the binding's own diagnostic lines go to standard output
    wait_for(lambda: "Connect failed\n" in srv.stdout_text(), what="the binding's lines")
    out = srv.stdout_text()
    assert "asked to open connection to /etc/sarn/system.ini at %s\n" % inidb.socket in out
    assert re.search(r"returning &\{-?\d+ /etc/sarn/system.ini\}, Connect failed\n", out)


def test_file_change_seen_by_next_request(inidb, server_factory):
    inidb.write(SYSTEM_INI, b"[interface::eth0]\nv4address = 10.0.0.1/24\n")
    inidb.start()
    srv = server_factory()
    assert b'"10.0.0.1/24"' in curl(srv.http(SYSTEM))[2]
    inidb.write(SYSTEM_INI, b"[interface::eth0]\nv4address = 10.9.9.9/24\n[interface::eth1]\n")
    # the service reads a file afresh once no connection holds it
    body = curl(srv.http(SYSTEM))[2]
    assert b'"10.9.9.9/24"' in body and b'"eth1"' in body


@pytest.mark.parametrize("proto", ["http1", "http2"])
def test_hundred_concurrent_requests(inidb, server_factory, tmp, proto):
    ini = b"".join(b"[interface::eth%d]\nv4address = 10.0.0.%d/24\nv6address = fe80::%d/64\n" % (i, i, i)
                   for i in range(8))
    ini += b"".join(b"[other%d]\na = 1\nb = 2\nc = 3\nd = 4\n" % i for i in range(8))
    inidb.write(SYSTEM_INI, ini)
    inidb.start()
    srv = server_factory()
    expected = curl(srv.http(SYSTEM))[2]
    assert expected.count(b'"name"') == 8
    outdir = os.path.join(tmp, "out-" + proto)
    os.makedirs(outdir)
    if proto == "http1":
        args = ["--http1.1", srv.http(SYSTEM) + "?i=[1-100]"]
    else:
        args = ["--http2", srv.https(SYSTEM) + "?i=[1-100]"]
    p = subprocess.run(["curl", "-sS", "-k", "-Z", "--parallel-max", "100", "-o", outdir + "/#1.json",
                        "-w", "%{http_code} %{http_version}\n"] + args,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert p.returncode == 0, p.stderr
    codes = p.stdout.decode().split("\n")[:-1]
    want_version = "1.1" if proto == "http1" else "2"
    assert codes == ["200 " + want_version] * 100
    for i in range(1, 101):
        with open(os.path.join(outdir, "%d.json" % i), "rb") as f:
            assert f.read() == expected, i


def test_service_killed_in_flight_every_request_answered(inidb, server_factory, tmp):
    inidb.write(SYSTEM_INI, b"".join(b"[interface::eth%d]\nv4address = 10.0.0.%d/24\n" % (i, i)
                                     for i in range(20)))
    inidb.start()
    srv = server_factory()
    results = []

    def client():
        for _ in range(30):
            p = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                srv.http(SYSTEM)],
                               stdout=subprocess.PIPE, timeout=60)
            results.append(p.stdout)

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    inidb.proc.send_signal(signal.SIGKILL)
    for t in threads:
        t.join(timeout=90)
    assert len(results) == 120
    assert set(results) <= {b"200", b"500"} and b"500" in results
    assert srv.proc.poll() is None
    # and once the service is back, answers are complete again
    os.unlink(inidb.socket)
    inidb.start()
    status, _, body = curl(srv.http(SYSTEM))
    assert status == 200 and body.count(b'"name"') == 20


def test_hung_service_stalls_only_its_own_requests(tmp, server_factory):
    # A service that accepts connections and never answers.
    sock_path = os.path.join(tmp, "hung.sock")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(sock_path)
    listener.listen(64)
    accepted = []
    stop_flag = threading.Event()

    def accept_forever():
        listener.settimeout(0.1)
        while not stop_flag.is_set():
            try:
                accepted.append(listener.accept()[0])
            except socket.timeout:
                pass

    acceptor = threading.Thread(target=accept_forever)
    acceptor.start()
    try:
        srv = server_factory(sock=sock_path)
        hung = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", srv.http(SYSTEM)])
                for _ in range(8)]
        wait_for(lambda: len(accepted) >= 1, what="a system request waiting on the service")
        for args in (["--http1.1", srv.http("/small.txt")], ["--http2", srv.https("/small.txt")]):
            status, _, body = curl("--max-time", "10", *args)
            assert (status, body) == (200, b"static file\n")
        assert all(p.poll() is None for p in hung)
        for p in hung:
            stop(p)
    finally:
        stop_flag.set()
        acceptor.join()
        for c in accepted:
            c.close()
        listener.close()
