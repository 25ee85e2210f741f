"""The maintainer scripts, for real: the packages installed, reinstalled, removed and purged
with dpkg in a chroot of this machine's Debian release (no systemd runs there: the units
are not started; the server is started by hand from its unit's command line)."""
import hashlib
import os
import re
import shlex

import pytest

from net_support import free_port

SERVER_PACKAGES = ["vorn-standin", "vornserve", "vorn-dbtest"]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mode(chroot, path):
    return os.stat(chroot.file(path)).st_mode & 0o7777


def test_purge_leaves_nothing_the_packages_made(chroot):
    before = chroot.snapshot()
    chroot.dpkg_install(*SERVER_PACKAGES)
    made = chroot.snapshot()
    for path in ["/etc/vornserve/cert.pem", "/etc/vornserve/key.pem", "/var/lib/vornserve/www",
                 "/etc/sarn", "/usr/sbin/vornserve"]:
        assert path in made, path
    chroot.run("dpkg", "--purge", *SERVER_PACKAGES)
    after = chroot.snapshot()
    assert sorted(set(after) - set(before)) == []
    assert sorted(set(before) - set(after)) == []
    # The system accounts stay, as with Debian's own server packages.
    assert chroot.run("getent", "passwd", "vornserve", "inidb").stdout.count("\n") == 2


def test_purge_keeps_what_the_administrator_made(chroot):
    """A directory that was there before, a page in the document root and a real key stay;
    the self-signed certificate, unchanged, goes."""
    os.makedirs(chroot.file("/etc/sarn"))
    with open(chroot.file("/etc/sarn/system.ini"), "w") as f:
        f.write("[interface::eth0]\n")
    chroot.dpkg_install(*SERVER_PACKAGES)
    assert os.stat(chroot.file("/etc/sarn")).st_uid == 0  # not taken over
    with open(chroot.file("/var/lib/vornserve/www/index.html"), "w") as f:
        f.write("<p>ours</p>\n")
    chroot.run("openssl", "genpkey", "-algorithm", "ed25519", "-out", "/etc/vornserve/key.pem")
    key = sha256(chroot.file("/etc/vornserve/key.pem"))
    chroot.run("dpkg", "--purge", *SERVER_PACKAGES)
    assert os.path.exists(chroot.file("/etc/sarn/system.ini"))
    assert os.path.exists(chroot.file("/var/lib/vornserve/www/index.html"))
    assert sha256(chroot.file("/etc/vornserve/key.pem")) == key
    assert not os.path.exists(chroot.file("/etc/vornserve/cert.pem"))
    assert not os.path.exists(chroot.file("/var/lib/vornserve/made-by-package"))


def test_the_administrators_modes_survive_reinstall(chroot):
    chroot.dpkg_install(*SERVER_PACKAGES)
    tight = {"/etc/vornserve": 0o750, "/var/lib/vornserve/www": 0o750,
             "/etc/vornserve/cert.pem": 0o640, "/etc/vornserve/key.pem": 0o600}
    for path, m in tight.items():
        os.chmod(chroot.file(path), m)
    pair = [sha256(chroot.file("/etc/vornserve/" + f)) for f in ("cert.pem", "key.pem")]
    chroot.dpkg_install("vornserve")  # reinstall: configure again
    chroot.run("dpkg", "--remove", "vornserve")
    chroot.dpkg_install("vornserve")  # installed again over its configuration
    assert {path: mode(chroot, path) for path in tight} == tight
    assert [sha256(chroot.file("/etc/vornserve/" + f)) for f in ("cert.pem", "key.pem")] == pair


def test_an_existing_ordinary_account_is_used(chroot):
    chroot.run("useradd", "--create-home", "--user-group", "--shell", "/bin/bash", "vornserve")
    account = chroot.run("getent", "passwd", "vornserve").stdout
    chroot.dpkg_install(*SERVER_PACKAGES)
    assert chroot.run("getent", "passwd", "vornserve").stdout == account
    assert chroot.status("vornserve") == "ii"
    key = os.stat(chroot.file("/etc/vornserve/key.pem"))
    gid = int(chroot.run("getent", "group", "vornserve").stdout.split(":")[2])
    assert (key.st_uid, key.st_gid, key.st_mode & 0o777) == (0, gid, 0o640)
    assert "inidb" in chroot.run("id", "-nG", "vornserve").stdout.split()


@pytest.mark.parametrize("useradd", [["--non-unique", "--uid", "0", "--gid", "0"],
                                     ["--gid", "0"]], ids=["uid 0", "group 0"])
def test_an_account_with_root_ids_stops_configuring(chroot, useradd):
    chroot.run("useradd", "--no-create-home", *useradd, "vornserve")
    chroot.dpkg_install("vorn-standin")
    r = chroot.dpkg_install("vornserve", check=False)
    assert r.returncode != 0
    assert "The web server must not run as root." in r.stderr
    assert 'run\n"dpkg --configure vornserve" again' in r.stderr
    assert chroot.status("vornserve") == "iF"


def test_without_openssl(chroot):
    """The dependency stops dpkg; forced past it, the postinst says what is missing."""
    chroot.run("dpkg", "--purge", "openssl")
    chroot.dpkg_install("vorn-standin")
    r = chroot.dpkg_install("vornserve", check=False)
    assert r.returncode != 0
    assert "vornserve depends on openssl; however:\n  Package openssl is not installed." in r.stderr
    r = chroot.dpkg_install("vornserve", options=["--force-depends"], check=False)
    assert r.returncode != 0
    assert "vornserve: openssl is not installed, so no self-signed certificate" in r.stderr
    assert chroot.status("vornserve") == "iF"
    assert not os.path.exists(chroot.file("/etc/vornserve/key.pem"))


def unit_command(chroot):
    with open(chroot.file("/usr/lib/systemd/system/vornserve.service")) as f:
        text = f.read()
    user = re.search(r"^User=(.*)$", text, re.M).group(1)
    group = re.search(r"^Group=(.*)$", text, re.M).group(1)
    args = shlex.split(re.search(r"^ExecStart=(.*)$", text, re.M).group(1))
    return "%s:%s" % (user, group), args


def test_an_unreadable_key_fails_clearly(chroot):
    """The postinst warns; the unit's command line, run by hand as the unit's user, ends at
    once with a CRITICAL line at priority crit and status 1 (systemd then stops after its
    start limit: test_units_verify)."""
    chroot.dpkg_install(*SERVER_PACKAGES)
    os.chown(chroot.file("/etc/vornserve/key.pem"), 0, 0)
    os.chmod(chroot.file("/etc/vornserve/key.pem"), 0o600)
    r = chroot.dpkg_install("vornserve")
    assert "/etc/vornserve/key.pem is not readable by the user vornserve" in r.stderr
    user, args = unit_command(chroot)
    # Listeners on free loopback ports, after the unit's options (the last one wins).
    args += ["-l", "127.0.0.1:%d" % free_port(), "-t", "127.0.0.1:%d" % free_port()]
    r = chroot.run("setpriv", "--reuid=vornserve", "--regid=vornserve", "--init-groups", *args,
                   check=False, timeout=60)
    assert r.returncode == 1
    last = r.stderr.splitlines()[-1]
    assert re.match(r"<2>\d\d:\d\d:\d\d\.\d{3} CRITICAL .*key\.pem.*[Pp]ermission denied", last), \
        r.stderr
    assert user == "vornserve:vornserve"
