"""Cost of handing a batch to the worker pool, by pool size.

    /usr/bin/python3 bench/handover_bench.py [--repeats N]

Rows, each measured interleaved in one process (every round runs every pool
size once, in turn), medians over the rounds:

1. `step_into` of 64 lanes of 2x2 -> 1x1 frames (the hand-over alone), back
   to back, for 1, 2, 4, 8 and all workers;
2. the same with a 2 ms pause before each call (the workers asleep);
3. `preprocess_into` of 64 frames (area, 210x160 -> 84x84 gray) at one CPU,
   per frame, against the kernel alone: the C++ benchmark of the same kernel
   over 64 distinct frames on one thread (frame_batch_bench, when built next
   to the module, run between the rounds) and 1-frame calls over the same 64
   frames, which run the kernel on the calling thread;
4. `preprocess_into` of 1 frame against 1/64 of a 64-frame call, at one CPU;
5. `step_into` of 256 lanes 210x160 -> 84x84 area gray with previous,
   frame_stack 4, after a 2 ms pause: speed-up of each pool size over 1.

Beside every wall time is the CPU time the process burned per call (all its
threads, measured from the start of one call to the start of the next, so a
worker that spins after a call is charged to it). The one-CPU rows run in a
child process pinned to one CPU of this process's set, the idlest one.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


sys.path.insert(0, os.path.join(ROOT, "scripts"))
import module_finder  # noqa: E402

try:
    MODULE_DIR = module_finder.use_built_module(ROOT)
except module_finder.ModuleNotBuilt as error:
    sys.exit(str(error))
import _env_trelkin_gorse as etg  # noqa: E402

PAUSE = 0.002


def pool_sizes():
    cpus = len(os.sched_getaffinity(0))
    return sorted({p for p in (1, 2, 4, 8) if p <= cpus} | {cpus})


class Timing:
    """Wall and CPU microseconds of many calls; medians on demand."""

    def __init__(self):
        self.wall = []
        self.cpu = []

    def add(self, wall, cpu, items=1):
        self.wall.append(wall / items * 1e6)
        self.cpu.append(cpu / items * 1e6)

    def medians(self):
        return statistics.median(self.wall), statistics.median(self.cpu)


def timed_calls(call, timing, calls, pause):
    """Runs call() `calls` times; each sample spans one call and what follows
    it up to the next call (the pause, if any), CPU-wise."""
    for _ in range(calls):
        if pause:
            time.sleep(pause)
        cpu0 = time.process_time()
        wall0 = time.perf_counter()
        call()
        wall = time.perf_counter() - wall0
        if pause:
            time.sleep(pause)  # lets the workers spin out; charged to this call
        timing.add(wall, time.process_time() - cpu0)


def step_arrays(lanes, raw, out, frame_stack, previous):
    rng = np.random.default_rng(lanes)
    arrays = dict(
        current=rng.integers(0, 256, (lanes, raw[0], raw[1], 3), dtype=np.uint8),
        stack=np.zeros((lanes, frame_stack, out, out, 1), np.uint8),
        heads=np.zeros(lanes, np.int64),
        output=np.zeros((lanes, out, out, frame_stack), np.uint8),
    )
    if previous:
        arrays["previous"] = rng.integers(0, 256, (lanes, raw[0], raw[1], 3), dtype=np.uint8)
    return arrays


def processor(lanes, raw, out, frame_stack, algorithm, workers):
    return etg.ImageProcessor(lanes, raw[0], raw[1], out, out, 1, [0, 0, 0, 0], False, 0,
                              algorithm, frame_stack, "hwc", workers)


def handover_rows(repeats):
    sizes = pool_sizes()
    tiny = {p: processor(64, (2, 2), 1, 1, "nearest", p) for p in sizes}
    tiny_arrays = step_arrays(64, (2, 2), 1, 1, False)
    big = {p: processor(256, (210, 160), 84, 4, "area", p) for p in sizes}
    big_arrays = step_arrays(256, (210, 160), 84, 4, True)
    back, paused, heavy = ({p: Timing() for p in sizes} for _ in range(3))
    for _ in range(repeats):
        for p in sizes:
            step = tiny[p].step_into
            timed_calls(lambda: step(**tiny_arrays), back[p], 200, 0)
            timed_calls(lambda: step(**tiny_arrays), paused[p], 20, PAUSE)
            big_step = big[p].step_into
            timed_calls(lambda: big_step(**big_arrays), heavy[p], 2, PAUSE)
    return sizes, back, paused, heavy


def one_cpu_rows(repeats):
    frames = 64
    rng = np.random.default_rng(1)
    current = rng.integers(0, 256, (frames, 210, 160, 3), dtype=np.uint8)
    output = np.zeros((frames, 84, 84, 1), np.uint8)
    args = ([0, 0, 0, 0], False, 0, "area")
    batch, single = Timing(), Timing()
    kernel = []
    for _ in range(repeats):
        kernel_us = cpp_kernel_us()
        if kernel_us is not None:
            kernel.append(kernel_us)
        for _ in range(3):
            cpu0, wall0 = time.process_time(), time.perf_counter()
            etg.preprocess_into(current, output, *args)
            batch.add(time.perf_counter() - wall0, time.process_time() - cpu0, frames)
        for i in range(frames):  # the same frames, one per call
            cpu0, wall0 = time.process_time(), time.perf_counter()
            etg.preprocess_into(current[i:i + 1], output[i:i + 1], *args)
            single.add(time.perf_counter() - wall0, time.process_time() - cpu0)
    return {"batch": batch.medians(), "single": single.medians(),
            "kernel": statistics.median(kernel) if kernel else None}


def cpp_kernel_us():
    """Microseconds per frame of the same kernel over the same number of
    distinct frames on one thread, from the C++ benchmark built beside the module."""
    binary = os.path.join(MODULE_DIR, "frame_batch_bench")
    if not os.path.exists(binary):
        return None
    result = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_min_time=0.05",
         "--benchmark_filter=BM_PreprocessFrameBatch/n:64/h:210/w:160/c:1/alg:2$"],
        capture_output=True, text=True, check=True)
    for entry in json.loads(result.stdout)["benchmarks"]:
        return 1e6 / entry["items_per_second"]
    return None


def idlest_cpu(interval=0.3):
    """The CPU of this process's set that was idle longest over `interval`
    (other programs on the machine would otherwise share the pinned CPU)."""
    def idle_times():
        times = {}
        with open("/proc/stat") as stat:
            for line in stat:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    times[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle + iowait
        return times
    allowed = os.sched_getaffinity(0)
    try:
        before = idle_times()
        time.sleep(interval)
        after = idle_times()
    except OSError:
        return min(allowed)
    return max(allowed, key=lambda cpu: (after.get(cpu, 0) - before.get(cpu, 0), -cpu))


def run_one_cpu_child(repeats):
    cpu = idlest_cpu()
    result = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--one-cpu", "--repeats", str(repeats)],
        preexec_fn=lambda: os.sched_setaffinity(0, {cpu}), capture_output=True, text=True,
        check=True, env=dict(os.environ, ETG_MODULE_DIR=MODULE_DIR))
    return json.loads(result.stdout)


def line(label, workers, wall, cpu, note=""):
    print(f"{label:<46} {workers:>7} {wall:>10.1f} {cpu:>10.1f}  {note}")


def report(sizes, back, paused, heavy, single_cpu):
    print(f"{'measurement (medians)':<46} {'workers':>7} {'wall us':>10} {'cpu us':>10}")
    for title, rows, goal in (
            ("step_into 64 lanes 2x2->1x1, back to back", back, 3.0),
            ("the same after a 2 ms pause", paused, 1.5)):
        base = rows[1].medians()[0]
        for p in sizes:
            wall, cpu = rows[p].medians()
            line(title, p, wall, cpu, f"{wall / base:.2f}x of 1 worker (goal <= {goal}x)")
    base = heavy[1].medians()[0]
    for p in sizes:
        wall, cpu = heavy[p].medians()
        line("step_into 256 lanes 210x160 area prev fs4, pause", p, wall, cpu,
             f"speed-up {base / wall:.2f}x over 1 worker")
    batch_wall, batch_cpu = single_cpu["batch"]
    single_wall, single_cpu_us = single_cpu["single"]
    kernel = single_cpu["kernel"]
    note = (f"{batch_wall / kernel:.2f}x of the C++ kernel ({kernel:.1f} us; goal <= 1.1x), "
            if kernel else "")
    line("preprocess_into 64 frames at 1 CPU, per frame", 1, batch_wall, batch_cpu,
         note + f"{batch_wall / single_wall:.2f}x of a 1-frame call")
    line("preprocess_into 1 frame at 1 CPU", 1, single_wall, single_cpu_us,
         f"{single_wall / batch_wall:.2f}x of 1/64 of a 64-frame call (goal <= 1.25x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--one-cpu", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.one_cpu:
        print(json.dumps(one_cpu_rows(options.repeats)))
        return
    single_cpu = run_one_cpu_child(options.repeats)
    report(*handover_rows(options.repeats), single_cpu)


if __name__ == "__main__":
    main()
