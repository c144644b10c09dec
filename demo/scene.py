"""A small procedural RGB scene, one game copy per lane: a sky-and-ground
background with a slowly scrolling stripe pattern, and a few shapes that move
and bounce off the borders. Made with NumPy only, so no data file is needed.

    scene = RgbScene(lanes=64, seed=0)
    frames = np.empty((64, 210, 160, 3), np.uint8)
    scene.render(frames)          # the current frame of every lane
    scene.advance()               # every shape moves by one step
    scene.restart(mask)           # masked lanes start a new episode
"""

import numpy as np

HEIGHT, WIDTH = 210, 160
SHAPES = 4
HORIZON = 140


class RgbScene:
    def __init__(self, lanes, seed=0):
        self.lanes = lanes
        self.rng = np.random.default_rng(seed)
        self.time = np.zeros(lanes, dtype=np.int64)
        self.sky = np.zeros((lanes, 3), dtype=np.int64)
        self.ground = np.zeros((lanes, 3), dtype=np.int64)
        self.y = np.zeros((lanes, SHAPES))
        self.x = np.zeros((lanes, SHAPES))
        self.vy = np.zeros((lanes, SHAPES))
        self.vx = np.zeros((lanes, SHAPES))
        self.size = np.zeros((lanes, SHAPES))
        self.colour = np.zeros((lanes, SHAPES, 3), dtype=np.uint8)
        self.restart(np.ones(lanes, dtype=bool))

    def restart(self, mask):
        """Masked lanes get a new background, new shapes and time 0."""
        count = int(np.count_nonzero(mask))
        if count == 0:
            return
        rng = self.rng
        self.time[mask] = 0
        self.sky[mask] = rng.integers(20, 90, (count, 3))
        self.ground[mask] = rng.integers(60, 160, (count, 3))
        self.y[mask] = rng.uniform(10, HEIGHT - 10, (count, SHAPES))
        self.x[mask] = rng.uniform(10, WIDTH - 10, (count, SHAPES))
        self.vy[mask] = rng.uniform(-3, 3, (count, SHAPES))
        self.vx[mask] = rng.uniform(-3, 3, (count, SHAPES))
        self.size[mask] = rng.uniform(4, 12, (count, SHAPES))
        self.colour[mask] = rng.integers(120, 256, (count, SHAPES, 3))

    def advance(self):
        self.time += 1
        self.y += self.vy
        self.x += self.vx
        for position, speed, limit in ((self.y, self.vy, HEIGHT), (self.x, self.vx, WIDTH)):
            out = (position < 0) | (position >= limit)
            speed[out] = -speed[out]
            np.clip(position, 0, limit - 1, out=position)

    def render(self, frames, lanes=None):
        """Writes the current frame of the chosen lanes (a bool mask, all lanes
        by default) into frames[lane]; frames is (lanes, 210, 160, 3) uint8."""
        chosen = np.arange(self.lanes) if lanes is None else np.flatnonzero(lanes)
        if len(chosen) == 0:
            return
        # Whole rows of 480 bytes copy fast; a 3-byte pixel broadcast does not.
        stripes = ((np.arange(WIDTH)[None, :] + self.time[chosen][:, None]) // 8) % 2
        ground = (self.ground[chosen][:, None, :] - 25 * stripes[..., None]).astype(np.uint8)
        ground = ground.reshape(len(chosen), WIDTH * 3)
        sky = np.tile(self.sky[chosen].astype(np.uint8), (1, WIDTH))
        rows = frames.reshape(len(frames), HEIGHT, WIDTH * 3)
        if lanes is None:
            rows[:, :HORIZON] = sky[:, None, :]
            rows[:, HORIZON:] = ground[:, None, :]
        else:
            for i, lane in enumerate(chosen):
                rows[lane, :HORIZON] = sky[i]
                rows[lane, HORIZON:] = ground[i]
        for lane in chosen:
            for k in range(SHAPES):
                self.paint(frames[lane], k, lane)

    def paint(self, frame, k, lane):
        """Shape k of the lane: squares and discs by turns, clipped to the frame."""
        y, x, r = self.y[lane, k], self.x[lane, k], self.size[lane, k]
        top, bottom = max(int(y - r), 0), min(int(y + r) + 1, HEIGHT)
        left, right = max(int(x - r), 0), min(int(x + r) + 1, WIDTH)
        if k % 2 == 0:
            frame[top:bottom, left:right] = self.colour[lane, k]
            return
        dy = np.arange(top, bottom)[:, None] - y
        dx = np.arange(left, right)[None, :] - x
        frame[top:bottom, left:right][dy * dy + dx * dx <= r * r] = self.colour[lane, k]
