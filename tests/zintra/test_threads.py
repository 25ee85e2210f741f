# -*- coding: utf-8 -*-
"""zintra from many Python threads at once, against the client library's test double: string
reads on one handle (the library frees every string of a handle at once), methods on one
handle and on several, and a bounded stress run of enumerations, registrations and
notifications from library threads."""
import random
import threading
import unittest

import zintra_support as support
support.prepare('double')

import zintra  # noqa: E402


class ThreadTest(unittest.TestCase):
    def setUp(self):
        self.double = support.Double()
        self.double.reset()

    def tearDown(self):
        self.assertEqual(self.double.live_strings(), 0)
        self.assertIsNone(support.c_global('section_lists').value)
        self.assertIsNone(support.c_global('entry_lists').value)

    def test_string_reads_on_one_handle_from_many_threads(self):
        # Every IniConfigFreeStrings scrubs and frees all strings of the handle, so a read
        # whose string another thread freed before the copy would see 'XXX...' (or trip the
        # address sanitizer). Each thread asks for its own default back.
        self.double.set_delay_us('IniConfigGetString', 300)
        self.double.set_delay_us('IniConfigGetStringRaw', 300)
        wrong = []

        def reader(n):
            def run():
                for i in range(150):
                    method = zintra.get_string if i % 2 else zintra.get_string_raw
                    want = 'thread %d read %d' % (n, i)
                    got = method(1, 'sec', 'ent', want)
                    if got != want:
                        wrong.append((want, got))
            return run
        errors = support.run_threads([reader(n) for n in range(6)])
        self.assertEqual(errors, [])
        self.assertEqual(wrong, [])

    def test_string_reads_of_different_handles_run_side_by_side(self):
        # A callable that runs inside a read of handle 1 (holding that handle) waits until
        # another thread has finished a read of handle 2: that only works when reads of
        # different handles do not exclude each other. It then reads handle 1 itself.
        other_done = threading.Event()
        seen = []

        def inside_read(*args):
            seen.append(other_done.wait(support.WAIT))
            seen.append(zintra.get_string(1, 's', 'e', 'nested read'))
        h = zintra.connect('f', 's', 0, 0, 0)
        zintra.set_callback(inside_read, 1, h)
        try:
            self.double.fire_during('IniConfigGetString', 1, h, 0, 's', 'e', 'v')
            results = []

            def outer():
                results.append(zintra.get_string(1, 's', 'e', 'outer read'))

            def other():
                # Once the outer read is in the library (connect was the first call).
                assert support.wait_for(lambda: self.double.call_count() >= 2, interval=0.001)
                results.append(zintra.get_string(2, 's', 'e', 'other handle'))
                other_done.set()
            errors = support.run_threads([outer, other])
        finally:
            zintra.clear_callback(1, h)
        self.assertEqual(errors, [])
        self.assertEqual(seen, [True, 'nested read'])
        self.assertEqual(sorted(results), ['other handle', 'outer read'])

    def test_many_threads_on_one_handle_and_several(self):
        rounds = 200

        def worker(n):
            def run():
                rnd = random.Random(n)
                for i in range(rounds):
                    h = 1 if n % 2 else 2 + n % 3
                    text = 'w%d-%d' % (n, i)
                    assert zintra.put_string(h, 'sec', 'e%d' % n, text) is None
                    assert zintra.get_string(h, 'sec', 'e%d' % n, text) == text
                    value = rnd.randint(-2 ** 31, 2 ** 31 - 1)
                    assert zintra.get_int(h, 'sec', 'e', value) == value
                    assert zintra.get_bool(h, 'sec', 'e', value) is (value != 0)
                    assert zintra.section_exists(h, 'sec') is True
                    assert zintra.get_entry_names(h, 'sec') == []
            return run
        errors = support.run_threads([worker(n) for n in range(8)])
        self.assertEqual(errors, [])
        self.assertEqual(self.double.call_count(), 8 * rounds * 7)

    def test_stress_enumerate_register_clear_notify(self):
        rounds = 150
        names = ['n%d' % i for i in range(10)]
        received = []
        stop = threading.Event()
        handles = [zintra.connect('f', 's', 0, 0, 0) for _ in range(3)]

        def enumerator(n):
            def run():
                for i in range(rounds):
                    h = handles[(n + i) % len(handles)]
                    self.double.queue_names('IniConfigGetSectionNames', names, 0, i % 2 == 0)
                    got = zintra.get_section_names(h)
                    assert got == names, got
            return run

        def registrar(n):
            def run():
                for i in range(rounds):
                    h = handles[i % len(handles)]
                    kind = 1 + (n + i) % 4
                    zintra.set_callback(lambda *a: received.append(a), kind, h)
                    if i % 3 == 0:
                        try:
                            zintra.clear_callback(kind, h)
                        except ValueError:
                            pass  # another registrar cleared it first
            return run

        def notifier():
            i = 0
            while not stop.is_set() and i < rounds * 4:
                h = handles[i % len(handles)]
                self.double.fire_thread(1 + i % 4, h, i, 'a', 'b', 'c')
                i += 1

        workers = [enumerator(n) for n in range(3)] + [registrar(n) for n in range(2)]
        try:
            errors = support.run_threads(workers + [notifier], timeout=60)
        finally:
            stop.set()
            for h in handles:
                for kind in (1, 2, 3, 4):
                    try:
                        zintra.clear_callback(kind, h)
                    except ValueError:
                        pass
        self.assertEqual(errors, [])
        self.assertTrue(received, 'no notification reached a callable')


if __name__ == '__main__':
    unittest.main()
