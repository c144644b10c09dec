"""Seeded fuzzing of the entries: valid calls with one or two arguments spoilt
(wrong dtypes, ranks, shapes and strides, read-only, misaligned and aliased
arrays, huge sizes, callbacks that raise or reshape converted arrays). Every
failed call leaves every array's memory as it was, and the valid call that
follows on the same buffers works and writes what it writes on copies.

ETG_FUZZ_CALLS sets the number of calls per entry (a short run by default;
for example ETG_FUZZ_CALLS=20000 for a long one by hand)."""

import os

import numpy as np
import pytest

import _env_trelkin_gorse as etg
from callbacks import Index, Triggering

CALLS = int(os.environ.get("ETG_FUZZ_CALLS", "150"))
LANES, RAW_H, RAW_W, OUT_H, OUT_W = 2, 6, 4, 3, 2
DTYPES = [np.uint8, np.int8, np.uint16, np.int64, np.uint32, np.float32, np.float64, np.bool_,
          np.dtype(">i8")]
FAILURES = (TypeError, ValueError, OverflowError, SystemError, RuntimeError, IndexError)


class Spoilt(Exception):
    """Raised by the fuzzer's own callbacks."""


# ---------------------------------------------------------------- entries

class Entry:
    """An entry with a seeded valid call: arrays (converted in this order)
    and the other arguments, and which arrays it may write."""

    def __init__(self, name, arrays, others, outputs, call, frame_lists=()):
        self.name, self.arrays, self.others = name, arrays, others
        self.outputs, self.call, self.frame_lists = outputs, call, frame_lists


PROCESSORS = {}


def processor(channels, frame_stack, layout, algorithm):
    key = (channels, frame_stack, layout, algorithm)
    if key not in PROCESSORS:
        PROCESSORS[key] = etg.ImageProcessor(LANES, RAW_H, RAW_W, OUT_H, OUT_W, channels,
                                             [1, 0, 0, 1], False, 3, algorithm, frame_stack,
                                             layout, 2)
    return PROCESSORS[key]


def indexed_processor(frame_stack, layout):
    key = ("indexed", frame_stack, layout)
    if key not in PROCESSORS:
        PROCESSORS[key] = etg.ImageProcessor(1, 240, 320, 84, 84, 1, [0, 0, 0, 0], False, 0,
                                             "area", frame_stack, layout, 1)
    return PROCESSORS[key]


def u8(rng, *shape):
    return rng.integers(0, 256, shape, dtype=np.uint8)


def observation_shape(layout, channels, frame_stack, lanes=None):
    planes = frame_stack * channels
    shape = (planes, OUT_H, OUT_W) if layout == "chw" else (OUT_H, OUT_W, planes)
    return shape if lanes is None else (lanes,) + shape


def make_entry(name, rng):
    channels = int(rng.choice([1, 3]))
    frame_stack = int(rng.integers(1, 4))
    layout = str(rng.choice(["hwc", "chw"]))
    algorithm = str(rng.choice(["nearest", "bilinear", "area"]))
    if name == "preprocess_into":
        arrays = dict(current=u8(rng, LANES, RAW_H, RAW_W, 3),
                      output=u8(rng, LANES, OUT_H, OUT_W, channels),
                      previous=u8(rng, LANES, RAW_H, RAW_W, 3))
        others = dict(crop=[1, 0, 1, 0], mask_crop=bool(rng.integers(2)),
                      crop_fill=int(rng.integers(256)), algorithm=algorithm)

        def call(a, o):
            etg.preprocess_into(a["current"], a["output"], o["crop"], o["mask_crop"],
                                o["crop_fill"], o["algorithm"], a["previous"])
        return Entry(name, arrays, others, {"output"}, call)

    if name == "prepare_discrete_actions_into":
        # A processor of its own: its memo skips a repeat of the last complete
        # call whatever the table holds.
        proc = etg.ImageProcessor(LANES, RAW_H, RAW_W, OUT_H, OUT_W, 1, [0, 0, 0, 0], False, 0,
                                  "nearest", 1, "hwc", 1)
        rows, width = int(rng.integers(1, 5)), int(rng.integers(0, 4))
        arrays = dict(actions=rng.integers(0, rows, LANES).astype(np.int64),
                      table=rng.standard_normal((rows, width)),
                      output=rng.standard_normal((LANES, width)))
        return Entry(name, arrays, {}, {"output"}, lambda a, o: proc.prepare_discrete_actions_into(
            a["actions"], a["table"], a["output"]))
    if name in ("step_indexed_lane_into", "reset_indexed_lane_into"):
        proc = indexed_processor(frame_stack, layout)
        arrays = dict(current=u8(rng, 240, 320), palette=u8(rng, 256, 3),
                      stack=u8(rng, frame_stack, 84, 84, 1),
                      head=rng.integers(0, frame_stack, 1).astype(np.int64),
                      output=u8(rng, *((84, 84, frame_stack) if layout == "hwc"
                                       else (frame_stack, 84, 84))))
        method = getattr(proc, name)
        return Entry(name, arrays, {}, {"stack", "head", "output"}, lambda a, o: method(
            a["current"], a["palette"], a["stack"], a["head"], a["output"]))
    proc = processor(channels, frame_stack, layout, algorithm)
    lane = name in ("step_lane_into", "repeat_last_lane_into")
    stack = (u8(rng, frame_stack, OUT_H, OUT_W, channels) if lane
             else u8(rng, LANES, frame_stack, OUT_H, OUT_W, channels))
    heads = rng.integers(0, frame_stack, 1 if lane else LANES).astype(np.int64)
    output = u8(rng, *observation_shape(layout, channels, frame_stack, None if lane else LANES))
    writes = {"stack", "heads", "output"}
    if name == "step_lane_into":
        arrays = dict(current=u8(rng, RAW_H, RAW_W, 3), stack=stack, head=heads, output=output)
        return Entry(name, arrays, {}, {"stack", "head", "output"},
                     lambda a, o: proc.step_lane_into(a["current"], a["stack"], a["head"],
                                                      a["output"]))
    if name == "repeat_last_lane_into":
        arrays = dict(stack=stack, head=heads, output=output)
        return Entry(name, arrays, {}, {"stack", "head", "output"},
                     lambda a, o: proc.repeat_last_lane_into(a["stack"], a["head"], a["output"]))
    current = u8(rng, LANES, RAW_H, RAW_W, 3)
    if name in ("step_into", "step_frames_into"):
        arrays = dict(current=current, stack=stack, heads=heads, output=output,
                      previous=u8(rng, LANES, RAW_H, RAW_W, 3))
        if name == "step_into":
            return Entry(name, arrays, {}, writes, lambda a, o: proc.step_into(
                a["current"], a["stack"], a["heads"], a["output"], a["previous"]))
        return Entry(name, arrays, {}, writes, lambda a, o: proc.step_frames_into(
            frame_list(a["current"], o, "current"), a["stack"], a["heads"], a["output"],
            frame_list(a["previous"], o, "previous")), frame_lists=("current", "previous"))
    arrays = dict(current=current, stack=stack, heads=heads, output=output,
                  reset_mask=rng.integers(0, 2, LANES).astype(bool))
    if name == "reset_into":
        return Entry(name, arrays, {}, writes, lambda a, o: proc.reset_into(
            a["current"], a["stack"], a["heads"], a["output"], a["reset_mask"]))
    return Entry(name, arrays, {}, writes, lambda a, o: proc.reset_frames_into(
        frame_list(a["current"], o, "current"), a["stack"], a["heads"], a["output"],
        a["reset_mask"]), frame_lists=("current",))


def frame_list(batch, others, name):
    """The batch's frames as a list, or what a spoiler put in its place."""
    spoilt = others.get(f"{name} list")
    if spoilt is not None:
        return spoilt(batch)
    return frames_of(batch) if isinstance(batch, np.ndarray) and batch.ndim == 4 else batch


def frames_of(batch):
    """The frames of a batch; of a huge one, one too many."""
    return list(batch if len(batch) <= 64 else batch[:LANES + 1])


# ---------------------------------------------------------------- spoilers

def wrong_dtype(rng, array):
    dtype = np.dtype(DTYPES[rng.integers(len(DTYPES))])
    return array.astype(dtype) if dtype != array.dtype else array.astype(np.float32)


def non_contiguous(rng, array):
    axis = int(rng.integers(array.ndim))
    shape = list(array.shape)
    shape[axis] *= 2
    wider = np.zeros(shape, array.dtype)
    index = [slice(None)] * array.ndim
    index[axis] = slice(None, None, 2)
    view = wider[tuple(index)]
    view[...] = array
    return view


def misaligned(rng, array):
    raw = np.zeros(array.nbytes + 1, np.uint8)
    view = raw[1:].view(array.dtype).reshape(array.shape)
    view[...] = array
    return view


def read_only(rng, array):
    copy = array.copy()
    copy.flags.writeable = False
    return copy


def huge(rng, array):
    """One extent of 2^61, the others 1 but the batch's: tables for such a size
    are refused at once (an output size whose table merely does not fit in
    memory would end the process, as exhausted memory does)."""
    axis = int(rng.integers(array.ndim))
    shape = [1] * array.ndim
    if axis != 0 and array.shape[0] <= 4:
        shape[0] = array.shape[0]
    shape[axis] = 2**60 // array.itemsize
    return np.lib.stride_tricks.as_strided(np.zeros(1, array.dtype), shape, (0,) * len(shape),
                                           writeable=True)


def other_shape(rng, array):
    shape = list(array.shape)
    axis = int(rng.integers(array.ndim))
    shape[axis] = max(0, shape[axis] + int(rng.choice([-1, 1, 2])))
    return np.zeros(shape, array.dtype)


ARRAY_SPOILERS = {
    "dtype": wrong_dtype,
    "rank up": lambda rng, a: a[None],
    "rank down": lambda rng, a: a.reshape(-1) if a.ndim > 1 else a.reshape(1, -1),
    "shape": other_shape,
    "non-contiguous": non_contiguous,
    "fortran": lambda rng, a: np.asfortranarray(a),
    "misaligned": misaligned,
    "read-only": read_only,
    "huge": huge,
    "empty": lambda rng, a: np.zeros((0,) * a.ndim, a.dtype),
    "None": lambda rng, a: None,
    "list": lambda rng, a: a.tolist(),
}

OTHER_SPOILERS = {
    "crop": [[2**63, 2**63, 0, 0], [0, 0, 0], [-1, 0, 0, 0], "0000", {0, 1, 2, 3},
             [RAW_H, 0, 0, 0], [0, 0, 2**64, 0], [0.5, 0, 0, 0]],
    "mask_crop": [1, None, "yes", np.float64(1.0)],
    "crop_fill": [256, -1, 2**70, None, 1.5],
    "algorithm": ["Area", "area ", 5, None],
}


def raising(rng):
    def hook():
        raise Spoilt("spoilt by a callback")
    return hook


def reshaping(arrays):
    """A hook that flattens or restrides every array converted so far."""
    def hook():
        for array in arrays.values():
            if isinstance(array, np.ndarray) and array.ndim > 1:
                if array.strides[0] != 0 and array.flags.c_contiguous:
                    array.strides = (0,) + array.strides[1:]
                else:
                    array.shape = (-1,) if array.flags.c_contiguous else array.shape
    return hook


def spoil(rng, entry):
    """Spoils one or two arguments in place; returns the spoilers' names."""
    names = []
    for _ in range(int(rng.integers(1, 3))):
        kind = rng.integers(4)
        spoilable = [key for key in entry.others if key in OTHER_SPOILERS]
        if kind == 0 or (kind == 1 and not spoilable) or (kind >= 2 and not (
                "crop" in spoilable or entry.frame_lists)):
            name = str(rng.choice(list(entry.arrays)))
            spoiler = str(rng.choice(list(ARRAY_SPOILERS)))
            value = entry.arrays[name]
            if isinstance(value, np.ndarray) and value.size < 10**6:
                entry.arrays[name] = ARRAY_SPOILERS[spoiler](rng, value)
            names.append(f"{name}: {spoiler}")
        elif kind == 1:
            name = str(rng.choice(spoilable))
            entry.others[name] = OTHER_SPOILERS[name][rng.integers(len(OTHER_SPOILERS[name]))]
            names.append(f"{name}: value")
        else:
            hook = raising(rng) if kind == 2 else reshaping(entry.arrays)
            label = "raising" if kind == 2 else "reshaping"
            if "crop" in spoilable and (not entry.frame_lists or rng.integers(2)):
                if rng.integers(2):
                    entry.others["crop"] = Triggering(entry.others["crop"], hook, 2)
                else:
                    crop = list(entry.others["crop"].items if isinstance(
                        entry.others["crop"], Triggering) else entry.others["crop"])
                    crop.extend([0] * (2 - len(crop)))
                    crop[1] = Index(crop[1], hook)
                    entry.others["crop"] = crop
                names.append(f"crop: {label} callback")
            else:
                name = str(rng.choice(entry.frame_lists))
                at = int(rng.integers(LANES))
                entry.others[f"{name} list"] = lambda batch, hook=hook, at=at: (
                    Triggering(frames_of(batch), hook, at)
                    if isinstance(batch, np.ndarray) and batch.ndim > 0 else batch)
                names.append(f"{name} list: {label} callback")
    return names


def aliased(rng, entry):
    """An output passed again as another argument: itself, or a view of it."""
    outputs = sorted(entry.outputs)
    name = outputs[rng.integers(len(outputs))]
    other = str(rng.choice([n for n in entry.arrays if n != name]))
    entry.arrays[other] = entry.arrays[name] if rng.integers(2) else entry.arrays[name][...]
    return [f"{other}: aliases {name}"]


# ---------------------------------------------------------------- the run

def owner(array):
    """The array at the end of the chain of bases: it holds the memory."""
    while isinstance(array.base, np.ndarray):
        array = array.base
    return array


def snapshot(arrays):
    """(byte view, copy) of each buffer, in the geometry it has now; zero-strided
    buffers (their one element is shared by a huge array) are left out."""
    saved = {}
    for array in arrays.values():
        if isinstance(array, np.ndarray):
            base = owner(array)
            if base.flags.c_contiguous or base.flags.f_contiguous:
                raw = base.ravel(order="K").view(np.uint8)
                saved[id(base)] = (raw, raw.copy())
    return saved


def unchanged(saved):
    return all(np.array_equal(raw, copy) for raw, copy in saved.values())


ENTRIES = ["preprocess_into", "step_into", "step_frames_into", "step_lane_into",
           "repeat_last_lane_into", "reset_into", "reset_frames_into",
           "prepare_discrete_actions_into", "step_indexed_lane_into", "reset_indexed_lane_into"]


@pytest.fixture(autouse=True)
def released_processors():
    yield
    PROCESSORS.clear()  # their pools' threads end with them


@pytest.mark.parametrize("name", ENTRIES)
def test_failed_calls_write_nothing_and_later_calls_work(name):
    rng = np.random.default_rng(sum(map(ord, name)))
    failures = 0
    for case in range(CALLS):
        seed = int(rng.integers(2**32))
        valid = make_entry(name, np.random.default_rng(seed))
        # Views of the valid arrays that no callback reshapes: the buffers in
        # their valid geometry.
        pristine = {key: array[...] for key, array in valid.arrays.items()}
        entry = make_entry(name, np.random.default_rng(seed))
        entry.arrays = dict(valid.arrays)
        how = aliased(rng, entry) if rng.integers(8) == 0 else spoil(rng, entry)
        saved = snapshot(entry.arrays)
        try:
            entry.call(entry.arrays, entry.others)
        except (*FAILURES, Spoilt):
            failures += 1
            assert unchanged(saved), f"case {case} ({how}) wrote before failing"

        # The valid call on the same buffers works and writes what it writes
        # on copies of them: every borrow was given back.
        copies = {key: array.copy() for key, array in pristine.items()}
        valid.call(pristine, valid.others)
        valid.call(copies, valid.others)
        for key in valid.outputs:
            np.testing.assert_array_equal(pristine[key], copies[key],
                                          err_msg=f"case {case} ({how}): {key}")
    assert failures > CALLS // 2  # the spoilers do spoil
