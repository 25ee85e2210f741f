"""The stand-in service against clients that hold its memory or race its file checks."""
import os
import shutil
import socket
import struct
import threading
import time

from conftest import Client, wait_for

MIB = 1 << 20


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def test_many_half_sent_requests_cost_a_bounded_total(service, clients):
    """50 clients each announce a 1 MiB request and send all of it but the last byte."""
    path = service.write("f.ini", "[s]\ne=1\n")
    before = rss_kib(service.proc.pid)
    crowd = []
    try:
        for _ in range(50):
            s = socket.socket(socket.AF_UNIX)
            s.connect(service.socket)
            s.settimeout(10)
            # A put of a value just under the limit, short by one byte.
            body_len = MIB - 64
            s.sendall(struct.pack(">I", body_len))
            try:
                s.sendall(b"\x04" + b"\0" * (body_len - 2))
            except OSError:
                pass  # turned away part of the way: that is the cap at work
            crowd.append(s)
        wait_for(lambda: any("too many unfinished requests" in l for l in service.log_lines()),
                 what="the service to turn a hoarder away")
        grown = rss_kib(service.proc.pid) - before
        # The cap is 16 MiB in all; without it this is 50 MiB and more.
        assert grown < 32 * 1024, "the service grew by %d KiB" % grown
        # Whoever keeps a connection is still served, and so is a newcomer.
        c = clients()
        code, handle = c.open(path)
        assert code == 0
        assert c.cmd("get", handle, "s", "e", "x") == "get 1"
    finally:
        for s in crowd:
            s.close()
    assert service.proc.poll() is None
    # With the hoarders gone, a request of the largest size goes through again.
    c = clients()
    code, handle = c.open(path)
    assert code == 0
    assert c.cmd("put", handle, "s", "big", "v" * (MIB - 1024)) == "put 0"
