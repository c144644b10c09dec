"""The RGB road: lanes of the procedural scene through ImageProcessor
(area resize, gray, max with the previous frame, frame_stack 4, hwc), with
episodes that end and are reset through the mask; and, in a second copy of
the same world, the NumPy + OpenCV loop on the same frames."""

import time

import numpy as np

from checks import check_lane, check_reset_lane
from pipelines import RgbPipeline
from road import RoadResult, take_turns
from scene import HEIGHT, WIDTH, RgbScene

FRAME_STACK = 4
LAYOUT = "hwc"
SEED = 1


def episode_ends(step, lanes):
    """Lane i's episode ends every 97 steps, lanes out of phase."""
    return (step + 7 * np.arange(lanes)) % 97 == 0


class SceneWorld:
    """The scene's lanes and their frames; the current and previous frame
    swap at every step."""

    def __init__(self, lanes):
        self.lanes = lanes
        self.scene = RgbScene(lanes, seed=SEED)
        self.current = np.empty((lanes, HEIGHT, WIDTH, 3), dtype=np.uint8)
        self.previous = np.empty_like(self.current)

    def advance(self):
        self.previous, self.current = self.current, self.previous
        self.scene.advance()
        self.scene.render(self.current)

    def end_episodes(self, step, last):
        """Lanes whose episode ends after this step start a new one: their
        current frame becomes the new episode's first. Returns their mask."""
        ended = episode_ends(step, self.lanes) if not last else np.zeros(self.lanes, bool)
        if ended.any():
            self.scene.restart(ended)
            self.scene.render(self.current, ended)
        return ended


class ModuleWorld(SceneWorld):
    def __init__(self, etg, lanes, threads, picture_lane):
        super().__init__(lanes)
        self.processor = etg.ImageProcessor(lanes, HEIGHT, WIDTH, 84, 84, 1, [0, 0, 0, 0], False,
                                            0, "area", FRAME_STACK, LAYOUT, threads)
        self.stack = np.zeros((lanes, FRAME_STACK, 84, 84, 1), dtype=np.uint8)
        self.heads = np.zeros(lanes, dtype=np.int64)
        self.output = np.zeros((lanes, 84, 84, FRAME_STACK), dtype=np.uint8)
        self.picture_lane = picture_lane
        self.resets = 0
        self.reset_checked = False  # the first reset through the mask, besides the first of all

    def start(self):
        self.scene.render(self.current)
        start = time.perf_counter()
        self.processor.reset_into(self.current, self.stack, self.heads, self.output,
                                  np.ones(self.lanes, dtype=bool))
        seconds = time.perf_counter() - start
        check_reset_lane("RGB road", self.picture_lane, self.stack, self.heads)
        return seconds

    def step(self, step, last):
        self.advance()
        start = time.perf_counter()
        self.processor.step_into(self.current, self.stack, self.heads, self.output,
                                 self.previous)
        seconds = time.perf_counter() - start
        ended = self.end_episodes(step, last)
        if ended.any():
            self.resets += int(np.count_nonzero(ended))
            start = time.perf_counter()
            self.processor.reset_into(self.current, self.stack, self.heads, self.output, ended)
            seconds += time.perf_counter() - start
            if not self.reset_checked:
                check_reset_lane("RGB road", int(np.flatnonzero(ended)[0]), self.stack,
                                 self.heads)
                self.reset_checked = True
        return seconds


class PipelineWorld(SceneWorld):
    def __init__(self, cv2, lanes):
        super().__init__(lanes)
        self.pipeline = RgbPipeline(cv2, lanes, FRAME_STACK, LAYOUT)

    def start(self):
        self.scene.render(self.current)
        start = time.perf_counter()
        self.pipeline.reset(self.current, np.ones(self.lanes, dtype=bool))
        return time.perf_counter() - start

    def step(self, step, last):
        self.advance()
        start = time.perf_counter()
        self.pipeline.step(self.current, self.previous)
        seconds = time.perf_counter() - start
        ended = self.end_episodes(step, last)
        if ended.any():
            start = time.perf_counter()
            self.pipeline.reset(self.current, ended)
            seconds += time.perf_counter() - start
        return seconds


def run(etg, cv2, progress, lanes=64, steps=300, threads=8, picture_lane=0):
    module = ModuleWorld(etg, lanes, threads, picture_lane)
    worlds = [module] + ([] if cv2 is None else [PipelineWorld(cv2, lanes)])
    seconds = take_turns(worlds, steps, progress, "RGB road")

    for lane in sorted({picture_lane, lanes - 1}):
        check_lane("RGB road", lane, module.stack, module.heads, module.output, FRAME_STACK,
                   LAYOUT, module.current[lane], module.previous[lane])
    notes = [f"{module.resets} lane resets through the mask",
             "checked: newest frames of lanes against plain NumPy, observations against the "
             "rings, " + ("reset lanes" if module.reset_checked else "the first reset")]
    return RoadResult(f"RGB road: {lanes} lanes of {HEIGHT}x{WIDTH} RGB -> 84x84 gray, area, "
                      f"max with previous, frame_stack {FRAME_STACK}, {LAYOUT}",
                      lanes, steps, seconds[0], seconds[1] if len(seconds) > 1 else None,
                      module.current[picture_lane].copy(),
                      module.output[picture_lane].transpose(2, 0, 1).copy(), notes)
