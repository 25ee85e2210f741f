"""Fixtures for the vornserve black-box tests: the real binary started with given arguments on
free loopback ports (tests/net_support.py), a temporary document root and a self-signed
certificate."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The tests take these from here.
from net_support import (SANITIZED, VORNSERVE, WAIT, Server, free_port,  # noqa: E402,F401
                         listening_ports, make_cert, run_vornserve, start_server, tls_context,
                         wait_for, wait_listening)

TIME = r"\d\d:\d\d:\d\d\.\d\d\d"


@pytest.fixture
def docroot(tmp_path):
    """A temporary document root with a small index page."""
    root = tmp_path / "www"
    root.mkdir()
    (root / "index.html").write_bytes(b"<html><body>vorn</body></html>\n")
    return root


@pytest.fixture(scope="session")
def tls_cert(tmp_path_factory):
    """(cert path, key path) of a self-signed certificate for localhost and 127.0.0.1."""
    return make_cert(tmp_path_factory.mktemp("tls"), san="DNS:localhost,IP:127.0.0.1")
