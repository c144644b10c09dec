"""The module at work, in about half a minute: two roads of a batched
environment, each beside the NumPy + OpenCV loop a user would write, a cost
sweep over lane and worker counts, and pictures of what the agent sees.

    python3 demo/demo.py [--output DIR] [--workers N] [--steps N]

bash scripts/demo.sh sets the machine up, builds what this needs and runs it.
Exits with status 1 and a message naming the failed step when anything fails,
including a check of the outputs against plain NumPy.
"""

import argparse
import os
import sys
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

import module_finder  # noqa: E402
from checks import DemoFailure  # noqa: E402
from progress import Progress  # noqa: E402

ENVIRONMENT = ("ENV_TRELKIN_GORSE_POOL_THREADS", "ENV_TRELKIN_GORSE_SHARED_TILE_CACHE",
               "ENV_TRELKIN_GORSE_DISABLE_SHARED_TILE_CACHE", "ENV_TRELKIN_GORSE_FRAME_SEQUENCE",
               "ENV_TRELKIN_GORSE_ASYNC_RESET_THRESHOLD",
               "ENV_TRELKIN_GORSE_DISABLE_BACKGROUND_PREFILL")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", default=os.path.join(ROOT, "demo-output"),
                        help="folder for the pictures (default: demo-output/)")
    parser.add_argument("--workers", type=int, default=min(8, len(os.sched_getaffinity(0))),
                        help="worker threads of each processor (default: CPUs, at most 8)")
    parser.add_argument("--steps", type=int, default=300, help="batch steps of each road")
    parser.add_argument("--lanes", type=int, default=64, help="lanes of each road")
    parser.add_argument("--quick", action="store_true",
                        help="a few steps and a small sweep, to see that everything works")
    arguments = parser.parse_args()
    if arguments.quick:
        arguments.steps = min(arguments.steps, 12)
        arguments.lanes = min(arguments.lanes, 8)
    return arguments


class Stage:
    """Names the step that fails, for the final message."""

    current = "start-up"

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        Stage.current = self.name

    def __exit__(self, *exc):
        return False


def import_everything():
    try:
        directory = module_finder.use_built_module(ROOT)
    except module_finder.ModuleNotBuilt as error:
        raise DemoFailure(str(error)) from None
    try:
        import _env_trelkin_gorse as etg
    except ImportError as error:
        raise DemoFailure(f"cannot import the module from {directory}: {error}") from None
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise DemoFailure("matplotlib is missing: install python3-matplotlib "
                          "(bash scripts/demo.sh does)") from None
    try:
        import cv2
    except ImportError:
        cv2 = None
    return etg, cv2


def rate(value):
    return f"{value:>12,.0f} lane steps/s"


def report_road(say, result):
    say(result.title)
    say(f"  module               {rate(result.lane_steps_per_second)}"
        f"   ({1e6 / result.lane_steps_per_second:6.1f} µs per lane step)")
    if result.pipeline_seconds is not None:
        loop = result.lanes * result.steps / result.pipeline_seconds
        say(f"  NumPy + OpenCV loop  {rate(loop)}"
            f"   ({1e6 / loop:6.1f} µs per lane step)")
        say(f"  module / loop        {result.pipeline_seconds / result.module_seconds:12.1f}x")
    for note in result.notes:
        say("  " + note)
    say()


def main():
    arguments = parse_arguments()
    progress = Progress()
    say = progress.say
    began = time.perf_counter()

    with Stage("loading the module"):
        etg, cv2 = import_everything()
        import native_road
        import pictures
        import rgb_road
        import sweep
    say(f"_env_trelkin_gorse from {os.path.relpath(etg.__file__, ROOT)}, "
        f"{arguments.workers} workers per processor, {arguments.lanes} lanes, "
        f"{arguments.steps} steps per road")
    present = [name for name in ENVIRONMENT if name in os.environ]
    if present:
        say("environment: " + ", ".join(f"{n}={os.environ[n]!r}" for n in present))
    if cv2 is None:
        say("OpenCV is not installed (Debian: python3-opencv): the NumPy + OpenCV loops "
            "are not run and no ratio is shown")
    else:
        say(f"OpenCV {cv2.__version__}: the loops run single-threaded Python over the lanes, "
            "as a user would write them")
    say()

    with Stage("the RGB road"):
        rgb = rgb_road.run(etg, cv2, progress, arguments.lanes, arguments.steps,
                           arguments.workers)
    report_road(say, rgb)

    native = None
    with Stage("the palette-indexed road"):
        try:
            native = native_road.run(etg, cv2, progress, arguments.lanes, arguments.steps,
                                     arguments.workers)
        except native_road.NativeRoadMissing as missing:
            say(f"palette-indexed road skipped: {missing}")
            say()
    if native:
        report_road(say, native)

    panels = []
    lane_counts = (1, 4, 16) if arguments.quick else sweep.LANE_COUNTS
    workers = [1, 2] if arguments.quick else sweep.worker_counts()
    with Stage("the cost sweep of the RGB road"):
        panels.append(("RGB road, 210x160 -> 84x84, step_into",
                       sweep.run(sweep.rgb_step_maker(etg, max(lane_counts)), progress,
                                 "cost sweep, RGB road", lane_counts, workers)))
    if native:
        with Stage("the cost sweep of the palette-indexed road"):
            panels.append(("palette-indexed road, 320x240 -> 84x84, step_native_batch_into",
                           sweep.run(native_road.step_maker(etg), progress,
                                     "cost sweep, palette-indexed road", lane_counts, workers)))
    for title, results in panels:
        say(f"µs per lane step, {title}")
        say("  lanes      " + "".join(f"{n:>7}" for n in lane_counts))
        for count, values in results.items():
            say(f"  {count:>2} worker{'s' if count > 1 else ' '} " +
                "".join(f"{v:7.1f}" for v in values))
        say()

    with Stage("drawing the pictures"):
        folder = os.path.abspath(arguments.output)
        os.makedirs(folder, exist_ok=True)
        written = []
        roads = [("rgb_road_observation.png", rgb)]
        if native:
            roads.append(("indexed_road_observation.png", native))
        for name, result in roads:
            path = os.path.join(folder, name)
            pictures.observation_png(path, result.title.split(":")[0] + ": one lane's raw frame "
                                     "and stacked observation, oldest frame first",
                                     result.raw_frame, result.observation)
            written.append(name)
        pictures.cost_png(os.path.join(folder, "lane_step_cost.png"), lane_counts, panels)
        written.append("lane_step_cost.png")
    say(f"pictures in {folder}/: " + ", ".join(written))
    load = os.getloadavg()[0]
    say(f"done in {time.perf_counter() - began:.1f} s; load average {load:.1f} on "
        f"{os.cpu_count()} CPUs" + (" (other work shares the machine; the numbers of "
                                    "several workers suffer most)" if load > 2 else ""))


if __name__ == "__main__":
    try:
        main()
    except DemoFailure as failure:
        print(f"\ndemo failed during {Stage.current}: {failure}", file=sys.stderr)
        sys.exit(1)
    except Exception:
        traceback.print_exc()
        print(f"\ndemo failed during {Stage.current} (the error is above)", file=sys.stderr)
        sys.exit(1)
