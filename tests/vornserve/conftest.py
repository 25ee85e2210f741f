"""Shared fixtures for the vornserve black-box tests: the real binary started with given
arguments on free loopback ports, a temporary document root, a self-signed certificate made
with openssl, standard error collected as it arrives, and every process killed at the end."""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from net_support import free_port  # noqa: E402  # free_port is there for the tests too

BUILD_DIR = os.environ.get("VORN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
VORNSERVE = os.path.join(BUILD_DIR, "vornserve", "vornserve")
SANITIZED = bool(os.environ.get("VORN_SANITIZE"))
# Sanitizer builds start and run slower.
WAIT = 30.0 if SANITIZED else 10.0

ANSI = re.compile(r"\x1b\[[0-9]*m")
TIME = r"\d\d:\d\d:\d\d\.\d\d\d"


def run_vornserve(*args, timeout=None):
    """Runs vornserve to its end (for the outcomes that exit); returns the CompletedProcess
    with stdout and stderr as bytes."""
    return subprocess.run([VORNSERVE] + list(args), capture_output=True, timeout=timeout or WAIT,
                          stdin=subprocess.DEVNULL)


class Server:
    """A running vornserve. stderr is read on a thread of its own so the server never
    blocks on a full pipe; tests wait for what they expect to appear."""

    def __init__(self, args, cwd=None, env=None):
        self.args = [VORNSERVE] + list(args)
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=cwd, env=env)
        self._err = bytearray()
        self._out = bytearray()
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True)]
        for t in self._readers:
            t.start()

    def _pump(self, pipe, buf):
        while True:
            chunk = pipe.read1(65536)
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                buf.extend(chunk)
                self._cond.notify_all()

    @property
    def stderr(self):
        """Everything written to standard error so far, as bytes."""
        with self._cond:
            return bytes(self._err)

    @property
    def stdout(self):
        with self._cond:
            return bytes(self._out)

    def stderr_text(self):
        return self.stderr.decode("utf-8", "replace")

    def wait_for(self, predicate, timeout=None):
        """Waits until predicate(stderr bytes) holds; fails the test if it never does."""
        deadline = time.monotonic() + (timeout or WAIT)
        with self._cond:
            while not predicate(bytes(self._err)):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting; stderr so far: %r" % bytes(self._err))
                self._cond.wait(min(left, 0.1))

    def wait_for_lines(self, count, timeout=None):
        """Waits for at least `count` complete lines on stderr and returns them (as bytes)."""
        self.wait_for(lambda b: b.count(b"\n") >= count, timeout)
        return self.stderr.split(b"\n")[:count]

    def wait_exit(self, timeout=None):
        """Waits for the process to end and for its output to be drained; returns its status."""
        rc = self.proc.wait(timeout=timeout or WAIT)
        for t in self._readers:
            t.join(timeout=5)
        return rc

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        for t in self._readers:
            t.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture
def start_server():
    """start_server(*args, cwd=None, env=None) starts vornserve; all are killed afterwards."""
    started = []

    def start(*args, cwd=None, env=None):
        s = Server(args, cwd=cwd, env=env)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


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
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return str(cert), str(key)


def wait_listening(port, timeout=None):
    """Waits until something accepts TCP connections on 127.0.0.1:port."""
    deadline = time.monotonic() + (timeout or WAIT)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError("nothing listens on port %d" % port)
            time.sleep(0.05)
