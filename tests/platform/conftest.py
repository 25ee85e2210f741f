"""Fixtures for the black-box tests of the stand-in inidb service (tests/net_support.py) and
client library."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The tests take these from here.
from net_support import BUILD_DIR as BUILD, INIDB, Inidb, wait_for  # noqa: E402,F401

CLIENT = os.path.join(BUILD, "tests", "platform", "ostrel_client")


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
    s = Inidb(base)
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
