"""scripts/demo against this build (VORN_BUILD_DIR), in a scratch state directory and on free
loopback ports: it serves and keeps the binding's lines off the terminal, and when vornserve
cannot start it says why and exits non-zero."""
import os
import signal
import socket
import subprocess
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from net_support import free_port, wait_for  # noqa: E402

BUILD = os.environ.get("VORN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build/release"))
SOURCE = os.environ.get("VORN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
# Sanitizer builds start slower.
TIMEOUT = 120 if os.environ.get("VORN_SANITIZE") else 60


def demo(tmp_path, http, https):
    env = dict(os.environ, VORN_BUILD_DIR=os.path.abspath(BUILD), VORN_DEMO_DIR=str(tmp_path / "demo"),
               VORN_DEMO_HTTP="127.0.0.1:%d" % http, VORN_DEMO_HTTPS="127.0.0.1:%d" % https)
    return subprocess.Popen(["bash", os.path.join(SOURCE, "scripts/demo")], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)


def test_port_taken_fails_loudly(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc = demo(tmp_path, free_port(), port)
        out, _ = proc.communicate(timeout=TIMEOUT)
    text = out.decode("utf-8", "replace")
    assert proc.returncode != 0, text
    assert "vornserve ended during start-up" in text
    # The reason, as vornserve logged it.
    critical = [l for l in text.splitlines() if " CRITICAL " in l]
    assert critical and str(port) in critical[0], text
    assert "The appliance is up" not in text


def test_serves_with_binding_lines_in_their_log(tmp_path):
    http, https = free_port(), free_port()
    proc = demo(tmp_path, http, https)
    lines = []
    try:
        for raw in proc.stdout:
            lines.append(raw.decode("utf-8", "replace"))
            if lines[-1].startswith("The appliance is up"):
                break
        assert lines and lines[-1].startswith("The appliance is up"), "".join(lines)
        for url in ("http://127.0.0.1:%d/favicon.ico" % http,
                    "http://127.0.0.1:%d/vorn/latest/system/" % http):
            with urllib.request.urlopen(url, timeout=10) as r:
                assert r.status == 200
        binding = tmp_path / "demo/binding.log"
        wait_for(lambda: binding.exists() and b"asked to open connection" in binding.read_bytes(),
                 what="the binding's lines in binding.log")
    finally:
        os.killpg(proc.pid, signal.SIGINT)
        rest, _ = proc.communicate(timeout=TIMEOUT)
    # Nothing of the binding's on the terminal.
    assert "asked to open connection" not in "".join(lines) + rest.decode("utf-8", "replace")
    assert proc.returncode == 0
