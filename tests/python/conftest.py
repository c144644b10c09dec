"""Puts the built extension on sys.path: ETG_MODULE_DIR when set (scripts/test.sh
sets it), else the build/*/ directory whose module this interpreter can import
(scripts/module_finder.py)."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import module_finder  # noqa: E402

module_finder.use_built_module(ROOT)
