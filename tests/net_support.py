"""Helpers shared by the black-box test folders (each puts tests/ on its import path)."""
import random
import socket
import time


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port():
    """A loopback TCP port that nothing listens on.

    It is taken below the kernel's ephemeral range: a port the kernel hands out (to a bind on
    port 0 or to any outgoing connection of a test running beside this one) could be taken
    again between this choice and the server's bind, and a test would then talk to someone
    else's socket."""
    low, _ = _ephemeral_range()
    if low > 11024:
        for _ in range(200):
            port = random.randrange(10000, low)
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout=10.0, what="condition"):
    """Polls pred until it holds; fails the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)
