"""Bounded load on loopback, in one asyncio process: many HTTP/1.1 keep-alive connections and
many HTTP/2 connections with many streams each, all open at once, asking for small and large
static files, byte ranges and the system endpoint, with slow clients that send their requests
a byte at a time among them. Every answer is checked byte for byte; afterwards the server's
descriptors go back to their idle count and its memory to near its idle level.

Run by CTest as its own test (system_load); pytest does not collect it with the folder."""
import asyncio
import os
import random
import resource
import ssl
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

from test_system_endpoint import curl
from conftest import SYSTEM, SYSTEM_INI
from net_support import wait_for

SANITIZE = os.environ.get("VORN_SANITIZE", "")
# Full size in the optimised build. The sanitizer builds run the same mix smaller: the same
# paths are covered, and their slowdown (5-15x) would make the full size take many minutes.
if not SANITIZE:
    H1_CONNS, H2_CONNS, H2_STREAMS, SLOW = 1000, 100, 100, 40
elif "thread" in SANITIZE:
    H1_CONNS, H2_CONNS, H2_STREAMS, SLOW = 100, 10, 40, 5
else:
    H1_CONNS, H2_CONNS, H2_STREAMS, SLOW = 200, 20, 50, 10
H1_REQUESTS = 3  # per HTTP/1.1 connection, one after the other on the same connection



def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Files:
    """The document root's files: small ones (below and above the server's inline size) and
    two large ones, with their bytes for the checks."""

    def __init__(self, root):
        rnd = random.Random(14)
        self.data = {}
        for i in range(40):
            self.data["/s%d.bin" % i] = rnd.randbytes(rnd.choice([1, 700, 4096, 15000, 17000, 40000]))
        self.data["/large1.bin"] = rnd.randbytes(1 << 20)
        self.data["/large2.bin"] = rnd.randbytes(3 << 20)
        for name, body in self.data.items():
            with open(os.path.join(root, name.lstrip("/")), "wb") as f:
                f.write(body)
        self.small = [n for n in self.data if n.startswith("/s")]


class Plan:
    """What one request asks for and what its answer must be."""

    def __init__(self, files, system_body, rnd):
        kind = rnd.random()
        self.range = None
        if kind < 0.15:
            self.path, self.body = SYSTEM, system_body
        elif kind < 0.20:
            self.path = rnd.choice(["/large1.bin", "/large2.bin"])
            self.body = files.data[self.path]
        else:
            self.path = rnd.choice(files.small)
            self.body = files.data[self.path]
            if kind < 0.45 and len(self.body) > 2:
                a = rnd.randrange(len(self.body) - 1)
                b = rnd.randrange(a, len(self.body))
                self.range = (a, b)
        self.status = 206 if self.range else 200

    def headers(self):
        return [("range", "bytes=%d-%d" % self.range)] if self.range else []

    def check(self, status, headers, body):
        assert status == self.status, (self.path, self.range, status)
        if self.range:
            a, b = self.range
            assert headers.get("content-range") == "bytes %d-%d/%d" % (a, b, len(self.body))
            assert body == self.body[a:b + 1], (self.path, self.range)
        else:
            assert body == self.body, (self.path, len(body), len(self.body))


async def read_h1_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        if line:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = bytearray()
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            body += await reader.readexactly(size)
            await reader.readexactly(2)
        return status, headers, bytes(body)
    return status, headers, await reader.readexactly(int(headers.get("content-length", "0")))


async def h1_connection(port, plans, slow, opened, all_open, tally):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    opened[0] += 1
    if opened[0] == H1_CONNS + H2_CONNS:
        all_open.set()
    await all_open.wait()  # every connection of the test is open before any asks
    try:
        for plan in plans:
            req = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % plan.path
            req += "".join("%s: %s\r\n" % h for h in plan.headers()) + "\r\n"
            if slow:
                for b in req.encode():
                    writer.write(bytes([b]))
                    await writer.drain()
                    await asyncio.sleep(0.003)
            else:
                writer.write(req.encode())
            status, headers, body = await read_h1_response(reader)
            plan.check(status, headers, body)
            tally["h1"] += 1
    finally:
        writer.close()
        await writer.wait_closed()


async def h2_connection(port, plans, opened, all_open, tally):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx, limit=1 << 20)
    assert writer.get_extra_info("ssl_object").selected_alpn_protocol() == "h2"
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                header_encoding="utf-8"))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 24})
    conn.increment_flow_control_window(1 << 30)
    writer.write(conn.data_to_send())
    opened[0] += 1
    if opened[0] == H1_CONNS + H2_CONNS:
        all_open.set()
    await all_open.wait()

    streams = {}
    for plan in plans:
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"),
                                (":authority", "127.0.0.1"), (":path", plan.path)] + plan.headers(),
                          end_stream=True)
        streams[sid] = [plan, None, {}, bytearray()]
    writer.write(conn.data_to_send())
    left = len(streams)
    try:
        while left:
            data = await reader.read(1 << 16)
            assert data, "connection closed with %d streams unanswered" % left
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    st = streams[ev.stream_id]
                    st[2] = dict(ev.headers)
                    st[1] = int(st[2][":status"])
                elif isinstance(ev, h2.events.DataReceived):
                    streams[ev.stream_id][3] += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    plan, status, headers, body = streams[ev.stream_id]
                    plan.check(status, headers, bytes(body))
                    tally["h2"] += 1
                    left -= 1
                elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    raise AssertionError("server ended a stream: %r" % ev)
            writer.write(conn.data_to_send())
        conn.close_connection()
        writer.write(conn.data_to_send())
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except (ssl.SSLError, ConnectionError):
            pass


async def sample_peak(pid, peak, done):
    while not done.is_set():
        peak[0] = max(peak[0], rss_kib(pid))
        await asyncio.sleep(0.1)


async def run_load(srv, files, system_body, peak):
    rnd = random.Random(1400)
    done = asyncio.Event()
    sampler = asyncio.ensure_future(sample_peak(srv.proc.pid, peak, done))
    opened, all_open = [0], asyncio.Event()
    tally = {"h1": 0, "h2": 0}
    tasks = []
    for i in range(H1_CONNS):
        plans = [Plan(files, system_body, rnd) for _ in range(H1_REQUESTS)]
        tasks.append(h1_connection(srv.http_port, plans, i < SLOW, opened, all_open, tally))
    for _ in range(H2_CONNS):
        plans = [Plan(files, system_body, rnd) for _ in range(H2_STREAMS)]
        tasks.append(h2_connection(srv.https_port, plans, opened, all_open, tally))
    try:
        await asyncio.gather(*tasks)
    finally:
        done.set()
        await sampler
    return tally


def test_load_mix(inidb, server_factory):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 8192)
    assert want >= H1_CONNS + H2_CONNS + 100, "RLIMIT_NOFILE hard limit %d is too low" % hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

    inidb.write(SYSTEM_INI, "".join(
        "[interface::eth%d]\nv4address = 10.0.0.%d/24\nv6address = fe80::%d/64\n" % (i, i, i)
        for i in range(6)))
    inidb.start()
    srv = server_factory()  # inherits the raised limit
    files = Files(srv.docroot)
    status, _, system_body = curl(srv.http(SYSTEM))
    assert status == 200 and system_body.count(b'"name"') == 6
    pid = srv.proc.pid
    # Idle: after one request of each kind, so that lazily made pools count as idle.
    assert curl(srv.http("/s0.bin"))[0] == 200
    assert curl("--http2", "-k", srv.https("/s1.bin"))[0] == 200
    time.sleep(0.5)
    idle_fds, idle_rss = fd_count(pid), rss_kib(pid)

    peak = [idle_rss]
    start = time.monotonic()
    tally = asyncio.run(run_load(srv, files, system_body, peak))
    took = time.monotonic() - start
    assert tally == {"h1": H1_CONNS * H1_REQUESTS, "h2": H2_CONNS * H2_STREAMS}
    assert srv.proc.poll() is None
    wait_for(lambda: fd_count(pid) <= idle_fds, timeout=30,
             what="the server's descriptors to go back to %d (now %d)" % (idle_fds, fd_count(pid)))
    time.sleep(1)
    after = rss_kib(pid)
    print("load: %d HTTP/1.1 connections x %d requests, %d HTTP/2 connections x %d streams, "
          "%d answers checked in %.1f s; descriptors %d idle, back to %d; RSS %d KiB idle, "
          "%d KiB at peak, %d KiB after"
          % (H1_CONNS, H1_REQUESTS, H2_CONNS, H2_STREAMS, tally["h1"] + tally["h2"], took,
             idle_fds, fd_count(pid), idle_rss, peak[0], after))
    # Near idle: what the connections took is given back, apart from a little that the
    # allocator keeps (the sanitizers' allocators keep freed memory in quarantine).
    slack_kib = 16 * 1024 if not SANITIZE else 256 * 1024
    assert after - idle_rss < slack_kib, "RSS %d KiB idle, %d KiB after the load" % (idle_rss, after)
    # And it still answers.
    assert curl(srv.http("/s2.bin"))[2] == files.data["/s2.bin"]
