# -*- coding: utf-8 -*-
"""zintra's module set-up, exceptions and value methods, against the client library's test
double: the library call each method makes, its arguments and how results map back."""
import ctypes
import os
import sys
import unittest

import zintra_support as support
support.prepare('double')

import zintra  # noqa: E402

INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1

ERRORS = [  # result code, class, message (zintra_set_exception)
    (1, 'IniDbFlushError', 'flush error'),
    (2, 'IniDbConnectError', 'connect error'),
    (3, 'IniDbFileNotFoundError', 'file not found'),
    (4, 'IniDbBadHandleError', 'bad db handle'),
    (5, 'IniDbBadParamError', 'bad param to inidb'),
]
UNKNOWN_LINE = 'Hey, zintra_set_exception called with bad input: %d\n'


class DoubleTest(unittest.TestCase):
    def setUp(self):
        self.double = support.Double()
        self.double.reset()

    def tearDown(self):
        self.assertEqual(self.double.live_strings(), 0, 'library strings left unfreed')

    def assertRaisesExactly(self, cls, message, fn, *args):
        with self.assertRaises(zintra.IniDbError) as caught:
            fn(*args)
        self.assertIs(type(caught.exception), cls)
        self.assertEqual(str(caught.exception), message)


class ModuleTest(DoubleTest):
    def test_method_table(self):
        docs = [
            ('connect', 'Create a new connection to the iniserver'),
            ('set_callback', 'Register a callback for changes in the db'),
            ('clear_callback', 'Clear all callbacks of a tiven type and db handle'),
            ('flush', 'Flush changes to disk'),
            ('destroy', 'Close and destroy instance (does not save changes)'),
            ('put_string', 'Modifies the contents of an ini file'),
            ('put_int', 'Modifies the contents of an ini file'),
            ('put_bool', 'Modifies the contents of an ini file'),
            ('get_string', 'Fetches a string from the ini file'),
            ('get_string_raw', 'Fetches a string from the ini file'),
            ('get_int', 'Fetches an int from the ini file'),
            ('get_bool', 'Fetches a bool from the ini file'),
            ('get_section_names', 'Fetches all section names from the file'),
            ('get_entry_names', 'Fetches all entry names from the file'),
            ('section_exists', 'Checks for the existence of a section in a file'),
            ('entry_exists', 'Checks for the existence of an entry in a section in a file'),
        ]
        functions = sorted(k for k, v in vars(zintra).items()
                           if type(v).__name__ == 'builtin_function_or_method')
        self.assertEqual(functions, sorted(name for name, _ in docs))
        for name, doc in docs:
            self.assertEqual(getattr(zintra, name).__doc__, doc, name)
        self.assertEqual(zintra.__doc__, 'FIXME: put docstring here')
        self.assertEqual(zintra.__name__, 'zintra')

    def test_exception_classes(self):
        names = [name for _, name, _ in ERRORS] + ['IniDbError']
        for name in names:
            cls = getattr(zintra, name)
            self.assertEqual((cls.__module__, cls.__name__), ('zintra', name))
            base = Exception if name == 'IniDbError' else zintra.IniDbError
            self.assertEqual(cls.__bases__, (base,))
            # The module keeps its own reference in a variable of the same name.
            self.assertIs(support.c_global(name, ctypes.py_object).value, cls)

    def test_set_exception_maps_every_code(self):
        set_exception = support.module_dll().zintra_set_exception
        set_exception.argtypes = [ctypes.c_int]
        for code, name, message in ERRORS:
            with support.captured_stderr() as err:
                self.assertRaisesExactly(getattr(zintra, name), message, set_exception, code)
            self.assertEqual(err.text, '')
        for code in (0, 6, 9, -1, INT_MIN):
            with support.captured_stderr() as err:
                self.assertRaisesExactly(zintra.IniDbError, 'unknown error', set_exception, code)
            self.assertEqual(err.text, UNKNOWN_LINE % code)

    def test_dbg_printf_prefixes_pid_and_thread_id(self):
        dbg_printf = support.module_dll().dbg_printf
        with support.captured_stderr() as err:
            dbg_printf(b'%s=%d\n', b'answer', 42)
            dbg_printf(b'no line end')
        tid = support.gettid()
        prefix = '[%d][%d] debug zintra: ' % (os.getpid(), tid)
        self.assertEqual(err.text, prefix + 'answer=42\n' + prefix + 'no line end')


class ConnectTest(DoubleTest):
    def test_flags_from_truth_of_three_objects(self):
        class Falsy(object):
            def __nonzero__(self):
                return False
            __bool__ = __nonzero__
        cases = [
            ((False, [1], 'x'), 6),
            ((False, False, False), 0),
            ((True, True, True), 7),
            ((1, None, 0), 1),
            (([], {'k': 1}, ''), 2),
            ((Falsy(), 0.0, object()), 4),
        ]
        for (nocache, owner, create), flags in cases:
            self.double.reset()
            handle = zintra.connect('/etc/sarn/system.ini', '/run/inidb.sock', nocache, owner,
                                    create)
            self.assertEqual(handle, 1)
            self.assertEqual(self.double.calls(), [(
                'CreateIniConfigInstance', '/etc/sarn/system.ini', '/run/inidb.sock', str(flags),
                'cb', 'cb', 'cb', 'cb', 'res')])

    def test_returns_library_handle_unchanged(self):
        for handle in (0, -5, INT_MAX, INT_MIN):
            self.double.queue_handle(handle)
            self.assertEqual(zintra.connect('f', 's', 0, 0, 0), handle)

    def test_result_mapping(self):
        cases = [
            (1, 'IniDbConnectError', 'Unknown connection error'),
            (2, 'IniDbConnectError', 'Connection failure'),
            (3, 'IniDbFileNotFoundError', 'File not found'),
            (4, 'IniDbConnectError', 'Unknown connection error'),
            (5, 'IniDbBadParamError', 'Bad parameter'),
            (6, 'IniDbConnectError', 'Unknown connection error'),
            (-1, 'IniDbConnectError', 'Unknown connection error'),
        ]
        for code, name, message in cases:
            self.double.queue_result('CreateIniConfigInstance', code)
            with support.captured_stderr() as err:
                self.assertRaisesExactly(getattr(zintra, name), message,
                                         zintra.connect, 'f', 's', 0, 0, 0)
            self.assertEqual(err.text, '', 'connect words its own messages')

    def test_failing_truth_test_fails_the_call(self):
        class Broken(object):
            def __nonzero__(self):
                raise ZeroDivisionError('no truth here')
            __bool__ = __nonzero__
        for args in ((Broken(), 0, 0), (0, Broken(), 0), (0, 0, Broken())):
            with self.assertRaises(ZeroDivisionError):
                zintra.connect('f', 's', *args)
        self.assertEqual(self.double.call_count(), 0)


class ValueMethodTest(DoubleTest):
    def test_library_calls_and_results(self):
        h = 3
        cases = [  # method, arguments, result, the library calls it makes
            ('flush', (h,), None, [('FlushIniConfig', '3')]),
            ('destroy', (h,), None, [('DestroyIniConfigInstance', '3')]),
            ('put_string', (h, 'sec', 'ent', 'a value'), None,
             [('IniConfigPutString', '3', 'sec', 'ent', 'a value')]),
            ('put_int', (h, 'sec', 'ent', -42), None,
             [('IniConfigPutInt', '3', 'sec', 'ent', '-42')]),
            ('put_bool', (h, 'sec', 'ent', True), None,
             [('IniConfigPutInt', '3', 'sec', 'ent', '1')]),
            ('put_bool', (h, 'sec', 'ent', 7), None,
             [('IniConfigPutInt', '3', 'sec', 'ent', '7')]),
            ('get_string', (h, 'sec', 'ent', 'dflt'), 'dflt',
             [('IniConfigGetString', '3', 'sec', 'ent', 'dflt'), ('IniConfigFreeStrings', '3')]),
            ('get_string_raw', (h, 'sec', 'ent', ''), '',
             [('IniConfigGetStringRaw', '3', 'sec', 'ent', ''), ('IniConfigFreeStrings', '3')]),
            ('get_int', (h, 'sec', 'ent', 17), 17, [('IniConfigGetInt', '3', 'sec', 'ent', '17')]),
            ('get_bool', (h, 'sec', 'ent', False), False,
             [('IniConfigGetInt', '3', 'sec', 'ent', '0')]),
            ('get_bool', (h, 'sec', 'ent', True), True,
             [('IniConfigGetInt', '3', 'sec', 'ent', '1')]),
            ('section_exists', (h, 'sec'), True, [('IniConfigSectionExists', '3', 'sec')]),
            ('entry_exists', (h, 'sec', 'ent'), True,
             [('IniConfigEntryExists', '3', 'sec', 'ent')]),
            ('get_section_names', (h,), [], [('IniConfigGetSectionNames', '3', 'cb')]),
            ('get_entry_names', (h, 'sec'), [], [('IniConfigGetEntryNames', '3', 'cb', 'sec')]),
            # Handles go to the library unchanged, whatever they are.
            ('flush', (INT_MIN,), None, [('FlushIniConfig', str(INT_MIN))]),
            ('put_int', (INT_MAX, 's', 'e', INT_MIN), None,
             [('IniConfigPutInt', str(INT_MAX), 's', 'e', str(INT_MIN))]),
        ]
        for method, args, result, calls in cases:
            self.double.reset()
            got = getattr(zintra, method)(*args)
            self.assertEqual(got, result, method)
            self.assertIs(type(got), type(result), method)
            self.assertEqual(self.double.calls(), calls, method)

    def test_write_results_raise_through_the_mapping(self):
        writes = [
            ('flush', 'FlushIniConfig', (3,)),
            ('destroy', 'DestroyIniConfigInstance', (3,)),
            ('put_string', 'IniConfigPutString', (3, 's', 'e', 'v')),
            ('put_int', 'IniConfigPutInt', (3, 's', 'e', 1)),
            ('put_bool', 'IniConfigPutInt', (3, 's', 'e', 1)),
        ]
        for method, fn, args in writes:
            for code, name, message in ERRORS:
                self.double.queue_result(fn, code)
                self.assertRaisesExactly(getattr(zintra, name), message,
                                         getattr(zintra, method), *args)
            self.double.queue_result(fn, 9)
            with support.captured_stderr() as err:
                self.assertRaisesExactly(zintra.IniDbError, 'unknown error',
                                         getattr(zintra, method), *args)
            self.assertEqual(err.text, UNKNOWN_LINE % 9, method)

    def test_reads_pass_library_answers_on(self):
        cases = [  # method, queued int, result
            ('get_int', 99, 99), ('get_int', -7, -7), ('get_int', 0, 0),
            ('get_bool', 2, True), ('get_bool', -1, True), ('get_bool', 0, False),
        ]
        for method, answer, result in cases:
            self.double.queue_result('IniConfigGetInt', answer)
            got = getattr(zintra, method)(1, 's', 'e', 5)
            self.assertEqual(got, result)
            self.assertIs(type(got), type(result))
        for answer, result in ((0, False), (1, True), (-3, True)):
            self.double.queue_result('IniConfigSectionExists', answer)
            self.double.queue_result('IniConfigEntryExists', answer)
            self.assertIs(zintra.section_exists(1, 's'), result)
            self.assertIs(zintra.entry_exists(1, 's', 'e'), result)

    def test_string_reads_copy_and_always_free(self):
        for method, fn in (('get_string', 'IniConfigGetString'),
                           ('get_string_raw', 'IniConfigGetStringRaw')):
            self.double.reset()
            self.double.queue_string(fn, None)
            self.double.queue_string(fn, 'stored text')
            self.assertIsNone(getattr(zintra, method)(8, 's', 'e', 'dflt'))
            self.assertEqual(self.double.live_strings(), 0)
            text = getattr(zintra, method)(8, 's', 'e', 'dflt')
            self.assertEqual(self.double.live_strings(), 0)
            # The library scrubbed its copy when freeing it; ours is untouched.
            self.assertEqual(text, 'stored text')
            self.assertEqual([c[0] for c in self.double.calls()],
                             [fn, 'IniConfigFreeStrings'] * 2)


class ArgumentTest(DoubleTest):
    GOOD = {
        'connect': ('f', 's', 0, 0, 0), 'set_callback': (len, 1, 1), 'clear_callback': (1, 1),
        'flush': (1,), 'destroy': (1,), 'put_string': (1, 's', 'e', 'v'),
        'put_int': (1, 's', 'e', 1), 'put_bool': (1, 's', 'e', 1),
        'get_string': (1, 's', 'e', 'd'), 'get_string_raw': (1, 's', 'e', 'd'),
        'get_int': (1, 's', 'e', 1), 'get_bool': (1, 's', 'e', 1), 'get_section_names': (1,),
        'get_entry_names': (1, 's'), 'section_exists': (1, 's'), 'entry_exists': (1, 's', 'e'),
    }

    def test_wrong_counts_name_the_native_function(self):
        for method, args in self.GOOD.items():
            for wrong in (args[:-1], args + (1,)):
                with self.assertRaises(TypeError) as caught:
                    getattr(zintra, method)(*wrong)
                self.assertIn('zintra_%s()' % method, str(caught.exception))
        self.assertEqual(self.double.call_count(), 0)

    def test_bad_types_and_overflow(self):
        # The parser names the function for text arguments; int conversions word their own.
        cases = [  # method, arguments, exception, message names the native function
            ('put_bool', (1, 's', 'e', 'yes'), TypeError, False),
            ('get_int', (1, 's', 'e', 1.5), TypeError, False),
            ('get_string', (1, 's', 'e', None), TypeError, True),
            ('get_string_raw', (1, 's', 'e', 5), TypeError, True),
            # Python 3's own parser refuses a NUL with a ValueError that names no function.
            ('put_string', (1, 's', 'e', 'nul\0inside')) +
            ((ValueError, False) if support.PY3 else (TypeError, True)),
            ('connect', (None, 's', 0, 0, 0), TypeError, True),
            ('flush', (INT_MAX + 1,), OverflowError, False),
            ('flush', (INT_MIN - 1,), OverflowError, False),
            ('put_int', (1, 's', 'e', 2 ** 31), OverflowError, False),
            ('get_bool', (1, 's', 'e', -2 ** 40), OverflowError, False),
            ('get_entry_names', (2 ** 32, 's'), OverflowError, False),
        ]
        for method, args, error, named in cases:
            with self.assertRaises(error) as caught:
                getattr(zintra, method)(*args)
            if named:
                self.assertIn('zintra_%s()' % method, str(caught.exception))
        self.assertEqual(self.double.call_count(), 0)

    def test_text_type_errors_word_the_type_as_the_interpreter_does(self):
        # The interpreter's own parser, asked through its C API with the same format, gives
        # the expected text; under Python 3 the module takes bytes too and says so.
        import array
        import decimal

        class Local(object):
            pass
        cases = [  # method, arguments with the wrong one, the type's name as Python 3 says it
            ('get_string', (1, 's', 'e', None), 'None'),
            ('get_string_raw', (1, 5, 'e', 'd'), 'int'),
            ('put_string', (1, 's', decimal.Decimal(1), 'v'), 'decimal.Decimal'),
            ('entry_exists', (1, 's', Local()), 'Local'),
            ('get_entry_names', (1, array.array('b')), 'array.array'),
        ]
        formats = {'get_string': 'isss', 'get_string_raw': 'isss', 'put_string': 'isss',
                   'entry_exists': 'iss', 'get_entry_names': 'is'}
        for method, args, name in cases:
            with self.assertRaises(TypeError) as caught:
                getattr(zintra, method)(*args)
            own = interpreter_error(formats[method] + ':zintra_' + method, args)
            if support.PY3:
                self.assertTrue(own.endswith(' must be str, not %s' % name), own)
                own = own.replace(' must be str, ', ' must be str or bytes, ')
            self.assertEqual(str(caught.exception), own)
        self.assertEqual(self.double.call_count(), 0)

    def test_keyword_arguments_refused(self):
        for method, args in self.GOOD.items():
            with self.assertRaises(TypeError) as caught:
                getattr(zintra, method)(*args[:-1], **{'last': args[-1]})
            self.assertIn('no keyword arguments', str(caught.exception))
        self.assertEqual(self.double.call_count(), 0)


def interpreter_error(format, args):
    """The message of the TypeError that the interpreter's own PyArg_ParseTuple raises for
    the argument tuple with the format."""
    parse = ctypes.pythonapi.PyArg_ParseTuple
    parse.restype = ctypes.c_int
    slots = [ctypes.c_void_p() for _ in format.split(':')[0]]
    try:
        parse(ctypes.py_object(args), ctypes.c_char_p(format.encode('ascii')),
              *[ctypes.byref(slot) for slot in slots])
    except TypeError as e:
        return str(e)
    raise AssertionError('the interpreter took %r for %r' % (args, format))


if __name__ == '__main__':
    unittest.main()
