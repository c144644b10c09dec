"""A forked child has none of its parent's worker threads: every pool that it
uses starts its workers again there, the child gets the parent's bytes, and
no lane or tile lock is left held by a thread the child does not have."""

import os
import subprocess
import sys
import textwrap

import pytest

import _env_trelkin_gorse as etg

WORKERS = 3

# Runs in a fresh interpreter. results() uses the process-wide pool
# (preprocess_into of 8 frames) and a processor's pool (reset_into and
# step_into); the pools are started and used before any fork.
PRELUDE = """
import os
import threading
import time
import numpy as np
import _env_trelkin_gorse as etg

rng = np.random.default_rng(7)
frames = rng.integers(0, 256, (8, 30, 40, 3), dtype=np.uint8)
processor = etg.ImageProcessor(8, 30, 40, 12, 16, 1, [0, 0, 0, 0], False, 0, "bilinear", 3,
                               "hwc", 8)

def results(_=None):
    one_shot = np.zeros((8, 12, 16, 1), np.uint8)
    etg.preprocess_into(frames, one_shot, [1, 2, 3, 4], False, 0, "area")
    stack = np.zeros((8, 3, 12, 16, 1), np.uint8)
    heads = np.zeros(8, np.int64)
    output = np.zeros((8, 12, 16, 3), np.uint8)
    processor.reset_into(frames, stack, heads, output, np.ones(8, bool))
    processor.step_into(np.ascontiguousarray(frames[::-1]), stack, heads, output)
    return one_shot.tobytes() + output.tobytes() + heads.tobytes()

def worker_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as comm:
            names.append(comm.read().strip())
    return sorted(name for name in names if name.startswith("env-trelkin-gor"))

expected = results()

def settle():
    # Pool threads started by the last call may still be inside the thread
    # start-up of the C runtime or of a sanitizer, holding an allocator lock
    # that not every runtime takes around a fork: forking then would copy it
    # held. Wait until every other thread has slept for two looks in a row.
    def all_asleep():
        me = str(threading.get_native_id())
        states = []
        for task in os.listdir("/proc/self/task"):
            if task == me:
                continue
            try:
                with open(f"/proc/self/task/{task}/stat") as stat:
                    states.append(stat.read().rsplit(")", 1)[1].split()[0])
            except FileNotFoundError:
                pass
        return all(state in "SDI" for state in states)
    deadline = time.monotonic() + 10
    quiet = 0
    while quiet < 2 and time.monotonic() < deadline:
        quiet = quiet + 1 if all_asleep() else 0
        time.sleep(0.02)

def in_child(report, quiet_first=True):
    # The child reports on a pipe; a child that hangs is killed.
    if quiet_first:
        settle()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write_end, report().encode())
        finally:
            os._exit(0)
    os.close(write_end)
    deadline = time.monotonic() + 30
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "child hung"
        time.sleep(0.01)
    return os.read(read_end, 4096).decode()
"""

SCENARIOS = {
    "fork": """
        print(in_child(lambda: f"{results() == expected} {results() == expected} {worker_names()}"))
    """,
    # Another thread keeps both pools busy while the process forks, so the
    # parent's pool locks may be held at the fork.
    "fork_while_busy": """
        stop = threading.Event()
        def keep_busy():
            while not stop.is_set():
                assert results() == expected
        busy = threading.Thread(target=keep_busy)
        busy.start()
        time.sleep(0.05)
        report = [in_child(lambda: f"{results() == expected} {worker_names()}", False)
                  for _ in range(5)]
        stop.set()
        busy.join()
        print(len(set(report)), report[0])
    """,
    "multiprocessing_fork": """
        import multiprocessing
        with multiprocessing.get_context("fork").Pool(2) as pool:
            got = pool.map_async(results, range(6)).get(timeout=30)
        print(all(g == expected for g in got), len(got), results() == expected)
    """,
    # A child forked from a child: the pools start once more.
    "fork_of_a_fork": """
        print(in_child(lambda: in_child(lambda: f"{results() == expected} {worker_names()}")))
    """,
}

NAMES = str(["env-trelkin-gor"] * WORKERS)
EXPECTED_OUTPUT = {
    "fork": f"True True {NAMES}",
    "fork_while_busy": f"1 True {NAMES}",
    "multiprocessing_fork": "True 6 True",
    "fork_of_a_fork": f"True {NAMES}",
}


# The sanitizer runtime's allocator does not take its locks around a fork: a
# fork while another thread of the parent allocates can leave the child one
# held for ever. Forks from a busy process are therefore left to the plain
# build.
busy_fork = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                               reason="the sanitizer's allocator is not fork-safe")


@pytest.mark.parametrize("scenario", [pytest.param(name, marks=busy_fork) if "busy" in name
                                      else name for name in sorted(SCENARIOS)])
def test_pools_work_in_a_forked_child(scenario):
    code = PRELUDE + textwrap.dedent(SCENARIOS[scenario])
    env = dict(os.environ, PYTHONPATH=os.path.dirname(etg.__file__),
               ENV_TRELKIN_GORSE_POOL_THREADS=str(WORKERS))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                            text=True, timeout=90)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == EXPECTED_OUTPUT[scenario]


def test_a_processor_released_in_a_child_leaves_the_parent_working():
    code = PRELUDE + textwrap.dedent("""
        def release_unused():
            global processor
            processor = None  # its pool never ran in the child
            return "released"
        print(in_child(release_unused), results() == expected)
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(etg.__file__))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                            text=True, timeout=90)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "released True"


NATIVE = """
import os
import sys
import threading
import time
import numpy as np
import _env_trelkin_gorse as etg
sys.path.insert(0, {engine_dir!r})
from test_engine import TestEngine

N, FS = 8, 4
processor = etg.ImageProcessor(N, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0, "area", FS,
                               "hwc", 4)
engine = TestEngine(N, seed=1)

def step():
    arrays = dict(stack=np.zeros((N, FS, 84, 84, 1), np.uint8), heads=np.zeros(N, np.int64),
                  output=np.zeros((N, 84, 84, FS), np.uint8),
                  terminal_indexed=np.zeros((N, 240, 320), np.uint8),
                  terminal_palettes=np.zeros((N, 256, 3), np.uint8))
    processor.step_native_batch_into(**engine.step_arguments(True, False), **arrays)
    return len(processor.frame_cache_results())

stop = threading.Event()
def keep_busy():
    while not stop.is_set():
        step()
busy = threading.Thread(target=keep_busy)
busy.start()


def child_runs():
    pid = os.fork()
    if pid == 0:
        os._exit(0 if step() == N else 1)
    deadline = time.monotonic() + 10
    while (finished := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return False
        time.sleep(0.002)
    return finished[1] == 0


outcome = "all children ran" if all(child_runs() for _ in range(40)) else "a child hung or failed"
stop.set()
busy.join()
print(outcome)
"""


@busy_fork
def test_a_child_forked_while_native_batches_run_gets_free_lane_and_tile_locks():
    # Another thread keeps the lane caches and the shared tile cache busy while
    # the process forks again and again: each child runs a native batch and
    # reads the cache results, which needs every lane and tile lock.
    engine_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                              "fake_engine")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(etg.__file__),
               ENV_TRELKIN_GORSE_POOL_THREADS="4", ENV_TRELKIN_GORSE_SHARED_TILE_CACHE="1")
    result = subprocess.run([sys.executable, "-c", NATIVE.format(engine_dir=engine_dir)],
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "all children ran"
