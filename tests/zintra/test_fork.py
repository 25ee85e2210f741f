# -*- coding: utf-8 -*-
"""A child forked while another thread is inside the module: inside a string read, inside a
name listing, inside a callable that a notification runs. The child's own calls (the double
answers them as a fresh library would, from handle 1) and its own exit must not wait for a
thread that it does not have. Against the client library's test double, which holds the
other thread inside the library call for as long as the test needs."""
import atexit
import threading
import unittest

import zintra_support as support
support.prepare('double')

import zintra  # noqa: E402

HOLD_US = 1500 * 1000  # how long the parent's library call lasts


class ForkTest(unittest.TestCase):
    def setUp(self):
        self.double = support.Double()
        self.double.reset()

    def tearDown(self):
        self.double.set_delay_us('IniConfigGetString', 0)
        self.double.set_delay_us('IniConfigGetSectionNames', 0)

    def child_work(self):
        """What the child does with the module: the same handle number as the parent's
        busy one, every kind of call that takes a per-handle gate, and a notification."""
        self.double.reset()  # what the parent queued and delayed
        h = zintra.connect('f', 's', 0, 0, 0)
        assert zintra.get_string(1, 's', 'e', 'child') == 'child'
        assert zintra.get_string_raw(h, 's', 'e', 'raw') == 'raw'
        self.double.queue_names('IniConfigGetSectionNames', [b'a', b'b'])
        assert zintra.get_section_names(1) == ['a', 'b']
        assert zintra.get_entry_names(1, 's') == []
        heard = []
        zintra.set_callback(lambda *args: heard.append(args), 2, h)
        self.double.fire_thread(2, h, 0, b'variable', b'value')
        assert heard == [('variable', 'value')], heard
        zintra.clear_callback(2, h)
        assert support.c_global('section_lists').value is None

    def fork_while(self, busy, fn_name):
        """Starts busy() on a thread, forks once its library call is under way."""
        self.double.set_delay_us(fn_name, HOLD_US)
        zintra.connect('f', 's', 0, 0, 0)  # so that the call below is the second
        results = []
        worker = threading.Thread(target=lambda: results.append(busy()))
        worker.start()
        try:
            self.assertTrue(support.wait_for(lambda: self.double.call_count() >= 2,
                                             interval=0.001))
            status = support.in_child(self.child_work)
        finally:
            worker.join(support.WAIT)
        self.assertEqual(status, 0)
        return results

    def test_child_of_a_string_read(self):
        results = self.fork_while(lambda: zintra.get_string(1, 's', 'e', 'parent'),
                                  'IniConfigGetString')
        self.assertEqual(results, ['parent'], 'the parent is unaffected')

    def test_child_of_a_name_listing(self):
        self.double.queue_names('IniConfigGetSectionNames', [b'p1', b'p2'])
        results = self.fork_while(lambda: zintra.get_section_names(1),
                                  'IniConfigGetSectionNames')
        self.assertEqual(results, [['p1', 'p2']], 'the parent is unaffected')
        self.assertIsNone(support.c_global('section_lists').value)

    def test_child_exits_while_the_parent_runs_a_callable(self):
        # The parent's library thread is inside a callable when the child is forked; the
        # child's exit hook must not wait for that delivery, which the child does not have.
        inside, release = threading.Event(), threading.Event()

        def callable_(*args):
            inside.set()
            release.wait(support.WAIT)
        h = zintra.connect('f', 's', 0, 0, 0)
        zintra.set_callback(callable_, 3, h)
        firing = threading.Thread(target=lambda: self.double.fire_thread(3, h, 0))
        firing.start()
        try:
            self.assertTrue(inside.wait(support.WAIT))
            status = support.in_child(lambda: (self.child_work(), atexit._run_exitfuncs()))
        finally:
            release.set()
            firing.join(support.WAIT)
            zintra.clear_callback(3, h)
        self.assertEqual(status, 0)


if __name__ == '__main__':
    unittest.main()
