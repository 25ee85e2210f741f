"""Build backend (PEP 517) for `pip install ./zintra`, with the standard library only.

It compiles the module's C++ sources into zintra.abi3.so (the stable ABI of Python 3.8, so
the wheel serves every later Python 3) and packs it into a wheel. Where the client library
is, the environment says; by default the system's include and library folders:

    OSTREL_ROOT         a directory holding include/ini_config.h and lib{ostrel,wennet,pruvo}G83.so.4
                        (in itself or in lib/), as CMake's option of the same name
    OSTREL_INCLUDE_DIR  the folder of ini_config.h, when the header lies elsewhere
    OSTREL_LIBRARY_DIR  the folder of the three libraries, when they lie elsewhere
    CXX                 the C++ compiler (default c++)
"""
import base64
import glob
import hashlib
import os
import re
import shlex
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARIES = ('ostrelG83', 'wennetG83', 'pruvoG83')
TAG = 'cp38-abi3-' + sysconfig.get_platform().replace('-', '_').replace('.', '_')


def _project():
    with open(os.path.join(SOURCE_DIR, 'pyproject.toml')) as f:
        text = f.read()
    fields = dict(re.findall(r'(?m)^(name|version|description|requires-python) = "([^"]*)"',
                             text))
    return fields


def _dist_info_name(project):
    return '%s-%s.dist-info' % (project['name'], project['version'])


def _metadata(project):
    return ('Metadata-Version: 2.1\nName: %(name)s\nVersion: %(version)s\n'
            'Summary: %(description)s\nRequires-Python: %(requires-python)s\n' % project)


def _find(explicit, candidates, name, what):
    dirs = [explicit] if explicit else candidates
    for d in dirs:
        if d and os.path.exists(os.path.join(d, name)):
            return d
    raise RuntimeError('zintra: %s not found in %s; set OSTREL_ROOT, OSTREL_INCLUDE_DIR or '
                       'OSTREL_LIBRARY_DIR' % (what, ', '.join(d for d in dirs if d)))


def _library_dirs():
    root = os.environ.get('OSTREL_ROOT', '')
    include = _find(os.environ.get('OSTREL_INCLUDE_DIR'),
                    [os.path.join(root, 'include') if root else '', '/usr/local/include',
                     '/usr/include'], 'ini_config.h', 'ini_config.h')
    arch = sysconfig.get_config_var('MULTIARCH') or ''
    libs = _find(os.environ.get('OSTREL_LIBRARY_DIR'),
                 [root, os.path.join(root, 'lib')] if root else
                 ['/usr/local/lib', '/usr/lib/' + arch, '/usr/lib', '/lib/' + arch],
                 'lib%s.so.4' % LIBRARIES[0], 'lib%s.so.4' % LIBRARIES[0])
    return include, libs


def _compile(output):
    python_include = sysconfig.get_paths()['include']
    if not os.path.exists(os.path.join(python_include, 'Python.h')):
        raise RuntimeError('zintra: %s/Python.h missing (install python3-dev)' % python_include)
    include, libs = _library_dirs()
    sources = sorted(glob.glob(os.path.join(SOURCE_DIR, '*.cpp')))
    command = (shlex.split(os.environ.get('CXX', 'c++')) +
               ['-std=c++20', '-O2', '-g', '-fPIC', '-shared', '-fvisibility=hidden',
                '-fvisibility-inlines-hidden', '-fno-strict-aliasing', '-Wall', '-Wextra',
                '-DPy_LIMITED_API=0x03080000', '-isystem', python_include, '-I', include] +
               sources +
               ['-o', output, '-L', libs, '-Wl,--no-as-needed'] +
               ['-l:lib%s.so.4' % name for name in LIBRARIES] + ['-pthread'])
    sys.stderr.write(' '.join(shlex.quote(c) for c in command) + '\n')
    subprocess.check_call(command)


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()
    return '%s,sha256=%s,%d' % (path, digest, len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    name = _dist_info_name(project)
    os.makedirs(os.path.join(metadata_directory, name), exist_ok=True)
    with open(os.path.join(metadata_directory, name, 'METADATA'), 'w') as f:
        f.write(_metadata(project))
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    dist_info = _dist_info_name(project)
    wheel_name = '%s-%s-%s.whl' % (project['name'], project['version'], TAG)
    with tempfile.TemporaryDirectory(prefix='zintra-build-') as tmp:
        module = os.path.join(tmp, 'zintra.abi3.so')
        _compile(module)
        with open(module, 'rb') as f:
            files = [('zintra.abi3.so', f.read())]
        files.append((dist_info + '/METADATA', _metadata(project).encode()))
        files.append((dist_info + '/WHEEL', (
            'Wheel-Version: 1.0\nGenerator: zintra_build\nRoot-Is-Purelib: false\n'
            'Tag: %s\n' % TAG).encode()))
        record = [_record_line(path, data) for path, data in files]
        record.append(dist_info + '/RECORD,,')
        files.append((dist_info + '/RECORD', ('\n'.join(record) + '\n').encode()))
        with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), 'w',
                             zipfile.ZIP_DEFLATED) as wheel:
            for path, data in files:
                wheel.writestr(path, data)
    return wheel_name
