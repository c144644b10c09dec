"""A call running on a daemon thread while the interpreter exits: the process
ends normally (the thread never comes back from its call), without an abort."""

import os
import subprocess
import sys
import textwrap

import pytest

import _env_trelkin_gorse as etg

SETUP = """
    import threading
    import time
    import numpy as np
    import _env_trelkin_gorse as etg

    N, H, W = 16, 210, 160
    proc = etg.ImageProcessor(N, H, W, 84, 84, 1, [0, 0, 0, 0], False, 0, "area", 4, "hwc", 2)
    current = np.zeros((N, H, W, 3), np.uint8)
    stack = np.zeros((N, 4, 84, 84, 1), np.uint8)
    heads = np.zeros(N, np.int64)
    output = np.zeros((N, 84, 84, 4), np.uint8)
    lane = (np.zeros((4, 84, 84, 1), np.uint8), np.zeros(1, np.int64),
            np.zeros((84, 84, 4), np.uint8))
    calls = {
        "preprocess_into": lambda: etg.preprocess_into(current, np.zeros((N, 84, 84, 1), np.uint8),
                                                       [0, 0, 0, 0], False, 0, "area"),
        "step_into": lambda: proc.step_into(current, stack, heads, output),
        "step_lane_into": lambda: proc.step_lane_into(current[0], *lane),
    }
    started = threading.Event()

    def run(call):
        started.set()
        while True:
            call()
"""


@pytest.mark.parametrize("entry", ["preprocess_into", "step_into", "step_lane_into"])
def test_exit_while_a_daemon_thread_is_inside_a_call(entry):
    code = textwrap.dedent(SETUP) + textwrap.dedent(f"""
        threading.Thread(target=run, args=(calls[{entry!r}],), daemon=True).start()
        started.wait()
        time.sleep(0.05)
        print("exiting", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(etg.__file__))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stdout, result.stderr) == (0, "exiting\n", "")
