"""ImageProcessor.step_indexed_lane_into and reset_indexed_lane_into: one lane's
ring fed with palette-indexed 240x320 frames, against a NumPy model (the
palette-expanded frame through the RGB area reference, then the ring and the
composition), and the checks that refuse a call before anything is written."""

import numpy as np
import pytest

import _env_trelkin_gorse as etg
import reference

RAW_H, RAW_W, OUT = 240, 320, 84
NONCONTIGUOUS = "The given array is not contiguous or is misaligned."
CONFIGURATION = ("indexed preprocessing requires 320x240 to 84x84 area-resize grayscale with "
                 "crop removal or masking")
METHODS = ["step_indexed_lane_into", "reset_indexed_lane_into"]
# (crop, mask_crop, crop_fill): no crop (packed sums), a crop with an odd
# divisor, and a masked crop.
GEOMETRIES = [((0, 0, 0, 0), False, 0), ((0, 15, 0, 1), False, 0), ((8, 12, 4, 20), True, 77)]


def make_processor(frame_stack=4, layout="hwc", geometry=GEOMETRIES[0], **changes):
    crop, mask_crop, crop_fill = geometry
    args = dict(num_envs=1, raw_height=RAW_H, raw_width=RAW_W, out_height=OUT, out_width=OUT,
                out_channels=1, crop=list(crop), mask_crop=mask_crop, crop_fill=crop_fill,
                algorithm="area", frame_stack=frame_stack, layout=layout, num_threads=1)
    return etg.ImageProcessor(**{**args, **changes})


def indexed_frame(rng, colours=256):
    """Runs of few colours, like a game screen, with some noise."""
    runs = rng.integers(0, colours, (RAW_H, RAW_W // 8)).repeat(8, axis=1)
    noise = rng.random((RAW_H, RAW_W)) < 0.05
    frame = np.where(noise, rng.integers(0, colours, (RAW_H, RAW_W)), runs)
    return frame.astype(np.uint8)


def palette(rng):
    return rng.integers(0, 256, (256, 3), dtype=np.uint8)


def reduced(current, colours, geometry):
    """The uncached reduction: the RGB area reference on the palette-expanded frame."""
    crop, mask_crop, crop_fill = geometry
    expanded = colours[current]
    return reference.preprocess_frame(expanded, OUT, OUT, 1, crop, mask_crop, crop_fill,
                                      "area")[:, :, 0]


def composed(ring, head, layout):
    """Frames oldest first: slot (head + 1 + k) mod frame_stack, head unsigned."""
    fs = ring.shape[0]
    frames = [ring[((int(head) + 1) % 2**64 + k) % fs, :, :, 0] for k in range(fs)]
    return np.stack(frames, axis=2 if layout == "hwc" else 0)


def output_shape(layout, frame_stack):
    return (OUT, OUT, frame_stack) if layout == "hwc" else (frame_stack, OUT, OUT)


def lane(rng, frame_stack, layout, head=0):
    stack = rng.integers(0, 256, (frame_stack, OUT, OUT, 1), dtype=np.uint8)
    output = rng.integers(0, 256, output_shape(layout, frame_stack), dtype=np.uint8)
    return stack, np.array([head], np.int64), output


class LaneModel:
    def __init__(self, stack, head, layout, geometry):
        self.stack = stack.copy()
        self.head = int(head[0])
        self.layout = layout
        self.geometry = geometry

    def step(self, current, colours):
        fs = self.stack.shape[0]
        self.head = ((self.head + 1) % 2**64) % fs
        self.stack[self.head, :, :, 0] = reduced(current, colours, self.geometry)

    def reset(self, current, colours):
        self.stack[..., 0] = reduced(current, colours, self.geometry)
        self.head = 0

    def check(self, stack, head, output):
        np.testing.assert_array_equal(stack, self.stack)
        assert int(head[0]) == self.head
        np.testing.assert_array_equal(output, composed(self.stack, self.head, self.layout))


@pytest.mark.parametrize("geometry", GEOMETRIES, ids=["no crop", "odd crop", "masked"])
@pytest.mark.parametrize("layout", ["hwc", "chw"])
@pytest.mark.parametrize("frame_stack", [1, 4])
def test_steps_and_resets_match_the_model(frame_stack, layout, geometry):
    rng = np.random.default_rng(frame_stack * 10 + len(layout) + geometry[2])
    proc = make_processor(frame_stack, layout, geometry)
    stack, head, output = lane(rng, frame_stack, layout, head=-1)
    model = LaneModel(stack, head, layout, geometry)
    for method in ["step", "step", "reset", "step"]:
        current, colours = indexed_frame(rng), palette(rng)
        getattr(proc, f"{method}_indexed_lane_into")(current, colours, stack, head, output)
        getattr(model, method)(current, colours)
        model.check(stack, head, output)


@pytest.mark.parametrize("frame_stack, start, slot", [
    (4, -1, 0), (4, 9, 2), (4, 3, 0), (4, 2**63 - 1, 0), (4, -2, 3), (1, 0, 0), (1, -1, 0),
    (3, 5, 0),
])
def test_step_head_arithmetic(frame_stack, start, slot):
    rng = np.random.default_rng(start % 1000)
    proc = make_processor(frame_stack, "chw")
    stack, head, output = lane(rng, frame_stack, "chw", head=start)
    before = stack.copy()
    current, colours = indexed_frame(rng), palette(rng)
    proc.step_indexed_lane_into(current, colours, stack, head, output)
    assert head[0] == slot
    np.testing.assert_array_equal(stack[slot, :, :, 0], reduced(current, colours, GEOMETRIES[0]))
    others = [s for s in range(frame_stack) if s != slot]
    np.testing.assert_array_equal(stack[others], before[others])
    np.testing.assert_array_equal(output, composed(stack, slot, "chw"))


@pytest.mark.parametrize("layout", ["hwc", "chw"])
def test_reset_fills_every_slot_whatever_the_head(layout):
    rng = np.random.default_rng(3)
    proc = make_processor(4, layout)
    stack, head, output = lane(rng, 4, layout, head=3)
    current, colours = indexed_frame(rng), palette(rng)
    proc.reset_indexed_lane_into(current, colours, stack, head, output)
    frame = reduced(current, colours, GEOMETRIES[0])
    assert head[0] == 0
    for slot in range(4):
        np.testing.assert_array_equal(stack[slot, :, :, 0], frame)
    frames = [output[:, :, k] if layout == "hwc" else output[k] for k in range(4)]
    for observed in frames:
        np.testing.assert_array_equal(observed, frame)


def test_unused_palette_entries_do_not_matter():
    rng = np.random.default_rng(4)
    current = indexed_frame(rng, colours=100)
    first = palette(rng)
    second = first.copy()
    second[100:] = rng.integers(0, 256, (156, 3), dtype=np.uint8)
    assert (second != first).any()
    results = []
    for colours in (first, second):
        proc = make_processor(2, "hwc")
        stack, head, output = lane(np.random.default_rng(5), 2, "hwc")
        proc.step_indexed_lane_into(current, colours, stack, head, output)
        results.append((stack, head, output))
    for a, b in zip(*results):
        np.testing.assert_array_equal(a, b)


class Named(np.ndarray):
    pass


def test_keywords_and_array_subclasses():
    rng = np.random.default_rng(6)
    proc = make_processor(2, "chw")
    stack, head, output = lane(rng, 2, "chw")
    current, colours = indexed_frame(rng), palette(rng)
    proc.reset_indexed_lane_into(output=output.view(Named), head=head, stack=stack,
                                 palette=colours, current=current.view(Named))
    np.testing.assert_array_equal(output[0], reduced(current, colours, GEOMETRIES[0]))


REFUSED_CONFIGURATIONS = [
    ("bilinear", dict(algorithm="bilinear")),
    ("nearest", dict(algorithm="nearest")),
    ("three channels", dict(out_channels=3)),
    ("raw width", dict(raw_width=321)),
    ("raw height", dict(raw_height=241)),
    ("raw size swapped", dict(raw_height=320, raw_width=240)),
    ("output width", dict(out_width=83)),
    ("output height", dict(out_height=42)),
]


def valid_arrays(frame_stack=4, layout="hwc"):
    rng = np.random.default_rng(7)
    stack, head, output = lane(rng, frame_stack, layout, head=1)
    return {"current": indexed_frame(rng), "palette": palette(rng), "stack": stack,
            "head": head, "output": output}


def assert_refused(proc, method, arrays, error, message, notes):
    saved = {name: array.copy() for name, array in arrays.items() if array is not None}
    with pytest.raises(error) as caught:
        getattr(proc, method)(**arrays)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == notes
    for name, array in saved.items():
        np.testing.assert_array_equal(arrays[name], array, err_msg=name)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("changes", [c[1] for c in REFUSED_CONFIGURATIONS],
                         ids=[c[0] for c in REFUSED_CONFIGURATIONS])
def test_other_configurations_are_refused_even_with_valid_arrays(method, changes):
    proc = make_processor(4, "hwc", **changes)
    assert_refused(proc, method, valid_arrays(), ValueError, CONFIGURATION, [])


@pytest.mark.parametrize("method", METHODS)
def test_the_configuration_test_comes_before_the_shapes(method):
    proc = make_processor(4, "hwc", algorithm="bilinear")
    arrays = valid_arrays()
    arrays["current"] = np.zeros((RAW_W, RAW_H), np.uint8)
    arrays["output"] = np.zeros((1, 1, 1), np.uint8)
    assert_refused(proc, method, arrays, ValueError, CONFIGURATION, [])
    # ...but after the conversions.
    arrays["palette"] = np.zeros((256, 3), np.float32)
    assert_refused(proc, method, arrays, TypeError,
                   "'ndarray' object is not an instance of 'ndarray'",
                   ["while processing 'palette'"])


def fortran(shape):
    return np.asfortranarray(np.zeros(shape, np.uint8))


def strided(shape, dtype=np.uint8):
    return np.zeros(shape[:-1] + (2 * shape[-1],), dtype)[..., ::2]


SHAPE = "stack or head has an invalid shape"
TYPE = "'ndarray' object is not an instance of 'ndarray'"
CHECKS = [
    # (case, layout, {argument: value}, exception, message, notes)
    ("current transposed", "hwc", {"current": np.zeros((RAW_W, RAW_H), np.uint8)}, ValueError,
     "current has an invalid indexed shape", []),
    ("current one row short", "hwc", {"current": np.zeros((RAW_H - 1, RAW_W), np.uint8)},
     ValueError, "current has an invalid indexed shape", []),
    ("current before palette", "hwc", {"current": np.zeros((RAW_W, RAW_H), np.uint8),
                                       "palette": np.zeros((3, 256), np.uint8)}, ValueError,
     "current has an invalid indexed shape", []),
    ("palette transposed", "hwc", {"palette": np.zeros((3, 256), np.uint8)}, ValueError,
     "palette must have shape (256, 3)", []),
    ("palette short", "hwc", {"palette": np.zeros((255, 3), np.uint8)}, ValueError,
     "palette must have shape (256, 3)", []),
    ("palette before stack", "hwc", {"palette": np.zeros((256, 4), np.uint8),
                                     "stack": np.zeros((4, 84, 84, 3), np.uint8)}, ValueError,
     "palette must have shape (256, 3)", []),
    ("stack with three channels", "hwc", {"stack": np.zeros((4, 84, 84, 3), np.uint8)},
     ValueError, SHAPE, []),
    ("stack one slot short", "hwc", {"stack": np.zeros((3, 84, 84, 1), np.uint8)}, ValueError,
     SHAPE, []),
    ("head of two", "hwc", {"head": np.zeros(2, np.int64)}, ValueError, SHAPE, []),
    ("head empty", "hwc", {"head": np.zeros(0, np.int64)}, ValueError, SHAPE, []),
    ("stack before output", "hwc", {"head": np.zeros(2, np.int64),
                                    "output": np.zeros((4, 84, 84), np.uint8)}, ValueError,
     SHAPE, []),
    ("hwc output in chw", "hwc", {"output": np.zeros((4, 84, 84), np.uint8)}, ValueError,
     "output has an invalid shape", []),
    ("chw output in hwc", "chw", {"output": np.zeros((84, 84, 4), np.uint8)}, ValueError,
     "output has an invalid shape", []),
    ("output of another depth", "hwc", {"output": np.zeros((84, 84, 3), np.uint8)}, ValueError,
     "output has an invalid shape", []),
    ("current of rank 3", "hwc", {"current": np.zeros((RAW_H, RAW_W, 1), np.uint8)}, TypeError,
     TYPE, ["while processing 'current'"]),
    ("current int8", "hwc", {"current": np.zeros((RAW_H, RAW_W), np.int8)}, TypeError, TYPE,
     ["while processing 'current'"]),
    ("palette float", "hwc", {"palette": np.zeros((256, 3))}, TypeError, TYPE,
     ["while processing 'palette'"]),
    ("stack of rank 5", "hwc", {"stack": np.zeros((1, 4, 84, 84, 1), np.uint8)}, TypeError, TYPE,
     ["while processing 'stack'"]),
    ("head int32", "hwc", {"head": np.zeros(1, np.int32)}, TypeError, TYPE,
     ["while processing 'head'"]),
    ("output None", "hwc", {"output": None}, TypeError, "'None' is not an instance of 'ndarray'",
     ["while processing 'output'"]),
    ("conversion before shapes", "hwc", {"current": np.zeros((1, 1), np.uint8),
                                         "head": np.zeros(1, np.uint64)}, TypeError, TYPE,
     ["while processing 'head'"]),
    ("current in fortran order", "hwc", {"current": fortran((RAW_H, RAW_W))}, TypeError,
     NONCONTIGUOUS, []),
    ("palette in fortran order", "hwc", {"palette": fortran((256, 3))}, TypeError, NONCONTIGUOUS,
     []),
    ("stack not contiguous", "hwc", {"stack": strided((4, 84, 84, 1))}, TypeError, NONCONTIGUOUS,
     []),
    ("output not contiguous", "chw", {"output": strided((4, 84, 84))}, TypeError, NONCONTIGUOUS,
     []),
    ("views in argument order", "hwc", {"palette": fortran((256, 3)),
                                        "output": strided((84, 84, 4))}, TypeError, NONCONTIGUOUS,
     []),
]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("layout, changes, error, message, notes", [c[1:] for c in CHECKS],
                         ids=[c[0] for c in CHECKS])
def test_checks_in_order_leave_every_array_unchanged(method, layout, changes, error, message,
                                                     notes):
    proc = make_processor(4, layout)
    arrays = {**valid_arrays(4, layout), **changes}
    assert_refused(proc, method, arrays, error, message, notes)


@pytest.mark.parametrize("method", METHODS)
def test_parsing(method):
    proc = make_processor()
    with pytest.raises(TypeError) as caught:
        getattr(proc, method)()
    assert str(caught.value) == (f"ImageProcessor.{method}() missing 5 required positional "
                                 "arguments: 'current', 'palette', 'stack', 'head', and 'output'")
    arrays = valid_arrays()
    with pytest.raises(TypeError) as caught:
        getattr(proc, method)(*arrays.values(), None)
    assert str(caught.value) == (f"ImageProcessor.{method}() takes 5 positional arguments but 6 "
                                 "were given")


def test_output_sharing_memory_with_the_stack_breaks_the_array_rule():
    proc = make_processor(4, "hwc")
    arrays = valid_arrays()
    arrays["output"] = arrays["stack"].reshape(84, 84, 4)
    saved = arrays["stack"].copy()
    with pytest.raises(SystemError) as caught:
        proc.step_indexed_lane_into(**arrays)
    assert str(caught.value) == "array borrow refused: output conflicts with another argument"
    assert caught.value.__notes__ == ["while processing 'output'"]
    np.testing.assert_array_equal(arrays["stack"], saved)
