# -*- coding: utf-8 -*-
"""zintra against our stand-in inidb service and client library: real round trips of values,
errors as the library reports them, and notifications between connections of one file, in
one process and across two."""
import os
import subprocess
import sys
import threading
import time
import unittest

import zintra_support as support
support.prepare('standin')

import zintra  # noqa: E402

PUT_STRING, SET_VARIABLE, TRANSACTION, ERROR = 1, 2, 3, 4
FILE = '/etc/sarn/system.ini'
# Value sizes on and around every power of two that a string store might group strings by.
SEAM_SIZES = [0, 1, 63, 64, 255, 256, 257, 511, 512, 1023, 1024, 4095, 4096, 4097, 65536]
ALNUM = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'


def seam_value(n):
    """n letters and digits in a pattern that differs from every other size's."""
    return ''.join(ALNUM[(i * 7 + n) % len(ALNUM)] for i in range(n))


class Collector(object):
    """A callable that records its arguments and threads, and wakes waiters."""

    def __init__(self):
        self.calls = []
        self.threads = set()
        self.cond = threading.Condition()

    def __call__(self, *args):
        with self.cond:
            self.calls.append(args)
            self.threads.add(support.get_ident())
            self.cond.notify_all()

    def wait_for(self, count):
        with self.cond:
            deadline = support.WAIT
            while len(self.calls) < count and deadline > 0:
                self.cond.wait(0.05)
                deadline -= 0.05
            return list(self.calls)


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.service = support.Service()
        self.service.write(FILE, '[interface::eth0]\nv4address = 10.0.0.1\n')
        self.open = []
        self.registered = []

    def tearDown(self):
        for kind, h in self.registered:
            zintra.clear_callback(kind, h)
        for h in self.open:
            try:
                zintra.destroy(h)
            except zintra.IniDbError:
                pass
        self.service.stop()

    def connect(self, name=FILE, create=False):
        h = zintra.connect(name, self.service.socket, False, False, create)
        self.open.append(h)
        return h

    def close(self, h):
        zintra.destroy(h)
        self.open.remove(h)

    def register(self, callback, kind, h):
        zintra.set_callback(callback, kind, h)
        self.registered.append((kind, h))

    def test_round_trip_through_flush_and_reconnect(self):
        h = self.connect('/etc/sarn/new.ini', create=True)
        zintra.put_string(h, 'general', 'hostname', 'appliance one')
        zintra.put_string(h, 'general', 'quoted', '"in quotes"')
        zintra.put_int(h, 'general', 'mtu', -1500)
        zintra.put_bool(h, 'flags', 'on', True)
        zintra.put_bool(h, 'flags', 'seven', 7)
        zintra.put_bool(h, 'flags', 'off', False)
        zintra.flush(h)
        self.close(h)

        h = self.connect('/etc/sarn/new.ini')
        self.assertEqual(zintra.get_string(h, 'general', 'hostname', ''), 'appliance one')
        self.assertEqual(zintra.get_string(h, 'general', 'quoted', ''), 'in quotes')
        self.assertEqual(zintra.get_string_raw(h, 'general', 'quoted', ''), '"in quotes"')
        self.assertEqual(zintra.get_int(h, 'general', 'mtu', 0), -1500)
        self.assertIs(zintra.get_bool(h, 'flags', 'on', False), True)
        self.assertIs(zintra.get_bool(h, 'flags', 'seven', False), True)
        self.assertIs(zintra.get_bool(h, 'flags', 'off', True), False)
        self.assertEqual(zintra.get_int(h, 'flags', 'seven', 0), 7)
        self.assertEqual(zintra.get_section_names(h), ['general', 'flags'])
        self.assertEqual(zintra.get_entry_names(h, 'general'), ['hostname', 'quoted', 'mtu'])
        self.assertEqual(zintra.get_entry_names(h, 'missing'), [])
        self.assertIs(zintra.section_exists(h, 'flags'), True)
        self.assertIs(zintra.section_exists(h, 'nope'), False)
        self.assertIs(zintra.entry_exists(h, 'general', 'mtu'), True)
        self.assertIs(zintra.entry_exists(h, 'general', 'nope'), False)
        self.assertEqual(zintra.get_string(h, 'general', 'absent', 'the default'),
                         'the default')
        self.assertRegex(self.service.read('/etc/sarn/new.ini'),
                                 r'(?m)^hostname *= *appliance one$')

    def test_destroy_drops_unflushed_changes(self):
        h = self.connect()
        zintra.put_string(h, 'interface::eth0', 'v4address', '10.9.9.9')
        self.close(h)
        h = self.connect()
        self.assertEqual(zintra.get_string(h, 'interface::eth0', 'v4address', ''), '10.0.0.1')

    def test_library_errors(self):
        cases = [
            (lambda: zintra.connect('/etc/sarn/missing.ini', self.service.socket, 0, 0, 0),
             zintra.IniDbFileNotFoundError, 'File not found'),
            (lambda: zintra.connect(FILE, self.service.dir + '/no.sock', 0, 0, 0),
             zintra.IniDbConnectError, 'Connection failure'),
            (lambda: zintra.connect('/etc/../../outside.ini', self.service.socket, 0, 0, 1),
             zintra.IniDbBadParamError, 'Bad parameter'),
            (lambda: zintra.flush(999999), zintra.IniDbBadHandleError, 'bad db handle'),
            (lambda: zintra.put_string(self.connect(), 'bad]section', 'e', 'v'),
             zintra.IniDbBadParamError, 'bad param to inidb'),
            (lambda: zintra.get_section_names(999999), zintra.IniDbBadHandleError,
             'bad db handle'),
        ]
        for call, cls, message in cases:
            with self.assertRaises(cls) as caught:
                call()
            self.assertEqual(str(caught.exception), message)

    def test_put_on_one_connection_notifies_the_other_in_process(self):
        writer, reader = self.connect(), self.connect()
        heard, own = Collector(), Collector()
        self.register(heard, PUT_STRING, reader)
        self.register(own, PUT_STRING, writer)
        zintra.put_string(writer, 'interface::eth1', 'v6address', 'fe80::1')
        self.assertEqual(heard.wait_for(1), [('interface::eth1', 'v6address', 'fe80::1')])
        self.assertNotIn(support.get_ident(), heard.threads, 'delivered on the library thread')
        self.assertEqual(own.calls, [], 'the writer itself is not told')
        self.assertEqual(zintra.get_string(reader, 'interface::eth1', 'v6address', ''),
                         'fe80::1')

    def test_put_in_another_process_notifies_this_one(self):
        h = self.connect()
        heard = Collector()
        self.register(heard, PUT_STRING, h)
        child = (
            'import sys, zintra\n'
            'h = zintra.connect(sys.argv[1], sys.argv[2], 0, 0, 0)\n'
            'zintra.put_string(h, "interface::eth0", "v4address", "192.0.2.7")\n'
            'zintra.put_int(h, "interface::eth0", "mtu", 9000)\n'
            'zintra.flush(h)\n'
            'zintra.destroy(h)\n')
        proc = subprocess.Popen([sys.executable, '-c', child, FILE, self.service.socket],
                                env=support.child_env(), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        out = proc.communicate()[0]
        self.assertEqual(proc.returncode, 0, out)
        self.assertEqual(heard.wait_for(2), [('interface::eth0', 'v4address', '192.0.2.7'),
                                             ('interface::eth0', 'mtu', '9000')])
        self.assertNotIn(support.get_ident(), heard.threads)

    def test_flush_brackets_a_transaction_for_every_connection(self):
        flusher, other = self.connect(), self.connect()
        at_flusher, at_other = Collector(), Collector()
        self.register(at_flusher, TRANSACTION, flusher)
        self.register(at_other, TRANSACTION, other)
        zintra.put_string(flusher, 'general', 'x', '1')
        zintra.flush(flusher)
        self.assertEqual(at_flusher.wait_for(2), [(1,), (0,)])
        self.assertEqual(at_other.wait_for(2), [(1,), (0,)])
        self.assertNotIn(support.get_ident(), at_other.threads | at_flusher.threads)
        self.assertRegex(self.service.read(FILE), r'(?m)^x *= *1$')

    def test_administrator_variable_reaches_every_connection(self):
        first, second = self.connect(), self.connect('/etc/sarn/other.ini', create=True)
        a, b = Collector(), Collector()
        self.register(a, SET_VARIABLE, first)
        self.register(b, SET_VARIABLE, second)
        status = subprocess.call([support.INIDB, '--socket', self.service.socket,
                                  '--set-variable', 'maintenance', 'on'],
                                 env=support.child_env())
        self.assertEqual(status, 0)
        self.assertEqual(a.wait_for(1), [('maintenance', 'on')])
        self.assertEqual(b.wait_for(1), [('maintenance', 'on')])

    def test_threads_on_one_connection_and_several(self):
        shared = self.connect()
        own = [self.connect() for _ in range(3)]

        def worker(n):
            def run():
                h = shared if n % 2 else own[n // 2]
                for i in range(40):
                    key = 't%d' % n
                    zintra.put_string(h, 'load', key, 'v%d' % i)
                    assert zintra.get_string(h, 'load', key, '') == 'v%d' % i
                    zintra.put_int(h, 'load', key + 'n', i)
                    assert zintra.get_int(h, 'load', key + 'n', -1) == i
                    assert zintra.section_exists(h, 'load') is True
                    assert key in zintra.get_entry_names(h, 'load')
            return run
        errors = support.run_threads([worker(n) for n in range(6)], timeout=120)
        self.assertEqual(errors, [])

    def test_text_of_any_bytes_round_trips(self):
        # UTF-8 and bytes that are no UTF-8 at all: a program writes back what it read without
        # changing the file's bytes (Python 3: str, decoded with surrogateescape), in values,
        # names and notifications alike.
        raw = b'caf\xc3\xa9 \xff\xfe\x80 end'
        value, section, key = (support.native(b) for b in (raw, b'sect\xe9on', b'k\xc3\xa9y'))
        h, other = self.connect('/etc/sarn/text.ini', create=True), None
        zintra.put_string(h, section, key, value)
        zintra.flush(h)
        other = self.connect('/etc/sarn/text.ini')
        heard = Collector()
        self.register(heard, PUT_STRING, other)
        read = zintra.get_string(h, section, key, '')
        self.assertEqual((type(read), read), (str, value))
        zintra.put_string(h, section, 'again', read)
        zintra.flush(h)
        self.assertEqual(heard.wait_for(1), [(section, 'again', value)])
        with open(self.service.path('/etc/sarn/text.ini'), 'rb') as f:
            self.assertEqual(f.read().count(raw), 2)
        self.assertEqual(zintra.get_section_names(other), [section])
        self.assertEqual(zintra.get_entry_names(other, section), [key, 'again'])
        self.assertIs(zintra.entry_exists(other, section, key), True)
        self.assertEqual(zintra.get_string_raw(other, section, 'absent', value), value)
        if support.PY3:  # bytes are taken as they are, wherever text is
            zintra.put_string(h, b'bytes', b'k', raw)
            self.assertEqual(zintra.get_string(h, 'bytes', 'k', ''), value)
            self.assertEqual(zintra.get_string(h, b'bytes', b'absent', b'\xff'), '\udcff')
            self.assertEqual(zintra.get_entry_names(h, b'bytes'), ['k'])

    def test_values_of_every_size_read_back_byte_for_byte(self):
        # Each size after every other one, read through the library's copy and through the
        # service, and written back through the module.
        values = dict((n, seam_value(n)) for n in SEAM_SIZES)
        self.service.write('/etc/sarn/sizes.ini', '[s]\n' + ''.join(
            'e%d = %s\n' % (n, values[n]) for n in SEAM_SIZES))
        order = (SEAM_SIZES + SEAM_SIZES[::-1] +
                 [n for a in SEAM_SIZES for b in SEAM_SIZES for n in (a, b)])
        cached = self.connect('/etc/sarn/sizes.ini')
        uncached = zintra.connect('/etc/sarn/sizes.ini', self.service.socket, True, False, False)
        self.open.append(uncached)
        wrong = []
        for h in (cached, uncached):
            for read in (zintra.get_string, zintra.get_string_raw):
                for n in order:
                    got = read(h, 's', 'e%d' % n, 'absent')
                    if got != values[n]:
                        wrong.append((h, read.__name__, n, None if got is None else len(got)))
        for n in SEAM_SIZES:
            zintra.put_string(cached, 'w', 'e%d' % n, values[n][::-1])
        for n in SEAM_SIZES:
            for h in (cached, uncached):
                if zintra.get_string(h, 'w', 'e%d' % n, 'absent') != values[n][::-1]:
                    wrong.append((h, 'written', n))
        self.assertEqual(wrong, [])

    def test_destroy_while_threads_read_strings(self):
        # Eight threads read one connection's value while the main thread destroys it: each
        # read gives the value, or the closed handle's answer (None) once the destroy has
        # begun, and never anything else. The values straddle the library's small sizes.
        rounds = int(os.environ.get('ZINTRA_DESTROY_ROUNDS', '300'))
        values = [seam_value(40), seam_value(300)]
        self.service.write('/etc/sarn/race.ini', '[s]\nshort = %s\nlong = %s\n' % tuple(values))
        wrong, outcomes = [], []  # outcomes: (values read, whether it ended on None) per reader
        for r in range(rounds):
            entry, value = ('short', values[0]) if r % 2 else ('long', values[1])
            h = zintra.connect('/etc/sarn/race.ini', self.service.socket, r % 4 == 3, False,
                               False)
            started = threading.Semaphore(0)
            go = threading.Event()

            def reader(n):
                def run():
                    read = zintra.get_string_raw if n % 2 else zintra.get_string
                    started.release()
                    go.wait()
                    count, deadline = 0, time.time() + support.WAIT
                    while time.time() < deadline:
                        got = read(h, 's', entry, '')
                        if got is None:
                            break
                        count += 1
                        if got != value:
                            wrong.append((r, n, len(got)))
                    outcomes.append((count, got is None))
                return run
            threads = [threading.Thread(target=reader(n)) for n in range(8)]
            for t in threads:
                t.daemon = True
                t.start()
            for _ in threads:
                started.acquire()
            go.set()
            time.sleep(0.0005 * (r % 3))
            zintra.destroy(h)
            for t in threads:
                t.join(support.WAIT)
            self.assertFalse([t for t in threads if t.is_alive()], 'a reader hung')
        sys.stderr.write('\n%d rounds: %d values read, %d wrong\n'
                         % (rounds, sum(c for c, _ in outcomes), len(wrong)))
        self.assertEqual(wrong, [])
        # Every reader saw the connection close, and the destroy met reads under way.
        self.assertEqual([closed for _, closed in outcomes], [True] * 8 * rounds)
        self.assertTrue(sum(c for c, _ in outcomes) > 0)

    def test_destroy_while_a_callable_reads_its_own_connection(self):
        # The destroy waits for the connection's running callable, which reads that connection
        # meanwhile: once the destroy has begun, the read answers as for a closed handle
        # instead of waiting for the destroy.
        writer, listener = self.connect(), self.connect()
        inside, answers = threading.Event(), []

        def callable_(section, entry, value):
            inside.set()
            deadline = time.time() + support.WAIT
            while time.time() < deadline:
                answers.append(zintra.get_string(listener, section, entry, 'default'))
                if answers[-1] is None:
                    break
                time.sleep(0.001)
        zintra.set_callback(callable_, PUT_STRING, listener)
        try:
            zintra.put_string(writer, 'interface::eth0', 'v4address', '10.0.0.2')
            self.assertTrue(inside.wait(support.WAIT))
            self.assertEqual(support.run_threads([lambda: self.close(listener)]), [])
        finally:
            zintra.clear_callback(PUT_STRING, listener)
        self.assertEqual(answers[-1], None)
        self.assertEqual(set(answers[:-1]), set(['10.0.0.2']) if answers[:-1] else set())

    # GCC 12's AddressSanitizer runtime does not take its allocator's lock across fork(): a
    # child forked while other threads allocate can block in its own first allocation (seen
    # in the stand-in library's reader thread), whatever the module does.
    @unittest.skipIf('address' in support.SANITIZE,
                     'the sanitizer allocator is not fork-safe with threads allocating')
    def test_children_forked_while_threads_read_and_list(self):
        # Threads keep reading and listing one connection while the main thread forks: each
        # child, whose library starts again from handle 1, works with a connection of its own.
        busy = self.connect()
        stop = threading.Event()

        def reader(list_names):
            def run():
                while not stop.is_set():
                    if list_names:
                        zintra.get_entry_names(busy, 'interface::eth0')
                    else:
                        zintra.get_string(busy, 'interface::eth0', 'v4address', '')
            return run

        def child():
            h = zintra.connect(FILE, self.service.socket, False, False, False)
            zintra.put_string(h, 'child', 'pid', 'mine')
            assert zintra.get_string(h, 'child', 'pid', '') == 'mine'
            assert zintra.get_entry_names(h, 'interface::eth0') == ['v4address']
            assert zintra.get_section_names(h) == ['interface::eth0', 'child']
            zintra.destroy(h)
        workers = [threading.Thread(target=reader(n % 2)) for n in range(4)]
        for w in workers:
            w.start()
        try:
            statuses = [support.in_child(child) for _ in range(8)]
        finally:
            stop.set()
            for w in workers:
                w.join(support.WAIT)
        self.assertEqual(statuses, [0] * 8)
        self.assertEqual(zintra.get_string(busy, 'interface::eth0', 'v4address', ''),
                         '10.0.0.1')


if __name__ == '__main__':
    unittest.main()
