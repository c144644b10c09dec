"""The type stub against the built module: every class, method and function
of the stub exists with the same parameter list as its __text_signature__,
nothing public is missing from the stub, the build puts the stub beside the
module, and cmake --install puts both into a chosen prefix."""

import ast
import glob
import os
import shutil
import subprocess
import sys

import pytest

import _env_trelkin_gorse as etg

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUB = os.path.join(ROOT, "src", "module", "_env_trelkin_gorse.pyi")
TREE = ast.parse(open(STUB).read(), STUB)


def text_signature(function, first=None):
    """The __text_signature__ CPython derives for a stub function; first
    replaces the stub's self parameter ("$self" for a method), or drops it."""
    arguments = function.args
    names = [a.arg for a in arguments.args]
    defaults = [None] * (len(names) - len(arguments.defaults)) + list(arguments.defaults)
    parts = [name if default is None else f"{name}={ast.unparse(default)}"
             for name, default in zip(names, defaults)]
    if first is None and names and names[0] == "self":
        parts = parts[1:]
    elif first is not None:
        parts[0] = first
    return "(" + ", ".join(parts) + ")"


def public(names):
    return sorted(n for n in names if not n.startswith("_"))


CLASSES = {node.name: node for node in TREE.body if isinstance(node, ast.ClassDef)}
FUNCTIONS = {node.name: node for node in TREE.body if isinstance(node, ast.FunctionDef)}


def methods(name):
    return {node.name: node for node in CLASSES[name].body if isinstance(node, ast.FunctionDef)}


METHODS = [(cls, name) for cls in CLASSES for name in methods(cls) if name != "__init__"]


def test_stub_lists_every_public_name():
    assert public(list(CLASSES) + list(FUNCTIONS)) == sorted(etg.__all__)
    assert sorted(etg.__all__) == ["ActionHistory", "ImageProcessor", "preprocess_into"]


@pytest.mark.parametrize("cls", sorted(CLASSES))
def test_class_methods_match(cls):
    assert public(methods(cls)) == public(vars(getattr(etg, cls)))


@pytest.mark.parametrize("cls", sorted(CLASSES))
def test_constructor_signature(cls):
    expected = text_signature(methods(cls)["__init__"])
    assert getattr(etg, cls).__text_signature__ == expected


@pytest.mark.parametrize("cls,name", METHODS, ids=[f"{c}.{n}" for c, n in METHODS])
def test_method_signature(cls, name):
    method = getattr(getattr(etg, cls), name)
    assert method.__text_signature__ == text_signature(methods(cls)[name], "$self")


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_signature(name):
    assert getattr(etg, name).__text_signature__ == text_signature(FUNCTIONS[name])


def test_stub_sits_beside_the_built_module():
    beside = os.path.join(os.path.dirname(etg.__file__), "_env_trelkin_gorse.pyi")
    assert os.path.exists(beside), "the build does not copy the stub beside the module"
    assert open(beside).read() == open(STUB).read()


def test_cmake_install_into_a_prefix(tmp_path):
    build = os.path.dirname(etg.__file__)
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")) or not shutil.which("cmake"):
        pytest.skip("the module was not loaded from a CMake build directory")
    subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    installed = glob.glob(str(tmp_path / "**" / "_env_trelkin_gorse*"), recursive=True)
    names = sorted(os.path.basename(p) for p in installed)
    assert names == sorted([os.path.basename(etg.__file__), "_env_trelkin_gorse.pyi"])
    directory = os.path.dirname(installed[0])
    result = subprocess.run(
        [sys.executable, "-c", "import _env_trelkin_gorse as m; print(m.__file__)"],
        env=dict(os.environ, PYTHONPATH=directory), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().startswith(str(tmp_path))
