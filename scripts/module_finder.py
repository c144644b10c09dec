"""Finds the built _env_trelkin_gorse extension that the running interpreter
can import, and puts its directory first on sys.path.

ETG_MODULE_DIR names the directory outright (scripts/test.sh sets it).
Otherwise every build/*/ directory is searched for a file named
_env_trelkin_gorse plus one of the interpreter's extension suffixes
(importlib.machinery.EXTENSION_SUFFIXES, best first), so that a build for
another Python version (build/py313 under Debian's 3.11) is never picked;
among equally good ones the most recently built wins.

    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    import module_finder
    module_finder.use_built_module()
    import _env_trelkin_gorse
"""

import glob
import importlib.machinery
import os
import sys

MODULE = "_env_trelkin_gorse"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class ModuleNotBuilt(RuntimeError):
    pass


def module_dir(root=ROOT, suffixes=None):
    """The directory holding the build this interpreter imports."""
    chosen = os.environ.get("ETG_MODULE_DIR")
    if chosen:
        return chosen
    suffixes = importlib.machinery.EXTENSION_SUFFIXES if suffixes is None else suffixes
    found = glob.glob(os.path.join(root, "build", "*", MODULE + "*"))
    candidates = []
    for path in found:
        name = os.path.basename(path)
        for rank, suffix in enumerate(suffixes):
            if name == MODULE + suffix:
                candidates.append((rank, -os.path.getmtime(path), path))
                break
    if not candidates:
        others = ", ".join(sorted(os.path.relpath(p, root) for p in found)) or "none"
        raise ModuleNotBuilt(
            f"no {MODULE} build under {os.path.join(root, 'build')} for this interpreter "
            f"({sys.executable}, suffix {suffixes[0]}); builds found: {others}. "
            f"Build one with: bash scripts/demo.sh, or set ETG_MODULE_DIR")
    return os.path.dirname(min(candidates)[2])


def use_built_module(root=ROOT):
    """Puts the module's directory first on sys.path and returns it."""
    directory = module_dir(root)
    if directory not in sys.path:
        sys.path.insert(0, directory)
    return directory
