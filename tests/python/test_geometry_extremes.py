"""Geometries at their limits against the NumPy reference: one-pixel and
one-row or one-column frames scaled up and down by extreme ratios, crops that
leave a single source pixel, row or column, masks of every fill, rings of many
depths, and the palette-indexed lane with such crops and palettes of uniform
contents. Every entry that resamples (preprocess_into, step_into, reset_into,
step_lane_into) must give the reference's bytes."""

import numpy as np
import pytest

import _env_trelkin_gorse as etg
import reference

# (raw height, raw width, out height, out width)
RATIOS = [(1, 1, 1, 1), (1, 1, 1, 1000), (1, 1, 1000, 1), (1, 1000, 1, 1), (1000, 1, 1, 1),
          (1, 1000, 1, 3), (1000, 1, 7, 1), (3, 1, 1000, 2), (1, 7, 1, 1000), (1000, 2, 1, 1000),
          (2, 1000, 1000, 1), (997, 3, 1, 1)]


def crop_for(mode, height, width):
    """(crop, mask_crop): none, a crop keeping one pixel, a mask keeping one row."""
    if mode == "none":
        return (0, 0, 0, 0), False
    if mode == "one pixel":
        return (height // 2, height - 1 - height // 2, width - 1, 0), False
    return (height // 3, height - 1 - height // 3, 0, width - 1), True


@pytest.mark.parametrize("mode", ["none", "one pixel", "mask"])
@pytest.mark.parametrize("channels, layout", [(1, "hwc"), (3, "chw")])
@pytest.mark.parametrize("algorithm", reference.ALGORITHMS)
@pytest.mark.parametrize("geometry", RATIOS, ids=str)
def test_extreme_ratios_match_the_reference(geometry, algorithm, channels, layout, mode):
    height, width, out_height, out_width = geometry
    crop, mask_crop = crop_for(mode, height, width)
    fill = 255 if mask_crop else 0
    rng = np.random.default_rng(sum(geometry) + channels)
    lanes, fs = 2, 2
    current = rng.integers(0, 256, (lanes, height, width, 3), dtype=np.uint8)
    previous = rng.integers(0, 256, current.shape, dtype=np.uint8)
    expected = reference.preprocess_batch(current, out_height, out_width, channels, crop,
                                          mask_crop, fill, algorithm, previous)
    alone = reference.preprocess_batch(current, out_height, out_width, channels, crop,
                                       mask_crop, fill, algorithm)

    output = np.full((lanes, out_height, out_width, channels), 0xA5, np.uint8)
    etg.preprocess_into(current, output, list(crop), mask_crop, fill, algorithm, previous)
    np.testing.assert_array_equal(output, expected, err_msg="preprocess_into")

    processor = etg.ImageProcessor(lanes, height, width, out_height, out_width, channels,
                                   list(crop), mask_crop, fill, algorithm, fs, layout, 2)
    stack = np.full((lanes, fs, out_height, out_width, channels), 0xA5, np.uint8)
    heads = np.array([-1, fs - 1], np.int64)
    observation = (np.zeros((lanes, out_height, out_width, fs * channels), np.uint8)
                   if layout == "hwc" else
                   np.zeros((lanes, fs * channels, out_height, out_width), np.uint8))
    processor.step_into(current, stack, heads, observation, previous)
    assert heads.tolist() == [0, 0]
    np.testing.assert_array_equal(stack[:, 0], expected, err_msg="step_into")

    processor.reset_into(current, stack, heads, observation, np.array([False, True]))
    np.testing.assert_array_equal(stack[1], np.stack([alone[1]] * fs), err_msg="reset_into")

    ring, head = stack[0].copy(), np.array([fs - 1], np.int64)
    processor.step_lane_into(current[0], ring, head, observation[0].copy())
    np.testing.assert_array_equal(ring[0], alone[0], err_msg="step_lane_into")


def observation_of(ring, head, layout):
    fs = ring.shape[0]
    frames = [ring[((int(head) % 2**64) + 1 + k) % 2**64 % fs] for k in range(fs)]
    if layout == "hwc":
        return np.concatenate(frames, axis=2)
    return np.concatenate([frame.transpose(2, 0, 1) for frame in frames], axis=0)


@pytest.mark.parametrize("frame_stack", [2, 3, 5, 8, 15, 16, 17, 33])
@pytest.mark.parametrize("layout", ["hwc", "chw"])
@pytest.mark.parametrize("channels", [1, 3])
def test_rings_of_many_depths_compose_oldest_first(frame_stack, layout, channels):
    lanes, out_height, out_width = 3, 3, 7
    processor = etg.ImageProcessor(lanes, 8, 8, out_height, out_width, channels, [0, 0, 0, 0],
                                   False, 0, "nearest", frame_stack, layout, 2)
    rng = np.random.default_rng(frame_stack)
    stack = rng.integers(0, 256, (lanes, frame_stack, out_height, out_width, channels),
                         dtype=np.uint8)
    heads = np.array([-2**63, -1, 2**63 - 1], np.int64)
    shape = ((lanes, out_height, out_width, frame_stack * channels) if layout == "hwc" else
             (lanes, frame_stack * channels, out_height, out_width))
    output = np.zeros(shape, np.uint8)
    processor.reset_into(np.zeros((lanes, 8, 8, 3), np.uint8), stack, heads, output,
                         np.zeros(lanes, bool))
    for lane in range(lanes):
        np.testing.assert_array_equal(output[lane],
                                      observation_of(stack[lane], heads[lane], layout))


# (crop, mask_crop, crop_fill) of the palette-indexed lane.
INDEXED_CROPS = [((239, 0, 0, 0), False, 0), ((0, 0, 319, 0), False, 0),
                 ((119, 120, 159, 160), False, 0), ((119, 120, 159, 160), True, 255),
                 ((0, 239, 0, 319), True, 9), ((200, 39, 300, 19), False, 0),
                 ((83, 83, 83, 83), True, 128)]
PALETTES = {
    "random": lambda rng: rng.integers(0, 256, (256, 3), dtype=np.uint8),
    "black": lambda rng: np.zeros((256, 3), np.uint8),
    "white": lambda rng: np.full((256, 3), 255, np.uint8),
    "magenta": lambda rng: np.tile(np.array([[255, 0, 255]], np.uint8), (256, 1)),
}


@pytest.mark.parametrize("palette", list(PALETTES))
@pytest.mark.parametrize("geometry", INDEXED_CROPS, ids=str)
def test_indexed_lane_with_extreme_crops(geometry, palette):
    crop, mask_crop, fill = geometry
    rng = np.random.default_rng(len(palette) + crop[0])
    processor = etg.ImageProcessor(1, 240, 320, 84, 84, 1, list(crop), mask_crop, fill, "area", 3,
                                   "hwc", 1)
    current = rng.integers(0, 256, (240, 320), dtype=np.uint8)
    colours = PALETTES[palette](rng)
    expected = reference.preprocess_frame(colours[current], 84, 84, 1, crop, mask_crop, fill,
                                          "area")[:, :, 0]
    stack = np.full((3, 84, 84, 1), 0xA5, np.uint8)
    head = np.array([5], np.int64)
    output = np.zeros((84, 84, 3), np.uint8)
    processor.step_indexed_lane_into(current, colours, stack, head, output)
    assert head[0] == 0
    np.testing.assert_array_equal(stack[0, :, :, 0], expected)
    processor.reset_indexed_lane_into(current, colours, stack, head, output)
    np.testing.assert_array_equal(stack[..., 0], np.stack([expected] * 3))
