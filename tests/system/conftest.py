"""Fixtures: the real stand-in inidb service and the real vornserve, on temporary paths and
free loopback ports, with a system configuration written by the test."""
import os
import socket
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from net_support import free_port, wait_for  # noqa: E402

BUILD = os.environ.get("VORN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build/release"))
INIDB = os.path.join(BUILD, "platform/standin/inidb")
VORNSERVE = os.path.join(BUILD, "vornserve/vornserve")


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
        return True
    except OSError:
        return False


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=10)


class Inidb:
    def __init__(self, tmp):
        self.root = os.path.join(tmp, "root")
        self.sock = os.path.join(tmp, "inidb.sock")
        self.ini = os.path.join(self.root, "etc/sarn/system.ini")
        os.makedirs(os.path.dirname(self.ini))
        self.proc = None

    def write(self, content):
        data = content.encode("utf-8", "surrogateescape") if isinstance(content, str) else content
        with open(self.ini, "wb") as f:
            f.write(data)

    def start(self):
        self.proc = subprocess.Popen([INIDB, "--socket", self.sock, "--root", self.root],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(self.sock), what="inidb socket")

    def kill(self):
        if self.proc:
            stop(self.proc)
            self.proc = None


class Server:
    def __init__(self, tmp, sock, extra=(), prefix=()):
        self.http_port = free_port()
        self.https_port = free_port()
        self.tmp = tmp
        self.docroot = os.path.join(tmp, "www")
        os.makedirs(self.docroot, exist_ok=True)
        with open(os.path.join(self.docroot, "small.txt"), "w") as f:
            f.write("static file\n")
        self.cert = os.path.join(tmp, "cert.pem")
        self.key = os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", self.key, "-out", self.cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if prefix:  # run as another user (through setpriv): it must read its key
            os.chmod(self.key, 0o644)
        self.err_path = os.path.join(tmp, "stderr.log")
        self.out_path = os.path.join(tmp, "stdout.log")
        self.proc = subprocess.Popen(
            list(prefix) + [VORNSERVE, "-C=false", "-s", sock, "-l", "127.0.0.1:%d" % self.http_port,
             "-t", "127.0.0.1:%d" % self.https_port, "-c", self.cert, "-k", self.key,
             "-r", self.docroot] + list(extra),
            stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))
        wait_for(lambda: port_open(self.http_port) and port_open(self.https_port), what="vornserve")

    def url(self, path="/vorn/latest/system/"):
        return "http://127.0.0.1:%d%s" % (self.http_port, path)

    def tls_url(self, path="/vorn/latest/system/"):
        return "https://127.0.0.1:%d%s" % (self.https_port, path)

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


@pytest.fixture
def tmp():
    with tempfile.TemporaryDirectory(prefix="vorn-system-") as d:
        yield d


@pytest.fixture
def inidb(tmp):
    s = Inidb(tmp)
    yield s
    s.kill()


@pytest.fixture
def server_factory(tmp, inidb):
    servers = []

    def make(extra=(), sock=None, prefix=()):
        srv = Server(tmp, sock or inidb.sock, extra, prefix)
        servers.append(srv)
        return srv

    yield make
    for s in servers:
        stop(s.proc)
