# -*- coding: utf-8 -*-
"""The Python 3 module as a program installs it: `pip install ./zintra` into a fresh venv
(no package index: the build backend needs only the standard library), and the install
component `python`; both import and talk to the stand-in service. Python 3 only."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import zintra_support as support
support.prepare('standin')

STANDIN_LIB_DIR = os.path.join(support.BUILD_DIR, 'platform', 'standin', 'lib')
FILE = '/etc/sarn/system.ini'

USE = r'''
import sys, zintra
h = zintra.connect(sys.argv[1], sys.argv[2], False, False, False)
zintra.put_string(h, 'interface::eth0', 'v6address', 'fe80::\xe9')
print(zintra.__file__)
print(zintra.get_section_names(h), zintra.get_string(h, 'interface::eth0', 'v6address', ''))
'''


@unittest.skipUnless(support.PY3, 'pip and venv installs are for Python 3')
class InstallTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='zintra-install-')
        self.service = support.Service()
        self.service.write(FILE, '[interface::eth0]\nv4address = 10.0.0.1\n')

    def tearDown(self):
        self.service.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def use(self, python, pythonpath=None):
        env = dict(os.environ, LD_LIBRARY_PATH=STANDIN_LIB_DIR)
        env.pop('PYTHONPATH', None)
        if pythonpath:
            env['PYTHONPATH'] = pythonpath
        out = subprocess.check_output([python, '-c', USE, FILE, self.service.socket], env=env,
                                      cwd=self.dir, universal_newlines=True)
        path, result = out.splitlines()
        self.assertEqual(result, "['interface::eth0'] fe80::\xe9")
        return path

    def test_pip_install_into_a_venv(self):
        venv = os.path.join(self.dir, 'venv')
        subprocess.check_call([sys.executable, '-m', 'venv', venv])
        python = os.path.join(venv, 'bin', 'python')
        env = dict(os.environ, PIP_NO_INDEX='1', PIP_DISABLE_PIP_VERSION_CHECK='1',
                   OSTREL_INCLUDE_DIR=os.path.join(support.SOURCE_DIR, 'platform', 'include'),
                   OSTREL_LIBRARY_DIR=STANDIN_LIB_DIR)
        env.pop('PYTHONPATH', None)
        for key in ('LD_PRELOAD', 'ASAN_OPTIONS'):
            env.pop(key, None)
        subprocess.check_call([python, '-m', 'pip', 'install', '-q',
                               os.path.join(support.SOURCE_DIR, 'zintra')], env=env)
        path = self.use(python)
        self.assertTrue(path.startswith(venv + os.sep) and path.endswith('zintra.abi3.so'), path)

    def test_install_component(self):
        prefix = os.path.join(self.dir, 'prefix')
        subprocess.check_call(['cmake', '--install', support.BUILD_DIR, '--component', 'python',
                               '--prefix', prefix], stdout=subprocess.DEVNULL)
        site = os.path.join(prefix, 'lib', 'python3', 'dist-packages')
        path = self.use(sys.executable, site)
        self.assertEqual(path, os.path.join(site, 'zintra.abi3.so'))


if __name__ == '__main__':
    unittest.main()
