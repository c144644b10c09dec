"""scripts/module_finder.py picks the build this interpreter can import, by
extension suffix, whichever build is newer."""

import os
import time

import pytest

import module_finder

SUFFIXES = [".cpython-311-x86_64-linux-gnu.so", ".abi3.so", ".so"]


def build(root, folder, suffix, age):
    directory = root / "build" / folder
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / ("_env_trelkin_gorse" + suffix)
    path.write_bytes(b"")
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))
    return str(directory)


@pytest.fixture
def root(tmp_path, monkeypatch):
    monkeypatch.delenv("ETG_MODULE_DIR", raising=False)
    return tmp_path


CASES = [
    ("newer build for another version", [("release", SUFFIXES[0], 60),
                                         ("py313", ".cpython-313-x86_64-linux-gnu.so", 0)],
     "release"),
    ("newest of two matching builds", [("release", SUFFIXES[0], 60), ("other", SUFFIXES[0], 0)],
     "other"),
    ("exact suffix before the stable ABI", [("abi3", ".abi3.so", 0),
                                            ("release", SUFFIXES[0], 60)], "release"),
    ("plain .so accepted", [("plain", ".so", 0)], "plain"),
]


@pytest.mark.parametrize("builds,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_picks_the_importable_build(root, builds, expected):
    folders = {folder: build(root, folder, suffix, age) for folder, suffix, age in builds}
    assert module_finder.module_dir(str(root), SUFFIXES) == folders[expected]


def test_no_importable_build_names_what_it_found(root):
    build(root, "py313", ".cpython-313-x86_64-linux-gnu.so", 0)
    with pytest.raises(module_finder.ModuleNotBuilt,
                       match="suffix .cpython-311-x86_64-linux-gnu.so.*builds found: "
                             "build/py313/_env_trelkin_gorse.cpython-313"):
        module_finder.module_dir(str(root), SUFFIXES)


def test_module_dir_variable_wins(root, monkeypatch):
    build(root, "release", SUFFIXES[0], 0)
    monkeypatch.setenv("ETG_MODULE_DIR", str(root / "elsewhere"))
    assert module_finder.module_dir(str(root), SUFFIXES) == str(root / "elsewhere")
