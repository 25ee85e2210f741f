"""The harness shared by the black-box test folders (each conftest puts tests/ on its import
path and takes what it needs from here): where the programs are, free loopback ports, waits on
conditions, a running vornserve with its output collected as it arrives, the stand-in inidb
service, self-signed certificates and the client side of TLS that takes them."""
import os
import random
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("VORN_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "release"))
VORNSERVE = os.path.join(BUILD_DIR, "vornserve", "vornserve")
INIDB = os.path.join(BUILD_DIR, "platform", "standin", "inidb")
SANITIZED = bool(os.environ.get("VORN_SANITIZE"))
# Sanitizer builds start and run slower.
WAIT = 30.0 if SANITIZED else 10.0


# ---------------------------------------------------------------- ports and waits


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


_handed_out = set()


def free_port():
    """A loopback TCP port that nothing listens on, and that this process has not been given
    before (two calls for one server's two listeners must not give the same port).

    It is taken below the kernel's ephemeral range: a port the kernel hands out (to a bind on
    port 0 or to any outgoing connection of a test running beside this one) could be taken
    again between this choice and the server's bind, and a test would then talk to someone
    else's socket."""
    low, _ = _ephemeral_range()
    if low > 11024:
        if len(_handed_out) > (low - 10000) // 2:
            _handed_out.clear()
        for _ in range(200):
            port = random.randrange(10000, low)
            if port in _handed_out:
                continue
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                _handed_out.add(port)
                return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, timeout=WAIT, what="condition"):
    """Polls pred until it holds; fails the test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def listening_ports(pid):
    """The TCP ports that process pid itself listens on: its sockets' inodes matched with the
    LISTEN entries of /proc/net/tcp and tcp6."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(fd_dir)
    except FileNotFoundError:
        return set()
    for fd in fds:
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:  # closed meanwhile
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except FileNotFoundError:  # no IPv6 here
            continue
        for row in rows:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def wait_listening(server, *ports, timeout=None):
    """Waits until the server's own process listens on every one of ports (a socket of some
    other process on the port does not count); fails at once, with what the server wrote to
    standard error, if it has ended. server is a Server or a subprocess.Popen."""
    proc = getattr(server, "proc", server)
    deadline = time.monotonic() + (timeout or WAIT)
    while True:
        if proc.poll() is not None:
            text = server.stderr_text() if isinstance(server, Server) else "(not collected)"
            raise AssertionError("the server ended (status %d) before listening on %s; stderr:\n%s"
                                 % (proc.returncode, ports, text))
        missing = set(ports) - listening_ports(proc.pid)
        if not missing:
            return
        if time.monotonic() > deadline:
            text = server.stderr_text() if isinstance(server, Server) else "(not collected)"
            raise AssertionError("the server does not listen on %s; stderr so far:\n%s"
                                 % (sorted(missing), text))
        time.sleep(0.01)


# ---------------------------------------------------------------- certificates


def make_cert(directory, name="", cn="localhost", san=None):
    """A self-signed certificate and its key, written to directory as NAMEcert.pem and
    NAMEkey.pem; returns (cert path, key path)."""
    cert = os.path.join(str(directory), name + "cert.pem")
    key = os.path.join(str(directory), name + "key.pem")
    args = ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=" + cn, "-keyout", key, "-out", cert]
    if san:
        args[-4:-4] = ["-addext", "subjectAltName=" + san]
    subprocess.run(args, check=True, capture_output=True)
    return cert, key


# ---------------------------------------------------------------- vornserve


def tls_context(alpn=None):
    """A TLS client context that takes the tests' self-signed certificates; with alpn, the
    protocols it offers (none otherwise)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def run_vornserve(*args, timeout=None):
    """Runs vornserve to its end (for the outcomes that exit); returns the CompletedProcess
    with stdout and stderr as bytes."""
    return subprocess.run([VORNSERVE] + list(args), capture_output=True, timeout=timeout or WAIT,
                          stdin=subprocess.DEVNULL)


class Server:
    """A running vornserve. Its standard output and error are read on threads of their own so
    that it never blocks on a full pipe; tests wait for what they expect to appear.

    prefix is put before the command (to run it through setpriv, say; it must exec the server
    so that the process stays the same); http_port and https_port, where the caller gave the
    listeners ports, make the http() and https() addresses; docroot is kept for the tests."""

    def __init__(self, args, cwd=None, env=None, prefix=(), preexec_fn=None, http_port=None,
                 https_port=None, docroot=None):
        self.args = list(prefix) + [VORNSERVE] + list(args)
        self.http_port = http_port
        self.https_port = https_port
        self.docroot = docroot
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=cwd, env=env,
                                     preexec_fn=preexec_fn)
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

    def stdout_text(self):
        return self.stdout.decode("utf-8", "replace")

    def stderr_lines(self):
        return self.stderr_text().splitlines()

    def http(self, path):
        return "http://127.0.0.1:%d%s" % (self.http_port, path)

    def https(self, path):
        return "https://127.0.0.1:%d%s" % (self.https_port, path)

    def wait_for(self, predicate, timeout=None, fail=True):
        """Waits until predicate(stderr bytes) holds and returns True; when it never does,
        fails the test (or, with fail=False, returns False)."""
        deadline = time.monotonic() + (timeout or WAIT)
        with self._cond:
            while not predicate(bytes(self._err)):
                left = deadline - time.monotonic()
                if left <= 0:
                    if not fail:
                        return False
                    raise AssertionError("timed out waiting; stderr so far: %r" % bytes(self._err))
                self._cond.wait(min(left, 0.1))
        return True

    def wait_log(self, pattern, count=1, timeout=None):
        """Waits for count lines of standard error that match the regular expression."""
        rx = re.compile(pattern, re.M)

        def enough(err):
            return len(rx.findall(err.decode("utf-8", "replace"))) >= count

        if not self.wait_for(enough, timeout, fail=False):
            raise AssertionError("not %d log lines matching %r in:\n%s"
                                 % (count, pattern, self.stderr_text()))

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
    """start_server(*args, **Server options) starts vornserve; all are killed afterwards."""
    started = []

    def start(*args, **options):
        s = Server(args, **options)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


# ---------------------------------------------------------------- the stand-in inidb service


class Inidb:
    """One stand-in inidb process on a socket and a root in the directory base (short, so
    that the socket's path fits a socket address); its output goes to base/inidb.log."""

    def __init__(self, base):
        self.base = str(base)
        self.root = os.path.join(self.base, "root")
        os.makedirs(self.root, exist_ok=True)
        self.socket = os.path.join(self.base, "inidb.sock")
        self.log = os.path.join(self.base, "inidb.log")
        self.proc = None

    def start(self):
        """Starts the service and waits until it answers on its socket."""
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([INIDB, "--socket", self.socket, "--root", self.root],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)

        def up():
            assert self.proc.poll() is None, "inidb ended (status %d):\n%s" % (
                self.proc.returncode, "\n".join(self.log_lines()))
            return self.answers()

        wait_for(up, what="inidb to listen on " + self.socket)

    def answers(self):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(self.socket)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def kill(self, sig=signal.SIGKILL):
        """Ends the service with sig and waits for it (failing if it does not end)."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("inidb did not stop on signal %d" % sig)

    def log_lines(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def path(self, name):
        return os.path.join(self.root, name.lstrip("/"))

    def write(self, name, content):
        """Writes a file below the root (str or bytes; folders made as needed); returns its
        path as the service's clients name it."""
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content.encode("utf-8", "surrogateescape") if isinstance(content, str) else content
        with open(path, "wb") as f:
            f.write(data)
        return "/" + name.lstrip("/")

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def set_variable(self, name, value):
        return subprocess.run([INIDB, "--socket", self.socket, "--set-variable", name, value],
                              capture_output=True, text=True, timeout=10)
