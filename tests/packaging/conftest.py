"""What the packages' tests share: the build, the packages made from it once per run, and
chroots of this machine's Debian release in which the packages are installed for real."""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

BUILD = os.path.abspath(os.environ.get("VORN_BUILD_DIR", os.path.join(os.path.dirname(__file__),
                                                                      "../../build/release")))
SOURCE = os.path.abspath(os.environ.get("VORN_SOURCE_DIR", os.path.join(os.path.dirname(__file__),
                                                                        "../..")))
PACKAGES = {"server": "vornserve", "dbtest": "vorn-dbtest", "python2": "python-zintra",
            "python3": "python3-zintra", "doc": "python-zintra-doc", "standin": "vorn-standin"}
# What the chroot holds besides a minimal system: what the server's, the probe's and the
# stand-in's packages need (the Python packages are installed by scripts/piuparts).
CHROOT_PACKAGES = ["adduser", "openssl", "libssl3", "libnghttp2-14", "libpq5",
                   "init-system-helpers"]


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


def cpack(out):
    """The packages of this build, made into `out`: package name -> path of its .deb."""
    subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                    "-B", str(out)], check=True, capture_output=True, timeout=600,
                   env={k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"})
    return {field(deb, "Package"): deb for deb in glob.glob(os.path.join(str(out), "*.deb"))}


@pytest.fixture(scope="session")
def debs(tmp_path_factory):
    found = cpack(tmp_path_factory.mktemp("debs"))
    assert sorted(found) == sorted(PACKAGES.values())
    return found


@pytest.fixture(scope="session")
def root(debs, tmp_path_factory):
    """All the packages unpacked into one scratch directory."""
    top = tmp_path_factory.mktemp("root")
    for deb in debs.values():
        subprocess.run(["dpkg-deb", "-x", deb, str(top)], check=True)
    return top


@pytest.fixture(scope="session")
def chroot_tarball():
    """A minimal chroot of this machine's release (scripts/debian-chroot), made once per build
    directory and kept there."""
    if os.geteuid() != 0:
        pytest.skip("installing packages into a chroot needs root")
    key = hashlib.sha256(" ".join(CHROOT_PACKAGES).encode()).hexdigest()[:12]
    tarball = os.path.join(BUILD, "packaging-chroot", "chroot-%s.tar.gz" % key)
    r = subprocess.run(["bash", os.path.join(SOURCE, "scripts/debian-chroot"), tarball,
                        *CHROOT_PACKAGES], capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stdout + r.stderr
    return tarball


class Chroot:
    """A chroot unpacked from the tarball; commands run in it as root, or as a user."""

    def __init__(self, path, debs):
        self.path = path
        self.debs = debs

    def run(self, *args, user=None, check=True, timeout=300):
        command = ["chroot"]
        if user:
            command.append("--userspec=" + user)
        command += [str(self.path), *args]
        r = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                                "DEBIAN_FRONTEND": "noninteractive", "HOME": "/root"})
        if check:
            assert r.returncode == 0, "%s: %s%s" % (args, r.stdout, r.stderr)
        return r

    def dpkg_install(self, *names, options=(), check=True):
        """dpkg -i of the named packages of this build."""
        inside = []
        os.makedirs(self.file("/tmp/debs"), exist_ok=True)
        for name in names:
            shutil.copy(self.debs[name], self.file("/tmp/debs"))
            inside.append("/tmp/debs/" + os.path.basename(self.debs[name]))
        return self.run("dpkg", *options, "-i", *inside, check=check)

    def status(self, package):
        r = self.run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", package, check=False)
        return r.stdout.strip()

    def file(self, path):
        return os.path.join(str(self.path), path.lstrip("/"))

    def snapshot(self):
        """Every path of the system with its type, mode and owner, but for the places that
        dpkg, apt and the account tools keep for themselves."""
        skip = re.compile(r"^/(proc|sys|dev|run|tmp|var/lib/dpkg|var/log|var/cache/debconf)(/|$)"
                          r"|^/etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|^/etc/\.pwd\.lock$")
        seen = {}
        for top, dirs, files in os.walk(str(self.path)):
            for name in dirs + files:
                full = os.path.join(top, name)
                rel = "/" + os.path.relpath(full, str(self.path))
                if skip.search(rel):
                    continue
                st = os.lstat(full)
                seen[rel] = (st.st_mode, st.st_uid, st.st_gid)
        return seen


@pytest.fixture
def chroot(chroot_tarball, debs, tmp_path):
    path = tmp_path / "chroot"
    path.mkdir()
    subprocess.run(["tar", "-C", str(path), "-xzf", chroot_tarball], check=True)
    yield Chroot(path, debs)
    # Nothing is mounted in it: removed within its own file system all the same.
    subprocess.run(["rm", "-rf", "--one-file-system", str(path)], check=True)
