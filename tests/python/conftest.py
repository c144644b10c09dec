"""Puts the built extension on sys.path. ETG_MODULE_DIR names the directory
that holds _env_trelkin_gorse*.so (scripts/test.sh sets it); when it is unset,
the most recently built build/*/ directory that holds one is used."""

import glob
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def module_dir():
    chosen = os.environ.get("ETG_MODULE_DIR")
    if chosen:
        return chosen
    built = glob.glob(os.path.join(ROOT, "build", "*", "_env_trelkin_gorse*.so"))
    if not built:
        raise RuntimeError("no built _env_trelkin_gorse module under build/; set ETG_MODULE_DIR")
    return os.path.dirname(max(built, key=os.path.getmtime))


sys.path.insert(0, module_dir())
