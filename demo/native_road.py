"""The palette-indexed road: the project's test engine (tests/fake_engine/)
plays its procedural game on every lane, and the module drives it through the
engine's C functions: step_native_batch_into finishes every lane, copies the
frames of episodes that ended, starts their resets once enough lanes are done
(the async reset threshold), and reduces each 320x240 palette-indexed frame to
84x84 gray through the lane caches and the engine's background descriptions;
reset_native_batch_into refills the rings of lanes that start a new episode.
Beside it, on a second engine with the same seed, the per-lane ctypes + NumPy
+ OpenCV loop a user would write."""

import ctypes
import os
import sys
import time

import numpy as np

from checks import DemoFailure, check_lane, check_reset_lane, expect_equal
from pipelines import IndexedPipeline
from road import RoadResult, take_turns

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FRAME_STACK = 4
LAYOUT = "chw"
ENDED = 1 | 2  # terminal or truncated
OUTCOMES = ("rebuilt", "same frame", "recent hit", "by tiles")
METHODS = ("step_native_batch_into", "reset_native_batch_into", "frame_cache_results")


class NativeRoadMissing(Exception):
    """What is not built, in words for the demo's output."""


def load_engine(etg):
    missing = [m for m in METHODS if not hasattr(etg.ImageProcessor, m)]
    if missing:
        raise NativeRoadMissing("this build of the module has no " + ", ".join(missing))
    probe = etg.ImageProcessor(1, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0, "area", 1,
                               "hwc", 1)
    try:
        probe.frame_cache_results()
    except NotImplementedError as error:
        raise NativeRoadMissing(f"this build of the module says: {error}") from None
    sys.path.insert(0, os.path.join(ROOT, "tests", "fake_engine"))
    try:
        import test_engine
    except ImportError as error:
        raise NativeRoadMissing(f"the test engine wrapper is missing ({error})") from None
    path = os.path.join(os.path.dirname(etg.__file__), test_engine.LIBRARY)
    if not os.path.exists(path):
        raise NativeRoadMissing(f"the test engine library {path} is not built")
    return test_engine, path


class NativeLanes:
    """A processor and its caller arrays for lanes of the test engine."""

    def __init__(self, etg, test_engine, path, lanes, threads, seed):
        self.lanes = lanes
        self.engine = test_engine.TestEngine(lanes, seed=seed, path=path)
        self.engine.set_logging(False)
        self.processor = etg.ImageProcessor(lanes, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0,
                                            "area", FRAME_STACK, LAYOUT, threads)
        self.stack = np.zeros((lanes, FRAME_STACK, 84, 84, 1), dtype=np.uint8)
        self.heads = np.zeros(lanes, dtype=np.int64)
        self.output = np.zeros((lanes, FRAME_STACK, 84, 84), dtype=np.uint8)
        self.terminal_indexed = np.zeros((lanes, 240, 320), dtype=np.uint8)
        self.terminal_palettes = np.zeros((lanes, 256, 3), dtype=np.uint8)
        self.seeds = (np.arange(lanes, dtype=np.uint32) * 7919 + seed).astype(np.uint32)
        self.step_arguments = self.engine.step_arguments()
        self.reset_arguments = self.engine.reset_arguments(reset=False)
        self.reset_arguments_seeded = self.engine.reset_arguments()

    def reset(self, mask, seeded):
        if seeded:
            self.processor.reset_native_batch_into(**self.reset_arguments_seeded, mask=mask,
                                                   stack=self.stack, heads=self.heads,
                                                   output=self.output, seeds=self.seeds)
        else:
            self.processor.reset_native_batch_into(**self.reset_arguments, mask=mask,
                                                   stack=self.stack, heads=self.heads,
                                                   output=self.output)

    def step(self):
        return self.processor.step_native_batch_into(
            **self.step_arguments, stack=self.stack, heads=self.heads, output=self.output,
            terminal_indexed=self.terminal_indexed, terminal_palettes=self.terminal_palettes,
            reset_seeds=self.seeds)

    def ended(self):
        """Lanes whose last finish ended the episode (the engine reports it per lane)."""
        return np.array([self.engine.status(lane) & ENDED != 0 for lane in range(self.lanes)])


class EngineLoop:
    """The user's loop without the module: per lane, finish, fetch the frame and
    palette through ctypes, then the NumPy + OpenCV reduction and ring."""

    def __init__(self, cv2, test_engine, path, lanes, seed):
        self.engine = test_engine.TestEngine(lanes, seed=seed, path=path)
        self.engine.set_logging(False)
        self.lanes = lanes
        address = self.engine.addresses
        status = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64)
        seeded = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64,
                                  ctypes.c_uint32)
        self.finish = status(address["finish_address"])
        self.frame = status(address["frame_address"])
        self.palette = status(address["palette_address"])
        self.reset_start = seeded(address["reset_start_address"])
        self.pipeline = IndexedPipeline(cv2, lanes, FRAME_STACK, LAYOUT)
        self.restarting = np.zeros(lanes, dtype=bool)
        self.seeds = (np.arange(lanes, dtype=np.uint32) * 7919 + seed).astype(np.uint32)

    def fetch(self, lane):
        context = self.engine.context
        frame = np.ctypeslib.as_array((ctypes.c_uint8 * 76800).from_address(
            self.frame(context, lane))).reshape(240, 320)
        palette = np.ctypeslib.as_array((ctypes.c_uint8 * 768).from_address(
            self.palette(context, lane))).reshape(256, 3)
        return frame, palette

    def reset_all(self):
        frames, palettes = {}, {}
        for lane in range(self.lanes):
            frames[lane], palettes[lane] = self.fetch(lane)
        self.pipeline.reset(frames, palettes, range(self.lanes))

    def step(self):
        context = self.engine.context
        for lane in range(self.lanes):
            status = self.finish(context, lane)
            frame, palette = self.fetch(lane)
            if status & ENDED:
                self.pipeline.push(lane, self.pipeline.ring[lane, self.pipeline.heads[lane]])
                self.reset_start(context, lane, int(self.seeds[lane]))
                self.restarting[lane] = True
            elif self.restarting[lane]:
                self.pipeline.fill(lane, self.pipeline.small(frame, palette))
                self.restarting[lane] = False
            else:
                self.pipeline.push(lane, self.pipeline.small(frame, palette))


class ModuleWorld:
    """The module's lanes: one step batch per step, the outcomes of the frame
    cache counted, and the rings of lanes that started a new episode refilled."""

    def __init__(self, etg, test_engine, path, lanes, threads, seed, picture_lane):
        self.road = NativeLanes(etg, test_engine, path, lanes, threads, seed)
        self.picture_lane = picture_lane
        self.counts = np.zeros(len(OUTCOMES), dtype=np.int64)
        self.ended_before = np.zeros(lanes, dtype=bool)
        self.episodes = 0
        self.terminal_checked = False

    def start(self):
        start = time.perf_counter()
        self.road.reset(np.ones(self.road.lanes, dtype=bool), seeded=False)
        seconds = time.perf_counter() - start
        check_reset_lane("palette-indexed road", self.picture_lane, self.road.stack,
                         self.road.heads)
        return seconds

    def step(self, step, last):
        road = self.road
        start = time.perf_counter()
        any_ended = road.step()
        seconds = time.perf_counter() - start
        ended = road.ended()
        if bool(any_ended) != bool(ended.any()):
            raise DemoFailure(f"palette-indexed road: step_native_batch_into returned "
                              f"{bool(any_ended)} but {int(ended.sum())} lanes ended")
        results = np.frombuffer(road.processor.frame_cache_results(), dtype=np.uint8)
        self.counts += np.bincount(results[~ended], minlength=len(OUTCOMES))[:len(OUTCOMES)]
        if ended.any() and not self.terminal_checked:
            lane = int(np.flatnonzero(ended)[0])
            expect_equal(f"palette-indexed road: lane {lane}'s terminal frame copy",
                         road.terminal_indexed[lane], road.engine.frame(lane))
            self.terminal_checked = True
        # A lane whose reset was started plays its new episode from this step:
        # its ring is refilled with the episode's first frame.
        if self.ended_before.any():
            start = time.perf_counter()
            road.reset(self.ended_before, seeded=False)
            seconds += time.perf_counter() - start
        self.episodes += int(ended.sum())
        self.ended_before = ended
        return seconds

    def check(self):
        """Checks lanes that did not end at the last step; returns them."""
        road = self.road
        settled = np.flatnonzero(~self.ended_before)
        if len(settled) == 0:
            raise DemoFailure("palette-indexed road: every lane ended at the last step")
        checked = sorted({int(settled[0]), int(settled[-1])})
        for lane in checked:
            rgb = road.engine.palette(lane)[road.engine.frame(lane)]
            check_lane("palette-indexed road", lane, road.stack, road.heads, road.output,
                       FRAME_STACK, LAYOUT, rgb)
        return checked


class LoopWorld(EngineLoop):
    def start(self):
        start = time.perf_counter()
        self.reset_all()
        return time.perf_counter() - start

    def step(self, step, last):
        start = time.perf_counter()
        super().step()
        return time.perf_counter() - start


def run(etg, cv2, progress, lanes=64, steps=300, threads=8, picture_lane=0, seed=5):
    test_engine, path = load_engine(etg)
    module = ModuleWorld(etg, test_engine, path, lanes, threads, seed, picture_lane)
    worlds = [module]
    if cv2 is not None:
        worlds.append(LoopWorld(cv2, test_engine, path, lanes, seed))
    seconds = take_turns(worlds, steps, progress, "palette-indexed road")

    checked = module.check()
    picture = picture_lane if picture_lane in checked else checked[0]
    engine = module.road.engine
    shares = module.counts / max(module.counts.sum(), 1)
    notes = [f"{module.episodes} episode ends (resets started by the step batch, rings "
             "refilled by reset_native_batch_into)",
             "frame cache outcomes: " + ", ".join(f"{name} {share:.1%}"
                                                  for name, share in zip(OUTCOMES, shares)),
             "checked: newest frames of lanes against plain NumPy, observations against the "
             "rings, " + ("a terminal frame copy, " if module.terminal_checked else "") +
             "reset lanes"]
    return RoadResult(f"palette-indexed road: {lanes} lanes of the test engine's game, "
                      f"320x240 indexed -> 84x84 gray, area, frame_stack {FRAME_STACK}, "
                      f"{LAYOUT}", lanes, steps, seconds[0],
                      seconds[1] if len(seconds) > 1 else None,
                      engine.palette(picture)[engine.frame(picture)],
                      module.road.output[picture].copy(), notes)


def step_maker(etg):
    """Steps of the palette-indexed road for the cost sweep."""
    test_engine, path = load_engine(etg)

    def make(lanes, workers):
        road = NativeLanes(etg, test_engine, path, lanes, workers, seed=9)
        road.reset(np.ones(lanes, dtype=bool), seeded=False)
        return road.step

    return make
