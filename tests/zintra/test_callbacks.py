# -*- coding: utf-8 -*-
"""zintra's callback registry against the client library's test double: notifications from
threads the interpreter never saw and from inside a library call, argument tuples, first
match only, registration and clearing (also from inside a running callable), references."""
import sys
import threading
import unittest
import weakref

import zintra_support as support
support.prepare('double')

import zintra  # noqa: E402

PUT_STRING, SET_VARIABLE, TRANSACTION, ERROR = 1, 2, 3, 4
RAISED_LINE = 'call_monitor: callback raised an exception\n'


class Recorder(object):
    """A callable that records its arguments and the thread it ran on."""

    def __init__(self, action=None):
        self.calls = []
        self.threads = []
        self.action = action

    def __call__(self, *args):
        self.calls.append(args)
        self.threads.append(support.get_ident())
        if self.action:
            self.action(*args)


class CallbackTest(unittest.TestCase):
    def setUp(self):
        self.double = support.Double()
        self.double.reset()
        self.handles = set()
        self.h = self.connect()

    def tearDown(self):
        # The registry is process-wide: leave it empty for the next test.
        for kind in (PUT_STRING, SET_VARIABLE, TRANSACTION, ERROR):
            for h in self.handles:
                try:
                    zintra.clear_callback(kind, h)
                except ValueError:
                    pass

    def connect(self, handle=None):
        if handle is not None:
            self.double.queue_handle(handle)
        h = zintra.connect('/etc/sarn/system.ini', '/run/inidb.sock', 0, 0, 0)
        self.handles.add(h)
        return h

    def register(self, callback, kind, handle):
        self.handles.add(handle)
        zintra.set_callback(callback, kind, handle)


class NotificationTest(CallbackTest):
    def test_argument_tuples_from_a_foreign_thread(self):
        cases = [  # kind, fire arguments (i, a, b, c), the callable's arguments
            (PUT_STRING, (0, 'sec', 'ent', 'val'), ('sec', 'ent', 'val')),
            (PUT_STRING, (0, None, 'ent', None), (None, 'ent', None)),
            (SET_VARIABLE, (0, 'var', 'value', None), ('var', 'value')),
            (SET_VARIABLE, (0, 'var', None, None), ('var', None)),
            (TRANSACTION, (1, None, None, None), (1,)),
            (TRANSACTION, (0, None, None, None), (0,)),
            (ERROR, (-7, 'it broke', None, None), (-7, 'it broke')),
            (ERROR, (3, None, None, None), (3, None)),
        ]
        for kind, fire, expected in cases:
            rec = Recorder()
            self.register(rec, kind, self.h)
            self.double.fire_thread(kind, self.h, *fire)
            zintra.clear_callback(kind, self.h)
            self.assertEqual(rec.calls, [expected])
            self.assertEqual([type(a) for a in rec.calls[0]], [type(a) for a in expected])
            self.assertNotEqual(rec.threads[0], support.get_ident())

    def test_notification_inside_a_library_call_runs_on_the_calling_thread(self):
        events = []
        rec = Recorder(lambda *args: events.append('callback'))
        self.register(rec, PUT_STRING, self.h)
        self.double.fire_during('IniConfigPutString', PUT_STRING, self.h, 0, 's', 'e', 'v')
        zintra.put_string(self.h, 's', 'e', 'v')
        events.append('returned')
        self.assertEqual(events, ['callback', 'returned'])
        self.assertEqual(rec.threads, [support.get_ident()])

    def test_first_match_only_then_cleared(self):
        a, b = Recorder(), Recorder()
        before = (sys.getrefcount(a), sys.getrefcount(b))
        self.register(a, SET_VARIABLE, 3)
        self.register(b, SET_VARIABLE, 3)
        self.register(a, SET_VARIABLE, 3)  # duplicates are allowed
        self.double.fire_thread(SET_VARIABLE, 3, 0, 'v', 'x')
        self.assertEqual((len(a.calls), len(b.calls)), (1, 0))

        self.assertIsNone(zintra.clear_callback(SET_VARIABLE, 3))
        self.assertEqual((sys.getrefcount(a), sys.getrefcount(b)), before)
        self.double.fire_thread(SET_VARIABLE, 3, 0, 'v', 'x')
        self.assertEqual((len(a.calls), len(b.calls)), (1, 0))

    def test_kinds_and_handles_kept_apart(self):
        on5, put_only, on6_error = Recorder(), Recorder(), Recorder()
        self.register(on5, SET_VARIABLE, 5)
        self.register(put_only, PUT_STRING, 6)
        self.register(on6_error, ERROR, 6)
        self.double.fire_thread(SET_VARIABLE, 6, 0, 'v', 'x')
        self.double.fire_thread(ERROR, 6, 2, 'e')
        self.double.fire_thread(TRANSACTION, 5, 1)
        self.assertEqual(on5.calls, [])
        self.assertEqual(put_only.calls, [])
        self.assertEqual(on6_error.calls, [(2, 'e')])

    def test_clear_removes_only_its_kind_and_handle(self):
        keep_kind, keep_handle, gone = Recorder(), Recorder(), Recorder()
        self.register(gone, TRANSACTION, 9)
        self.register(keep_kind, PUT_STRING, 9)
        self.register(keep_handle, TRANSACTION, 10)
        self.register(gone, TRANSACTION, 9)
        zintra.clear_callback(TRANSACTION, 9)
        for kind, handle in ((TRANSACTION, 9), (PUT_STRING, 9), (TRANSACTION, 10)):
            self.double.fire_thread(kind, handle, 1, 'a', 'b', 'c')
        self.assertEqual(gone.calls, [])
        self.assertEqual(keep_kind.calls, [('a', 'b', 'c')])
        self.assertEqual(keep_handle.calls, [(1,)])

    def test_raising_callable(self):
        def fail(*args):
            raise RuntimeError('callable failed')
        rec = Recorder(fail)
        self.register(rec, TRANSACTION, self.h)
        with support.captured_stderr() as err:
            self.double.fire_thread(TRANSACTION, self.h, 1)
            self.double.fire_thread(TRANSACTION, self.h, 0)
            # Inside a library call on this thread: the method must still succeed, with
            # no exception left over from the callable.
            self.double.fire_during('FlushIniConfig', TRANSACTION, self.h, 1)
            self.assertIsNone(zintra.flush(self.h))
            self.assertEqual(sys.exc_info(), (None, None, None))
        self.assertEqual(err.text, RAISED_LINE * 3)
        self.assertEqual(rec.calls, [(1,), (0,), (1,)])

    def test_registration_survives_destroy(self):
        rec = Recorder()
        self.register(rec, PUT_STRING, self.h)
        zintra.destroy(self.h)
        again = self.connect(self.h)
        self.assertEqual(again, self.h)
        self.double.fire_thread(PUT_STRING, again, 0, 's', 'e', 'v')
        self.assertEqual(rec.calls, [('s', 'e', 'v')])


class RegistrationTest(CallbackTest):
    def test_set_callback_failures_leave_refcount_and_registry(self):
        target = Recorder()
        not_callable = ['not', 'callable']
        cases = [  # callable, type, message
            (not_callable, PUT_STRING, 'parameter must be callable'),
            (not_callable, 0, 'parameter must be callable'),
            (target, 0, 'bad callback type'),
            (target, 5, 'bad callback type'),
            (target, -1, 'bad callback type'),
            (target, -2 ** 31, 'bad callback type'),
            (target, 2 ** 31 - 1, 'bad callback type'),
        ]
        for obj, kind, message in cases:
            before = sys.getrefcount(obj)
            with self.assertRaises(TypeError) as caught:
                zintra.set_callback(obj, kind, self.h)
            self.assertEqual(str(caught.exception), message)
            self.assertEqual(sys.getrefcount(obj), before)
        for kind in (PUT_STRING, SET_VARIABLE, TRANSACTION, ERROR):
            self.double.fire_thread(kind, self.h, 1, 'a', 'b', 'c')
        self.assertEqual(target.calls, [])

    def test_clear_callback_errors(self):
        for kind in (0, 5, -1):
            with self.assertRaises(TypeError) as caught:
                zintra.clear_callback(kind, self.h)
            self.assertEqual(str(caught.exception), 'bad callback type')
        with self.assertRaises(ValueError) as caught:
            zintra.clear_callback(ERROR, 77)
        self.assertEqual(str(caught.exception), 'no callback of type 4 registered for handle 77')

    def test_registry_holds_the_one_reference(self):
        rec = Recorder()
        alive = weakref.ref(rec)
        self.register(rec, ERROR, self.h)
        del rec
        self.assertIsNotNone(alive(), 'the registration keeps the callable alive')
        self.double.fire_thread(ERROR, self.h, 1, 'x')
        self.assertEqual(alive().calls, [(1, 'x')])
        zintra.clear_callback(ERROR, self.h)
        self.assertIsNone(alive(), 'clear_callback released the callable')

    def test_callable_that_registers_and_clears_while_another_thread_does(self):
        # A callable that changes the registry itself, and clears its own registration
        # while it runs, with a second Python thread changing the registry meanwhile.
        h = self.h
        other = Recorder()

        def churn(*args):
            zintra.set_callback(other, SET_VARIABLE, h)
            zintra.clear_callback(SET_VARIABLE, h)
            zintra.clear_callback(PUT_STRING, h)  # itself: it must live to the end of the call
            zintra.set_callback(reentrant, PUT_STRING, h)
        reentrant = Recorder(churn)
        self.register(reentrant, PUT_STRING, h)
        self.handles.update([1000, 1001])
        rounds = 300

        def fire_from_library_threads():
            for i in range(rounds):
                self.double.fire_thread(PUT_STRING, h, 0, 's', 'e', str(i))

        def fire_inside_calls():
            for i in range(rounds):
                self.double.fire_during('IniConfigSectionExists', PUT_STRING, h, 0, 's', 'e', 'x')
                zintra.section_exists(h, 's')

        def registry_churn():
            for i in range(rounds * 3):
                zintra.set_callback(other, ERROR, 1000 + i % 2)
                zintra.clear_callback(ERROR, 1000 + i % 2)

        # A notification that comes while the callable sits between its clear and its new
        # registration finds nothing registered and is rightly dropped. Keep the interpreter
        # from switching threads inside the callable (none of its calls lets go of the
        # interpreter lock), so that every notification must reach it.
        with support.no_thread_switching():
            errors = support.run_threads([fire_from_library_threads, fire_inside_calls,
                                          registry_churn])
        self.assertEqual(errors, [])
        self.assertEqual(len(reentrant.calls), 2 * rounds)
        self.assertEqual(other.calls, [])


if __name__ == '__main__':
    unittest.main()
