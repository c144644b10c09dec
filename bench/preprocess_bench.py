"""Throughput of the module against the usual Python pipeline (NumPy + OpenCV).

    /usr/bin/python3 bench/preprocess_bench.py [--section NAME ...]

Runs every section twice, side by side: at one CPU (the script re-runs itself
under `taskset -c 0`, or the CPU --cpu names) and at all CPUs of the process, then prints microseconds
per item, the speed-up over the pipeline and the module's scaling from one CPU
to all. The "kernels" section times every algorithm and channel count against
the OpenCV loop (and area against np.copyto of the input), all interleaved in
one process, and prints each as a ratio next to its goal. The uncached
palette-indexed frame has no Python entry; bench/indexed_bench.cpp
(BM_IndexedOverExpandedRgb) gives its ratio to the RGB area kernel. Needs
OpenCV (Debian's python3-opencv) and a built module (found like the tests do:
ETG_MODULE_DIR, else the build/*/ whose extension suffix this interpreter
imports, scripts/module_finder.py).

A section is a function that returns a Section; add one by writing it and
listing it in SECTIONS.
"""

import argparse
import dataclasses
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
import cv2  # noqa: E402
import _env_trelkin_gorse as etg  # noqa: E402


@dataclasses.dataclass
class Section:
    title: str
    unit: str          # what one item is ("frame", "lane step")
    ours: str          # name of the module's row
    baseline: str      # name of the pipeline's row
    rows: dict         # name -> microseconds per item
    # (label, our row, reference row, goal): our time as a multiple of the reference's
    ratios: list = dataclasses.field(default_factory=list)


def per_item_us(run, items, repeats=15, warmup=3):
    """Median over repeats of one call of run(), in microseconds per item."""
    for _ in range(warmup):
        run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times) / items * 1e6


def interleaved_us(runs, items, repeats=15, warmup=3):
    """Median microseconds per item of each run(), the runs taking turns within
    every repeat so that all of them see the same machine state."""
    for run in runs.values():
        for _ in range(warmup):
            run()
    times = {name: [] for name in runs}
    for _ in range(repeats):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) / items * 1e6 for name, t in times.items()}


def bench_kernels():
    """Every algorithm and channel count of preprocess_into against the loop a
    user writes with NumPy and OpenCV, all interleaved in one process."""
    frames, height, width = 64, 210, 160
    rng = np.random.default_rng(2)
    current = rng.integers(0, 256, (frames, height, width, 3), dtype=np.uint8)
    previous = rng.integers(0, 256, (frames, height, width, 3), dtype=np.uint8)
    copy_target = np.empty_like(current)
    interpolation = {"area": cv2.INTER_AREA, "nearest": cv2.INTER_NEAREST,
                     "bilinear": cv2.INTER_LINEAR}
    runs, ratios = {}, []
    goals = {"area": (0.25, 0.16), "nearest": (0.5, 0.5), "bilinear": (0.8, 0.8)}
    for algorithm, flag in interpolation.items():
        for channels in (1, 3):
            output = np.zeros((frames, 84, 84, channels), dtype=np.uint8)
            expected = np.zeros_like(output)
            label = f"{algorithm} {'gray' if channels == 1 else 'RGB'}"

            def module(output=output, algorithm=algorithm):
                etg.preprocess_into(current, output, [0, 0, 0, 0], False, 0, algorithm, previous)

            def pipeline(expected=expected, flag=flag, channels=channels):
                for i in range(frames):
                    pooled = np.maximum(current[i], previous[i])
                    if channels == 1:
                        gray = cv2.cvtColor(pooled, cv2.COLOR_RGB2GRAY)
                        expected[i, :, :, 0] = cv2.resize(gray, (84, 84), interpolation=flag)
                    else:
                        expected[i] = cv2.resize(pooled, (84, 84), interpolation=flag)

            runs[f"{label}: preprocess_into"] = module
            runs[f"{label}: numpy + cv2"] = pipeline
            ratios.append((f"{label}, our time / OpenCV's", f"{label}: preprocess_into",
                           f"{label}: numpy + cv2", goals[algorithm][channels == 3]))

    def copy_input():
        np.copyto(copy_target, current)

    runs["np.copyto of the input"] = copy_input
    ratios.append(("area gray with previous / np.copyto of the input",
                   "area gray: preprocess_into", "np.copyto of the input", 6.0))
    rows = interleaved_us(runs, frames)
    return Section(f"{frames} frames {height}x{width}x3 -> 84x84, with previous, every "
                   "algorithm, interleaved", "frame", "area gray: preprocess_into",
                   "area gray: numpy + cv2", rows, ratios)


def bench_preprocess_into():
    frames, height, width = 64, 210, 160
    rng = np.random.default_rng(0)
    current = rng.integers(0, 256, (frames, height, width, 3), dtype=np.uint8)
    previous = rng.integers(0, 256, (frames, height, width, 3), dtype=np.uint8)
    output = np.zeros((frames, 84, 84, 1), dtype=np.uint8)
    expected = np.zeros_like(output)

    def module():
        etg.preprocess_into(current, output, [0, 0, 0, 0], False, 0, "area", previous)

    def pipeline():
        for i in range(frames):
            pooled = np.maximum(current[i], previous[i])
            gray = cv2.cvtColor(pooled, cv2.COLOR_RGB2GRAY)
            expected[i, :, :, 0] = cv2.resize(gray, (84, 84), interpolation=cv2.INTER_AREA)

    rows = {"preprocess_into": per_item_us(module, frames),
            "numpy + cv2 pipeline": per_item_us(pipeline, frames)}
    return Section(f"{frames} frames {height}x{width}x3 -> 84x84x1, area, with previous",
                   "frame", "preprocess_into", "numpy + cv2 pipeline", rows)


def bench_step_into(layout):
    """One ImageProcessor.step_into of 64 lanes against the same step written
    with NumPy and OpenCV; preprocess_into of the same frames is the kernel
    alone (plus its per-call plan), and reset_into without a lane to reset is
    the composition and the hand-over alone."""
    lanes, height, width, frame_stack = 64, 210, 160, 4
    rng = np.random.default_rng(1)
    current = rng.integers(0, 256, (lanes, height, width, 3), dtype=np.uint8)
    previous = rng.integers(0, 256, (lanes, height, width, 3), dtype=np.uint8)
    processor = etg.ImageProcessor(lanes, height, width, 84, 84, 1, [0, 0, 0, 0], False, 0,
                                   "area", frame_stack, layout, lanes)
    stack = np.zeros((lanes, frame_stack, 84, 84, 1), dtype=np.uint8)
    heads = np.zeros(lanes, dtype=np.int64)
    shape = (84, 84, frame_stack) if layout == "hwc" else (frame_stack, 84, 84)
    output = np.zeros((lanes, *shape), dtype=np.uint8)
    frames_only = np.zeros((lanes, 84, 84, 1), dtype=np.uint8)
    ring = np.zeros_like(stack)
    ring_heads = [0] * lanes
    observation = np.zeros_like(output)

    def module():
        processor.step_into(current, stack, heads, output, previous)

    def kernel():
        etg.preprocess_into(current, frames_only, [0, 0, 0, 0], False, 0, "area", previous)

    no_lane = np.zeros(lanes, dtype=bool)

    def compose_only():
        processor.reset_into(current, stack, heads, output, no_lane)

    def pipeline():
        for i in range(lanes):
            pooled = np.maximum(current[i], previous[i])
            gray = cv2.cvtColor(pooled, cv2.COLOR_RGB2GRAY)
            head = (ring_heads[i] + 1) % frame_stack
            ring_heads[i] = head
            ring[i, head, :, :, 0] = cv2.resize(gray, (84, 84), interpolation=cv2.INTER_AREA)
            stacked = np.concatenate([ring[i, (head + 1 + k) % frame_stack]
                                      for k in range(frame_stack)], axis=2)
            observation[i] = stacked if layout == "hwc" else stacked.transpose(2, 0, 1)

    rows = {"step_into": per_item_us(module, lanes),
            "preprocess_into (kernel)": per_item_us(kernel, lanes),
            "reset_into, no lane reset": per_item_us(compose_only, lanes),
            "numpy + cv2 pipeline": per_item_us(pipeline, lanes)}
    return Section(f"step_into, {lanes} lanes {height}x{width}x3 -> 84x84x1, area, with "
                   f"previous, frame_stack {frame_stack}, {layout}",
                   "lane step", "step_into", "numpy + cv2 pipeline", rows)


SECTIONS = {"kernels": bench_kernels,
            "preprocess_into": bench_preprocess_into,
            "step_into_hwc": lambda: bench_step_into("hwc"),
            "step_into_chw": lambda: bench_step_into("chw")}


def run_sections(names):
    return [dataclasses.asdict(SECTIONS[name]()) for name in names]


def run_at_one_cpu(names, cpu):
    command = ["taskset", "-c", str(cpu), sys.executable, os.path.abspath(__file__), "--child",
               "--section", *names]
    env = dict(os.environ, ETG_MODULE_DIR=MODULE_DIR)
    result = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def report(one, many, cpus):
    for a, b in zip(one, many):
        print(f"\n{a['title']}  (microseconds per {a['unit']})")
        print(f"  {'':36}{'1 CPU':>12}{f'{cpus} CPUs':>12}")
        for name in a["rows"]:
            print(f"  {name:36}{a['rows'][name]:12.1f}{b['rows'][name]:12.1f}")
        for label, section in (("1 CPU", a), (f"{cpus} CPUs", b)):
            rows = section["rows"]
            print(f"  speed-up over the pipeline at {label}: "
                  f"{rows[section['baseline']] / rows[section['ours']]:.2f}x")
        print(f"  {a['ours']} scaling, 1 CPU -> {cpus} CPUs: "
              f"{a['rows'][a['ours']] / b['rows'][b['ours']]:.2f}x")
        if a["ratios"]:
            print(f"  {'ratio':52}{'1 CPU':>8}{f'{cpus} CPUs':>10}{'goal':>8}")
        for label, ours, reference, goal in a["ratios"]:
            one_cpu = a["rows"][ours] / a["rows"][reference]
            all_cpus = b["rows"][ours] / b["rows"][reference]
            print(f"  {label:52}{one_cpu:8.2f}{all_cpus:10.2f}{'<= ' + format(goal, 'g'):>8}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--section", nargs="+", choices=list(SECTIONS), default=list(SECTIONS))
    parser.add_argument("--cpu", type=int, default=0,
                        help="the CPU of the one-CPU run (default 0)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_sections(args.section)))
        return
    one = run_at_one_cpu(args.section, args.cpu)
    many = run_sections(args.section)
    report(one, many, len(os.sched_getaffinity(0)))


if __name__ == "__main__":
    main()
