#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test:
# the C++ suites (plain, under ASan+UBSan and under TSan), the Python suite
# against the built extension and against an ASan+UBSan build of it, and a
# build of the extension for Python 3.13 where one is installed.
set -euo pipefail
source "$(dirname "$0")/env.sh"
etg_install_packages
etg_pick_python
cd "$ETG_ROOT"

echo "== release build (Python: $ETG_PYTHON)"
etg_build build/release -DETG_PYTHON="$ETG_PYTHON"
echo "== C++ tests"
ctest --test-dir build/release --output-on-failure -j "$ETG_JOBS"
echo "== Python tests"
ETG_MODULE_DIR="$ETG_ROOT/build/release" "$ETG_PYTHON" -m pytest -q -p no:cacheprovider tests/python

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
etg_build build/asan -DETG_SANITIZE=ON -DETG_PYTHON="$ETG_PYTHON" -DETG_BUILD_MODULE=ON -DETG_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$ETG_JOBS"
echo "== Python tests against the ASan+UBSan extension"
# The interpreter is not instrumented: the runtimes are preloaded, and the
# interpreter's own allocations are not checked for leaks.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ETG_MODULE_DIR="$ETG_ROOT/build/asan" "$ETG_PYTHON" -m pytest -q -p no:cacheprovider tests/python

echo "== C++ tests under ThreadSanitizer"
etg_build build/tsan -DETG_TSAN=ON -DETG_BUILD_MODULE=OFF -DETG_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$ETG_JOBS"

py313=$(etg_find_python 3.13)
if [ -n "$py313" ]; then
  echo "== extension against $py313"
  numpy_include=$("$ETG_PYTHON" -c 'import numpy; print(numpy.get_include())')
  etg_build build/py313 -DETG_PYTHON="$py313" -DETG_NUMPY_INCLUDE="$numpy_include" \
    -DETG_BUILD_TESTS=OFF -DETG_BUILD_BENCH=OFF
  # Importing needs no NumPy: the array API is fetched at the first array call.
  PYTHONPATH="$ETG_ROOT/build/py313" "$py313" -c 'import _env_trelkin_gorse as m; print("3.13 import:", m.__all__)'
fi
echo "== all tests passed"
