"""Steady-state cost of ImageProcessor.step_native_batch_into on the test
engine's procedural game, per lane step, beside the uncached palette-indexed
reduction and beside the pipeline a NumPy user would write.

    /usr/bin/python3 bench/native_bench.py [--lanes N ...] [--steps K]

Rows, all interleaved in one process (medians over repeats of K steps):
  - step_native_batch_into: the game with backgrounds, the frame-unchanged
    shortcut and the shared tile cache, as a user of the native path runs it;
  - the same without background descriptions;
  - uncached reduction + composition: the same batch call on frames whose
    palette changes at every call, so that every lane rebuilds its whole
    output (every pixel sampled, nothing reused);
  - step_indexed_lane_into per lane, when the module has it (the uncached
    single-lane method called from Python);
  - numpy + cv2 pipeline: per lane, step the engine, palette lookup,
    cv2.cvtColor to gray, cv2.resize INTER_AREA to 84x84, ring and stacked
    observation in NumPy.
The script re-runs itself under `taskset` at 1 CPU and at 8 CPUs (when the
process has that many) and runs at all CPUs itself. Needs OpenCV (Debian's
python3-opencv), a built module and the test engine next to it (found like
the tests do: ETG_MODULE_DIR, else the build/*/ whose extension suffix this
interpreter imports).
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


sys.path.insert(0, os.path.join(ROOT, "scripts"))
import module_finder  # noqa: E402

try:
    MODULE_DIR = module_finder.use_built_module(ROOT)
except module_finder.ModuleNotBuilt as error:
    sys.exit(str(error))
sys.path.insert(0, os.path.join(ROOT, "tests", "fake_engine"))
import cv2  # noqa: E402
import _env_trelkin_gorse as etg  # noqa: E402
from test_engine import TestEngine  # noqa: E402

FRAME_STACK = 4
SETTINGS = ("ENV_TRELKIN_GORSE_POOL_THREADS", "ENV_TRELKIN_GORSE_SHARED_TILE_CACHE",
            "ENV_TRELKIN_GORSE_DISABLE_SHARED_TILE_CACHE", "ENV_TRELKIN_GORSE_FRAME_SEQUENCE",
            "ENV_TRELKIN_GORSE_ASYNC_RESET_THRESHOLD")


def processor(lanes, shared_tiles=True, frame_sequence=True):
    """A processor of the palette-indexed geometry with the CPU count's workers."""
    for name in SETTINGS:
        os.environ.pop(name, None)
    if shared_tiles:
        os.environ["ENV_TRELKIN_GORSE_SHARED_TILE_CACHE"] = "1"
    if frame_sequence:
        os.environ["ENV_TRELKIN_GORSE_FRAME_SEQUENCE"] = "1"
    made = etg.ImageProcessor(lanes, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0, "area",
                              FRAME_STACK, "hwc", lanes)
    for name in SETTINGS:
        os.environ.pop(name, None)
    return made


class Lanes:
    """The caller arrays of one batch of lanes."""

    def __init__(self, lanes):
        self.stack = np.zeros((lanes, FRAME_STACK, 84, 84, 1), dtype=np.uint8)
        self.heads = np.zeros(lanes, dtype=np.int64)
        self.output = np.zeros((lanes, 84, 84, FRAME_STACK), dtype=np.uint8)
        self.terminal_indexed = np.zeros((lanes, 240, 320), dtype=np.uint8)
        self.terminal_palettes = np.zeros((lanes, 256, 3), dtype=np.uint8)
        self.seeds = np.arange(lanes, dtype=np.uint32)
        self.mask = np.ones(lanes, dtype=bool)

    def step(self):
        return dict(stack=self.stack, heads=self.heads, output=self.output,
                    terminal_indexed=self.terminal_indexed,
                    terminal_palettes=self.terminal_palettes, reset_seeds=self.seeds)


def native_step(lanes, backgrounds):
    engine = TestEngine(lanes, seed=1)
    engine.set_logging(False)
    proc = processor(lanes)
    arrays = Lanes(lanes)
    proc.reset_native_batch_into(**engine.reset_arguments(reset=False), mask=arrays.mask,
                                 stack=arrays.stack, heads=arrays.heads, output=arrays.output)
    arguments = dict(engine.step_arguments(background=backgrounds, reset_start=True),
                     **arrays.step())

    def run():
        proc.step_native_batch_into(**arguments)
        arrays.seeds += np.uint32(lanes)

    run.keep = (engine, proc)
    return run


def uncached_step(lanes):
    """Every call rebuilds every lane: two scripted engines hand out the same frames
    with palettes one byte apart, and the calls alternate between them."""
    engines = [TestEngine(lanes, seed=2), TestEngine(lanes, seed=2)]
    for flip, engine in enumerate(engines):
        engine.set_logging(False)
        for lane in range(lanes):
            palette = engine.palette(lane)
            palette[255, 2] ^= flip
            engine.script_lane(lane, engine.frame(lane), palette, 0)
    proc = processor(lanes, shared_tiles=False, frame_sequence=False)
    arrays = Lanes(lanes)
    arrays_only = {k: v for k, v in arrays.step().items() if k != "reset_seeds"}
    calls = [dict(e.step_arguments(background=False, reset_start=False), **arrays_only)
             for e in engines]
    turn = [0]

    def run():
        turn[0] ^= 1
        proc.step_native_batch_into(**calls[turn[0]])

    run.keep = (engines, proc)
    return run


def indexed_lane_step(lanes):
    """step_indexed_lane_into per lane, or None when the module lacks it."""
    proc = etg.ImageProcessor(lanes, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0, "area",
                              FRAME_STACK, "hwc", 1)
    engine = TestEngine(lanes, seed=3)
    frames = [engine.frame(lane) for lane in range(lanes)]
    palettes = [engine.palette(lane) for lane in range(lanes)]
    stack = np.zeros((lanes, FRAME_STACK, 84, 84, 1), dtype=np.uint8)
    output = np.zeros((lanes, 84, 84, FRAME_STACK), dtype=np.uint8)
    heads = np.zeros((lanes, 1), dtype=np.int64)
    try:
        proc.step_indexed_lane_into(frames[0], palettes[0], stack[0], heads[0], output[0])
    except NotImplementedError:
        return None

    def run():
        for lane in range(lanes):
            proc.step_indexed_lane_into(frames[lane], palettes[lane], stack[lane], heads[lane],
                                        output[lane])

    run.keep = engine
    return run


def numpy_pipeline(lanes):
    engine = TestEngine(lanes, seed=1)
    engine.set_logging(False)
    finish = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64)(
        engine.addresses["finish_address"])
    reset = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint32)(
        engine.addresses["reset_address"])
    ring = np.zeros((lanes, FRAME_STACK, 84, 84), dtype=np.uint8)
    observation = np.zeros((lanes, 84, 84, FRAME_STACK), dtype=np.uint8)
    heads = [0] * lanes
    seed = [0]

    def run():
        for lane in range(lanes):
            status = finish(engine.context, lane)
            frame, palette = engine.frame(lane), engine.palette(lane)
            rgb = np.take(palette, frame, axis=0)  # faster than palette[frame]
            gray = cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY)
            head = (heads[lane] + 1) % FRAME_STACK
            heads[lane] = head
            ring[lane, head] = cv2.resize(gray, (84, 84), interpolation=cv2.INTER_AREA)
            observation[lane] = np.stack([ring[lane, (head + 1 + k) % FRAME_STACK]
                                          for k in range(FRAME_STACK)], axis=-1)
            if status & 3:
                seed[0] += 1
                reset(engine.context, lane, seed[0])

    run.keep = engine
    return run


def uncached_kernel_us():
    """The C++ benchmark of the uncached palette-indexed kernel (one frame, no
    composition), when it is built next to the module; None otherwise."""
    binary = os.path.join(MODULE_DIR, "cached_indexed_bench")
    if not os.access(binary, os.X_OK):
        return None
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, "--benchmark_filter=^BM_Uncached$", "--benchmark_min_time=0.3",
                        "--benchmark_repetitions=5", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"], capture_output=True, check=True)
        runs = [b for b in json.load(out)["benchmarks"] if b.get("run_type") == "iteration"]
    return statistics.median(b["real_time"] for b in runs) / 1000.0  # ns -> us


def measure(lanes, steps, repeats):
    """Microseconds per lane step of each row, medians of interleaved repeats."""
    rows = {"step_native_batch_into": native_step(lanes, backgrounds=True),
            "  without backgrounds": native_step(lanes, backgrounds=False),
            "uncached reduction + composition": uncached_step(lanes)}
    lane_method = indexed_lane_step(lanes)
    if lane_method is not None:
        rows["step_indexed_lane_into (uncached)"] = lane_method
    rows["numpy + cv2 pipeline"] = numpy_pipeline(lanes)
    for run in rows.values():  # into steady state: caches warm, episodes under way
        for _ in range(3 * steps):
            run()
    times = {name: [] for name in rows}
    for _ in range(repeats):
        for name, run in rows.items():
            start = time.perf_counter()
            for _ in range(steps):
                run()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) / (steps * lanes) * 1e6 for name, t in times.items()}


def run_child(cpus, lanes, steps, repeats):
    command = ["taskset", "-c", cpus, sys.executable, os.path.abspath(__file__), "--child",
               "--lanes", *map(str, lanes), "--steps", str(steps), "--repeats", str(repeats)]
    env = dict(os.environ, ETG_MODULE_DIR=MODULE_DIR)
    result = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return json.loads(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lanes", nargs="+", type=int, default=[64, 256])
    parser.add_argument("--steps", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_all(args.lanes, args.steps, args.repeats)))
        return
    cpus = sorted(os.sched_getaffinity(0))
    load_before = os.getloadavg()[0]
    columns = {"1 CPU": run_child(str(cpus[0]), args.lanes, args.steps, args.repeats)}
    if len(cpus) > 8:
        columns["8 CPUs"] = run_child(",".join(map(str, cpus[:8])), args.lanes, args.steps,
                                      args.repeats)
    columns[f"{len(cpus)} CPUs"] = run_all(args.lanes, args.steps, args.repeats)
    report(columns, args.lanes)
    # Other work on the machine shows most in the columns of several CPUs.
    print(f"\nload average (1 min) {load_before:.1f} before the runs, "
          f"{os.getloadavg()[0]:.1f} after")


def run_all(lanes, steps, repeats):
    return {"kernel": uncached_kernel_us(),
            "lanes": {str(n): measure(n, steps, repeats) for n in lanes}}


def report(columns, lanes):
    ours, rebuild, pipeline = ("step_native_batch_into", "uncached reduction + composition",
                               "numpy + cv2 pipeline")
    one = columns["1 CPU"]
    for n in lanes:
        key = str(n)
        print(f"\n{n} lanes, frame_stack {FRAME_STACK}, hwc: microseconds per lane step")
        print(f"  {'':36}" + "".join(f"{label:>12}" for label in columns))
        for name in one["lanes"][key]:
            print(f"  {name:36}" + "".join(f"{c['lanes'][key][name]:12.2f}"
                                          for c in columns.values()))
        if one["kernel"] is not None:
            print(f"  {'uncached kernel alone (C++, 1 thread)':36}" +
                  "".join(f"{c['kernel']:12.2f}" for c in columns.values()))
        rows = one["lanes"][key]
        print(f"  1 CPU: steady state {100 * rows[ours] / rows[rebuild]:.1f}% of the uncached "
              f"batch (every lane rebuilt)", end="")
        lane_method = "step_indexed_lane_into (uncached)"
        if lane_method in rows:
            print(f", {100 * rows[ours] / rows[lane_method]:.1f}% of {lane_method}", end="")
        if one["kernel"] is not None:
            print(f", {100 * rows[ours] / one['kernel']:.1f}% of the uncached kernel", end="")
        print(f"; {rows[pipeline] / rows[ours]:.1f}x faster than the pipeline")
        for label, c in columns.items():
            if label != "1 CPU":
                print(f"  scaling 1 CPU -> {label}: "
                      f"{rows[ours] / c['lanes'][key][ours]:.2f}x")


if __name__ == "__main__":
    main()
