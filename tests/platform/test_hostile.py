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


def test_a_directory_swapped_for_a_link_never_leads_out(service, clients, base):
    """A path flips between a real directory and a link out of the root while clients open
    and flush it: no client ever reads the outside file, and it is never written."""
    outside = os.path.join(base, "outside")
    os.makedirs(outside)
    secret = "[s]\ne=secret\n"
    with open(os.path.join(outside, "a.ini"), "w") as f:
        f.write(secret)
    real = service.path("etc")
    hold = service.path("etc.hold")
    os.makedirs(real)
    with open(os.path.join(real, "a.ini"), "w") as f:
        f.write("[s]\ne=inside\n")
    stop = threading.Event()

    def flip():
        # The real directory steps aside for a link out of the root, and comes back.
        while not stop.is_set():
            os.rename(real, hold)
            os.symlink(outside, real)
            time.sleep(0.0005)
            os.remove(real)
            os.rename(hold, real)
            time.sleep(0.0005)

    flipper = threading.Thread(target=flip)
    flipper.start()
    seen = set()
    try:
        c = clients()
        deadline = time.time() + 3
        while time.time() < deadline:
            code, handle = c.open("/etc/a.ini")
            if code != 0:
                continue
            seen.add(c.cmd("get", handle, "s", "e", "none"))
            c.cmd("put", handle, "s", "e", "written")
            c.cmd("flush", handle)
            c.cmd("destroy", handle)
    finally:
        stop.set()
        flipper.join()
    assert "get secret" not in seen
    assert "get inside" in seen or "get written" in seen
    with open(os.path.join(outside, "a.ini")) as f:
        assert f.read() == secret
    assert os.listdir(outside) == ["a.ini"]
    assert service.proc.poll() is None
