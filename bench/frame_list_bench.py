"""Cost per lane of a frame-list call against the batch call, from 64 to
16,384 lanes: each frame of the list is a view of one batch array, so every
read borrow lands on the same base. Frames are 2x2 pixels resampled to 1x1,
so the call is almost all argument conversion.

    /usr/bin/python3 bench/frame_list_bench.py

Prints microseconds per lane of step_frames_into(list(frames)) and of
step_into(frames) (the same work without a list), interleaved in one process,
medians of repeats, at one CPU (re-run under `taskset -c 0`) and at all CPUs.
A flat per-lane cost means the list costs linear time.
"""

import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LANES = [64, 256, 1024, 4096, 16384]


sys.path.insert(0, os.path.join(ROOT, "scripts"))
import module_finder  # noqa: E402

try:
    MODULE_DIR = module_finder.use_built_module(ROOT)
except module_finder.ModuleNotBuilt as error:
    sys.exit(str(error))
import _env_trelkin_gorse as etg  # noqa: E402


def measure(lanes, repeats=21):
    proc = etg.ImageProcessor(lanes, 2, 2, 1, 1, 1, [0, 0, 0, 0], False, 0, "nearest", 1, "hwc",
                              os.cpu_count())
    current = np.zeros((lanes, 2, 2, 3), np.uint8)
    frames = list(current)
    stack = np.zeros((lanes, 1, 1, 1, 1), np.uint8)
    heads = np.zeros(lanes, np.int64)
    output = np.zeros((lanes, 1, 1, 1), np.uint8)
    runs = {"list": lambda: proc.step_frames_into(frames, stack, heads, output),
            "batch": lambda: proc.step_into(current, stack, heads, output)}
    times = {name: [] for name in runs}
    for _ in range(3):
        for run in runs.values():
            run()
    for _ in range(repeats):
        for name, run in runs.items():  # interleaved
            start = time.perf_counter()
            run()
            times[name].append((time.perf_counter() - start) * 1e6 / lanes)
    return {name: statistics.median(values) for name, values in times.items()}


def report(title):
    print(f"{title}:")
    print(f"  {'lanes':>6}  {'list us/lane':>12}  {'batch us/lane':>13}  {'list/batch':>10}")
    for lanes in LANES:
        result = measure(lanes)
        print(f"  {lanes:>6}  {result['list']:>12.3f}  {result['batch']:>13.3f}  "
              f"{result['list'] / result['batch']:>10.2f}")


def main():
    if "--one-cpu" in sys.argv:
        report("1 CPU")
        return
    if shutil.which("taskset"):
        subprocess.run(["taskset", "-c", "0", sys.executable, os.path.abspath(__file__),
                        "--one-cpu"], check=True)
    report(f"all CPUs ({len(os.sched_getaffinity(0))})")


if __name__ == "__main__":
    main()
