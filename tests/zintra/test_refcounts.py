# -*- coding: utf-8 -*-
"""Reference leaks in zintra, in the debug interpreters (python2.7-dbg loads zintra_d.so,
python3-dbg the module built for it):
sys.gettotalrefcount stays steady over many calls of every method on its success and failure
paths, and over thousands of notifications and enumerations. Against the test double."""
import gc
import sys
import unittest

import zintra_support as support
support.prepare('double')

import zintra  # noqa: E402

CALLS = 2000
# The interpreter's own caches move the total a little; a leak of one reference per call
# moves it by CALLS.
SLACK = 50


def ignore(error, fn, *args):
    def run():
        try:
            fn(*args)
        except error:
            pass
        else:
            raise AssertionError('%s%r did not raise %s' % (fn.__name__, args, error.__name__))
    return run


class RefcountTest(unittest.TestCase):
    def setUp(self):
        if not hasattr(sys, 'gettotalrefcount'):
            self.skipTest('needs the debug interpreter (python2.7-dbg or python3-dbg)')
        self.assertTrue(zintra.__file__.endswith(support.DEBUG_MODULE_ENDING), zintra.__file__)
        self.double = support.Double()
        self.double.reset()
        self.h = zintra.connect('f', 's', 0, 0, 0)

    def assertNoLeak(self, name, fn, calls=CALLS):
        for _ in range(20):
            fn()
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(calls):
            fn()
        gc.collect()
        grown = sys.gettotalrefcount() - before
        self.assertLess(abs(grown), SLACK, '%s: total refcount moved by %d over %d calls'
                        % (name, grown, calls))

    def queued(self, fn_name, value, call, *args):
        def run():
            self.double.queue_result(fn_name, value)
            call()
        return run

    def test_value_methods(self):
        h, d = self.h, self.double
        E = zintra.IniDbError
        cases = [
            ('connect', lambda: zintra.connect('f', 's', [1], 0, 'x')),
            ('connect fails', self.queued('CreateIniConfigInstance', 3,
                                          ignore(E, zintra.connect, 'f', 's', 0, 0, 0))),
            ('flush', lambda: zintra.flush(h)),
            ('flush fails', self.queued('FlushIniConfig', 1, ignore(E, zintra.flush, h))),
            ('destroy', lambda: zintra.destroy(h)),
            ('destroy fails', self.queued('DestroyIniConfigInstance', 9,
                                          ignore(E, zintra.destroy, h))),
            ('put_string', lambda: zintra.put_string(h, 's', 'e', 'v')),
            ('put_string fails', self.queued('IniConfigPutString', 5,
                                             ignore(E, zintra.put_string, h, 's', 'e', 'v'))),
            ('put_int', lambda: zintra.put_int(h, 's', 'e', 5)),
            ('put_bool fails', self.queued('IniConfigPutInt', 4,
                                           ignore(E, zintra.put_bool, h, 's', 'e', True))),
            ('get_string', lambda: zintra.get_string(h, 's', 'e', 'some default')),
            ('get_string null', lambda: (d.queue_string('IniConfigGetString', None),
                                         zintra.get_string(h, 's', 'e', 'x'))),
            ('get_string_raw', lambda: zintra.get_string_raw(h, 's', 'e', 'other')),
            ('get_int', lambda: zintra.get_int(h, 's', 'e', 123456)),
            ('get_bool', lambda: zintra.get_bool(h, 's', 'e', 3)),
            ('section_exists', lambda: zintra.section_exists(h, 's')),
            ('entry_exists', lambda: zintra.entry_exists(h, 's', 'e')),
            ('argument count', ignore(TypeError, zintra.get_bool, h, 's', 'e')),
            ('argument type', ignore(TypeError, zintra.put_bool, h, 's', 'e', 'yes')),
            ('overflow', ignore(OverflowError, zintra.get_int, h, 's', 'e', 2 ** 31)),
            ('keywords', ignore(TypeError, lambda: zintra.flush(handle=h))),
            ('truth test raises', ignore(ZeroDivisionError, zintra.connect, 'f', 's', 0, 0,
                                         Broken())),
        ]
        with support.captured_stderr():  # the unknown-code lines
            for name, fn in cases:
                self.assertNoLeak(name, fn)
        self.assertEqual(d.live_strings(), 0)

    def test_registry(self):
        callback = lambda *args: None  # noqa: E731

        def set_and_clear():
            zintra.set_callback(callback, 2, self.h)
            zintra.set_callback(callback, 2, self.h)
            zintra.clear_callback(2, self.h)
        cases = [
            ('set and clear', set_and_clear),
            ('not callable', ignore(TypeError, zintra.set_callback, 'text', 1, self.h)),
            ('bad type', ignore(TypeError, zintra.set_callback, callback, 5, self.h)),
            ('clear bad type', ignore(TypeError, zintra.clear_callback, 0, self.h)),
            ('clear nothing', ignore(ValueError, zintra.clear_callback, 3, self.h)),
        ]
        before = sys.getrefcount(callback)
        for name, fn in cases:
            self.assertNoLeak(name, fn)
        self.assertEqual(sys.getrefcount(callback), before)

    def test_notifications(self):
        got = []

        def callback(*args):
            got.append(len(args))
            del got[:]

        def raising(*args):
            raise RuntimeError('from a callable')
        zintra.set_callback(callback, 1, self.h)
        zintra.set_callback(raising, 4, self.h)
        try:
            cases = [
                ('from library threads', lambda: self.double.fire_thread(1, self.h, 0, 'a', 'b')),
                ('inside a call', lambda: (
                    self.double.fire_during('IniConfigSectionExists', 1, self.h, 0, 'a', 'b',
                                            'c'),
                    zintra.section_exists(self.h, 's'))),
                ('nobody registered', lambda: self.double.fire_thread(3, self.h, 1)),
            ]
            for name, fn in cases:
                self.assertNoLeak(name, fn)
            with support.captured_stderr() as err:
                self.assertNoLeak('raising callable',
                                  lambda: self.double.fire_thread(4, self.h, 2, 'x'), 500)
            self.assertEqual(err.text.count('callback raised an exception'), 520)
        finally:
            zintra.clear_callback(1, self.h)
            zintra.clear_callback(4, self.h)

    def test_enumerations(self):
        names = ['section %d' % i for i in range(8)]

        def sections(thread):
            def run():
                self.double.queue_names('IniConfigGetSectionNames', names, 0, thread)
                assert zintra.get_section_names(self.h) == names
            return run

        def entries_fail():
            self.double.queue_names('IniConfigGetEntryNames', names, 4, True)
            try:
                zintra.get_entry_names(self.h, 's')
            except zintra.IniDbBadHandleError:
                pass
        for name, fn in (('sections', sections(False)),
                         ('sections on a library thread', sections(True)),
                         ('entries fail', entries_fail),
                         ('entries empty', lambda: zintra.get_entry_names(self.h, 's'))):
            self.assertNoLeak(name, fn)


class Broken(object):
    def __nonzero__(self):
        raise ZeroDivisionError('no truth')
    __bool__ = __nonzero__


if __name__ == '__main__':
    unittest.main()
