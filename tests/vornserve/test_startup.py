"""vornserve's process frame, black-box: the option list, the parser's messages and exit
statuses, the start-up log lines in both layouts, and the idle process."""

import os
import re
import signal
import subprocess
import time

import pytest

from conftest import (TIME, VORNSERVE, WAIT, free_port, run_vornserve, wait_for,
                      wait_listening)

OPTION_LIST = (
    b"  -C\tLog in colour (true) (default true)\n"
    b"  -c string\n    \tPath to cert.pem file (default \"cert.pem\")\n"
    b"  -d\tDebug logging\n"
    b"  -h\tPrint help\n"
    b"  -k string\n    \tPath to key.pem file (default \"key.pem\")\n"
    b"  -l string\n    \tListen address for http (blank for none) (default \"0.0.0.0:80\")\n"
    b"  -r string\n    \tDocument root to serve from (default \"/var/www/html\")\n"
    b"  -s string\n    \tPath to the Unix domain socket for the server (default \"/var/run/inidb.sock\")\n"
    b"  -t string\n    \tListen address for https (blank for none) (default \"0.0.0.0:443\")\n"
)

ARROW = "\u25b6".encode()
COLOUR_INFO = rb"%s \xe2\x96\xb6 INFO \x1b\[0m " % TIME.encode()
COLOUR_DEBUG = rb"\x1b\[36m%s \xe2\x96\xb6 DEBUG \x1b\[0m " % TIME.encode()
PLAIN_INFO = rb"%s INFO " % TIME.encode()
PLAIN_DEBUG = rb"%s DEBUG " % TIME.encode()
DEBUG_TEXT = b"Debug logging enabled - looping infintely in main loop\n"


def usage(argv0=VORNSERVE):
    return b"Usage of " + argv0.encode() + b":\n" + OPTION_LIST


def settle():
    """Gives a running server time to write anything further it would write."""
    time.sleep(1.5 if os.environ.get("VORN_SANITIZE") else 0.5)


@pytest.mark.parametrize("args", [
    ["-h"],
    ["--h"],
    ["-h=true"],
    ["-d", "-C=false", "-l=", "-h", "-r", "/srv", "-t", "127.0.0.1:1"],
    ["-h", "-h=0", "-h"],  # last value wins
])
def test_help_lists_options_and_exits_1(args):
    r = run_vornserve(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", OPTION_LIST)


@pytest.mark.parametrize("args, message", [
    (["-x"], b"flag provided but not defined: -x"),
    (["-d", "--xyz=1", "-h"], b"flag provided but not defined: -xyz"),
    (["-l"], b"flag needs an argument: -l"),
    (["-d", "--r"], b"flag needs an argument: -r"),
    (["---d"], b"bad flag syntax: ---d"),
    (["-=false"], b"bad flag syntax: -=false"),
    (["-C=maybe"], b"invalid boolean value \"maybe\" for -C: parse error"),
    (["-h=yes"], b"invalid boolean value \"yes\" for -h: parse error"),
    (["-d=\t\""], b"invalid boolean value \"\\t\\\"\" for -d: parse error"),
    (["-help"], None),
    (["--help"], None),
    (["-d", "-help", "-x"], None),
])
def test_parse_errors_and_help_words_exit_2(args, message):
    r = run_vornserve(*args)
    expected = usage() if message is None else message + b"\n" + usage()
    assert (r.returncode, r.stdout, r.stderr) == (2, b"", expected)


def test_usage_names_the_program_as_invoked():
    r = subprocess.run(["./some dir/vs", "-x"], executable=VORNSERVE, capture_output=True, timeout=WAIT)
    assert r.returncode == 2
    assert r.stderr == b"flag provided but not defined: -x\n" + usage("./some dir/vs")


def test_start_up_lines_in_colour(start_server, tls_cert):
    cert, key = tls_cert
    http, https = free_port(), free_port()
    s = start_server("-l", "127.0.0.1:%d" % http, "-t", "127.0.0.1:%d" % https, "-c", cert, "-k", key)
    wait_listening(s, http, https)
    s.wait_for_lines(3)
    settle()
    assert s.running()
    assert re.fullmatch(
        COLOUR_INFO + rb"documentRoot is  /var/www/html\n" +
        COLOUR_INFO + rb"Starting http server on  127\.0\.0\.1:%d\n" % http +
        COLOUR_INFO + rb"Starting https server on  127\.0\.0\.1:%d\n" % https,
        s.stderr), s.stderr


def test_debug_line_once_in_cyan(start_server, docroot):
    http = free_port()
    s = start_server("-d", "-l", "127.0.0.1:%d" % http, "-t=", "-r", str(docroot))
    wait_listening(s, http)
    s.wait_for(lambda b: DEBUG_TEXT in b)
    settle()
    assert re.fullmatch(
        COLOUR_INFO + rb"documentRoot is  %s\n" % re.escape(str(docroot).encode()) +
        COLOUR_INFO + rb"Starting http server on  127\.0\.0\.1:%d\n" % http +
        COLOUR_DEBUG + re.escape(DEBUG_TEXT),
        s.stderr), s.stderr


def test_plain_layout(start_server, docroot):
    s = start_server("-C=false", "-d", "-l=", "-t=", "-r", str(docroot))
    s.wait_for(lambda b: DEBUG_TEXT in b)
    settle()
    assert b"\x1b" not in s.stderr and ARROW not in s.stderr
    assert re.fullmatch(
        PLAIN_INFO + rb"documentRoot is  %s\n" % re.escape(str(docroot).encode()) +
        PLAIN_DEBUG + re.escape(DEBUG_TEXT),
        s.stderr), s.stderr


def test_separate_false_ends_parsing(start_server):
    # "false" is not a value for -C but the first non-option: colour stays on, and -d and
    # the second -r after it are never read.
    s = start_server("-l=", "-t=", "-r", "/first", "-C", "false", "-d", "-r", "/second")
    s.wait_for_lines(1)
    settle()
    assert s.running()
    assert re.fullmatch(COLOUR_INFO + rb"documentRoot is  /first\n", s.stderr), s.stderr


def test_no_listeners_stays_idle(start_server, docroot):
    s = start_server("-t=", "-r", str(docroot), "-l=")
    s.wait_for_lines(1)
    time.sleep(2)
    assert s.running()
    assert re.fullmatch(COLOUR_INFO + rb"documentRoot is  %s\n" % re.escape(str(docroot).encode()), s.stderr)
    fd_dir = "/proc/%d/fd" % s.proc.pid
    sockets = [f for f in os.listdir(fd_dir) if os.readlink(os.path.join(fd_dir, f)).startswith("socket:")]
    assert sockets == []
    assert s.stdout == b""


def test_threads_it_makes_block_sigpipe(start_server, docroot, tls_cert):
    """A write to a connection whose peer has gone fails with EPIPE on every thread the server
    makes; only the main thread keeps SIGPIPE's default action, for one sent from outside."""
    http, https = free_port(), free_port()
    cert, key = tls_cert
    s = start_server("-r", str(docroot), "-l", "127.0.0.1:%d" % http,
                     "-t", "127.0.0.1:%d" % https, "-c", cert, "-k", key)
    wait_listening(s, http, https)
    pipe = 1 << (signal.SIGPIPE - 1)

    def blocked(tid):
        with open("/proc/%d/task/%s/status" % (s.proc.pid, tid)) as f:
            return bool(next(int(l.split()[1], 16) for l in f if l.startswith("SigBlk:")) & pipe)

    # The main thread has it blocked while it makes the others, then takes it back.
    wait_for(lambda: not blocked(s.proc.pid), what="start-up to finish")
    blocked = {int(t): blocked(t) for t in os.listdir("/proc/%d/task" % s.proc.pid)}
    del blocked[s.proc.pid]
    # The event loops (one per core) and the pool for handlers that block.
    assert len(blocked) >= 1 + 16 and all(blocked.values()), blocked
    s.proc.send_signal(signal.SIGPIPE)
    assert s.wait_exit() == -signal.SIGPIPE
