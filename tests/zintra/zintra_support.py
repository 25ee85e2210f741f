# -*- coding: utf-8 -*-
"""Shared set-up of the zintra tests, which run in Python 2.7 and in Python 3 alike.

Each test file starts with `zintra_support.prepare('double')` or `prepare('standin')` before it
imports zintra. That re-executes the interpreter once when the process lacks the environment
the test needs: the library search path that selects the client library's test double (read
by the loader only at start-up), and under a sanitizer build the sanitizer runtime preloaded
into the interpreter. CTest sets all of it already; the re-exec serves runs by hand:

    VORN_BUILD_DIR=build-x /usr/bin/python2.7 tests/zintra/test_values.py
    VORN_BUILD_DIR=build-x /usr/bin/python3 tests/zintra/test_values.py

Under Python 3 the module comes from the build's zintra/python3 folder, and texts given to the
client library's test double through ctypes are encoded here.
"""
import contextlib
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PY3 = sys.version_info[0] >= 3

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get('VORN_SOURCE_DIR') or os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.environ.get('VORN_BUILD_DIR') or os.path.join(SOURCE_DIR, 'build')
MODULE_DIR = os.path.join(BUILD_DIR, 'zintra', *(['python3'] if PY3 else []))
# The file that the debug interpreter must have loaded.
DEBUG_MODULE_ENDING = ('.cpython-%d%dd-x86_64-linux-gnu.so' % sys.version_info[:2] if PY3
                       else 'zintra_d.so')
DOUBLE_LIB_DIR = os.path.join(BUILD_DIR, 'platform', 'double', 'lib')
INIDB = os.path.join(BUILD_DIR, 'platform', 'standin', 'inidb')
SANITIZE = os.environ.get('VORN_SANITIZE', '')

# Bounded waits: a test fails rather than hangs.
WAIT = 20.0


def _sanitizer_preload():
    if 'address' not in SANITIZE and 'undefined' not in SANITIZE:
        return []
    libs = []
    for name, wanted in (('libasan.so', 'address'), ('libubsan.so', 'undefined')):
        if wanted in SANITIZE:
            path = native(subprocess.check_output(['gcc', '-print-file-name=' + name]).strip())
            libs.append(os.path.realpath(path))
    return libs


def native(data):
    """The interpreter's str for bytes from the library or a file: the bytes themselves in
    Python 2.7, decoded as the module decodes text (UTF-8, surrogateescape) in Python 3."""
    return data.decode('utf-8', 'surrogateescape') if PY3 else data


def c_text(value):
    """A text for a ctypes char pointer: str is encoded as the module encodes it."""
    if PY3 and isinstance(value, str):
        return value.encode('utf-8', 'surrogateescape')
    return value


if PY3:
    import _thread
    get_ident = _thread.get_ident
else:
    import thread
    get_ident = thread.get_ident
    unittest.TestCase.assertRegex = unittest.TestCase.assertRegexpMatches


def prepare(library):
    """Makes this process load `library` ('double' or 'standin') and then the module."""
    env = dict(os.environ)
    paths = [p for p in env.get('LD_LIBRARY_PATH', '').split(':') if p]
    if library == 'double':
        if DOUBLE_LIB_DIR not in paths:
            paths.insert(0, DOUBLE_LIB_DIR)
    else:
        paths = [p for p in paths if os.path.realpath(p) != os.path.realpath(DOUBLE_LIB_DIR)]
    env['LD_LIBRARY_PATH'] = ':'.join(paths)
    preload = [p for p in env.get('LD_PRELOAD', '').split(':') if p]
    for lib in _sanitizer_preload():
        if lib not in preload:
            preload.insert(0, lib)
    if preload:
        env['LD_PRELOAD'] = ':'.join(preload)
    if SANITIZE:
        env.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
    keys = ('LD_LIBRARY_PATH', 'LD_PRELOAD', 'ASAN_OPTIONS')
    if any(env.get(k, '') != os.environ.get(k, '') for k in keys):
        if os.environ.get('ZINTRA_TEST_REEXEC'):
            raise RuntimeError('environment did not take after re-exec')
        env['ZINTRA_TEST_REEXEC'] = '1'
        sys.stdout.flush()
        sys.stderr.flush()
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    if MODULE_DIR not in sys.path:
        sys.path.insert(0, MODULE_DIR)
    os.environ.update(env)  # children (second processes) get the same library


def child_env():
    """Environment for a second interpreter process running the module."""
    env = dict(os.environ)
    env.pop('ZINTRA_TEST_REEXEC', None)
    env['PYTHONPATH'] = MODULE_DIR
    return env


def module_dll():
    """The loaded module as a ctypes library that keeps the interpreter lock for its calls
    and raises the Python exception that a function leaves set."""
    import zintra
    return ctypes.PyDLL(zintra.__file__)


def c_global(name, ctype=ctypes.c_void_p):
    return ctype.in_dll(module_dll(), name)


class Double(object):
    """Control interface of the client library's test double (see ostrel_double.h)."""

    def __init__(self):
        import zintra  # noqa: F401  (loads the library the module links)
        lib = ctypes.CDLL('libostrelG83.so.4')
        if not hasattr(lib, 'ostrel_double_reset'):
            raise RuntimeError('libostrelG83.so.4 is not the test double')
        s, i, p = ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p
        sig = {
            'ostrel_double_reset': (None, []),
            'ostrel_double_queue_result': (None, [s, i]),
            'ostrel_double_queue_handle': (None, [i]),
            'ostrel_double_queue_string': (None, [s, s]),
            'ostrel_double_queue_names': (None, [s, p, i, i, i]),
            'ostrel_double_fire_thread': (i, [i, i, i, s, s, s]),
            'ostrel_double_fire_during': (i, [s, i, i, i, s, s, s]),
            'ostrel_double_set_delay_us': (None, [s, i]),
            'ostrel_double_calls': (p, []),
            'ostrel_double_call_count': (i, []),
            'ostrel_double_live_strings': (i, []),
            'ostrel_double_free': (None, [p]),
        }
        for name, (restype, argtypes) in sig.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        self.lib = _TextArguments(lib)

    def reset(self):
        self.lib.ostrel_double_reset()

    def queue_result(self, fn, value):
        self.lib.ostrel_double_queue_result(fn, value)

    def queue_handle(self, handle):
        self.lib.ostrel_double_queue_handle(handle)

    def queue_string(self, fn, value):
        self.lib.ostrel_double_queue_string(fn, value)

    def queue_names(self, fn, names, code=0, on_library_thread=False):
        arr = (ctypes.c_char_p * max(len(names), 1))(*[c_text(n) for n in names])
        self.lib.ostrel_double_queue_names(fn, ctypes.cast(arr, ctypes.c_void_p), len(names),
                                           code, 1 if on_library_thread else 0)

    def fire_thread(self, kind, handle, i=0, a=None, b=None, c=None):
        rc = self.lib.ostrel_double_fire_thread(kind, handle, i, a, b, c)
        assert rc == 0, 'no notifiers registered with the double'

    def fire_during(self, fn, kind, handle, i=0, a=None, b=None, c=None):
        rc = self.lib.ostrel_double_fire_during(fn, kind, handle, i, a, b, c)
        assert rc == 0, 'no notifiers registered with the double'

    def set_delay_us(self, fn, microseconds):
        self.lib.ostrel_double_set_delay_us(fn, microseconds)

    def calls(self):
        """The call record as a list of tuples (function, arguments...)."""
        raw = self.lib.ostrel_double_calls()
        try:
            text = native(ctypes.string_at(raw))
        finally:
            self.lib.ostrel_double_free(raw)
        return [tuple(line.split('\t')) for line in text.split('\n') if line]

    def call_count(self):
        return self.lib.ostrel_double_call_count()

    def live_strings(self):
        return self.lib.ostrel_double_live_strings()


class _TextArguments(object):
    """A ctypes library whose functions take str where they take char pointers."""

    def __init__(self, lib):
        self._lib = lib

    def __getattr__(self, name):
        fn = getattr(self._lib, name)

        def call(*args):
            return fn(*[c_text(a) for a in args])
        return call


class Captured(object):
    text = ''


@contextlib.contextmanager
def captured_stderr():
    """Captures what is written to file descriptor 2 (the module writes there with stdio)."""
    libc = ctypes.CDLL(None)
    sys.stderr.flush()
    libc.fflush(None)
    saved = os.dup(2)
    out = Captured()
    with tempfile.TemporaryFile() as tmp:
        os.dup2(tmp.fileno(), 2)
        try:
            yield out
        finally:
            libc.fflush(None)
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)
            tmp.seek(0)
            out.text = native(tmp.read())


def gettid():
    return ctypes.CDLL(None).syscall(186)  # SYS_gettid on x86-64


def run_threads(targets, timeout=WAIT):
    """Runs each callable on its own thread; returns the exceptions they raised. Fails (by
    AssertionError) when a thread is still running after `timeout` seconds."""
    errors = []

    def wrap(fn):
        def run():
            try:
                fn()
            except BaseException:
                errors.append(sys.exc_info()[1])
        return run

    threads = [threading.Thread(target=wrap(fn)) for fn in targets]
    for t in threads:
        t.daemon = True  # a hung thread must not keep the failed test's process alive
        t.start()
    deadline = time.time() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.time()))
    stuck = sum(1 for t in threads if t.is_alive())
    assert not stuck, '%d thread(s) still running after %.0f s' % (stuck, timeout)
    return errors


@contextlib.contextmanager
def no_thread_switching():
    """Keeps the interpreter from switching threads unless a thread lets go of its lock."""
    if PY3:
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e6)
    else:
        interval = sys.getcheckinterval()
        sys.setcheckinterval(1 << 30)
    try:
        yield
    finally:
        if PY3:
            sys.setswitchinterval(interval)
        else:
            sys.setcheckinterval(interval)


def in_child(work, timeout=WAIT):
    """Forks; the child runs work() and exits 0 when it returns, 1 when it raises. Returns
    the child's exit status, or 'hung' when it had not ended after `timeout` seconds (it is
    killed then)."""
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            work()
            status = 0
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            sys.stderr.flush()
            os._exit(status)
    deadline = time.time() + timeout
    while time.time() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return 'hung'


def wait_for(predicate, timeout=WAIT, interval=0.01):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class Service(object):
    """The stand-in inidb service on a socket in a temporary directory, with a root folder
    under which the file paths that clients name are resolved."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='zintra-test-')
        self.root = os.path.join(self.dir, 'root')
        os.makedirs(os.path.join(self.root, 'etc', 'sarn'))
        self.socket = os.path.join(self.dir, 'inidb.sock')
        self.log = open(os.path.join(self.dir, 'inidb.log'), 'w')
        self.proc = subprocess.Popen([INIDB, '--socket', self.socket, '--root', self.root],
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     env=child_env())
        if not wait_for(lambda: self._reachable() or self.proc.poll() is not None):
            self.stop()
            raise RuntimeError('inidb did not come up')
        if self.proc.poll() is not None:
            self.stop()
            raise RuntimeError('inidb exited with %s' % self.proc.returncode)

    def _reachable(self):
        if not os.path.exists(self.socket):
            return False
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(self.socket)
            return True
        except socket.error:
            return False
        finally:
            s.close()

    def path(self, name):
        """Where the service keeps the file that clients name `name`."""
        return os.path.join(self.root, name.lstrip('/'))

    def write(self, name, text):
        with open(self.path(name), 'w') as f:
            f.write(text)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            for _ in range(200):
                if self.proc.poll() is not None:
                    break
                time.sleep(0.01)
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        subprocess.call(['rm', '-rf', self.dir])
