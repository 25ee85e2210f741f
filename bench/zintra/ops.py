# -*- coding: utf-8 -*-
"""Operations per second of zintra from Python 2.7 or Python 3 through the stand-in inidb
service.

    bash bench/zintra/run [--seconds N] [--threads 1,4]             (Python 2.7)
    /usr/bin/python3 bench/zintra/ops.py [--seconds N] [--threads 1,4]
    (VORN_BUILD_DIR: the build to use, default build/release)

Measures get_string, put_string and section_exists with 1 and 4 Python threads, side by side
in one run. Each thread has its own connection (its own file for put_string, so that puts do
not fan out notifications to the other threads). Two library modes: "service" connections
(nocache: every call is a round trip to inidb) and "cached" ones (reads answered from the
library's copy). With the interpreter lock released around each library call, 4 threads
must beat 1 thread wherever the library call itself takes the time.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get('VORN_BUILD_DIR') or os.path.join(SOURCE_DIR, 'build', 'release')
sys.path.insert(0, os.path.join(BUILD_DIR, 'zintra', *(['python3'] if sys.version_info[0] >= 3
                                                       else [])))
import zintra  # noqa: E402


def start_service(tmp):
    root = os.path.join(tmp, 'root')
    os.makedirs(os.path.join(root, 'etc', 'sarn'))
    sock = os.path.join(tmp, 'inidb.sock')
    log = open(os.path.join(tmp, 'inidb.log'), 'w')
    proc = subprocess.Popen([os.path.join(BUILD_DIR, 'platform', 'standin', 'inidb'),
                             '--socket', sock, '--root', root], stdout=log, stderr=log)
    for _ in range(500):
        if os.path.exists(sock):
            return proc, sock
        time.sleep(0.01)
    proc.kill()
    raise SystemExit('inidb did not come up')


def operations(h):
    return {
        'get_string': lambda: zintra.get_string(h, 'bench', 'key', ''),
        'put_string': lambda: zintra.put_string(h, 'bench', 'key', 'a value of some length'),
        'section_exists': lambda: zintra.section_exists(h, 'bench'),
    }


def rate(sock, nocache, op, threads, seconds):
    handles = []
    for n in range(threads):
        h = zintra.connect('/etc/sarn/bench-%d.ini' % n, sock, nocache, False, True)
        zintra.put_string(h, 'bench', 'key', 'a value of some length')
        handles.append(h)
    counts = [0] * threads
    start = threading.Event()
    stop = threading.Event()

    def worker(n):
        call = operations(handles[n])[op]
        start.wait()
        done = 0
        while not stop.is_set():
            for _ in range(50):
                call()
            done += 50
        counts[n] = done
    workers = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for w in workers:
        w.start()
    t0 = time.time()
    start.set()
    time.sleep(seconds)
    stop.set()
    for w in workers:
        w.join()
    elapsed = time.time() - t0
    for h in handles:
        zintra.destroy(h)
    return sum(counts) / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--seconds', type=float, default=3.0)
    parser.add_argument('--threads', default='1,4')
    args = parser.parse_args()
    counts = [int(t) for t in args.threads.split(',')]

    tmp = tempfile.mkdtemp(prefix='zintra-bench-')
    proc, sock = start_service(tmp)
    try:
        print('Python %s, %s' % (sys.version.split()[0], zintra.__file__))
        print('%-8s %-15s %s' % ('mode', 'operation',
                                 ' '.join('%12s' % ('%d thread ops/s' % c) for c in counts))
              + '   ratio')
        for mode, nocache in (('service', True), ('cached', False)):
            for op in ('get_string', 'put_string', 'section_exists'):
                rates = [rate(sock, nocache, op, c, args.seconds) for c in counts]
                print('%-8s %-15s %s   %.2f' % (mode, op, ' '.join('%16.0f' % r for r in rates),
                                               rates[-1] / rates[0]))
                sys.stdout.flush()
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(tmp)


if __name__ == '__main__':
    main()
