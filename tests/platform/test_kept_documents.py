"""inidb keeps a document once its last connection closes, for the next connection to take
while the file on disk is unchanged. The document's number in the open reply tells a kept
document (the same number) from one read anew."""
import os
import socket
import struct
import time

from test_service import frame

KEPT = 8                 # documents the service keeps with no connection
KEPT_BYTES = 8 << 20     # and their files' bytes together
SETTLED = 3.2            # after this, a file's last change is older than the service's doubt


class Conn:
    """One raw connection to the service: each request waits for its reply."""

    def __init__(self, service):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(service.socket)
        self.sock.settimeout(10)
        self.next_id = 0

    def recv(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            assert chunk, "the service closed the connection"
            data += chunk
        return data

    def ask(self, msg_type, *fields):
        self.next_id += 1
        self.sock.sendall(frame(msg_type, self.next_id, *fields))
        while True:
            (length,) = struct.unpack(">I", self.recv(4))
            body = self.recv(length)
            if body[0] == 64:  # the reply; notifications go by
                break
        code, _version = struct.unpack(">iQ", body[5:17])
        return code, body[17:]

    def open(self, path):
        code, rest = self.ask(1, path, 0)
        assert code == 0, "open %s: %d" % (path, code)
        return struct.unpack(">QQ", rest[:16])[1]

    def get(self, section, entry):
        code, rest = self.ask(5, section, entry)
        assert code == 0 and rest[0] == 1, (section, entry)
        (length,) = struct.unpack(">I", rest[1:5])
        return rest[5:5 + length].decode()

    def put(self, section, entry, value):
        assert self.ask(4, section, entry, value)[0] == 0

    def flush(self):
        assert self.ask(3)[0] == 0

    def close(self):
        assert self.ask(2)[0] == 0  # answered once the service has let the document go
        self.sock.close()


def peek(service, path):
    """One connection's look at [s] e: (the document's number, the value)."""
    c = Conn(service)
    doc = c.open(path)
    value = c.get("s", "e")
    c.close()
    return doc, value


def renamed(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def rewritten(path, text, mtime_ns):
    with open(path, "r+") as f:
        f.write(text)
    os.utime(path, ns=(mtime_ns, mtime_ns))


EDITS = {
    "renamed over": lambda path, text, st: renamed(path, text),
    "rewritten in place, new mtime": lambda path, text, st: rewritten(path, text, st.st_mtime_ns + 1),
    "rewritten in place, mtime put back": lambda path, text, st: rewritten(path, text, st.st_mtime_ns),
}


def test_an_edit_on_disk_is_seen_by_the_next_connection(service):
    # Each edit keeps the size. A file changed long enough ago is checked by its state
    # alone; one changed just before it was read also by its bytes.
    cases = [(edit, age) for edit in EDITS for age in ("settled", "fresh")]
    paths = {}
    for age in ("settled", "fresh"):
        for edit in EDITS:
            paths[edit, age] = service.write("%s-%s.ini" % (edit.replace(" ", "-"), age),
                                             "[s]\ne=old\n")
        if age == "settled":
            time.sleep(SETTLED)
    assert len(cases) <= KEPT
    for case in cases:
        path = paths[case]
        first, value = peek(service, path)
        assert value == "old", case
        assert peek(service, path) == (first, "old"), case  # kept, not read again
        EDITS[case[0]](service.path(path), "[s]\ne=new\n", os.stat(service.path(path)))
        doc, value = peek(service, path)
        assert value == "new", case
        assert doc != first, case


def test_only_flushed_puts_outlive_the_last_connection(service):
    path = service.write("f.ini", "[s]\ne=old\n")
    c = Conn(service)
    first = c.open(path)
    c.put("s", "e", "lost")
    c.close()
    doc, value = peek(service, path)
    assert value == "old" and doc != first

    c = Conn(service)
    doc = c.open(path)
    c.put("s", "e", "flushed")
    c.flush()
    c.close()
    assert service.read("f.ini") == "[s]\ne=flushed\n"
    assert peek(service, path) == (doc, "flushed")  # kept as written, not read again

    renamed(service.path(path), "[s]\ne=outside\n")  # the same size
    later, value = peek(service, path)
    assert value == "outside" and later != doc

    c = Conn(service)
    assert c.open(path) == later
    c.put("s", "e", "flushed")
    c.flush()
    c.put("s", "e", "lost")  # a put after the flush is unflushed again
    c.close()
    doc, value = peek(service, path)
    assert value == "flushed" and doc != later


def test_kept_documents_are_bounded(service):
    paths = [service.write("k%d.ini" % i, "[s]\ne=%d\n" % i) for i in range(KEPT + 1)]
    docs = [peek(service, p)[0] for p in paths]
    # The least recently left went for the last one.
    assert [peek(service, p) for p in paths[1:]] == [(d, str(i + 1)) for i, d in enumerate(docs[1:])]
    assert peek(service, paths[0])[0] != docs[0]

    # A file bigger than the bytes the service keeps is never kept.
    big = service.write("big.ini", "[s]\ne=" + "x" * KEPT_BYTES + "\n")
    assert peek(service, big)[0] != peek(service, big)[0]
