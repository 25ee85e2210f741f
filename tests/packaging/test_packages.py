"""The Debian packages as an appliance gets them: built by CPack from this build, checked with
dpkg-deb and lintian, their units verified, then unpacked into a scratch directory, where the
packaged programs run with their units' command lines (paths moved into the scratch directory,
listeners on free loopback ports) and must serve."""
import datetime
import glob
import json
import os
import re
import shlex
import socket
import ssl
import subprocess
import sys
import urllib.request

import pytest

from conftest import BUILD, SOURCE, cpack, field
from net_support import free_port, wait_for

PYTHON2 = "/usr/bin/python2.7"
G48 = ["libostrelg48-4", "libwennetg48-4", "libpruvog48-4"]
G83 = ["libostrelg83-4", "libwennetg83-4", "libpruvog83-4"]


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)


def packages_time():
    """The packages' time as this build was configured with it: the last commit's then
    (scripts/package configures again, so its packages carry the current one)."""
    with open(os.path.join(BUILD, "packaging/cpack_project.cmake")) as f:
        epoch = int(re.search(r"SOURCE_DATE_EPOCH\} (\d+)\)", f.read()).group(1))
    commits = subprocess.run(["git", "-C", SOURCE, "log", "--format=%ct"], capture_output=True,
                             text=True)
    if commits.returncode == 0:
        assert str(epoch) in commits.stdout.split()
    return epoch


def names(relation):
    """Package names of a Depends/Provides field, without versions."""
    return {re.sub(r"\s*\(.*\)", "", alt).strip() for part in relation.split(",") if part.strip()
            for alt in part.split("|")}


def test_control_fields(debs):
    version = project_version()
    for name, deb in debs.items():
        assert field(deb, "Version") == version
        assert field(deb, "Architecture") == ("all" if name == "python-zintra-doc" else "amd64")
    # shlibdeps found the system libraries; the client library is asked for by its names,
    # which the stand-in package provides (as the maker's would).
    server = names(field(debs["vornserve"], "Depends"))
    assert {"libc6", "libssl3", "libnghttp2-14", "adduser", "openssl"} <= server
    assert set(G48) <= server
    assert "libpq5" in names(field(debs["vorn-dbtest"], "Depends"))
    # Each module's package depends on its own interpreter, and on nothing of the other.
    python2 = names(field(debs["python-zintra"], "Depends"))
    python3 = names(field(debs["python3-zintra"], "Depends"))
    assert set(G83) | {"python2"} <= python2 and not {"python3", "python2.7"} & python2
    assert set(G83) | {"python3"} <= python3 and not {"python2", "python2.7"} & python3
    standin = debs["vorn-standin"]
    assert set(G48 + G83) == names(field(standin, "Provides"))
    assert set(G48 + G83) <= names(field(standin, "Conflicts"))


def test_package_contents(root):
    """Each interpreter's module in its package, the reference installed, units where systemd
    looks for them (/usr/lib/systemd/system)."""
    expected = ["usr/lib/python2.7/dist-packages/zintra.so",
                "usr/lib/python2.7/dist-packages/zintra_d.so",
                "usr/lib/python3/dist-packages/zintra.abi3.so",
                "usr/share/man/man3/zintra.3.gz", "usr/share/man/man8/vornserve.8.gz",
                "usr/share/man/man1/vorn-dbtest.1.gz", "usr/libexec/vornserve/journal-levels",
                "usr/lib/systemd/system/vornserve.service", "usr/lib/systemd/system/inidb.service"]
    for path in expected:
        assert (root / path).exists(), path
    assert not (root / "lib").exists()
    # The manual pages render without warnings (groff's, as lintian runs them).
    for page in glob.glob(str(root / "usr/share/man/man*/*.gz")):
        r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                           capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, MANWIDTH="80"))
        assert r.returncode == 0 and not r.stderr.strip(), (page, r.stderr)


def test_lintian_clean(debs):
    """No error or warning beyond the overrides the packages carry (packaging/lintian/), and
    no hardening tag, informational ones included."""
    r = subprocess.run(["lintian", "--fail-on", "error,warning", "--info", *debs.values()],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not re.search(r"^\w: .*: hardening-", r.stdout, re.M), r.stdout


def test_binaries_hardened(root):
    """hardening-check on every ELF file the packages hold: stack protector, FORTIFY, relro,
    BIND_NOW, PIE for the programs. Not its control-flow test, which no program of this
    Debian release passes (its C start files carry no CET marks); and a FORTIFY "only
    unprotected functions found" (the compiler found no call whose size it could check) only
    where the build compiled with FORTIFY_SOURCE, which the compile commands show, and never
    for the programs."""
    reports = {}
    for path in sorted(p for p in root.rglob("*") if p.is_file() and not p.is_symlink()):
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        r = subprocess.run(["hardening-check", "--nocfprotection", str(path)],
                           capture_output=True, text=True, timeout=60)
        reports[path.name] = r.stdout
        failures = [l for l in r.stdout.splitlines() if ": no" in l and not l.endswith("(ignored)")
                    and "Fortify Source functions: no, only unprotected functions found!" not in l]
        assert not failures, r.stdout
    assert {"vornserve", "journal-levels", "vorn-dbtest", "inidb", "zintra.so", "zintra_d.so",
            "zintra.abi3.so", "libostrelG48.so.4"} <= set(reports)
    for program in ["vornserve", "vorn-dbtest", "inidb", "zintra.so", "zintra.abi3.so"]:
        assert "Fortify Source functions: yes" in reports[program], reports[program]
    with open(os.path.join(BUILD, "compile_commands.json")) as f:
        commands = json.load(f)
    assert commands and all("-D_FORTIFY_SOURCE=" in c["command"] and "-fstack-protector-strong"
                            in c["command"] for c in commands)


def test_reproducible(debs, tmp_path):
    """A second run gives the same bytes; every time in the packages is a commit's (the last
    one when the build was configured), which the changelog carries too, with the project's
    version."""
    again = cpack(tmp_path)
    assert sorted(again) == sorted(debs)
    for name, deb in debs.items():
        with open(deb, "rb") as a, open(again[name], "rb") as b:
            assert a.read() == b.read(), name
    epoch = packages_time()
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", debs["vornserve"]], check=True,
                             capture_output=True).stdout
    r = subprocess.run(["tar", "-tv", "--full-time", "--utc"], input=listing, check=True,
                       capture_output=True)
    stamps = set(re.findall(rb" (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ", r.stdout))
    expected = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    assert stamps == {expected.strftime("%Y-%m-%d %H:%M:%S").encode()}
    tree = tmp_path / "tree"
    subprocess.run(["dpkg-deb", "-x", debs["vornserve"], str(tree)], check=True)
    text = subprocess.run(["zcat", str(tree / "usr/share/doc/vornserve/changelog.gz")],
                          check=True, capture_output=True, text=True).stdout
    assert text.startswith("vorn (%s) " % project_version())
    assert expected.strftime("%a, %d %b %Y %H:%M:%S +0000") in text


def test_one_version(debs):
    """The module built by pip says the packages' version."""
    with open(os.path.join(SOURCE, "zintra/pyproject.toml")) as f:
        pip_version = re.search(r'^version = "(.*)"$', f.read(), re.M).group(1)
    assert pip_version == project_version()


def test_units_verify(root, tmp_path):
    units = sorted(glob.glob(str(root / "usr/lib/systemd/system/*.service")))
    assert [os.path.basename(u) for u in units] == ["inidb.service", "vornserve.service"]
    # Verified as shipped, but for the programs' path: verify wants them executable where the
    # unit says, and they are in the scratch tree (as the manual pages of Documentation=).
    copies = []
    for unit in units:
        with open(unit) as f:
            text = f.read()
        assert re.search(r"^ExecStart=/usr/(sbin|libexec)/", text, re.M)
        # A configuration that cannot start ends "failed": the burst of starts, RestartSec
        # apart, fits in the interval.
        limits = dict(re.findall(r"^(StartLimitIntervalSec|StartLimitBurst|RestartSec)=(\d+)",
                                 text, re.M))
        assert int(limits["StartLimitBurst"]) * int(limits["RestartSec"]) \
            < int(limits["StartLimitIntervalSec"]), unit
        copy = tmp_path / os.path.basename(unit)
        copy.write_text(text.replace("ExecStart=/usr/", "ExecStart=%s/usr/" % root))
        copies.append(str(copy))
    r = subprocess.run(["systemd-analyze", "verify", *copies], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, MANPATH=str(root / "usr/share/man")))
    out = r.stdout + r.stderr
    if r.returncode != 0 and re.search(r"Failed to (initialize manager|setup working directory)|"
                                       r"Unit (sysinit|default)\.target not found", out):
        pytest.skip("systemd-analyze verify cannot run in this container: " + out.strip())
    assert r.returncode == 0 and not out.strip(), out


def exec_start(root, unit):
    with open(root / "usr/lib/systemd/system" / unit) as f:
        line = next(l for l in f if l.startswith("ExecStart="))
    return shlex.split(line[len("ExecStart="):])


def relocate(args, root, mapping):
    """The unit's command line with the programs (the adapter and the server) taken from the
    scratch tree and each mapped argument replaced."""
    assert args[0].startswith("/usr/")
    return [str(root) + a if a.startswith("/usr/") else mapping.get(a, a) for a in args]


def get(url, context=None):
    with urllib.request.urlopen(url, timeout=10, context=context) as r:
        return r.status, r.read()


def test_packaged_programs_serve(root, tmp_path):
    libdir = os.path.dirname(glob.glob(str(root / "usr/lib/**/libostrelG48.so.4"), recursive=True)[0])
    env = dict(os.environ, LD_LIBRARY_PATH=libdir)

    # The service, from its unit, on a scratch socket and root.
    conf = tmp_path / "root/etc/sarn"
    conf.mkdir(parents=True)
    (conf / "system.ini").write_text("[interface::eth0]\nv4address = 192.0.2.1/24\n")
    sock = str(tmp_path / "inidb.sock")
    inidb_args = exec_start(root, "inidb.service")
    assert inidb_args[1:] == ["--socket", "/run/inidb/inidb.sock", "--root", "/"]
    inidb = subprocess.Popen(relocate(inidb_args, root, {"/run/inidb/inidb.sock": sock,
                                                         "/": str(tmp_path / "root")}),
                             env=env, stderr=subprocess.PIPE)
    procs = [inidb]
    try:
        wait_for(lambda: os.path.exists(sock) or inidb.poll() is not None, what="inidb socket")
        assert inidb.poll() is None, inidb.stderr.read()

        # The server, from its unit, with a scratch certificate and document root; the
        # listeners and the socket are moved by options given after the unit's (the last wins).
        etc, www = tmp_path / "etc", tmp_path / "www"
        etc.mkdir()
        www.mkdir()
        (www / "hello.txt").write_text("hello from the package\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", str(etc / "key.pem"),
                        "-out", str(etc / "cert.pem")], check=True, capture_output=True)
        args = exec_start(root, "vornserve.service")
        assert "-C=false" in args
        http, https = free_port(), free_port()
        args = relocate(args, root, {"/etc/vornserve/cert.pem": str(etc / "cert.pem"),
                                     "/etc/vornserve/key.pem": str(etc / "key.pem"),
                                     "/var/lib/vornserve/www": str(www)})
        args += ["-s", sock, "-l", "127.0.0.1:%d" % http, "-t", "127.0.0.1:%d" % https]
        log = open(tmp_path / "vornserve.log", "wb")
        server = subprocess.Popen(args, env=env, stdout=log, stderr=log)
        procs.append(server)

        def up():
            assert server.poll() is None, (tmp_path / "vornserve.log").read_text()
            try:
                socket.create_connection(("127.0.0.1", https), timeout=1).close()
                socket.create_connection(("127.0.0.1", http), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(up, what="vornserve's listeners")

        assert get("http://127.0.0.1:%d/hello.txt" % http) == (200, b"hello from the package\n")
        insecure = ssl.create_default_context()
        insecure.check_hostname = False
        insecure.verify_mode = ssl.CERT_NONE
        status, body = get("https://127.0.0.1:%d/vorn/latest/system/" % https, insecure)
        assert status == 200 and b'"v4address": "192.0.2.1/24"' in body
        # The plain layout: no escape sequences in the log; each line of it with its priority
        # in front (journal-levels).
        logged = (tmp_path / "vornserve.log").read_bytes()
        assert b"\x1b[" not in logged
        assert re.search(rb"^<6>\d\d:\d\d:\d\d\.\d{3} INFO documentRoot is  ", logged, re.M), logged

        # The packaged module, in the interpreter, through the same service.
        dist = glob.glob(str(root / "usr/lib/python2.7/dist-packages"))
        assert dist and os.path.exists(os.path.join(dist[0], "zintra.so")) \
            and os.path.exists(os.path.join(dist[0], "zintra_d.so"))
        script = ("import sys, zintra\n"
                  "assert zintra.__file__.startswith(sys.argv[1]), zintra.__file__\n"
                  "h = zintra.connect('/etc/sarn/system.ini', sys.argv[2], False, False, False)\n"
                  "sys.stdout.write(zintra.get_string(h, 'interface::eth0', 'v4address', 'none'))\n"
                  "zintra.destroy(h)\n")
        r = subprocess.run([PYTHON2, "-c", script, dist[0], sock], capture_output=True, timeout=30,
                           env=dict(env, PYTHONPATH=dist[0]))
        assert r.returncode == 0, r.stderr
        assert r.stdout.endswith(b"192.0.2.1/24")
        # The Python 3 module of the same package, where the build made one.
        dist3 = root / "usr/lib/python3/dist-packages"
        if (dist3 / "zintra.abi3.so").exists():
            r = subprocess.run([sys.executable, "-I", "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                                + script.replace("import sys, zintra\n", "import zintra\n"),
                                str(dist3), sock], capture_output=True, timeout=30, env=env)
            assert r.returncode == 0, r.stderr
            assert r.stdout.endswith(b"192.0.2.1/24")
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait(timeout=10)


def test_packaged_probe_runs(root):
    """vorn-dbtest loads its libraries from the package's dependencies and parses its options."""
    r = subprocess.run([str(root / "usr/bin/vorn-dbtest"), "-x"], capture_output=True, timeout=30)
    assert r.returncode == 2
    assert b"flag provided but not defined: -x" in r.stderr


def test_install_honours_prefix_and_destdir(tmp_path):
    """Each component lands under the prefix given at install time, below DESTDIR."""
    expected = {"server": "sbin/vornserve", "dbtest": "bin/vorn-dbtest",
                "python": "lib/python2.7/dist-packages/zintra.so",
                "python2": "lib/python2.7/dist-packages/zintra_d.so",
                "python3": "lib/python3/dist-packages/zintra.abi3.so",
                "doc": "share/man/man3/zintra.3.gz", "standin": "sbin/inidb"}
    for component, path in expected.items():
        dest = tmp_path / component
        subprocess.run(["cmake", "--install", BUILD, "--prefix", "/opt/vorn",
                        "--component", component], check=True, capture_output=True,
                       env=dict(os.environ, DESTDIR=str(dest)))
        assert (dest / "opt/vorn" / path).exists(), component
        files = [str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file()]
        assert all(f.startswith("opt/vorn/") for f in files), files
    unit = (tmp_path / "server/opt/vorn/lib/systemd/system/vornserve.service").read_text()
    assert "ExecStart=/opt/vorn/libexec/vornserve/journal-levels /opt/vorn/sbin/vornserve " in unit
