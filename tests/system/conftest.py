"""Fixtures: the real stand-in inidb service and the real vornserve (tests/net_support.py), on
temporary paths and free loopback ports, with a system configuration written by the test."""
import os
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from net_support import BUILD_DIR as BUILD  # noqa: E402,F401  # (the tests take these from here)
from net_support import (Inidb, Server, free_port, make_cert, tls_context,  # noqa: E402,F401
                         wait_for, wait_listening)

SYSTEM = "/vorn/latest/system/"
SYSTEM_INI = "etc/sarn/system.ini"


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=10)


@pytest.fixture
def tmp():
    with tempfile.TemporaryDirectory(prefix="vorn-system-") as d:
        yield d


@pytest.fixture
def inidb(tmp):
    """The service, not yet started: the test writes its configuration first."""
    s = Inidb(tmp)
    yield s
    s.kill()


@pytest.fixture
def server_factory(tmp, inidb):
    """make(extra=(), sock=None, prefix=()) starts vornserve on both listeners over tmp/www
    (holding small.txt), talking to inidb's socket (or sock), and waits until it listens."""
    servers = []
    docroot = os.path.join(tmp, "www")
    os.makedirs(docroot, exist_ok=True)
    with open(os.path.join(docroot, "small.txt"), "w") as f:
        f.write("static file\n")
    cert, key = make_cert(tmp)

    def make(extra=(), sock=None, prefix=()):
        if prefix:  # run as another user (through setpriv): it must read its key
            os.chmod(key, 0o644)
        http_port, https_port = free_port(), free_port()
        srv = Server(["-C=false", "-s", sock or inidb.socket, "-l", "127.0.0.1:%d" % http_port,
                      "-t", "127.0.0.1:%d" % https_port, "-c", cert, "-k", key, "-r", docroot]
                     + list(extra), prefix=prefix, http_port=http_port, https_port=https_port,
                     docroot=docroot)
        servers.append(srv)
        wait_listening(srv, http_port, https_port)
        return srv

    yield make
    for s in servers:
        s.stop()
