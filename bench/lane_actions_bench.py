"""Single-lane palette-indexed steps and ActionHistory.append, against what a
user would otherwise write.

    /usr/bin/python3 bench/lane_actions_bench.py

Needs a release build (found like the tests do: ETG_MODULE_DIR, else the
build/*/ whose extension suffix this interpreter imports) with its
indexed_lane_bench next to the module, and OpenCV (Debian's python3-opencv).
Every section runs at one CPU (the script re-runs itself under `taskset -c 0`)
and at all CPUs of the process; both methods run on the calling thread, so the
two columns should agree.

- step_indexed_lane_into: microseconds per call beside the lane work alone in
  C++ (indexed_lane_bench: the uncached reduction plus the composition), so
  the difference is the entry's own cost (parsing, hold, conversions, checks,
  flat views, releasing the interpreter lock). A call refused at its last flat
  view runs every step of the entry but the lane work (plus raising), which
  bounds that cost from above inside one process.
- ActionHistory.append of 64 lanes x 18 values: microseconds per call, and the
  number of allocation calls (malloc and its kin, counted by a small library
  preloaded into a child process) over 4096 calls, first while the lanes grow,
  then after clear() with the capacity kept: the second count is the claim
  "no allocation once the capacity suffices". The same count for clear() of
  no lane (one array argument, no buffer work) and for step_indexed_lane_into
  (five array arguments) shows what the array borrows of a call cost alone.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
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


def per_call_us(runs, repeats=21, calls=200, warmup=20, samples=False):
    """Median microseconds per call of each run(), the runs interleaved (or,
    with samples, every repeat's time per call)."""
    for run in runs.values():
        for _ in range(warmup):
            run()
    times = {name: [] for name in runs}
    for _ in range(repeats):
        for name, run in runs.items():
            start = time.perf_counter()
            for _ in range(calls):
                run()
            times[name].append((time.perf_counter() - start) / calls)
    if samples:
        return {name: [v * 1e6 for v in t] for name, t in times.items()}
    return {name: statistics.median(t) * 1e6 for name, t in times.items()}


def game_frame():
    """The frame of indexed_lane_bench: few colours in runs."""
    i = np.arange(240 * 320)
    rng = np.random.default_rng(1105)
    frame = ((i // 7 + (i // 320) // 5) % 16 * 13 + (rng.integers(0, 8, i.size) == 0))
    return frame.astype(np.uint8).reshape(240, 320), rng.integers(0, 256, (256, 3), np.uint8)


def cpp_lane_work_us():
    """Microseconds per iteration of each repetition of each C++ benchmark
    row, by (name, layout)."""
    binary = os.path.join(MODULE_DIR, "indexed_lane_bench")
    if not os.path.exists(binary):
        return {}
    result = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_repetitions=3",
         "--benchmark_min_time=0.2"],
        capture_output=True, text=True, check=True)
    rows = {}
    for bench in json.loads(result.stdout)["benchmarks"]:
        if bench.get("run_type") == "iteration":
            name, layout = bench["run_name"].split("/")
            key = (name, "hwc" if layout == "0" else "chw")
            rows.setdefault(key, []).append(bench["real_time"] / 1e3)
    return rows


def bench_indexed_lane(layout):
    frame_stack = 4
    current, palette = game_frame()
    proc = etg.ImageProcessor(1, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0, "area",
                              frame_stack, layout, 1)
    stack = np.zeros((frame_stack, 84, 84, 1), np.uint8)
    head = np.zeros(1, np.int64)
    shape = (84, 84, frame_stack) if layout == "hwc" else (frame_stack, 84, 84)
    output = np.zeros(shape, np.uint8)
    strided = np.zeros(shape[:-1] + (2 * shape[-1],), np.uint8)[..., ::2]
    ring = np.zeros((frame_stack, 84, 84), np.uint8)
    observation = np.zeros(shape, np.uint8)
    ring_head = [0]

    def step():
        proc.step_indexed_lane_into(current, palette, stack, head, output)

    def reset():
        proc.reset_indexed_lane_into(current, palette, stack, head, output)

    def entry_only():
        try:
            proc.step_indexed_lane_into(current, palette, stack, head, strided)
        except TypeError:
            pass

    def pipeline():
        rgb = palette[current]
        gray = cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY)
        slot = (ring_head[0] + 1) % frame_stack
        ring_head[0] = slot
        ring[slot] = cv2.resize(gray, (84, 84), interpolation=cv2.INTER_AREA)
        frames = [ring[(slot + 1 + k) % frame_stack] for k in range(frame_stack)]
        observation[...] = np.stack(frames, axis=2 if layout == "hwc" else 0)

    return per_call_us({"step_indexed_lane_into": step, "reset_indexed_lane_into": reset,
                        "entry refused at its last view": entry_only,
                        "numpy + cv2 pipeline": pipeline}, repeats=7, calls=50, samples=True)


def bench_append():
    lanes, width, steps = 64, 18, 4096
    actions = np.random.default_rng(2).standard_normal((lanes, width))
    history = etg.ActionHistory(lanes, width)
    for _ in range(steps):
        history.append(actions)
    everything = np.ones(lanes, bool)
    lists = [[] for _ in range(lanes)]
    buffer = np.zeros((lanes, steps + 1, width))
    column = [0]

    def refill():
        history.clear(everything)

    def append():
        history.append(actions)

    def python_lists():
        for lane, row in zip(lists, actions.tolist()):
            lane.append(row)

    def numpy_buffer():
        buffer[:, column[0]] = actions
        column[0] = (column[0] + 1) % steps

    # After clear() the timed appends (3860 per lane) stay within the capacity
    # the lanes grew to.
    refill()
    rows = per_call_us({"ActionHistory.append": append}, calls=60, repeats=64)
    rows.update(per_call_us({"python lists per lane": python_lists,
                             "preallocated numpy buffer": numpy_buffer}, calls=60, repeats=64))
    return rows


# Counts the calls of every allocating function of the C library; preloaded
# into the child that runs MALLOC_COUNT, so the module's allocations (and
# Python's, outside its small-object arenas) pass through it.
MALLOC_COUNTER = r"""
#include <stddef.h>
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
static _Atomic unsigned long calls;
void* malloc(size_t n) { ++calls; return __libc_malloc(n); }
void* calloc(size_t a, size_t b) { ++calls; return __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { ++calls; return __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { ++calls; return __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { ++calls; return __libc_memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  ++calls;
  void* p = __libc_memalign(a, n);
  if (p == NULL) return 12;
  *out = p;
  return 0;
}
unsigned long allocation_calls(void) { return calls; }
"""

MALLOC_COUNT = textwrap.dedent("""
    import ctypes
    import numpy as np
    import _env_trelkin_gorse as etg

    calls = ctypes.CDLL(None).allocation_calls
    calls.restype = ctypes.c_ulong
    lanes, width, steps = 64, 18, 4096
    actions = np.random.default_rng(2).standard_normal((lanes, width))
    history = etg.ActionHistory(lanes, width)
    everything = np.ones(lanes, bool)
    append, clear, indices = history.append, history.clear, range(steps)
    counts = []
    for phase in range(2):
        if phase == 1:
            clear(everything)
        before = calls()
        for _ in indices:
            append(actions)
        counts.append(calls() - before)
    # The same entry with one array argument and no buffer work: what the
    # array borrow of a call costs on its own.
    nothing = np.zeros(lanes, bool)
    before = calls()
    for _ in indices:
        clear(nothing)
    counts.append(calls() - before)
    # step_indexed_lane_into: five array borrows per call, and the lane work.
    proc = etg.ImageProcessor(1, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0, "area", 4,
                              "hwc", 1)
    rng = np.random.default_rng(3)
    lane = (rng.integers(0, 256, (240, 320), dtype=np.uint8),
            rng.integers(0, 256, (256, 3), dtype=np.uint8), np.zeros((4, 84, 84, 1), np.uint8),
            np.zeros(1, np.int64), np.zeros((84, 84, 4), np.uint8))
    step, frames = proc.step_indexed_lane_into, range(256)
    step(*lane)
    before = calls()
    for _ in frames:
        step(*lane)
    counts.append(calls() - before)
    print(*counts, len(history.lane(0)))
""")


def count_mallocs():
    """Allocation calls over 4096 appends, while the lanes grow and after clear()."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    with tempfile.TemporaryDirectory() as directory:
        source = os.path.join(directory, "counter.c")
        library = os.path.join(directory, "libcounter.so")
        with open(source, "w") as f:
            f.write(MALLOC_COUNTER)
        subprocess.run([compiler, "-O2", "-shared", "-fPIC", source, "-o", library], check=True)
        env = dict(os.environ, LD_PRELOAD=library, PYTHONPATH=MODULE_DIR)
        result = subprocess.run([sys.executable, "-c", MALLOC_COUNT], env=env,
                                capture_output=True, text=True, check=True)
    growing, refilling, borrows, lane_steps, steps = map(int, result.stdout.split())
    return (growing, refilling, borrows, lane_steps), steps


def run_sections(rounds=5):
    # The C++ rows come from another process: rounds of both, interleaved.
    # Each row is the median over every sample; the overhead is also taken
    # from the best samples, which a loaded machine disturbs least.
    samples = {}
    for _ in range(rounds):
        cpp = cpp_lane_work_us()
        for layout in ("hwc", "chw"):
            rows = bench_indexed_lane(layout)
            for name in ("BM_IndexedLaneWork", "BM_StepIndexedLaneDetached"):
                if (name, layout) in cpp:
                    rows[f"C++ {name}"] = cpp[(name, layout)]
            for name, values in rows.items():
                samples.setdefault(layout, {}).setdefault(name, []).extend(values)
    sections = {}
    for layout, rows in samples.items():
        section = {name: statistics.median(values) for name, values in rows.items()}
        for name in ("step_indexed_lane_into", "C++ BM_IndexedLaneWork"):
            if name in rows:
                section[f"best: {name}"] = min(rows[name])
        sections[f"indexed lane, 240x320 -> 84x84, frame_stack 4, {layout}"] = section
    sections["ActionHistory.append, 64 lanes x 18 values"] = bench_append()
    return sections


def report(one, many, cpus):
    for title in one:
        print(f"\n{title}  (microseconds per call)")
        print(f"  {'':40}{'1 CPU':>10}{f'{cpus} CPUs':>10}")
        for name in one[title]:
            print(f"  {name:40}{one[title][name]:10.2f}{many[title][name]:10.2f}")
        for label, rows in (("1 CPU", one[title]), (f"{cpus} CPUs", many[title])):
            if "C++ BM_IndexedLaneWork" in rows:
                work = rows["C++ BM_IndexedLaneWork"]
                overhead = rows["step_indexed_lane_into"] - work
                best_work = rows["best: C++ BM_IndexedLaneWork"]
                best = rows["best: step_indexed_lane_into"] - best_work
                bound = rows["entry refused at its last view"]
                print(f"  {label}: entry overhead {overhead:.2f} us = "
                      f"{100 * overhead / work:.1f}% of the lane work by the medians, "
                      f"{best:.2f} us = {100 * best / best_work:.1f}% by the best samples, at "
                      f"most {bound:.2f} us = {100 * bound / work:.1f}% by the refused call; "
                      f"speed-up over the pipeline "
                      f"{rows['numpy + cv2 pipeline'] / rows['step_indexed_lane_into']:.2f}x")
            elif "ActionHistory.append" in rows:
                print(f"  {label}: ActionHistory.append vs python lists "
                      f"{rows['python lists per lane'] / rows['ActionHistory.append']:.2f}x, "
                      f"vs a preallocated numpy buffer "
                      f"{rows['preallocated numpy buffer'] / rows['ActionHistory.append']:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_sections()))
        return
    command = ["taskset", "-c", "0", sys.executable, os.path.abspath(__file__), "--child"]
    env = dict(os.environ, ETG_MODULE_DIR=MODULE_DIR)
    one = json.loads(subprocess.run(command, env=env, capture_output=True, text=True,
                                    check=True).stdout)
    many = run_sections()
    report(one, many, len(os.sched_getaffinity(0)))
    counted = count_mallocs()
    if counted is None:
        print("\nallocation counts: no C compiler to build the counter")
        return
    (growing, refilling, borrows, lane_steps), steps = counted
    print(f"\nallocation calls over 4096 calls: ActionHistory.append {growing} while 64 lanes "
          f"grow from empty, {refilling} after clear() with the capacity kept (lane 0 then "
          f"holds {steps} steps); ActionHistory.clear of no lane {borrows} (the array borrow "
          f"alone)")
    print(f"allocation calls over 256 step_indexed_lane_into calls: {lane_steps} (five array "
          f"borrows a call; the lane work allocates nothing)")


if __name__ == "__main__":
    main()
