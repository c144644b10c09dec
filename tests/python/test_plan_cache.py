"""preprocess_into keeps the plans of recent geometries: a call that reuses a
plan, one that builds it afresh and one after the plan was dropped give the
same bytes, and each argument that shapes a plan gets its own."""

import threading

import numpy as np
import pytest

import _env_trelkin_gorse as etg
import reference as ref

# More variants of one small geometry than the cache holds, each differing
# from the first in one argument that shapes the plan:
# (raw height, raw width, out height, out width, channels, crop, mask, fill, algorithm).
BASE = (9, 12, 4, 5, 1, [1, 2, 3, 1], False, 0, "area")
VARIANTS = [
    BASE,
    (10, 12, 4, 5, 1, [1, 2, 3, 1], False, 0, "area"),
    (9, 13, 4, 5, 1, [1, 2, 3, 1], False, 0, "area"),
    (9, 12, 5, 5, 1, [1, 2, 3, 1], False, 0, "area"),
    (9, 12, 4, 6, 1, [1, 2, 3, 1], False, 0, "area"),
    (9, 12, 4, 5, 3, [1, 2, 3, 1], False, 0, "area"),
    (9, 12, 4, 5, 1, [0, 2, 3, 1], False, 0, "area"),
    (9, 12, 4, 5, 1, [1, 0, 3, 1], False, 0, "area"),
    (9, 12, 4, 5, 1, [1, 2, 0, 1], False, 0, "area"),
    (9, 12, 4, 5, 1, [1, 2, 3, 0], False, 0, "area"),
    (9, 12, 4, 5, 1, [1, 2, 3, 1], True, 0, "area"),
    (9, 12, 4, 5, 1, [1, 2, 3, 1], True, 200, "area"),
    (9, 12, 4, 5, 1, [1, 2, 3, 1], False, 0, "bilinear"),
    (9, 12, 4, 5, 1, [1, 2, 3, 1], False, 0, "nearest"),
]


def run(variant, frames, seed=0):
    height, width, out_height, out_width, channels, crop, mask, fill, algorithm = variant
    rng = np.random.default_rng(seed)
    current = rng.integers(0, 256, (frames, height, width, 3), dtype=np.uint8)
    output = np.zeros((frames, out_height, out_width, channels), np.uint8)
    etg.preprocess_into(current, output, list(crop), mask, fill, algorithm)
    expected = ref.preprocess_batch(current, out_height, out_width, channels, tuple(crop), mask,
                                    fill, algorithm)
    return output, expected


@pytest.mark.parametrize("frames", [1, 5])
def test_every_variant_matches_the_reference_fresh_reused_and_rebuilt(frames):
    for round_ in range(3):  # the later rounds reuse plans or rebuild dropped ones
        for index, variant in enumerate(VARIANTS):
            output, expected = run(variant, frames, seed=index)
            np.testing.assert_array_equal(output, expected, err_msg=f"{variant} round {round_}")


def test_threads_alternating_geometries_get_the_reference_bytes():
    failures = []
    barrier = threading.Barrier(6)

    def calls(offset):
        barrier.wait()
        for i in range(30):
            variant = VARIANTS[(offset + i) % len(VARIANTS)]
            output, expected = run(variant, 3, seed=i)
            if not np.array_equal(output, expected):
                failures.append(variant)

    threads = [threading.Thread(target=calls, args=(k,)) for k in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


@pytest.mark.parametrize("channels", [1, 3])
@pytest.mark.parametrize("algorithm", ["nearest", "bilinear", "area"])
def test_a_240x320_plan_reused_gives_the_bytes_of_its_first_call(channels, algorithm):
    rng = np.random.default_rng(channels)
    current = rng.integers(0, 256, (2, 240, 320, 3), dtype=np.uint8)
    crop = [3, 2, 5, 4]
    first = np.zeros((2, 84, 84, channels), np.uint8)
    etg.preprocess_into(current, first, crop, True, 9, algorithm)
    for _ in range(2):
        again = np.zeros_like(first)
        etg.preprocess_into(current, again, crop, True, 9, algorithm)
        np.testing.assert_array_equal(again, first)
    # One frame of it against the slow reference.
    expected = ref.preprocess_frame(current[1], 84, 84, channels, tuple(crop), True, 9, algorithm)
    np.testing.assert_array_equal(first[1], expected)
