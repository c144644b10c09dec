"""preprocess_into against the NumPy reference, its checks in their order, the
internal fault of an empty output frame, and concurrent callers."""

import os
import re
import subprocess
import sys
import textwrap
import threading
import zlib

import numpy as np
import pytest

import _env_trelkin_gorse as etg
import reference as ref

preprocess_into = etg.preprocess_into

# (raw height, raw width, out height, out width)
FULL_GEOMETRIES = [(210, 160, 84, 84), (240, 320, 84, 84)]
SMALL_GEOMETRIES = [(7, 5, 3, 2), (5, 4, 13, 11), (1, 2, 1, 3), (9, 12, 9, 12), (16, 3, 5, 7)]
CROP_MODES = ["none", "crop", "mask"]


def random_crop(rng, height, width):
    top = int(rng.integers(0, height // 2 + 1))
    bottom = int(rng.integers(0, height - top))
    left = int(rng.integers(0, width // 2 + 1))
    right = int(rng.integers(0, width - left))
    return [top, bottom, left, right]


def make_case(seed, geometry, mode, with_previous, frames, channels, values=256):
    rng = np.random.default_rng(seed)
    height, width, out_height, out_width = geometry
    current = rng.integers(0, values, (frames, height, width, 3), dtype=np.uint8)
    previous = (rng.integers(0, values, current.shape, dtype=np.uint8)
                if with_previous else None)
    crop = [0, 0, 0, 0] if mode == "none" else random_crop(rng, height, width)
    fill = int(rng.integers(0, 256))
    output = np.full((frames, out_height, out_width, channels), 0xA5, dtype=np.uint8)
    return current, previous, crop, mode == "mask", fill, output


def check_against_reference(seed, geometry, algorithm, mode, with_previous, channels, frames=3,
                            values=256):
    current, previous, crop, mask, fill, output = make_case(
        seed, geometry, mode, with_previous, frames, channels, values)
    assert preprocess_into(current, output, crop, mask, fill, algorithm, previous) is None
    expected = ref.preprocess_batch(current, geometry[2], geometry[3], channels, crop, mask, fill,
                                    algorithm, previous)
    np.testing.assert_array_equal(output, expected)


@pytest.mark.parametrize("channels", [1, 3])
@pytest.mark.parametrize("with_previous", [False, True], ids=["alone", "previous"])
@pytest.mark.parametrize("mode", CROP_MODES)
@pytest.mark.parametrize("algorithm", ref.ALGORITHMS)
@pytest.mark.parametrize("geometry", FULL_GEOMETRIES + SMALL_GEOMETRIES, ids=str)
def test_matches_reference(geometry, algorithm, mode, with_previous, channels):
    seed = zlib.crc32(repr((geometry, algorithm, mode, with_previous, channels)).encode())
    check_against_reference(seed, geometry, algorithm, mode, with_previous, channels)


# Few distinct values and even divisors make exact area ties common, so the
# double-precision tie rule is exercised on many pixels.
@pytest.mark.parametrize("geometry", [(4, 6, 3, 9), (2, 2, 3, 3), (6, 10, 4, 4), (3, 8, 2, 3)],
                         ids=str)
@pytest.mark.parametrize("mode", CROP_MODES)
def test_area_ties_match_reference(geometry, mode):
    for seed in range(4):
        check_against_reference(seed, geometry, "area", mode, seed % 2 == 1, 3, values=4)


@pytest.mark.parametrize("values, middle", [((0, 7), 3), ((3, 10), 6), ((6, 9), 7)])
@pytest.mark.parametrize("channels", [1, 3])
def test_area_tie_follows_the_double_average(values, middle, channels):
    current = np.array(values, dtype=np.uint8).repeat(3).reshape(1, 1, 2, 3)
    output = np.zeros((1, 1, 3, channels), dtype=np.uint8)
    preprocess_into(current, output, [0, 0, 0, 0], False, 0, "area")
    np.testing.assert_array_equal(output[0, 0, :, 0], [values[0], middle, values[1]])


@pytest.mark.parametrize("algorithm, red", [("bilinear", [0, 3, 8, 10]),
                                            ("nearest", [0, 0, 10, 10])])
def test_small_upscale_rounding(algorithm, red):
    current = np.zeros((1, 1, 2, 3), dtype=np.uint8)
    current[0, 0, 1, 0] = 10
    output = np.zeros((1, 1, 4, 3), dtype=np.uint8)
    preprocess_into(current, output, [0, 0, 0, 0], False, 0, algorithm)
    np.testing.assert_array_equal(output[0, 0, :, 0], red)


@pytest.mark.parametrize("frames", [0, 1, 64])
@pytest.mark.parametrize("geometry, algorithm, mode",
                         [((210, 160, 84, 84), "area", "none"), ((11, 9, 4, 6), "bilinear", "mask"),
                          ((11, 9, 4, 6), "nearest", "crop")], ids=str)
def test_batch_sizes(frames, geometry, algorithm, mode):
    check_against_reference(frames, geometry, algorithm, mode, True, 1, frames=frames)


GOOD_CURRENT = np.zeros((2, 210, 160, 3), dtype=np.uint8)


def call(current=None, output=None, crop=(0, 0, 0, 0), mask_crop=False, crop_fill=0,
         algorithm="area", previous=None):
    current = GOOD_CURRENT if current is None else current
    output = np.zeros((2, 84, 84, 1), np.uint8) if output is None else output
    return preprocess_into(current, output, list(crop), mask_crop, crop_fill, algorithm,
                           previous)


SHAPES = "current must be NHWC RGB and output must be NHWC with one or three channels"
CROP_COUNT = "crop must contain top, bottom, left, right"
CROP_PIXEL = "crop must preserve at least one source pixel"
PREVIOUS = "previous must have the same shape as current"
ALGORITHM = "algorithm must be 'nearest', 'bilinear', or 'area'"
CONTIGUOUS = "The given array is not contiguous or is misaligned."
EMPTY_FRAMES = "output frames of at least one byte"  # an internal fault

U8 = np.uint8
FORTRAN = np.asfortranarray(np.zeros((2, 210, 160, 3), U8))

# Each case breaks the check it names and, where it can, a later one too, so
# the first failing check in order decides.
CHECK_ORDER = [
    ("four input channels", dict(current=np.zeros((2, 210, 160, 4), U8), crop=(1, 2, 3)),
     ValueError, SHAPES),
    ("two output channels", dict(output=np.zeros((2, 84, 84, 2), U8), crop=(1, 2, 3)),
     ValueError, SHAPES),
    ("other batch size", dict(output=np.zeros((3, 84, 84, 1), U8)), ValueError, SHAPES),
    ("three crop values", dict(crop=(1, 2, 3), previous=np.zeros((1, 1, 1, 3), U8),
                               algorithm="Area"), ValueError, CROP_COUNT),
    ("five crop values", dict(crop=(0, 0, 0, 0, 0)), ValueError, CROP_COUNT),
    ("rows cut away", dict(crop=(105, 105, 0, 0), previous=np.zeros((1, 1, 1, 3), U8)),
     ValueError, CROP_PIXEL),
    ("columns cut away", dict(crop=(0, 0, 0, 160), algorithm="Area"), ValueError, CROP_PIXEL),
    ("sum beyond 64 bits", dict(crop=(2**63, 2**63, 0, 0)), ValueError, CROP_PIXEL),
    ("masked rows cut away", dict(crop=(210, 0, 0, 0), mask_crop=True), ValueError, CROP_PIXEL),
    ("previous shape", dict(previous=np.zeros((2, 210, 161, 3), U8), algorithm="Area"),
     ValueError, PREVIOUS),
    ("previous batch size", dict(previous=np.zeros((1, 210, 160, 3), U8), current=FORTRAN),
     ValueError, PREVIOUS),
    ("capital algorithm", dict(algorithm="Area", current=FORTRAN), ValueError, ALGORITHM),
    ("fortran current", dict(current=FORTRAN, output=np.zeros((2, 0, 84, 1), U8)),
     TypeError, CONTIGUOUS),
    ("fortran previous", dict(previous=FORTRAN), TypeError, CONTIGUOUS),
    ("strided output", dict(output=np.zeros((2, 84, 168, 1), U8)[:, :, ::2]), TypeError,
     CONTIGUOUS),
    ("empty output rows", dict(output=np.zeros((2, 0, 84, 1), U8)), SystemError, EMPTY_FRAMES),
    ("empty output columns", dict(output=np.zeros((2, 84, 0, 3), U8)), SystemError,
     EMPTY_FRAMES),
]


@pytest.mark.parametrize("changes, error, message", [c[1:] for c in CHECK_ORDER],
                         ids=[c[0] for c in CHECK_ORDER])
def test_check_order(changes, error, message):
    changes = dict(changes)
    output = changes.setdefault("output", np.zeros((2, 84, 84, 1), U8))
    output.fill(0x5A)
    with pytest.raises(error) as caught:
        call(**changes)
    assert message in str(caught.value)
    if error is not SystemError:
        assert str(caught.value) == message
    assert not getattr(caught.value, "__notes__", None)  # checks of the body carry no note
    assert np.all(output == 0x5A)
    assert_borrowable(output, changes.get("current", GOOD_CURRENT), changes.get("previous"))


def assert_borrowable(*arrays):
    """Each array can be written by a new call: the failed call gave its borrows back."""
    for array in arrays:
        if array is not None:
            current = np.zeros((array.shape[0] + 1, 1, 1, 3), U8)
            with pytest.raises(ValueError, match="NHWC"):
                preprocess_into(current, array, [0, 0, 0, 0], False, 0, "area")


@pytest.mark.parametrize("crop", [(104, 105, 0, 0), (0, 0, 159, 0), (209, 0, 80, 79)])
@pytest.mark.parametrize("mask_crop", [False, True])
def test_crop_keeping_one_pixel_passes(crop, mask_crop):
    current, _, _, _, _, _ = make_case(7, (210, 160, 84, 84), "none", False, 2, 1)
    output = np.zeros((2, 84, 84, 1), U8)
    call(current=current, output=output, crop=crop, mask_crop=mask_crop)
    np.testing.assert_array_equal(
        output, ref.preprocess_batch(current, 84, 84, 1, crop, mask_crop, 0, "area"))


@pytest.mark.parametrize("layout", ["C", "F"])
def test_empty_batches(layout):
    current = np.zeros((0, 210, 160, 3), U8, order=layout)
    output = np.zeros((0, 84, 84, 1), U8, order=layout)
    assert preprocess_into(current, output, [0, 0, 0, 0], False, 0, "area", current) is None


def test_keyword_arguments_in_any_order():
    current, previous, crop, mask, fill, output = make_case(3, (9, 12, 4, 5), "mask", True, 2, 3)
    expected = ref.preprocess_batch(current, 4, 5, 3, crop, mask, fill, "bilinear", previous)
    preprocess_into(previous=previous, algorithm="bilinear", crop_fill=fill, mask_crop=mask,
                    crop=tuple(crop), output=output, current=current)
    np.testing.assert_array_equal(output, expected)
    output.fill(0)
    preprocess_into(current, output, np.array(crop), np.bool_(mask), np.uint8(fill), "bilinear",
                    previous=previous)
    np.testing.assert_array_equal(output, expected)


def test_threads_at_once_match_serial():
    geometry = (210, 160, 84, 84)
    cases = [make_case(100 + i, geometry, CROP_MODES[i % 3], i % 2 == 0, 5, 1 + 2 * (i % 2))
             for i in range(8)]
    shared = cases[0][0]  # every thread also reads this one array

    def run(case, output, shared_output):
        current, previous, crop, mask, fill, _ = case
        preprocess_into(current, output, crop, mask, fill, "area", previous)
        preprocess_into(shared, shared_output, crop, mask, fill, "area")

    serial = []
    for case in cases:
        outputs = (np.zeros_like(case[5]), np.zeros((5, 84, 84, case[5].shape[3]), U8))
        run(case, *outputs)
        serial.append(outputs)

    barrier = threading.Barrier(len(cases))
    concurrent = [(np.zeros_like(a), np.zeros_like(b)) for a, b in serial]
    errors = []

    def worker(i):
        try:
            barrier.wait()
            for _ in range(3):
                run(cases[i], *concurrent[i])
        except Exception as error:  # reported below, on the main thread
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(cases))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for (a, b), (c, d) in zip(serial, concurrent):
        np.testing.assert_array_equal(a, c)
        np.testing.assert_array_equal(b, d)


def run_isolated(code):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(etg.__file__))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_first_empty_call_creates_the_process_pool():
    result = run_isolated("""
        import os
        import numpy as np
        import _env_trelkin_gorse as etg

        def threads():
            return len(os.listdir("/proc/self/task"))

        before = threads()
        etg.preprocess_into(np.zeros((0, 4, 4, 3), np.uint8), np.zeros((0, 2, 2, 1), np.uint8),
                            [0, 0, 0, 0], False, 0, "area")
        created = threads()
        etg.preprocess_into(np.zeros((3, 4, 4, 3), np.uint8), np.zeros((3, 2, 2, 1), np.uint8),
                            [0, 0, 0, 0], False, 0, "area")
        print(created - before, threads() - created, len(os.sched_getaffinity(0)))
    """)
    assert result.returncode == 0, result.stderr
    created, later, cpus = map(int, result.stdout.split())
    assert later == 0
    assert 1 <= created <= cpus


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory does not fit the address-space limit")
def test_a_process_pool_that_cannot_start_is_made_by_a_later_call():
    # The address-space limit leaves no room for a worker's stack.
    result = run_isolated("""
        import resource
        import numpy as np
        import _env_trelkin_gorse as etg

        def size():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))

        current = np.full((4, 8, 8, 3), 9, np.uint8)
        output = np.full((4, 2, 2, 1), 0xA5, np.uint8)
        unlimited = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size() + (1 << 20), unlimited[1]))
        try:
            etg.preprocess_into(current, output, [0, 0, 0, 0], False, 0, "area")
            print("ran")
        except SystemError as error:
            print(error)
        resource.setrlimit(resource.RLIMIT_AS, unlimited)
        print(np.unique(output).tolist())
        etg.preprocess_into(current, output, [0, 0, 0, 0], False, 0, "area")
        print(np.unique(output).tolist())
    """)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    error, untouched, written = result.stdout.splitlines()
    assert re.fullmatch(r"internal fault at worker_pool\.cpp:\d+: the process-wide worker pool "
                        r"could not be created", error), error
    assert untouched == "[165]"
    assert written == "[9]"
