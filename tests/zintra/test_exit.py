# -*- coding: utf-8 -*-
"""Programs that end while the library still delivers notifications: hundreds of short
programs, each with a connection open, exit while another process keeps writing to the same
file, so that put-string and transaction notifications arrive on the library's thread while
the interpreter finalises; and programs that end while daemon threads are inside library
calls. Every one must exit with its own status and write nothing. Against the stand-in
service, in whichever interpreter runs this file (the release and the debug build)."""
import os
import subprocess
import sys
import time
import unittest

import zintra_support as support
support.prepare('standin')

import zintra  # noqa: E402,F401  (the module under test must load here too)

FILE = '/etc/sarn/system.ini'
# ZINTRA_EXIT_RUNS raises the count when the rate itself is wanted. The sanitizer build looks
# for memory errors, which fewer runs show as well.
RUNS = int(os.environ.get('ZINTRA_EXIT_RUNS', '80' if support.SANITIZE else '160'))
DAEMON_RUNS = int(os.environ.get('ZINTRA_EXIT_RUNS', '40'))
PARALLEL = 4

WRITER = r'''
import sys, zintra
h = zintra.connect(sys.argv[1], sys.argv[2], 0, 0, 0)
sys.stdout.write('ready\n')
sys.stdout.flush()
i = 0
while True:
    zintra.put_string(h, 'load', 'counter', str(i))
    if i % 8 == 0:
        zintra.flush(h)
    i += 1
'''

# Even runs register callables (a delivery may be inside Python when the program ends), odd
# runs none (the notification still reaches the module). Some end by falling off the end,
# some through sys.exit with a status of their own.
SHORT = r'''
import sys, zintra
h = zintra.connect(sys.argv[1], sys.argv[2], 0, 0, 0)
n = int(sys.argv[3])
if n % 2 == 0:
    seen = []
    zintra.set_callback(lambda *a: seen.append(a), 1, h)
    zintra.set_callback(lambda *a: seen.append(a), 3, h)
zintra.get_string(h, 'load', 'counter', '')
if n % 3 == 0:
    sys.exit(7)
'''


def expected_status(n):
    return 7 if n % 3 == 0 else 0


# Daemon threads inside library calls (every read and enumeration goes to the service) when
# the program ends: Python 3 ends such a thread when it asks for the interpreter lock back,
# and nothing of Python may be touched on the way out. The threads hold the functions
# themselves, as Python 2.7 empties the module's globals while they still run.
DAEMONS = r'''
import sys, threading, zintra
h = zintra.connect(sys.argv[1], sys.argv[2], 1, 0, 0)
n = int(sys.argv[3])
calls = [(zintra.get_string, (h, 'load', 'counter', 'dflt')),
         (zintra.get_section_names, (h,)),
         (zintra.get_entry_names, (h, 'load')),
         (zintra.entry_exists, (h, 'load', 'counter'))]
busy = threading.Semaphore(0)
def daemon(call, args, busy=busy):
    call(*args)
    busy.release()
    while True:
        call(*args)
for i in range(3):
    t = threading.Thread(target=daemon, args=calls[(n + i) % len(calls)])
    t.daemon = True
    t.start()
for i in range(3):
    busy.acquire()
if n % 2:
    sys.exit(5)
'''


class ExitTest(unittest.TestCase):
    def setUp(self):
        self.service = support.Service()
        self.service.write(FILE, '[load]\ncounter = 0\n')
        self.writer = subprocess.Popen(
            [sys.executable, '-c', WRITER, FILE, self.service.socket],
            env=support.child_env(), stdout=subprocess.PIPE)
        self.assertEqual(self.writer.stdout.readline().strip(), b'ready')

    def tearDown(self):
        self.writer.kill()
        self.writer.wait()
        self.writer.stdout.close()
        self.service.stop()

    def test_short_programs_exit_with_their_own_status(self):
        self.run_programs(SHORT, RUNS, expected_status)

    def test_daemon_threads_inside_calls_at_exit(self):
        self.run_programs(DAEMONS, DAEMON_RUNS, lambda n: 5 if n % 2 else 0)

    def run_programs(self, program, runs, expected_status):
        """Runs the program `runs` times, PARALLEL at a time, with its run number as its third
        argument; each must end with its expected status and write nothing."""
        env = support.child_env()
        pending = list(range(runs))
        running = []
        wrong = []
        deadline = time.time() + 20 * support.WAIT
        while (pending or running) and time.time() < deadline:
            while pending and len(running) < PARALLEL:
                n = pending.pop()
                proc = subprocess.Popen(
                    [sys.executable, '-c', program, FILE, self.service.socket, str(n)],
                    env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                running.append((n, proc))
            for n, proc in list(running):
                if proc.poll() is None:
                    continue
                running.remove((n, proc))
                out = proc.communicate()[0]
                if proc.returncode != expected_status(n) or out:
                    wrong.append((n, proc.returncode, out[-300:]))
            time.sleep(0.005)
        for n, proc in running:
            proc.kill()
            proc.wait()
            wrong.append((n, 'still running', b''))
        self.assertEqual(self.writer.poll(), None, 'the writer died')
        crashed = sum(1 for w in wrong if w[1] != 'still running' and w[1] < 0)
        sys.stderr.write('\n%d of %d programs ended wrongly (%d by a signal)\n'
                         % (len(wrong), runs, crashed))
        self.assertEqual(wrong, [])


if __name__ == '__main__':
    unittest.main()
