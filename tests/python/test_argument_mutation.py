"""Arrays that Python code reshapes or restrides in place while later
arguments are still being converted (an __index__, a crop list's __iter__, a
bool-like flag, a frame list's items): the call works on the arrays as they
were converted, writes exactly what an undisturbed call writes, and gives
every borrow back, so later calls with the same buffers work."""

import numpy as np
import pytest

import _env_trelkin_gorse as etg
from callbacks import Index, Triggering

U8 = np.uint8
RAW_H, RAW_W, OUT_H, OUT_W = 8, 6, 4, 3
LANES, FRAME_STACK = 2, 3


class bool_:  # noqa: N801  a NumPy bool scalar look-alike whose truth runs Python code
    def __init__(self, trigger):
        self.trigger = trigger

    def __bool__(self):
        self.trigger()
        return False


bool_.__module__ = "numpy"


# Each mutation keeps the array's memory and changes what the array object says.
MUTATIONS = {
    "flatten": lambda a: setattr(a, "shape", (-1,)),
    "fold": lambda a: setattr(a, "shape", (1, a.shape[0] * a.shape[1]) + a.shape[2:]),
    "restride": lambda a: setattr(a, "strides", (0,) + a.strides[1:]),
    "transpose": lambda a: setattr(a, "shape", a.shape[::-1]) or setattr(
        a, "strides", tuple(a.itemsize * int(np.prod(a.shape[:k])) for k in range(a.ndim))),
}


def memory(array):
    """A view of the array's bytes as converted (shares its memory)."""
    return array.reshape(-1).view(U8)


def seeded(shape, seed):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=U8)


# ---------------------------------------------------------------- preprocess_into

def preprocess_arrays():
    return dict(current=seeded((LANES, RAW_H, RAW_W, 3), 1),
                output=np.zeros((LANES, OUT_H, OUT_W, 1), U8),
                previous=seeded((LANES, RAW_H, RAW_W, 3), 2))


def preprocess_call(arrays, trigger, where):
    """preprocess_into with the trigger in one of its Python-running arguments."""
    quiet = lambda: None  # noqa: E731
    crop = Triggering([0, 1, 0, 1], trigger if where == "crop iteration" else quiet)
    if where == "crop item":
        crop = [0, Index(1, trigger), 0, 1]
    mask_crop = bool_(trigger) if where == "mask_crop" else False
    crop_fill = Index(7, trigger) if where == "crop_fill" else 7
    etg.preprocess_into(arrays["current"], arrays["output"], crop, mask_crop, crop_fill, "area",
                        arrays["previous"])


def memories(arrays):
    return {name: memory(array) for name, array in arrays.items()}


def as_converted(arrays, saved):
    """Fresh arrays over the same memory in the converted geometry: a borrow
    left behind by a call would refuse them."""
    return {name: saved[name].view(array.dtype).reshape(array.shape)
            for name, array in arrays.items()}


@pytest.mark.parametrize("mutation", sorted(MUTATIONS))
@pytest.mark.parametrize("target", ["current", "output"])
@pytest.mark.parametrize("where", ["crop iteration", "crop item", "mask_crop", "crop_fill"])
def test_preprocess_into_runs_on_the_converted_arrays(mutation, target, where):
    undisturbed = preprocess_arrays()
    preprocess_call(undisturbed, lambda: None, where)

    arrays = preprocess_arrays()
    saved = memories(arrays)
    preprocess_call(arrays, lambda: MUTATIONS[mutation](arrays[target]), where)
    for name, view in saved.items():
        np.testing.assert_array_equal(view, memory(undisturbed[name]), err_msg=name)

    # Every borrow was given back by its key: the buffers serve again.
    saved["output"][:] = 0
    preprocess_call(as_converted(preprocess_arrays(), saved), lambda: None, where)
    np.testing.assert_array_equal(saved["output"], memory(undisturbed["output"]))


def test_a_mutated_array_can_be_written_by_a_later_call_in_its_new_form():
    arrays = preprocess_arrays()
    saved = memories(arrays)
    output = arrays["output"]
    preprocess_call(arrays, lambda: MUTATIONS["restride"](output), "crop item")
    assert output.strides[0] == 0
    # Still restrided: an array that is not contiguous, refused at its flat view
    # after its write borrow was granted (a stale borrow would be refused earlier).
    with pytest.raises(TypeError, match="not contiguous"):
        etg.preprocess_into(arrays["current"], output, [0, 0, 0, 0], False, 0, "nearest")
    again = as_converted(preprocess_arrays(), saved)
    etg.preprocess_into(again["current"], again["output"], [0, 0, 0, 0], False, 0, "nearest")


def test_a_failed_call_after_a_mutation_writes_nothing():
    arrays = preprocess_arrays()
    views = memories(arrays)
    saved = {name: view.copy() for name, view in views.items()}
    with pytest.raises(ValueError, match="crop must preserve at least one source pixel"):
        etg.preprocess_into(arrays["current"], arrays["output"],
                            Triggering([RAW_H, 0, 0, 0],
                                       lambda: MUTATIONS["flatten"](arrays["output"])),
                            False, 0, "area")
    for name, view in views.items():
        np.testing.assert_array_equal(view, saved[name], err_msg=name)
    again = as_converted(preprocess_arrays(), views)
    etg.preprocess_into(again["current"], again["output"], [0, 0, 0, 0], False, 0, "area")


# ---------------------------------------------------------------- ImageProcessor frame lists

def processor():
    return etg.ImageProcessor(LANES, RAW_H, RAW_W, OUT_H, OUT_W, 1, [0, 0, 0, 0], False, 0,
                              "bilinear", FRAME_STACK, "hwc", 2)


def lane_arrays():
    return dict(current=seeded((LANES, RAW_H, RAW_W, 3), 3),
                previous=seeded((LANES, RAW_H, RAW_W, 3), 4),
                stack=seeded((LANES, FRAME_STACK, OUT_H, OUT_W, 1), 5),
                heads=np.array([0, 2], np.int64),
                output=np.zeros((LANES, OUT_H, OUT_W, FRAME_STACK), U8),
                reset_mask=np.array([True, False]))


def frame_list_call(method, arrays, mutate=lambda current_list: None):
    """mutate(current list) runs while the last frame list is iterated, after
    every other array was converted; frame lists hold views of the batches."""
    proc = processor()
    current = Triggering(list(arrays["current"]), lambda: None, at=1)
    trigger = lambda: mutate(current)  # noqa: E731
    if method == "step_frames_into":
        previous = Triggering(list(arrays["previous"]), trigger, at=1)
        proc.step_frames_into(current, arrays["stack"], arrays["heads"], arrays["output"],
                              previous)
    else:
        current.trigger = trigger
        proc.reset_frames_into(current, arrays["stack"], arrays["heads"], arrays["output"],
                               arrays["reset_mask"])


# reset_frames_into converts its frame list first: only its earlier frames can change.
FRAME_LIST_CASES = [("step_frames_into", target) for target in ("current", "stack", "heads",
                                                                "output")] + [
    ("reset_frames_into", "current")]


@pytest.mark.parametrize("method, target", FRAME_LIST_CASES)
@pytest.mark.parametrize("mutation", ["flatten", "restride"])
def test_frame_list_methods_run_on_the_converted_arrays(method, target, mutation):
    undisturbed = lane_arrays()
    frame_list_call(method, undisturbed)

    arrays = lane_arrays()
    saved = memories(arrays)

    def mutate(current_list):
        # For current: the list's first item, a frame converted already.
        MUTATIONS[mutation](current_list.items[0] if target == "current" else arrays[target])
    frame_list_call(method, arrays, mutate)
    for name, view in saved.items():
        np.testing.assert_array_equal(view, memory(undisturbed[name]), err_msg=name)

    # The same buffers are written again by a later call.
    arrays = as_converted(lane_arrays(), saved)
    frame_list_call(method, undisturbed)
    frame_list_call(method, arrays)
    for name in ("stack", "heads", "output"):
        np.testing.assert_array_equal(arrays[name], undisturbed[name], err_msg=name)


# ---------------------------------------------------------------- native step batch

NATIVE_LANES, NATIVE_STACK = 2, 2


def native_step(monkeypatch, arrays_of, mutate):
    """step_native_batch_into on the test engine, with background_address given
    by an __index__ that runs mutate(arrays) after every array was converted."""
    import native_support as ns
    proc = ns.make_processor(monkeypatch, NATIVE_LANES, NATIVE_STACK, workers=2)
    engine = ns.TestEngine(NATIVE_LANES)
    try:
        rng = np.random.default_rng(9)
        for lane in range(NATIVE_LANES):
            engine.script_lane(lane, ns.random_frame(rng), ns.random_palette(rng), 0,
                               (1, (1 << 49) - 1))
        arguments = engine.step_arguments(True, False)
        address = arguments.pop("background_address")
        arrays = arrays_of()
        proc.step_native_batch_into(**arguments, **arrays,
                                    background_address=Index(address, lambda: mutate(arrays)))
        return arrays
    finally:
        engine.close()


def native_arrays():
    import native_support as ns
    return ns.Arrays(NATIVE_LANES, NATIVE_STACK, seed=3).step()


@pytest.mark.parametrize("target", ["stack", "heads", "output", "terminal_indexed"])
@pytest.mark.parametrize("mutation", ["flatten", "restride"])
def test_native_step_runs_on_the_converted_arrays(monkeypatch, target, mutation):
    import native_support as ns
    if not ns._native_methods_built():
        pytest.skip("the native batch methods are not built")
    undisturbed = native_step(monkeypatch, native_arrays, lambda arrays: None)
    saved = {}

    def arrays_of():
        arrays = native_arrays()
        saved.update(memories(arrays))
        return arrays
    native_step(monkeypatch, arrays_of, lambda arrays: MUTATIONS[mutation](arrays[target]))
    for name, view in saved.items():
        np.testing.assert_array_equal(view, memory(undisturbed[name]), err_msg=name)
    # The buffers serve again: every borrow was given back by its key.
    again = as_converted(native_arrays(), saved)
    native_step(monkeypatch, lambda: again, lambda arrays: None)
