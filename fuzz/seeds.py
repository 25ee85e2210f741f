#!/usr/bin/env python3
"""Writes the seed corpora of the HTTP/1 reader and connection targets (corpus/http1_reader/,
corpus/connection/) from the shapes of the hostile tests: smuggling shapes, chunked bodies with
extensions and trailers, pipelined requests, empty lines, Host values, headers and bodies past
their caps, and HTTP/2 connections (frames made with the h2 package: SETTINGS, HEADERS, DATA,
RST_STREAM, WINDOW_UPDATE, PING, PRIORITY, GOAWAY). Run it by hand after changing a shape:

    python3 fuzz/seeds.py

Each seed starts with the bytes that fuzz::shape reads (fuzz_support.h): the read sizes, an
optional repeat, and the target's flags."""

import os
import struct

import h2.config
import h2.connection
import h2.settings

HERE = os.path.dirname(os.path.abspath(__file__))

# The connection target's flags (connection.cpp).
HTTP2, PREFACE, HOLD_OPEN = 1, 2, 4
READ_LIMIT_100 = 8


def shaped(stream, cuts=(255,), flags=0, repeat=None):
    """The input for `stream`: read in pieces of `cuts` (fuzz::shape's size bytes), with
    repeat=(offset, length, count) of the stream, and the target's flags."""
    assert 1 <= len(cuts) <= 4
    b0 = (len(cuts) - 1) | (4 if repeat else 0) | (flags << 3)
    out = bytes([b0]) + bytes(cuts)
    if repeat:
        off, length, count = repeat
        out += struct.pack(">HBH", off, length - 1, count)
    return out + stream


def repeated(prefix, piece, count, suffix=b"", **kw):
    """`prefix`, `piece` `count` times in all, then `suffix`."""
    return shaped(prefix + piece + suffix, repeat=(len(prefix), len(piece), count), **kw)


GET = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
CLOSE = b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"

HTTP1 = {
    "pipelined": GET + b"HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n" + CLOSE,
    "bodies": (b"POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"
               b"POST /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"3;ext=1\r\nabc\r\n0\r\nTrailer: t\r\n\r\n" + CLOSE),
    "http10": b"GET /a.txt HTTP/1.0\r\n\r\n",
    "http10-keepalive": (b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                         b"GET /list/ HTTP/1.0\r\n\r\n"),
    "http10-te": (b"POST /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + GET),
    "expect": b"PUT /a.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n",
    "long-length": b"PUT /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n",
    "empty-lines": b"\r\n\n" + GET + b"\r\n" + b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx\r\n" + CLOSE,
    "lone-cr": b"\r\n\rGET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "hosts": b"".join(b"GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % h for h in (
        b"[::1]:80", b"[v1.a:b]", b"example.com:", b"a%41b", b"a@b/c")),
    "host-space": b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
    "no-host": b"GET / HTTP/1.1\r\n\r\n",
    "two-hosts": b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
    "obs-fold": b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n  b\r\n\r\n",
    "absolute": b"GET http://x/a.txt?q=1 HTTP/1.1\r\nHost: x\r\n\r\nOPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
    "bad-target": b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
    "ranges": b"GET /big.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9,100-199,-5\r\n\r\n",
    "conditional": (b"GET /a.txt HTTP/1.1\r\nHost: x\r\n"
                    b"If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n"),
    "lf-only": b"GET / HTTP/1.1\nHost: x\n\n",
}
SMUGGLING = [b"Transfer-Encoding: gzip\r\n", b"Transfer-Encoding: xchunked\r\n",
             b"Transfer-Encoding:\r\n", b"Transfer-Encoding: chunked, gzip\r\n",
             b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
             b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
             b"Transfer-Encoding: gzip, chunked\r\n", b"Content-Length: 5\r\nContent-Length: 6\r\n",
             b"Transfer-Encoding : chunked\r\n", b"Content-Length: +5\r\n"]
for i, fields in enumerate(SMUGGLING):
    HTTP1["smuggling-%d" % i] = (b"POST /a.txt HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n"
                                 b"0\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")

# Past the caps, by the repeat.
REQUEST = b"GET /a.txt HTTP/1.1\r\nHost: x\r\n"
CAPS = {
    "header-over-cap": repeated(REQUEST, b"a:\r\n", 2100, b"\r\n"),
    "empty-lines-over-cap": repeated(b"", b"\r\n", 4200, GET),
    "trailer-over-cap": repeated(REQUEST + b"Transfer-Encoding: chunked\r\n\r\n0\r\n", b"x: y\r\n",
                                 1500, b"\r\n" + GET),
    "extension-over-cap": repeated(REQUEST + b"Transfer-Encoding: chunked\r\n\r\n5;", b"e", 9000,
                                   b"\r\nhello\r\n0\r\n\r\n" + GET),
    "drain-over-cap": repeated(REQUEST + b"Transfer-Encoding: chunked\r\n\r\n",
                               b"1;" + b"e" * 200 + b"\r\nx\r\n", 5300, b"0\r\n\r\n" + GET),
    "drain-under-cap": repeated(REQUEST + b"Content-Length: 1048576\r\n\r\n", b"b" * 256, 4096,
                                GET),
}


def h2_client():
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    c.initiate_connection()
    return c


def h2_headers(path, method="GET", extra=()):
    return [(":method", method), (":scheme", "https"), (":authority", "x"),
            (":path", path)] + list(extra)


def frame(kind, flags, sid, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + struct.pack(">I", sid) + payload


def h2_seeds():
    out = {}
    c = h2_client()
    for path in ("/a.txt", "/list/", "/big.txt", "/plain/x", "/site/index.html", "/nope"):
        c.send_headers(c.get_next_available_stream_id(), h2_headers(path), end_stream=True)
    out["requests"] = c.data_to_send()

    c = h2_client()
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, h2_headers("/a.txt", "POST", [("content-length", "4")]))
    c.send_data(sid, b"body")
    c.send_headers(sid, [("range", "bytes=0-0")], end_stream=True)
    c.send_headers(c.get_next_available_stream_id(), h2_headers("/a.txt", "HEAD"), end_stream=True)
    out["body-trailers-head"] = c.data_to_send()

    c = h2_client()
    c.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    for _ in range(20):
        c.send_headers(c.get_next_available_stream_id(), h2_headers("/big.txt"), end_stream=True)
    data = c.data_to_send()
    data += frame(0x8, 0, 0, struct.pack(">I", 65535))  # WINDOW_UPDATE on the connection
    data += frame(0x8, 0, 1, struct.pack(">I", 1000))
    data += frame(0x8, 0, 3, struct.pack(">I", 0x7FFFFFFF))  # overflows stream 3's window
    out["no-window"] = data

    c = h2_client()
    for i in range(10):
        sid = c.get_next_available_stream_id()
        c.send_headers(sid, h2_headers("/a.txt?reset=%d" % i), end_stream=True)
        c.reset_stream(sid)
    c.send_headers(c.get_next_available_stream_id(), h2_headers("/a.txt"), end_stream=True)
    out["resets"] = c.data_to_send()

    c = h2_client()
    data = c.data_to_send()
    block = c.encoder.encode(h2_headers("/a.txt"))
    data += frame(0x1, 0x5, 5, block) + frame(0x1, 0x5, 3, c.encoder.encode(h2_headers("/a.txt")))
    out["skipped-id"] = data

    c = h2_client()
    c.ping(b"12345678")
    sid = c.get_next_available_stream_id()
    c.prioritize(sid, weight=200, depends_on=0, exclusive=False)
    c.send_headers(sid, h2_headers("/plain/x", extra=[("x-big", "v" * 3000)]), end_stream=True)
    c.close_connection()
    out["ping-priority-goaway"] = c.data_to_send()

    # Over the request's 64 KiB header budget in CONTINUATION frames (the repeat makes them):
    # the stream is reset. Each frame holds two literal fields of a 100-byte value.
    c = h2_client()
    start = c.data_to_send()
    first = c.encoder.encode(h2_headers("/a.txt"))
    field = b"\x00\x01x\x64" + b"v" * 100
    continuation = frame(0x9, 0, 1, field * 2)
    last = frame(0x9, 0x4, 1, field)
    prefix = start + frame(0x1, 0x1, 1, first)
    out["header-budget"] = (prefix, continuation, 350, last)

    out["bad-preface"] = b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"
    return out


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    for name, stream in HTTP1.items():
        write("http1_reader", name, shaped(stream))
        write("http1_reader", name + "-bytewise", shaped(stream, cuts=(0, 2)))
        write("connection", "http1-" + name, shaped(stream))
    write("connection", "http1-hold-open", shaped(HTTP1["pipelined"][:-len(CLOSE)], cuts=(20,),
                                                  flags=HOLD_OPEN))
    write("connection", "http1-read-limit", shaped(HTTP1["pipelined"], flags=READ_LIMIT_100))
    write("connection", "http1-boom", shaped(b"GET /plain/boom HTTP/1.1\r\nHost: x\r\n\r\n" + GET))
    for name, data in CAPS.items():
        write("http1_reader", name, data)
        write("connection", "http1-" + name, data)
    for name, data in h2_seeds().items():
        if isinstance(data, tuple):
            prefix, piece, count, suffix = data
            write("connection", "h2-" + name,
                  repeated(prefix, piece, count, suffix, flags=HTTP2 | HOLD_OPEN))
            continue
        write("connection", "h2-" + name, shaped(data, flags=HTTP2 | HOLD_OPEN))
        write("connection", "h2-" + name + "-pieces", shaped(data, cuts=(8, 100), flags=HTTP2))
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    requests = h2_seeds()["requests"]
    assert requests.startswith(preface)
    write("connection", "h2-preface-given",
          shaped(requests[len(preface):], flags=HTTP2 | PREFACE | HOLD_OPEN))


if __name__ == "__main__":
    main()
