"""The stand-in libraries carry the library's names, and a consumer can be pointed at another
build of the library (the test double) with LD_LIBRARY_PATH."""
import os
import re
import subprocess

import pytest

from conftest import BUILD, CLIENT

LIBDIR = os.path.join(BUILD, "platform", "standin", "lib")
DOUBLE_LIBDIR = os.path.join(BUILD, "platform", "double", "lib")


def dynamic(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    tags = {}
    for tag, value in re.findall(r"\((\w+)\)\s+[^\[]*\[([^\]]*)\]", out):
        tags.setdefault(tag, []).append(value)
    return tags


@pytest.mark.parametrize("build", ["G48", "G83"])
def test_library_names(build):
    for lib in ("ostrel", "wennet", "pruvo"):
        name = "lib%s%s.so.4" % (lib, build)
        assert dynamic(os.path.join(LIBDIR, name))["SONAME"] == [name]
    ostrel = dynamic(os.path.join(LIBDIR, "libostrel%s.so.4" % build))
    assert {"libwennet%s.so.4" % build, "libpruvo%s.so.4" % build} <= set(ostrel["NEEDED"])
    assert "RPATH" not in ostrel


def test_consumer_links_all_three_with_a_runpath():
    tags = dynamic(CLIENT)
    assert {"libostrelG48.so.4", "libwennetG48.so.4", "libpruvoG48.so.4"} <= set(tags["NEEDED"])
    assert "RPATH" not in tags
    assert LIBDIR in tags["RUNPATH"][0].split(":")


@pytest.mark.skipif(not os.path.exists(os.path.join(DOUBLE_LIBDIR, "libostrelG48.so.4")),
                    reason="the test double is not built")
def test_ld_library_path_selects_another_library():
    # The double answers an open without any service; the stand-in cannot.
    env = dict(os.environ, LD_LIBRARY_PATH=DOUBLE_LIBDIR)
    args = dict(input="open\t/x.ini\t/nonexistent.sock\t0\n", capture_output=True, text=True,
                timeout=30)
    assert subprocess.run([CLIENT], **args).stdout.startswith("open 2 ")
    assert subprocess.run([CLIENT], env=env, **args).stdout.startswith("open 0 ")
