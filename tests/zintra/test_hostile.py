# -*- coding: utf-8 -*-
"""zintra against hostile callers, over the real stand-in service: every wrong type in every
argument, huge texts, texts with NUL bytes, destroyed handles, callbacks that are not callable,
name lists of thousands; and callables that raise, block a while or call back into the module
while the library delivers a notification. Always a Python exception or a right answer, never
a crash; under the debug interpreter the reference total does not drift."""
import sys
import threading
import time
import unittest

import zintra_support as support
support.prepare('standin')

import zintra  # noqa: E402

PUT_STRING = 1
FILE = '/etc/sarn/system.ini'

WRONG = [None, 1.5, [], {}, (), object(), u'\u00e9t\u00e9', -1, 2 ** 64, -2 ** 64,
         bytearray('x'), 'a\0b', len]


def valid_calls(h):
    """Each method with arguments it accepts."""
    return [
        ('connect', (FILE, 'SOCK', 0, 0, 0)),
        ('flush', (h,)),
        ('put_string', (h, 's', 'e', 'v')),
        ('put_int', (h, 's', 'i', 5)),
        ('put_bool', (h, 's', 'b', 1)),
        ('get_string', (h, 's', 'e', 'd')),
        ('get_string_raw', (h, 's', 'e', 'd')),
        ('get_int', (h, 's', 'i', 0)),
        ('get_bool', (h, 's', 'b', 0)),
        ('get_section_names', (h,)),
        ('get_entry_names', (h, 's')),
        ('section_exists', (h, 's')),
        ('entry_exists', (h, 's', 'e')),
        ('set_callback', (lambda *a: None, PUT_STRING, h)),
        ('clear_callback', (PUT_STRING, h)),
    ]


def total_refs():
    return sys.gettotalrefcount() if hasattr(sys, 'gettotalrefcount') else 0


class HostileTest(unittest.TestCase):
    def setUp(self):
        self.service = support.Service()
        self.service.write(FILE, '[s]\ne = 1\n')
        self.open = []

    def tearDown(self):
        for h in self.open:
            try:
                zintra.clear_callback(PUT_STRING, h)
            except (ValueError, zintra.IniDbError):
                pass
            try:
                zintra.destroy(h)
            except zintra.IniDbError:
                pass
        self.service.stop()

    def connect(self):
        h = zintra.connect(FILE, self.service.socket, False, False, False)
        self.open.append(h)
        return h

    def call(self, name, args):
        """Calls a method; returns ('ok', value) or ('raised', exception class)."""
        args = tuple(self.service.socket if a == 'SOCK' else a for a in args)
        try:
            value = getattr(zintra, name)(*args)
            if name == 'connect':
                zintra.destroy(value)
            return 'ok', value
        except Exception as e:  # noqa: BLE001 - any Python exception is a right outcome
            return 'raised', type(e)
        finally:
            if name == 'set_callback':
                try:
                    zintra.clear_callback(args[1], args[2])
                except Exception:  # noqa: BLE001
                    pass

    def sweep(self, h):
        outcomes = []
        for name, args in valid_calls(h):
            for i in range(len(args)):
                for bad in WRONG:
                    outcomes.append((name, i, self.call(name, args[:i] + (bad,) + args[i + 1:])))
            # One argument too few and one too many.
            outcomes.append((name, -1, self.call(name, args[:-1])))
            outcomes.append((name, -2, self.call(name, args + (0,))))
        return outcomes

    def test_every_wrong_argument_is_an_exception_or_an_answer(self):
        h = self.connect()
        self.sweep(h)  # warms the interpreter's caches
        before = total_refs()
        outcomes = self.sweep(h)
        # Wrong counts always raise TypeError; a text argument of a wrong type always raises.
        counts = [(n, o) for n, i, o in outcomes if i < 0 and o != ('raised', TypeError)]
        took = [(n, i) for n, i, o in outcomes if i >= 0 and o[0] == 'ok' and name_arg_is_text(n, i)]
        del outcomes
        drift = total_refs() - before
        self.assertEqual(counts, [])
        self.assertEqual(took, [], 'a text argument took a wrong type')
        self.assertTrue(abs(drift) <= 10, 'reference total drifted by %d' % drift)
        # The connection still works.
        self.assertEqual(zintra.get_string(h, 's', 'e', ''), '1')

    def test_texts_with_nul_bytes_are_refused(self):
        h = self.connect()
        for call in (lambda: zintra.put_string(h, 's', 'e', 'a\0b'),
                     lambda: zintra.get_string(h, 's\0x', 'e', ''),
                     lambda: zintra.connect(FILE + '\0.x', self.service.socket, 0, 0, 0),
                     lambda: zintra.get_entry_names(h, '\0')):
            self.assertRaises(TypeError, call)
        self.assertEqual(zintra.get_string(h, 's', 'e', ''), '1')

    def test_huge_texts(self):
        h = self.connect()
        huge = 'x' * (16 << 20)
        # Beyond the largest request: refused by the library, the connection goes on.
        self.assertRaises(zintra.IniDbBadParamError, zintra.put_string, h, 's', 'e', huge)
        self.assertEqual(zintra.get_string(h, huge, 'e', 'dflt'), 'dflt')
        self.assertIs(zintra.section_exists(h, huge), False)
        self.assertEqual(zintra.get_entry_names(h, huge), [])
        big = 'y' * (512 << 10)
        zintra.put_string(h, 's', 'big', big)
        self.assertEqual(zintra.get_string(h, 's', 'big', ''), big)
        self.assertEqual(zintra.get_string(h, 's', 'e', ''), '1')

    def test_destroyed_handles(self):
        h = self.connect()
        zintra.destroy(h)
        self.open.remove(h)
        self.assertRaises(zintra.IniDbBadHandleError, zintra.destroy, h)
        for name, args in valid_calls(h):
            if name in ('connect', 'set_callback', 'clear_callback'):
                continue
            kind, what = self.call(name, args)
            # A failing code raises; the reads without one answer the default or nothing.
            if kind == 'raised':
                self.assertTrue(issubclass(what, zintra.IniDbError), (name, what))
            else:
                self.assertIn(what, ('d', 0, False, None, []), (name, what))

    def test_callbacks_that_are_not_callable(self):
        h = self.connect()
        for bad in (None, 5, 'name', [], object()):
            with self.assertRaises(TypeError):
                zintra.set_callback(bad, PUT_STRING, h)
        self.assertRaises(ValueError, zintra.clear_callback, PUT_STRING, h)

    def test_name_lists_of_thousands(self):
        sections = ['sec%05d' % i for i in range(3000)]
        text = ''.join('[%s]\n' % s for s in sections)
        text += '[big]\n' + ''.join('e%05d = %d\n' % (i, i) for i in range(5000))
        self.service.write(FILE, text)
        h = self.connect()
        before = total_refs()
        for _ in range(2):
            self.assertEqual(zintra.get_section_names(h), sections + ['big'])
            self.assertEqual(zintra.get_entry_names(h, 'big'), ['e%05d' % i for i in range(5000)])
        self.assertTrue(abs(total_refs() - before) <= 10)


def name_arg_is_text(name, i):
    """Whether argument i of the method is a text (the "s" of its format) for which a
    wrong type must raise."""
    texts = {
        'connect': (0, 1), 'put_string': (1, 2, 3), 'put_int': (1, 2), 'put_bool': (1, 2),
        'get_string': (1, 2, 3), 'get_string_raw': (1, 2, 3), 'get_int': (1, 2),
        'get_bool': (1, 2), 'get_entry_names': (1,), 'section_exists': (1,),
        'entry_exists': (1, 2),
    }
    return i in texts.get(name, ())


class CallbackFaultTest(unittest.TestCase):
    """Notifications from the library's own thread into callables that misbehave."""

    def setUp(self):
        self.service = support.Service()
        self.service.write(FILE, '[s]\ne = 1\n')
        self.writer = zintra.connect(FILE, self.service.socket, False, False, False)
        self.reader = zintra.connect(FILE, self.service.socket, False, False, False)

    def tearDown(self):
        try:
            zintra.clear_callback(PUT_STRING, self.reader)
        except ValueError:
            pass
        for h in (self.writer, self.reader):
            zintra.destroy(h)
        self.service.stop()

    def deliver(self, callback, count=3):
        """Registers the callable for the reader, puts `count` values as the writer, and
        waits until the callable was entered for each."""
        seen = []
        done = threading.Event()

        def wrapped(*args):
            seen.append(args)
            if len(seen) == count:
                done.set()
            return callback(*args)

        zintra.set_callback(wrapped, PUT_STRING, self.reader)
        for i in range(count):
            zintra.put_string(self.writer, 's', 'k', 'v%d' % i)
        self.assertTrue(done.wait(support.WAIT), 'only %d notifications arrived' % len(seen))
        return seen

    def test_a_raising_callable_costs_nothing_but_its_call(self):
        def boom(*args):
            raise RuntimeError('from the callback')
        with support.captured_stderr():
            seen = self.deliver(boom)
        self.assertEqual([a[2] for a in seen], ['v0', 'v1', 'v2'])
        self.assertEqual(zintra.get_string(self.reader, 's', 'k', ''), 'v2')

    def test_a_blocking_callable_stalls_no_other_caller(self):
        def slow(*args):
            time.sleep(0.3)
        started = time.time()
        seen = self.deliver(slow, count=2)
        self.assertEqual(len(seen), 2)
        # Meanwhile the module answers on this thread at once.
        t0 = time.time()
        self.assertEqual(zintra.get_string(self.writer, 's', 'e', ''), '1')
        self.assertLess(time.time() - t0, 0.25)
        self.assertLess(time.time() - started, support.WAIT)

    def test_a_callable_that_calls_back_into_the_module(self):
        answers = []

        def reenter(section, entry, value):
            answers.append(zintra.get_string(self.reader, section, entry, ''))
            answers.append(zintra.section_exists(self.reader, section))
            answers.append(zintra.get_entry_names(self.reader, section))
            h = zintra.connect(FILE, self.service.socket, False, False, False)
            zintra.destroy(h)

        self.deliver(reenter, count=2)
        self.assertTrue(support.wait_for(lambda: len(answers) == 6))
        self.assertEqual(answers[1], True)
        self.assertIn(answers[0], ('v0', 'v1'))
        self.assertEqual(answers[2], ['e', 'k'])


if __name__ == '__main__':
    unittest.main()
