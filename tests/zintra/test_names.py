# -*- coding: utf-8 -*-
"""zintra's section and entry name lists against the client library's test double."""
import unittest

import zintra_support as support
support.prepare('double')

import zintra  # noqa: E402

LISTS = [  # method, library function, extra arguments, pending-list head
    ('get_section_names', 'IniConfigGetSectionNames', (), 'section_lists'),
    ('get_entry_names', 'IniConfigGetEntryNames', ('interface::eth0',), 'entry_lists'),
]


def pending(head):
    """The head of a pending-name list in the module: None when nothing is pending."""
    return support.c_global(head).value


class NamesTest(unittest.TestCase):
    def setUp(self):
        self.double = support.Double()
        self.double.reset()

    def test_names_in_library_order(self):
        names = ['zeta', 'alpha', 'interface::eth0', 'with space', '']
        for method, fn, extra, head in LISTS:
            for on_library_thread in (False, True):
                self.double.reset()
                self.double.queue_names(fn, names, 0, on_library_thread)
                got = getattr(zintra, method)(4, *extra)
                self.assertEqual(got, names)
                self.assertIs(type(got), list)
                self.assertEqual(self.double.calls(), [(fn, '4', 'cb') + extra])
                self.assertIsNone(pending(head))

    def test_no_names_give_an_empty_list(self):
        for method, fn, extra, head in LISTS:
            self.double.queue_names(fn, [], 0)
            self.assertEqual(getattr(zintra, method)(4, *extra), [])
            self.assertEqual(getattr(zintra, method)(4, *extra), [])  # nothing queued
            self.assertIsNone(pending(head))

    def test_null_name_arrives_as_none(self):
        for method, fn, extra, head in LISTS:
            self.double.queue_names(fn, ['a', None, 'b'], 0)
            self.assertEqual(getattr(zintra, method)(4, *extra), ['a', None, 'b'])

    def test_failure_after_names_leaves_nothing_pending(self):
        for method, fn, extra, head in LISTS:
            self.double.queue_names(fn, ['half', 'done'], 4, True)
            with self.assertRaises(zintra.IniDbBadHandleError) as caught:
                getattr(zintra, method)(4, *extra)
            self.assertEqual(str(caught.exception), 'bad db handle')
            self.assertIsNone(pending(head))

            self.double.queue_names(fn, ['x'], 9)
            with support.captured_stderr() as err:
                with self.assertRaises(zintra.IniDbError) as caught:
                    getattr(zintra, method)(4, *extra)
            self.assertEqual(str(caught.exception), 'unknown error')
            self.assertEqual(err.text, 'Hey, zintra_set_exception called with bad input: 9\n')

            # The next enumeration, of another handle, gets only its own names.
            self.double.queue_names(fn, ['next'], 0)
            self.assertEqual(getattr(zintra, method)(5, *extra), ['next'])
            self.assertIsNone(pending(head))

    def test_two_threads_enumerating_one_handle(self):
        # While one enumeration is in the library, the other must not start on that handle:
        # the library's name callback could not tell their names apart.
        for method, fn, extra, head in LISTS:
            self.double.reset()
            self.double.set_delay_us(fn, 20000)
            answers = [['a%d' % i for i in range(5)], ['b%d' % i for i in range(7)]]
            for names in answers:
                self.double.queue_names(fn, names, 0, True)
            results = []
            errors = support.run_threads(
                [lambda: results.append(getattr(zintra, method)(4, *extra))] * 2)
            self.assertEqual(errors, [])
            self.assertEqual(sorted(results), answers)
            self.assertIsNone(pending(head))

    def test_enumerations_nested_in_a_callable(self):
        # A callable run inside one handle's enumeration, on the enumerating thread,
        # enumerates another handle and then the same handle again; each list gets its own
        # names and nothing waits for ever.
        inner = []
        done = []

        def enumerate_more(*args):
            self.double.queue_names('IniConfigGetSectionNames', ['other'], 0, True)
            inner.append(zintra.get_section_names(7))
            self.double.queue_names('IniConfigGetSectionNames', ['nested'], 0, True)
            inner.append(zintra.get_section_names(h))
            done.append(True)
        h = zintra.connect('f', 's', 0, 0, 0)
        zintra.set_callback(enumerate_more, 2, h)
        try:
            # The outer answer is queued first, so it is the one the outer call takes.
            self.double.queue_names('IniConfigGetSectionNames', ['outer1', 'outer2'], 0)
            self.double.fire_during('IniConfigGetSectionNames', 2, h, 0, 'v', 'x')
            outer = zintra.get_section_names(h)
        finally:
            zintra.clear_callback(2, h)
        self.assertEqual(done, [True])
        self.assertEqual(outer, ['outer1', 'outer2'])
        self.assertEqual(inner, [['other'], ['nested']])
        self.assertIsNone(pending('section_lists'))

    def test_clean_on_empty_pending_list_writes_its_line(self):
        dll = support.module_dll()
        with support.captured_stderr() as err:
            dll.clean_section_list(3)
            dll.clean_entry_list(3)
        self.assertEqual(err.text, 'clean_section_list: section_lists is NULL!\n'
                                   'clean_entry_list: entry_lists is NULL!\n')


if __name__ == '__main__':
    unittest.main()
