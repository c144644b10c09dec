"""The NumPy + OpenCV loops a user would write without the module, one per
road, keeping the same frame rings and stacked observations. Their bytes are
close to the module's but not identical (OpenCV rounds its own way); they
are timed, not checked."""

import numpy as np


class RingPipeline:
    """Frame rings of 84x84 gray frames and observations in hwc or chw."""

    def __init__(self, lanes, frame_stack, layout):
        self.frame_stack = frame_stack
        self.layout = layout
        self.ring = np.zeros((lanes, frame_stack, 84, 84), dtype=np.uint8)
        self.heads = np.zeros(lanes, dtype=np.int64)
        shape = (84, 84, frame_stack) if layout == "hwc" else (frame_stack, 84, 84)
        self.output = np.zeros((lanes, *shape), dtype=np.uint8)

    def compose(self, lane):
        order = (self.heads[lane] + 1 + np.arange(self.frame_stack)) % self.frame_stack
        frames = self.ring[lane, order]
        self.output[lane] = frames.transpose(1, 2, 0) if self.layout == "hwc" else frames

    def push(self, lane, small):
        head = (self.heads[lane] + 1) % self.frame_stack
        self.heads[lane] = head
        self.ring[lane, head] = small
        self.compose(lane)

    def fill(self, lane, small):
        self.ring[lane, :] = small
        self.heads[lane] = 0
        self.compose(lane)


class RgbPipeline(RingPipeline):
    """Max with the previous frame, gray, area resize, ring, observation."""

    def __init__(self, cv2, lanes, frame_stack, layout):
        super().__init__(lanes, frame_stack, layout)
        self.cv2 = cv2

    def small(self, frame):
        cv2 = self.cv2
        gray = cv2.cvtColor(frame, cv2.COLOR_RGB2GRAY)
        return cv2.resize(gray, (84, 84), interpolation=cv2.INTER_AREA)

    def step(self, current, previous):
        for lane in range(len(current)):
            self.push(lane, self.small(np.maximum(current[lane], previous[lane])))

    def reset(self, current, mask):
        for lane in np.flatnonzero(mask):
            self.fill(lane, self.small(current[lane]))


class IndexedPipeline(RingPipeline):
    """Palette lookup, gray, area resize 320x240 -> 84x84, ring, observation."""

    def __init__(self, cv2, lanes, frame_stack, layout):
        super().__init__(lanes, frame_stack, layout)
        self.cv2 = cv2

    def small(self, indexed, palette):
        cv2 = self.cv2
        shades = cv2.cvtColor(palette[None], cv2.COLOR_RGB2GRAY)[0]
        gray = shades[indexed]
        return cv2.resize(gray, (84, 84), interpolation=cv2.INTER_AREA)

    def step(self, frames, palettes, lanes):
        for lane in lanes:
            self.push(lane, self.small(frames[lane], palettes[lane]))

    def reset(self, frames, palettes, lanes):
        for lane in lanes:
            self.fill(lane, self.small(frames[lane], palettes[lane]))
