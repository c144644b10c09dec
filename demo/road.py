"""What the two roads share: their result, and the turns that the module's
world and the NumPy + OpenCV loop's copy of it take, a block of steps at a
time, so that neither runs in the other's caches."""

import dataclasses

import numpy as np

BLOCK = 25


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


def take_turns(worlds, steps, progress, stage):
    """Runs start() and then steps 1..steps of every world, a block at a time;
    returns each world's seconds in its timed calls."""
    seconds = [world.start() for world in worlds]
    done = 0
    for first in range(1, steps + 1, BLOCK):
        for i, world in enumerate(worlds):
            for step in range(first, min(first + BLOCK, steps + 1)):
                seconds[i] += world.step(step, last=step == steps)
                done += 1
                progress.update(stage, done, steps * len(worlds))
    return seconds
