"""Fixtures for the black-box tests of the stand-in inidb service and client library."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from net_support import wait_for  # noqa: E402

BUILD = os.environ.get("VORN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
INIDB = os.path.join(BUILD, "platform", "standin", "inidb")
CLIENT = os.path.join(BUILD, "tests", "platform", "ostrel_client")


class Service:
    """One inidb process on a socket and root of a temporary directory."""

    def __init__(self, base):
        self.base = base
        self.root = os.path.join(base, "root")
        os.makedirs(self.root, exist_ok=True)
        self.socket = os.path.join(base, "inidb.sock")
        self.log = os.path.join(base, "inidb.log")
        self.proc = None

    def start(self):
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([INIDB, "--socket", self.socket, "--root", self.root],
                                         stdout=log, stderr=log)
        wait_for(self.answers, what="inidb to listen on " + self.socket)

    def answers(self):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(self.socket)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def kill(self, sig=9):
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

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return "/" + name.lstrip("/")

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def set_variable(self, name, value):
        return subprocess.run([INIDB, "--socket", self.socket, "--set-variable", name, value],
                              capture_output=True, text=True, timeout=10)


class Client:
    """The ostrel_client test program: one command per call, notifications collected."""

    def __init__(self, service):
        self.service = service
        self.proc = subprocess.Popen([CLIENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.cv = threading.Condition()
        self.answers = []
        self.notes = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            with self.cv:
                (self.notes if line.startswith("note ") else self.answers).append(line)
                self.cv.notify_all()

    def cmd(self, *args, timeout=30):
        self.proc.stdin.write("\t".join(str(a) for a in args) + "\n")
        self.proc.stdin.flush()
        with self.cv:
            if not self.cv.wait_for(lambda: self.answers, timeout):
                raise AssertionError("no answer to %r" % (args,))
            return self.answers.pop(0)

    def open(self, path, flags=0):
        answer = self.cmd("open", path, self.service.socket, flags).split()
        return int(answer[1]), int(answer[2])

    def wait_note(self, note, timeout=10):
        with self.cv:
            if not self.cv.wait_for(lambda: note in self.notes, timeout):
                raise AssertionError("no %r among %r" % (note, self.notes))

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)


@pytest.fixture
def base():
    # Short, so that the socket path fits a socket address.
    d = tempfile.mkdtemp(prefix="inidb-", dir="/tmp")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def service(base):
    s = Service(base)
    s.start()
    yield s
    s.kill(15)


@pytest.fixture
def clients(service):
    made = []

    def make():
        c = Client(service)
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()
