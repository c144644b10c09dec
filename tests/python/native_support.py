"""Shared pieces of the native batch tests: the test engine, processors of
the palette-indexed geometry, caller arrays filled with sentinel bytes, and a
plain NumPy model of the palette-indexed reduction and of the frame ring.

The reduction of a palette-indexed frame is, byte for byte, the RGB area
kernel on the palette-expanded frame, so the model expands the frame
through its palette and runs the NumPy RGB reference's area kernel on it."""

import os
import sys

import numpy as np
import pytest

import _env_trelkin_gorse as etg
import reference

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "fake_engine"))
import test_engine as te  # noqa: E402,F401 (re-exported)
from test_engine import TestEngine  # noqa: E402,F401 (re-exported)

RAW = (240, 320)
OUT = 84
SLOT = OUT * OUT
STEP_FAILED = "native Fenn lane step failed: "
RESET_FAILED = "native Fenn lane reset failed: "
UNAVAILABLE = "native diagnostic unavailable"
GEOMETRY = ("native batch preprocessing requires 320x240 to 84x84 area-resize grayscale with "
            "crop removal or masking")
NONCONTIGUOUS = "The given array is not contiguous or is misaligned."
ENVIRONMENT = ("ENV_TRELKIN_GORSE_POOL_THREADS", "ENV_TRELKIN_GORSE_SHARED_TILE_CACHE",
               "ENV_TRELKIN_GORSE_DISABLE_SHARED_TILE_CACHE", "ENV_TRELKIN_GORSE_FRAME_SEQUENCE",
               "ENV_TRELKIN_GORSE_ASYNC_RESET_THRESHOLD")


def _native_methods_built():
    processor = etg.ImageProcessor(1, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0, "area", 1,
                                   "hwc", 1)
    try:
        processor.frame_cache_results()
        processor.step_native_batch_into()
    except NotImplementedError:
        return False
    except TypeError:
        pass
    return True


requires_native = pytest.mark.skipif(not _native_methods_built(),
                                     reason="the native batch methods are not built yet")


def make_processor(monkeypatch, num_envs, frame_stack=4, layout="hwc", workers=4,
                   crop=(0, 0, 0, 0), mask_crop=False, crop_fill=0, threshold=None,
                   frame_sequence=False, shared_tiles=False, algorithm="area", channels=1,
                   raw=RAW, out=(OUT, OUT)):
    """An ImageProcessor with the given settings; its environment switches are set
    through monkeypatch just for the construction."""
    for name in ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ENV_TRELKIN_GORSE_POOL_THREADS", str(workers))
    if threshold is not None:
        monkeypatch.setenv("ENV_TRELKIN_GORSE_ASYNC_RESET_THRESHOLD", str(threshold))
    if frame_sequence:
        monkeypatch.setenv("ENV_TRELKIN_GORSE_FRAME_SEQUENCE", "1")
    if shared_tiles:
        monkeypatch.setenv("ENV_TRELKIN_GORSE_SHARED_TILE_CACHE", "1")
    processor = etg.ImageProcessor(num_envs, raw[0], raw[1], out[0], out[1], channels,
                                   list(crop), mask_crop, crop_fill, algorithm, frame_stack,
                                   layout, workers)
    for name in ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
    return processor


def output_shape(num_envs, frame_stack, layout):
    if layout == "hwc":
        return (num_envs, OUT, OUT, frame_stack)
    return (num_envs, frame_stack, OUT, OUT)


class Arrays:
    """The caller arrays of a native batch, filled with seeded sentinel bytes, and
    heads that are valid slot indices."""

    def __init__(self, num_envs, frame_stack=4, layout="hwc", seed=0):
        rng = np.random.default_rng(seed)
        self.num_envs, self.frame_stack, self.layout = num_envs, frame_stack, layout
        self.stack = rng.integers(0, 256, (num_envs, frame_stack, OUT, OUT, 1), dtype=np.uint8)
        self.heads = rng.integers(0, frame_stack, num_envs).astype(np.int64)
        self.output = rng.integers(0, 256, output_shape(num_envs, frame_stack, layout),
                                   dtype=np.uint8)
        self.terminal_indexed = rng.integers(0, 256, (num_envs,) + RAW, dtype=np.uint8)
        self.terminal_palettes = rng.integers(0, 256, (num_envs, 256, 3), dtype=np.uint8)
        self.seeds = rng.integers(0, 2**32, num_envs, dtype=np.uint64).astype(np.uint32)
        self.mask = np.ones(num_envs, dtype=bool)

    NAMES = ("stack", "heads", "output", "terminal_indexed", "terminal_palettes")

    def step(self, **overrides):
        """The array keyword arguments of step_native_batch_into."""
        arguments = {name: getattr(self, name) for name in self.NAMES}
        arguments.update(overrides)
        return arguments

    def reset(self, **overrides):
        """The array keyword arguments of reset_native_batch_into."""
        arguments = dict(mask=self.mask, stack=self.stack, heads=self.heads, output=self.output)
        arguments.update(overrides)
        return arguments

    def snapshot(self):
        return {name: getattr(self, name).copy() for name in self.NAMES}

    def assert_unchanged(self, snapshot, lanes=None):
        """Every array (or only the given lanes of each) equals the snapshot."""
        for name, before in snapshot.items():
            now = getattr(self, name)
            if lanes is None:
                np.testing.assert_array_equal(now, before, err_msg=name)
            else:
                for lane in lanes:
                    np.testing.assert_array_equal(now[lane], before[lane],
                                                  err_msg=f"{name}[{lane}]")


_reductions = {}
_axes = {}


def _area_taps(size):
    """The NumPy reference's area weights of one axis as (index, weight) arrays of shape
    (84, taps): the few source pixels that each output pixel covers."""
    taps = _axes.get(size)
    if taps is None:
        weights = reference.area_axis(size, OUT)
        width = max(np.count_nonzero(row) for row in weights)
        index = np.zeros((OUT, width), dtype=np.int64)
        weight = np.zeros((OUT, width), dtype=np.int64)
        for i, row in enumerate(weights):
            nonzero = np.nonzero(row)[0]
            index[i, :len(nonzero)] = nonzero
            weight[i, :len(nonzero)] = row[nonzero]
        taps = _axes[size] = (index, weight)
    return taps


def reduce_indexed(frame, palette, crop=(0, 0, 0, 0), mask_crop=False, crop_fill=0):
    """The palette-indexed reduction of the NumPy reference: its area kernel on the
    palette-expanded frame, the weighted sums taken over each pixel's taps only."""
    source = reference.source_image(palette[frame], None, crop, mask_crop, crop_fill)
    sh, sw = source.shape[:2]
    (row_index, row_weight), (col_index, col_weight) = _area_taps(sh), _area_taps(sw)
    by_rows = (source[row_index] * row_weight[:, :, None, None]).sum(axis=1)
    sums = (by_rows[:, col_index] * col_weight[None, :, :, None]).sum(axis=2)
    divisor = sh * sw
    result = (sums + divisor // 2) // divisor
    ties = np.any(2 * (sums % divisor) == divisor, axis=-1)
    for row, col in zip(*np.nonzero(ties)):
        result[row, col] = reference.area_reference_pixel(source, row, col, OUT, OUT)
    return reference.gray(result)


def expected_gray(frame, palette, crop=(0, 0, 0, 0), mask_crop=False, crop_fill=0):
    """(84, 84) gray bytes of a palette-indexed frame (memoised by its bytes)."""
    frame = np.asarray(frame, dtype=np.uint8).reshape(RAW)
    palette = np.asarray(palette, dtype=np.uint8).reshape(256, 3)
    key = (frame.tobytes(), palette.tobytes(), tuple(crop), mask_crop, crop_fill)
    found = _reductions.get(key)
    if found is None:
        if len(_reductions) > 4096:
            _reductions.clear()
        found = _reductions[key] = reduce_indexed(frame, palette, crop, mask_crop, crop_fill)
    return found


def observation(ring, head, layout):
    """A lane's observation from its ring (fs, 84, 84, 1): frames oldest first, slot
    (head + 1 + k) mod fs, the head read unsigned."""
    fs = ring.shape[0]
    first = (int(head) + 1) % 2**64
    frames = [ring[(first + k) % fs, :, :, 0] for k in range(fs)]
    return np.stack(frames, axis=-1 if layout == "hwc" else 0)


def next_slot(head, frame_stack):
    return ((int(head) % 2**64) + 1) % 2**64 % frame_stack


def random_frame(rng, colours=256):
    return rng.integers(0, colours, RAW, dtype=np.uint8)


def random_palette(rng):
    return rng.integers(0, 256, (256, 3), dtype=np.uint8)


def calls_of(log, function=None, lane=None):
    return [c for c in log if (function is None or c.function == function)
            and (lane is None or c.lane == lane)]


def thread_name(native_thread):
    """The name the operating system has for a thread of this process."""
    with open(f"/proc/self/task/{native_thread}/comm") as f:
        return f.read().strip()
