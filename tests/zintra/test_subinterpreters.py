# -*- coding: utf-8 -*-
"""Python 3 sub-interpreters: the module refuses to be imported in any interpreter but the
main one, with an ImportError that says so, and the main interpreter's connections, name
lists and notifications go on unaffected, whether the sub-interpreter is destroyed or still
alive when the program ends; the program's exit status is its own. Each case is a program
of its own, run several times (a hang ends it after a bound), against the stand-in service."""
import subprocess
import sys
import unittest

import zintra_support as support
support.prepare('standin')

import zintra  # noqa: E402,F401  (the module under test must load here too)

FILE = '/etc/sarn/system.ini'
RUNS = 5

# The program's helpers: a sub-interpreter that tries the import and reports what happened,
# and the main interpreter's own use of a connection (names, a value and a notification from
# a second connection of the same file).
COMMON = r'''
import os, sys, threading
import _xxsubinterpreters as interpreters

def try_in_sub():
    r, w = os.pipe()
    sub = interpreters.create()
    interpreters.run_string(sub, """if 1:
        import os
        try:
            import zintra
            os.write(%d, b'imported')
        except ImportError as e:
            os.write(%d, ('ImportError: %%s' %% e).encode())
        """ % (w, w))
    os.close(w)
    print(os.read(r, 1000).decode())
    os.close(r)
    return sub

def use_main(zintra):
    h = zintra.connect(sys.argv[1], sys.argv[2], 0, 0, 0)
    other = zintra.connect(sys.argv[1], sys.argv[2], 0, 0, 0)
    heard = threading.Event()
    zintra.set_callback(lambda *a: heard.set(), 1, h)
    zintra.put_string(other, 'net', 'mtu', '9000')
    print('names %s' % zintra.get_section_names(h))
    print('value %s' % zintra.get_string(h, 'net', 'mtu', ''))
    print('notified %s' % heard.wait(20))
'''

# Imported in the main interpreter first, then refused in a sub-interpreter that is
# destroyed before the main interpreter goes on.
MAIN_FIRST = COMMON + r'''
import zintra
sub = try_in_sub()
interpreters.destroy(sub)
use_main(zintra)
sys.exit(6)
'''

# Refused in a sub-interpreter first, which stays alive until the program ends; then
# imported in the main interpreter.
SUB_FIRST_LEFT_ALIVE = COMMON + r'''
sub = try_in_sub()
import zintra
use_main(zintra)
try_in_sub()
sys.exit(7)
'''

REFUSED = ('ImportError: zintra cannot be imported in a sub-interpreter: it works in the main '
           'interpreter only')
MAIN_LINES = ["names ['net']", 'value 9000', 'notified True']


class SubInterpreterTest(unittest.TestCase):
    def setUp(self):
        self.service = support.Service()
        self.service.write(FILE, '[net]\nmtu = 1500\n')

    def tearDown(self):
        self.service.stop()

    def run_program(self, program):
        """The program's exit status and output lines, or 'hung' when it ran past the bound."""
        proc = subprocess.Popen([sys.executable, '-c', program, FILE, self.service.socket],
                                env=support.child_env(), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        try:
            out = proc.communicate(timeout=support.WAIT)[0]
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            return 'hung', []
        return proc.returncode, out.decode('utf-8', 'replace').splitlines()

    def test_refused_in_a_destroyed_sub_interpreter(self):
        for _ in range(RUNS):
            self.assertEqual(self.run_program(MAIN_FIRST), (6, [REFUSED] + MAIN_LINES))

    def test_refused_in_a_sub_interpreter_alive_at_exit(self):
        for _ in range(RUNS):
            self.assertEqual(self.run_program(SUB_FIRST_LEFT_ALIVE),
                             (7, [REFUSED] + MAIN_LINES + [REFUSED]))


if __name__ == '__main__':
    unittest.main()
