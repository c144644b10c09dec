"""The RGB road: lanes of the procedural scene through ImageProcessor
(area resize, gray, max with the previous frame, frame_stack 4, hwc), with
episodes that end and are reset through the mask, and beside it the NumPy +
OpenCV loop on the same frames."""

import dataclasses
import time

import numpy as np

from checks import check_lane, check_reset_lane
from pipelines import RgbPipeline
from scene import HEIGHT, WIDTH, RgbScene

FRAME_STACK = 4
LAYOUT = "hwc"


@dataclasses.dataclass
class RoadResult:
    title: str
    lanes: int
    steps: int
    module_seconds: float
    pipeline_seconds: float | None
    raw_frame: np.ndarray            # the pictured lane's last raw frame, RGB
    observation: np.ndarray          # its stacked observation, (frame_stack, 84, 84)
    notes: list

    @property
    def lane_steps_per_second(self):
        return self.lanes * self.steps / self.module_seconds


def episode_ends(step, lanes):
    """Lane i's episode ends every 97 steps, lanes out of phase."""
    return (step + 7 * np.arange(lanes)) % 97 == 0


def run(etg, cv2, progress, lanes=64, steps=300, threads=8, picture_lane=0):
    processor = etg.ImageProcessor(lanes, HEIGHT, WIDTH, 84, 84, 1, [0, 0, 0, 0], False, 0,
                                   "area", FRAME_STACK, LAYOUT, threads)
    stack = np.zeros((lanes, FRAME_STACK, 84, 84, 1), dtype=np.uint8)
    heads = np.zeros(lanes, dtype=np.int64)
    output = np.zeros((lanes, 84, 84, FRAME_STACK), dtype=np.uint8)
    scene = RgbScene(lanes, seed=1)
    current = np.empty((lanes, HEIGHT, WIDTH, 3), dtype=np.uint8)
    previous = np.empty_like(current)
    pipeline = None if cv2 is None else RgbPipeline(cv2, lanes, FRAME_STACK, LAYOUT)

    everyone = np.ones(lanes, dtype=bool)
    scene.render(current)
    module_seconds = pipeline_seconds = 0.0
    start = time.perf_counter()
    processor.reset_into(current, stack, heads, output, everyone)
    module_seconds += time.perf_counter() - start
    check_reset_lane("RGB road", picture_lane, stack, heads)
    if pipeline:
        start = time.perf_counter()
        pipeline.reset(current, everyone)
        pipeline_seconds += time.perf_counter() - start

    resets = 0
    reset_checked = False  # the first reset through the mask, besides the first of all
    for step in range(1, steps + 1):
        previous, current = current, previous
        scene.advance()
        scene.render(current)
        start = time.perf_counter()
        processor.step_into(current, stack, heads, output, previous)
        module_seconds += time.perf_counter() - start
        if pipeline:
            start = time.perf_counter()
            pipeline.step(current, previous)
            pipeline_seconds += time.perf_counter() - start

        ended = episode_ends(step, lanes) if step < steps else np.zeros(lanes, dtype=bool)
        if ended.any():
            resets += int(np.count_nonzero(ended))
            scene.restart(ended)
            scene.render(current, ended)
            start = time.perf_counter()
            processor.reset_into(current, stack, heads, output, ended)
            module_seconds += time.perf_counter() - start
            if pipeline:
                start = time.perf_counter()
                pipeline.reset(current, ended)
                pipeline_seconds += time.perf_counter() - start
            if not reset_checked:
                check_reset_lane("RGB road", int(np.flatnonzero(ended)[0]), stack, heads)
                reset_checked = True
        progress.update("RGB road", step, steps)

    for lane in sorted({picture_lane, lanes - 1}):
        check_lane("RGB road", lane, stack, heads, output, FRAME_STACK, LAYOUT,
                   current[lane], previous[lane])
    notes = [f"{resets} lane resets through the mask",
             "checked: newest frames of lanes against plain NumPy, observations against the "
             "rings, " + ("reset lanes" if reset_checked else "the first reset")]
    return RoadResult(f"RGB road: {lanes} lanes of {HEIGHT}x{WIDTH} RGB -> 84x84 gray, area, "
                      f"max with previous, frame_stack {FRAME_STACK}, {LAYOUT}",
                      lanes, steps, module_seconds,
                      pipeline_seconds if pipeline else None,
                      current[picture_lane].copy(),
                      output[picture_lane].transpose(2, 0, 1).copy(), notes)
