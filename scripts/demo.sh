#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine like scripts/test.sh (plus matplotlib and
# OpenCV), builds only what the demo needs (the release module and the test
# engine library) and runs the demo: about 30 s on 8 CPUs. Arguments go to
# demo/demo.py (--output DIR, --workers N, --steps N, --lanes N).
set -euo pipefail
source "$(dirname "$0")/env.sh"
etg_install_packages python3-matplotlib python3-opencv
etg_pick_python
cd "$ETG_ROOT"

targets=_env_trelkin_gorse
[ -f tests/fake_engine/CMakeLists.txt ] && targets+=" etg_test_engine"
echo "== building $targets (Python: $ETG_PYTHON)"
etg_build_targets build/release "$targets" -DETG_PYTHON="$ETG_PYTHON"
echo "== demo"
ETG_MODULE_DIR="$ETG_ROOT/build/release" exec "$ETG_PYTHON" demo/demo.py "$@"
