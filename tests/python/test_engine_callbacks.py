"""Engine functions that are Python callbacks (ctypes function pointers
around the test engine's own): they take the interpreter lock on the pool's
threads, the background function even under its lane's lock, so nothing of
the module may wait for a lane lock while it holds the interpreter lock."""

import os
import subprocess
import sys
import textwrap

import _env_trelkin_gorse as etg

ENGINE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                          "fake_engine")

PRELUDE = """
import ctypes
import sys
import threading
import numpy as np
import _env_trelkin_gorse as etg
sys.path.insert(0, {engine_dir!r})
from test_engine import TestEngine, background_status

N, FS = 8, 2
processor = etg.ImageProcessor(N, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0, "area", FS,
                               "hwc", 4)
engine = TestEngine(N, seed=1)
rng = np.random.default_rng(0)
for lane in range(N):
    engine.script_lane(lane, rng.integers(0, 256, (240, 320), np.uint8),
                       rng.integers(0, 256, (256, 3), np.uint8), background_status(1),
                       (1, (1 << 49) - 1))
arguments = engine.step_arguments(True, False)
ADDRESS = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)
native_background = ADDRESS(arguments["background_address"])
python_background = ADDRESS(lambda context, lane: native_background(context, lane))
arguments["background_address"] = ctypes.cast(python_background, ctypes.c_void_p).value

def arrays():
    return dict(stack=np.zeros((N, FS, 84, 84, 1), np.uint8), heads=np.zeros(N, np.int64),
                output=np.zeros((N, 84, 84, FS), np.uint8),
                terminal_indexed=np.zeros((N, 240, 320), np.uint8),
                terminal_palettes=np.zeros((N, 256, 3), np.uint8))
"""


def run(code):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(etg.__file__),
               ENV_TRELKIN_GORSE_POOL_THREADS="4")
    script = textwrap.dedent(PRELUDE).format(engine_dir=ENGINE_DIR) + textwrap.dedent(code)
    # A deadlock freezes the whole interpreter, so it is caught from outside.
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_cache_results_read_while_a_python_background_function_runs():
    # One thread reads the cache results over and over while batches call the
    # Python background function under each lane's lock; the batches give the
    # bytes and cache results of the same batches with the engine's own function.
    assert run("""
        def batches(processor, arguments):
            lanes = arrays()
            for _ in range(100):
                processor.step_native_batch_into(**arguments, **lanes)
            return lanes["output"].tobytes(), processor.frame_cache_results()

        twin = etg.ImageProcessor(N, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0, "area", FS,
                                  "hwc", 4)
        expected = batches(twin, engine.step_arguments(True, False))
        stop = threading.Event()
        def read():
            while not stop.is_set():
                processor.frame_cache_results()
        reader = threading.Thread(target=read)
        reader.start()
        got = batches(processor, arguments)
        stop.set()
        reader.join()
        print(got == expected)
    """) == "True"
