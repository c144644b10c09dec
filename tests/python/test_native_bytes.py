"""Bytes of the native batches over seeded runs of the test engine's game:
every ring slot, head, observation and terminal copy equals a plain NumPy
model (the uncached palette-indexed reduction composed into rings), whatever
the cache made of each frame, and frame_cache_results tells what the model
can derive of each lane's outcome."""

import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

import _env_trelkin_gorse as etg
from native_support import te
from native_support import (Arrays, TestEngine, expected_gray, make_processor, next_slot,
                            observation, requires_native)

pytestmark = requires_native

LANES = 5
STEPS = 40
REBUILT, SAME_FRAME, RECENT_HIT, BY_TILES = range(4)

# id: layout, workers, frame_stack, background, shared tiles, frame_sequence, crop, mask_crop, fill
RUNS = {
    "hwc 1 worker backgrounds": ("hwc", 1, 4, True, False, False, (0, 0, 0, 0), False, 0),
    "hwc 4 workers backgrounds shared": ("hwc", 4, 4, True, True, False, (0, 0, 0, 0), False, 0),
    "chw 4 workers crop shared": ("chw", 4, 4, False, True, False, (34, 16, 8, 8), False, 0),
    "chw 1 worker mask backgrounds shared sequence": ("chw", 1, 3, True, True, True,
                                                      (34, 16, 8, 8), True, 17),
    "hwc 5 workers crop backgrounds sequence": ("hwc", 5, 2, True, False, True, (20, 0, 0, 16),
                                                False, 0),
    "chw 3 workers mask fs 1": ("chw", 3, 1, False, False, False, (10, 30, 20, 0), True, 200),
    # crops that leave one source pixel, row or column
    "chw 2 workers one-pixel crop shared fs 3": ("chw", 2, 3, False, True, False,
                                                 (0, 239, 319, 0), False, 0),
    "hwc 3 workers one-row crop sequence fs 2": ("hwc", 3, 2, False, False, True,
                                                 (239, 0, 0, 0), False, 0),
    "hwc 4 workers one-pixel mask backgrounds shared": ("hwc", 4, 4, True, True, False,
                                                        (119, 120, 159, 160), True, 255),
    "chw 1 worker one-column mask backgrounds sequence fs 5": ("chw", 1, 5, True, False, True,
                                                               (0, 239, 0, 319), True, 9),
}


class Model:
    """The caller's arrays as the module must leave them, lane by lane."""

    def __init__(self, arrays, layout, crop, mask_crop, fill):
        self.arrays = arrays
        self.stack = arrays.stack.copy()
        self.heads = arrays.heads.copy()
        self.output = arrays.output.copy()
        self.terminal_indexed = arrays.terminal_indexed.copy()
        self.terminal_palettes = arrays.terminal_palettes.copy()
        self.layout, self.geometry = layout, (crop, mask_crop, fill)
        self.results = bytes(LANES)
        self.last_input = [None] * LANES  # (frame, palette) of the lane's last cached call
        self.seen = set()

    def gray(self, frame, palette):
        return expected_gray(frame, palette, *self.geometry)

    def compose(self, lane):
        self.output[lane] = observation(self.stack[lane], self.heads[lane], self.layout)

    def cached(self, lane, frame, palette, byte_of):
        """A cached preprocessing of the lane: the outcome the model can derive."""
        last = self.last_input[lane]
        if last is None or not np.array_equal(last[1], palette):
            outcome = {REBUILT}
        elif np.array_equal(last[0], frame):
            outcome = {SAME_FRAME}
        else:
            outcome = {RECENT_HIT, BY_TILES}
        assert byte_of(lane) in outcome, (lane, byte_of(lane), outcome)
        self.seen.add(byte_of(lane))
        self.last_input[lane] = (frame, palette)

    def check(self):
        a = self.arrays
        for name in ("stack", "heads", "output", "terminal_indexed", "terminal_palettes"):
            np.testing.assert_array_equal(getattr(a, name), getattr(self, name), err_msg=name)


def run_game(monkeypatch, layout, workers, fs, backgrounds, shared, sequence, crop, mask_crop,
             fill, seed):
    processor = make_processor(monkeypatch, LANES, fs, layout, workers, crop, mask_crop, fill,
                               threshold=2, frame_sequence=sequence, shared_tiles=shared)
    rng = np.random.default_rng(seed)
    arrays = Arrays(LANES, fs, layout, seed)
    model = Model(arrays, layout, crop, mask_crop, fill)
    with TestEngine(LANES, seed=seed) as engine:
        engine.configure_geometry(crop, mask_crop)
        engine.set_logging(False)

        def reset(mask):
            arrays.mask[:] = mask
            arrays.seeds[:] = rng.integers(0, 2**32, LANES, dtype=np.uint64)
            processor.reset_native_batch_into(**engine.reset_arguments(), **arrays.reset(),
                                              seeds=arrays.seeds)
            results = processor.frame_cache_results()
            for lane in range(LANES):
                if mask[lane]:
                    frame, palette = engine.frame(lane), engine.palette(lane)
                    model.stack[lane] = model.gray(frame, palette)[None, :, :, None]
                    model.heads[lane] = 0
                    model.cached(lane, frame, palette, results.__getitem__)
                else:
                    assert results[lane] == model.results[lane]
                model.compose(lane)
            model.results = results

        reset(np.ones(LANES, dtype=bool))
        model.check()
        terminals = 0
        for step in range(STEPS):
            if step % 13 == 12:
                reset(rng.random(LANES) < 0.5)
                model.check()
            arrays.seeds[:] = rng.integers(0, 2**32, LANES, dtype=np.uint64)
            any_terminal = processor.step_native_batch_into(
                **engine.step_arguments(background=backgrounds, reset_start=True),
                **arrays.step(), reset_seeds=arrays.seeds)
            results = processor.frame_cache_results()
            expected_terminal = False
            for lane in range(LANES):
                status = engine.status(lane)
                frame, palette = engine.frame(lane), engine.palette(lane)
                old = model.heads[lane]
                new = next_slot(old, fs)
                if status & (te.TERMINAL | te.TRUNCATED):
                    expected_terminal = True
                    terminals += 1
                    model.terminal_indexed[lane] = frame
                    model.terminal_palettes[lane] = palette
                    model.stack[lane, new] = model.stack[lane, old]
                    assert results[lane] == model.results[lane]
                elif status & te.FRAME_UNCHANGED and sequence:
                    model.stack[lane, new, :, :, 0] = model.gray(*model.last_input[lane])
                    assert results[lane] == model.results[lane]
                else:
                    model.stack[lane, new, :, :, 0] = model.gray(frame, palette)
                    model.cached(lane, frame, palette, results.__getitem__)
                model.heads[lane] = new
                model.compose(lane)
            model.results = results
            assert any_terminal is expected_terminal
            model.check()
    return model, terminals


@pytest.mark.parametrize("settings", list(RUNS.values()), ids=list(RUNS))
def test_game_run_matches_the_model(monkeypatch, settings):
    model, terminals = run_game(monkeypatch, *settings, seed=len(settings[0]) + settings[1])
    sequence = settings[5]
    # the run went through every outcome the cache has
    assert {REBUILT, RECENT_HIT, BY_TILES} <= model.seen
    if not sequence:
        assert SAME_FRAME in model.seen
    assert terminals > 0


def test_one_worker_and_many_give_the_same_bytes(monkeypatch):
    settings = ("hwc", 1, 4, True, True, False, (0, 0, 0, 0), False, 0)
    one, _ = run_game(monkeypatch, *settings, seed=77)
    many, _ = run_game(monkeypatch, *(settings[:1] + (5,) + settings[2:]), seed=77)
    for name in ("stack", "heads", "output", "terminal_indexed", "terminal_palettes"):
        np.testing.assert_array_equal(getattr(one, name), getattr(many, name), err_msg=name)
    assert one.results == many.results


@pytest.mark.parametrize("crop, mask_crop", [((0, 0, 0, 0), False), ((34, 16, 8, 8), False),
                                             ((34, 16, 8, 8), True)])
def test_game_keeps_its_background_promise(crop, mask_crop):
    """The runs above rely on it: every tile outside the dynamic mask shows the lane's
    background unchanged, over the source rectangle the tile reads."""
    with TestEngine(3, seed=11) as engine:
        engine.configure_geometry(crop, mask_crop)
        rects = engine.tile_rects()
        finish = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64,
                                  ctypes.c_uint64)(engine.addresses["finish_address"])
        static_tiles = 0
        for _ in range(60):
            for lane in range(3):
                assert finish(engine.context, lane) & te.BACKGROUND_PRESENT
                _, mask = engine.background(lane)
                frame, background = engine.frame(lane), engine.background_image(lane)
                for t in range(49):
                    if not mask >> t & 1:
                        static_tiles += 1
                        r0, r1, c0, c1 = (int(v) for v in rects[t])
                        np.testing.assert_array_equal(frame[r0:r1, c0:c1],
                                                      background[r0:r1, c0:c1])
        assert static_tiles > 60 * 3 * 30


def test_game_run_without_background_prefill():
    """The prefill switch is read once per process: a fresh interpreter with it off
    copies background tiles one by one from the slot, with the same bytes."""
    here = os.path.dirname(os.path.abspath(__file__))
    script = (
        "import pytest, test_native_bytes as t\n"
        "with pytest.MonkeyPatch.context() as mp:\n"
        "    model, _ = t.run_game(mp, 'hwc', 3, 4, True, True, False, (0, 0, 0, 0), False, 0,"
        " seed=5)\n"
        "assert {t.RECENT_HIT, t.BY_TILES} <= model.seen\n")
    env = dict(os.environ, ENV_TRELKIN_GORSE_DISABLE_BACKGROUND_PREFILL="",
               PYTHONPATH=os.pathsep.join([os.path.dirname(etg.__file__), here]))
    subprocess.run([sys.executable, "-c", script], env=env, check=True, timeout=300)
