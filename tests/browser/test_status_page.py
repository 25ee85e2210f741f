"""The demo's status page in a real browser: headless Chromium over HTTPS with HTTP/2 against
the demo (stand-in service + vornserve), checked against the configuration file."""
import configparser
import html.parser
import os
import signal
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from net_support import free_port  # noqa: E402

BUILD = os.environ["VORN_BUILD_DIR"]
SOURCE = os.environ["VORN_SOURCE_DIR"]
CHROMIUM = "/usr/bin/chromium"


class TableReader(html.parser.HTMLParser):
    """Collects the interface table's body rows and the status line."""

    def __init__(self):
        super().__init__()
        self.rows, self.status, self._in = [], "", None
        self.status_class = ""

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "tbody":
            self._in = "tbody"
        elif tag == "tr" and self._in == "tbody":
            self.rows.append([])
        elif tag == "td" and self._in == "tbody":
            self.rows[-1].append("")
            self._cell = True
        elif a.get("id") == "status":
            self._in, self.status_class = "status", a.get("class", "")

    def handle_endtag(self, tag):
        if tag in ("tbody", "p"):
            self._in = None

    def handle_data(self, data):
        if self._in == "tbody" and self.rows and self.rows[-1]:
            self.rows[-1][-1] += data
        elif self._in == "status":
            self.status += data


def chromium(profile, *args):
    cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
           "--no-first-run", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--ignore-certificate-errors", "--user-data-dir=" + profile,
           "--virtual-time-budget=8000"] + list(args)
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def read_page(profile, url):
    p = chromium(profile, "--dump-dom", url)
    assert p.returncode == 0, p.stderr[-2000:]
    reader = TableReader()
    reader.feed(p.stdout.decode())
    return reader


@pytest.fixture
def demo():
    with tempfile.TemporaryDirectory(prefix="vorn-browser-") as tmp:
        state = os.path.join(tmp, "demo")
        env = dict(os.environ, VORN_DEMO_DIR=state, VORN_BUILD_DIR=BUILD,
                   VORN_DEMO_HTTP="127.0.0.1:%d" % free_port(),
                   VORN_DEMO_HTTPS="127.0.0.1:%d" % free_port())
        proc = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts/demo")], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        banner = b""
        end = time.monotonic() + 60
        while b"Press Ctrl-C" not in banner and time.monotonic() < end:
            line = proc.stdout.readline()
            if not line:
                break
            banner += line
        assert b"Press Ctrl-C" in banner, banner
        try:
            yield env, state, tmp
        finally:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=30)


def test_status_page_shows_interfaces_then_error(demo):
    env, state, tmp = demo
    url = "https://%s/" % env["VORN_DEMO_HTTPS"]
    profile = os.path.join(tmp, "profile")

    ini = configparser.ConfigParser(interpolation=None, comment_prefixes=(";", "#"))
    ini.read(os.path.join(state, "root/etc/sarn/system.ini"))
    want = [[s[len("interface::"):], ini[s].get("v4address", "") or "\u2014",
             ini[s].get("v6address", "") or "\u2014"]
            for s in ini.sections() if s.startswith("interface::") and len(s) > 12]
    assert want, "the demo configuration has interfaces"

    page = read_page(profile, url)
    assert page.rows == want
    assert "error" not in page.status_class

    artifacts = os.path.join(BUILD, "artifacts")
    os.makedirs(artifacts, exist_ok=True)
    shot = os.path.join(artifacts, "status-page.png")
    p = chromium(profile, "--window-size=1000,500", "--screenshot=" + shot, url)
    assert p.returncode == 0 and os.path.getsize(shot) > 1000

    with open(os.path.join(state, "vornserve.log"), "rb") as f:
        assert b"GET /vorn/latest/system/ HTTP/2.0" in f.read()

    # stop the configuration service: the page shows the failure
    subprocess.run(["pkill", "-f", "inidb --socket " + os.path.join(state, "inidb.sock")], check=True)
    time.sleep(0.3)
    page = read_page(profile, url)
    assert page.rows == []
    assert "error" in page.status_class
    assert page.status.startswith("Error: the appliance answered 500")
