"""ImageProcessor RGB methods: rings, heads and observations against a NumPy
model of the frame ring, check order tables, and thread safety."""

import threading

import numpy as np
import pytest

import _env_trelkin_gorse as etg
import reference

LANES = 4
RAW_H, RAW_W = 12, 10
OUT_H, OUT_W = 6, 5
CROP = [1, 2, 0, 1]
NONCONTIGUOUS = "The given array is not contiguous or is misaligned."


def make_processor(channels=1, frame_stack=4, layout="hwc", num_threads=4, lanes=LANES,
                   algorithm="area"):
    return etg.ImageProcessor(lanes, RAW_H, RAW_W, OUT_H, OUT_W, channels, CROP, False, 0,
                              algorithm, frame_stack, layout, num_threads)


def expected_frames(frames, previous, channels, algorithm="area"):
    """The resampled frames of a batch, by the NumPy reference of the kernels."""
    return reference.preprocess_batch(frames, OUT_H, OUT_W, channels, CROP, False, 0, algorithm,
                                      previous)


def observation(ring, head, layout):
    """Frames oldest first: slot (head + 1 + k) mod frame_stack, head unsigned."""
    fs = ring.shape[0]
    first = (int(head) + 1) % 2**64
    frames = [ring[(first + k) % fs] for k in range(fs)]
    if layout == "hwc":
        return np.concatenate(frames, axis=2)
    return np.concatenate([f.transpose(2, 0, 1) for f in frames], axis=0)


class RingModel:
    """Pure-Python model of every lane's ring, head and observation."""

    def __init__(self, stack, heads, layout, channels, algorithm="area"):
        self.stack = stack.copy()
        self.heads = [int(h) for h in heads]
        self.layout = layout
        self.channels = channels
        self.algorithm = algorithm

    def step(self, lane, frame):
        fs = self.stack.shape[1]
        new = ((self.heads[lane] + 1) % 2**64) % fs
        self.stack[lane, new] = frame
        self.heads[lane] = new

    def repeat(self, lane):
        fs = self.stack.shape[1]
        old = self.heads[lane]
        new = (old + 1) % fs
        self.stack[lane, new] = self.stack[lane, old]
        self.heads[lane] = new

    def reset(self, lane, frame):
        self.stack[lane, :] = frame
        self.heads[lane] = 0

    def outputs(self):
        return np.stack([observation(self.stack[i], self.heads[i], self.layout)
                         for i in range(len(self.heads))])

    def check(self, stack, heads, output):
        np.testing.assert_array_equal(stack, self.stack)
        assert [int(h) for h in heads] == self.heads
        np.testing.assert_array_equal(output, self.outputs())


def output_shape(layout, channels, frame_stack, lanes=LANES):
    if layout == "hwc":
        return (lanes, OUT_H, OUT_W, frame_stack * channels)
    return (lanes, frame_stack * channels, OUT_H, OUT_W)


def batch(rng, channels, frame_stack, layout, heads=None, lanes=LANES):
    stack = rng.integers(0, 256, (lanes, frame_stack, OUT_H, OUT_W, channels), dtype=np.uint8)
    if heads is None:
        heads = rng.integers(0, frame_stack, lanes)
    heads = np.array(heads, dtype=np.int64)
    output = rng.integers(0, 256, output_shape(layout, channels, frame_stack, lanes),
                          dtype=np.uint8)
    return stack, heads, output


def frames(rng, n=LANES):
    return rng.integers(0, 256, (n, RAW_H, RAW_W, 3), dtype=np.uint8)


CONFIGS = [(layout, channels, fs) for layout in ("hwc", "chw") for channels in (1, 3)
           for fs in (1, 4)]


@pytest.mark.parametrize("layout,channels,frame_stack", CONFIGS)
@pytest.mark.parametrize("with_previous", [False, True])
@pytest.mark.parametrize("method", ["step_into", "step_frames_into"])
def test_step_matches_model(layout, channels, frame_stack, with_previous, method):
    rng = np.random.default_rng(channels * 100 + frame_stack * 10 + with_previous)
    proc = make_processor(channels, frame_stack, layout)
    # Heads outside the ring are used as unsigned 64-bit values.
    stack, heads, output = batch(rng, channels, frame_stack, layout,
                                 heads=[-1, -2, 7, frame_stack - 1])
    model = RingModel(stack, heads, layout, channels)
    for _ in range(2):
        current = frames(rng)
        previous = frames(rng) if with_previous else None
        if method == "step_into":
            proc.step_into(current, stack, heads, output, previous)
        else:
            prev_list = None if previous is None else list(previous)
            proc.step_frames_into(list(current), stack, heads, output, previous=prev_list)
        resampled = expected_frames(current, previous, channels)
        for lane in range(LANES):
            model.step(lane, resampled[lane])
        model.check(stack, heads, output)


@pytest.mark.parametrize("frame_stack,start,slot", [(4, -1, 0), (4, -2, 3), (3, -2, 0), (4, 7, 0),
                                                    (4, 5, 2), (4, 3, 0), (1, 0, 0), (1, 9, 0)])
def test_step_lane_head_arithmetic(frame_stack, start, slot):
    rng = np.random.default_rng(5)
    proc = make_processor(3, frame_stack, "chw")
    stack = rng.integers(0, 256, (frame_stack, OUT_H, OUT_W, 3), dtype=np.uint8)
    before = stack.copy()
    head = np.array([start], np.int64)
    output = np.zeros((frame_stack * 3, OUT_H, OUT_W), np.uint8)
    current = frames(rng, 1)[0]
    proc.step_lane_into(current, stack, head, output)
    assert head[0] == slot
    before[slot] = expected_frames(current[None], None, 3)[0]
    np.testing.assert_array_equal(stack, before)
    np.testing.assert_array_equal(output, observation(stack, slot, "chw"))


@pytest.mark.parametrize("layout", ["hwc", "chw"])
def test_repeat_last_lane(layout):
    rng = np.random.default_rng(6)
    proc = make_processor(1, 4, layout)
    stack = rng.integers(0, 256, (4, OUT_H, OUT_W, 1), dtype=np.uint8)
    expected = stack.copy()
    expected[3] = stack[2]
    head = np.array([2], np.int64)
    output = np.zeros(output_shape(layout, 1, 4)[1:], np.uint8)
    proc.repeat_last_lane_into(stack, head, output)
    assert head[0] == 3
    np.testing.assert_array_equal(stack, expected)
    obs = observation(stack, 3, layout)
    np.testing.assert_array_equal(output, obs)
    # The two newest frames are both slot 2's frame.
    newest = [obs[..., 2], obs[..., 3]] if layout == "hwc" else [obs[2], obs[3]]
    np.testing.assert_array_equal(newest[0], stack[2, ..., 0])
    np.testing.assert_array_equal(newest[1], stack[2, ..., 0])


def test_frame_stack_one_lane_methods():
    rng = np.random.default_rng(8)
    proc = make_processor(3, 1, "chw")
    stack = np.zeros((1, OUT_H, OUT_W, 3), np.uint8)
    head = np.array([0], np.int64)
    output = np.zeros((3, OUT_H, OUT_W), np.uint8)
    current = frames(rng, 1)[0]
    proc.step_lane_into(current, stack, head, output)
    frame = expected_frames(current[None], None, 3)[0]
    assert head[0] == 0
    np.testing.assert_array_equal(stack[0], frame)
    np.testing.assert_array_equal(output, frame.transpose(2, 0, 1))
    output[:] = 0
    proc.repeat_last_lane_into(stack, head, output)
    assert head[0] == 0
    np.testing.assert_array_equal(stack[0], frame)
    np.testing.assert_array_equal(output, frame.transpose(2, 0, 1))


MASKS = {
    "all": np.ones(LANES, bool),
    "none": np.zeros(LANES, bool),
    # Bytes other than 0 and 1 behind a bool view: every non-zero byte selects.
    "bool view of 0/2": np.array([0, 2, 0, 2], np.uint8).view(bool),
}


@pytest.mark.parametrize("layout,channels,frame_stack", CONFIGS)
@pytest.mark.parametrize("mask_name", list(MASKS))
@pytest.mark.parametrize("method", ["reset_into", "reset_frames_into"])
def test_reset_matches_model(layout, channels, frame_stack, mask_name, method):
    rng = np.random.default_rng(channels * 7 + frame_stack)
    proc = make_processor(channels, frame_stack, layout)
    stack, heads, output = batch(rng, channels, frame_stack, layout, heads=[-1, 7, 2, 0])
    mask = MASKS[mask_name]
    model = RingModel(stack, heads, layout, channels)
    current = frames(rng)
    if method == "reset_into":
        proc.reset_into(current, stack, heads, output, mask)
    else:
        proc.reset_frames_into(tuple(current), stack, heads, output, mask)
    resampled = expected_frames(current, None, channels)
    for lane in range(LANES):
        if mask.view(np.uint8)[lane]:
            model.reset(lane, resampled[lane])
    model.check(stack, heads, output)
    # A second call with no lane selected recomposes the same observations.
    again = np.zeros_like(output)
    proc.reset_into(current, stack, heads, again, np.zeros(LANES, bool))
    np.testing.assert_array_equal(again, output)


def test_repeated_frame_objects_and_previous_equal_to_current():
    rng = np.random.default_rng(9)
    proc = make_processor(3, 4, "hwc")
    frame = frames(rng, 1)[0]
    results = []
    for previous in (None, [frame] * LANES):
        stack, heads, output = batch(np.random.default_rng(1), 3, 4, "hwc")
        proc.step_frames_into([frame] * LANES, stack, heads, output, previous)
        results.append((stack, heads, output))
    for a, b in zip(*results):
        np.testing.assert_array_equal(a, b)
    current = frames(rng)
    stack_a, heads_a, out_a = batch(np.random.default_rng(2), 3, 4, "hwc")
    stack_b, heads_b, out_b = stack_a.copy(), heads_a.copy(), out_a.copy()
    proc.step_into(current, stack_a, heads_a, out_a)
    proc.step_into(current, stack_b, heads_b, out_b, current)
    np.testing.assert_array_equal(stack_a, stack_b)
    np.testing.assert_array_equal(out_a, out_b)


@pytest.mark.parametrize("layout,channels,frame_stack", [("hwc", 1, 4), ("chw", 3, 3)])
def test_sequence_of_all_methods_against_model(layout, channels, frame_stack):
    rng = np.random.default_rng(42)
    proc = make_processor(channels, frame_stack, layout)
    stack, heads, output = batch(rng, channels, frame_stack, layout)
    model = RingModel(stack, heads, layout, channels)
    for _ in range(30):
        op = rng.integers(0, 6)
        current = frames(rng)
        previous = frames(rng) if rng.integers(0, 2) else None
        if op == 0:
            proc.step_into(current, stack, heads, output, previous)
            resampled = expected_frames(current, previous, channels)
            for lane in range(LANES):
                model.step(lane, resampled[lane])
        elif op == 1:
            prev = None if previous is None else list(previous)
            proc.step_frames_into(list(current), stack, heads, output, prev)
            resampled = expected_frames(current, previous, channels)
            for lane in range(LANES):
                model.step(lane, resampled[lane])
        elif op in (2, 3):
            mask = rng.integers(0, 2, LANES).astype(bool)
            if op == 2:
                proc.reset_into(current, stack, heads, output, mask)
            else:
                proc.reset_frames_into(list(current), stack, heads, output, mask)
            resampled = expected_frames(current, None, channels)
            for lane in np.flatnonzero(mask):
                model.reset(lane, resampled[lane])
        else:
            # One lane through the single-lane methods, on views of the batch arrays.
            lane = int(rng.integers(0, LANES))
            if op == 4:
                proc.step_lane_into(current[lane], stack[lane], heads[lane:lane + 1],
                                    output[lane])
                model.step(lane, expected_frames(current[lane:lane + 1], None, channels)[0])
            else:
                proc.repeat_last_lane_into(stack[lane], heads[lane:lane + 1], output[lane])
                model.repeat(lane)
            # The other lanes' observations are only rewritten by batch calls.
            model_out = model.outputs()
            np.testing.assert_array_equal(output[lane], model_out[lane])
            np.testing.assert_array_equal(stack, model.stack)
            assert [int(h) for h in heads] == model.heads
            continue
        model.check(stack, heads, output)


def run_batch_script(proc, seed, channels=3, frame_stack=4, layout="hwc", steps=6):
    rng = np.random.default_rng(seed)
    stack, heads, output = batch(rng, channels, frame_stack, layout)
    for step in range(steps):
        current = frames(rng)
        if step % 3 == 2:
            proc.reset_into(current, stack, heads, output, rng.integers(0, 2, LANES).astype(bool))
        else:
            proc.step_into(current, stack, heads, output, frames(rng))
    return stack, heads, output


def test_one_worker_and_many_give_the_same_bytes():
    one = make_processor(3, 4, "hwc", num_threads=1, lanes=LANES)
    many = make_processor(3, 4, "hwc", num_threads=8, lanes=LANES)
    for a, b in zip(run_batch_script(one, 3), run_batch_script(many, 3)):
        np.testing.assert_array_equal(a, b)


def test_threads_stepping_one_processor_at_once():
    proc = make_processor(3, 4, "hwc", num_threads=4)
    seeds = list(range(6))
    expected = [run_batch_script(proc, seed) for seed in seeds]
    barrier = threading.Barrier(len(seeds))
    results = [None] * len(seeds)
    errors = []

    def worker(index):
        try:
            barrier.wait()
            results[index] = run_batch_script(proc, seeds[index], steps=6)
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(seeds))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for got, want in zip(results, expected):
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------- check order tables

def noncontiguous(shape, dtype=np.uint8):
    """A strided view of the given shape: neither C- nor F-contiguous."""
    big = np.zeros(shape[:-1] + (shape[-1] * 2,), dtype)
    return big[..., ::2]


def snapshot(args):
    copies = {}
    for name, value in args.items():
        if isinstance(value, np.ndarray):
            copies[name] = value.copy()
        elif isinstance(value, (list, tuple)):
            copies[name] = [v.copy() for v in value if isinstance(v, np.ndarray)]
    return copies


def assert_unchanged(args, copies):
    for name, before in copies.items():
        value = args[name]
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(value, before, err_msg=name)
        else:
            arrays = [v for v in value if isinstance(v, np.ndarray)]
            for v, b in zip(arrays, before):
                np.testing.assert_array_equal(v, b, err_msg=name)


def batch_args(method, layout="hwc", channels=1, frame_stack=4):
    rng = np.random.default_rng(11)
    stack, heads, output = batch(rng, channels, frame_stack, layout)
    args = {"current": frames(rng), "stack": stack, "heads": heads, "output": output}
    if method in ("step_frames_into", "reset_frames_into"):
        args["current"] = list(args["current"])
    if method.startswith("reset"):
        args["reset_mask"] = np.array([1, 0, 1, 0], bool)
    return args


def lane_args(method, layout="chw", channels=1, frame_stack=4):
    rng = np.random.default_rng(12)
    stack, heads, output = batch(rng, channels, frame_stack, layout, lanes=1)
    args = {"stack": stack[0], "head": heads[:1].copy(), "output": output[0]}
    if method == "step_lane_into":
        args = {"current": frames(rng, 1)[0], **args}
    return args


def other_shape(a, axis=-1):
    shape = list(a.shape)
    shape[axis] += 1
    return np.zeros(shape, a.dtype)


def wrong_frames(n, shape=(RAW_H, RAW_W, 3)):
    return [np.zeros(shape, np.uint8) for _ in range(n)]


TYPE_MISMATCH = "'ndarray' object is not an instance of 'ndarray'"
STACK_MSG = "stack must have shape [4, 4, 6, 5, 1]"
CURRENT_MSG = "current must have shape [4, 12, 10, 3]"
FRAMES_MSG = "current must contain 4 frames with shape [12, 10, 3]"
PREVIOUS_FRAMES_MSG = "previous must contain 4 frames with shape [12, 10, 3]"
MASK_MSG = "reset_mask must have shape (4,)"

# (id, method, edits, exception, message or None for any, argument note or None)
# Each edit replaces or adds one argument of an otherwise valid call; a
# SystemError is the internal fault of a call that breaks the array rule.
ERROR_CASES = [
    ("step dtype of current", "step_into",
     {"current": lambda a: a["current"].astype(np.float32)}, TypeError, TYPE_MISMATCH,
     "while processing 'current'"),
    ("step conversions before shapes", "step_into",
     {"current": lambda a: other_shape(a["current"]), "heads": lambda a: a["heads"].astype(np.int32)},
     TypeError, TYPE_MISMATCH, "while processing 'heads'"),
    ("step current before stack", "step_into",
     {"current": lambda a: other_shape(a["current"]), "stack": lambda a: other_shape(a["stack"])},
     ValueError, CURRENT_MSG, None),
    ("step stack before heads", "step_into",
     {"stack": lambda a: other_shape(a["stack"], 1), "heads": lambda a: other_shape(a["heads"])},
     ValueError, STACK_MSG, None),
    ("step heads before output", "step_into",
     {"heads": lambda a: other_shape(a["heads"]), "output": lambda a: other_shape(a["output"])},
     ValueError, "heads must have shape (4,)", None),
    ("step output before previous", "step_into",
     {"output": lambda a: np.zeros((4, 4, 6, 5), np.uint8),
      "previous": lambda a: other_shape(a["current"])},
     ValueError, "output must have shape [4, 6, 5, 4]", None),
    ("step previous shape", "step_into", {"previous": lambda a: other_shape(a["current"], 0)},
     ValueError, "previous must have shape [4, 12, 10, 3]", None),
    ("step shapes before flat views", "step_into",
     {"stack": lambda a: noncontiguous(a["stack"].shape), "output": lambda a: other_shape(a["output"])},
     ValueError, "output must have shape [4, 6, 5, 4]", None),
    ("step fortran current", "step_into",
     {"current": lambda a: np.asfortranarray(a["current"])}, TypeError, NONCONTIGUOUS, None),
    ("step strided previous", "step_into",
     {"previous": lambda a: noncontiguous(a["current"].shape)}, TypeError, NONCONTIGUOUS, None),
    ("step strided heads", "step_into",
     {"heads": lambda a: np.zeros(8, np.int64)[::2]}, TypeError, NONCONTIGUOUS, None),
    ("step overlapping output", "step_into",
     {"output": lambda a: a["stack"].reshape(4, 6, 5, 4)}, SystemError, None, None),
    ("step read-only output", "step_into",
     {"output": lambda a: np.broadcast_to(np.uint8(0), a["output"].shape)}, SystemError, None, None),

    ("frames stack before count", "step_frames_into",
     {"stack": lambda a: other_shape(a["stack"]), "current": lambda a: a["current"][:3]},
     ValueError, STACK_MSG, None),
    ("frames output before count", "step_frames_into",
     {"output": lambda a: other_shape(a["output"]), "current": lambda a: a["current"][:3]},
     ValueError, "output must have shape [4, 6, 5, 4]", None),
    ("frames count", "step_frames_into", {"current": lambda a: a["current"][:3]},
     ValueError, FRAMES_MSG, None),
    ("frames item shape", "step_frames_into",
     {"current": lambda a: a["current"][:3] + wrong_frames(1, (RAW_H, RAW_W, 4))},
     ValueError, FRAMES_MSG, None),
    ("frames count before previous", "step_frames_into",
     {"current": lambda a: a["current"] * 2, "previous": lambda a: a["current"][:1]},
     ValueError, FRAMES_MSG, None),
    ("frames previous short", "step_frames_into", {"previous": lambda a: a["current"][:3]},
     ValueError, PREVIOUS_FRAMES_MSG, None),
    ("frames previous item shape", "step_frames_into",
     {"previous": lambda a: wrong_frames(3) + wrong_frames(1, (RAW_H + 1, RAW_W, 3))},
     ValueError, PREVIOUS_FRAMES_MSG, None),
    ("frames shapes before flat views", "step_frames_into",
     {"current": lambda a: a["current"][:3] + [noncontiguous((RAW_H, RAW_W, 3))],
      "previous": lambda a: a["current"][:3]},
     ValueError, PREVIOUS_FRAMES_MSG, None),
    ("frames strided last frame", "step_frames_into",
     {"current": lambda a: a["current"][:3] + [noncontiguous((RAW_H, RAW_W, 3))]},
     TypeError, NONCONTIGUOUS, None),
    ("frames str", "step_frames_into", {"current": lambda a: "abcd"}, TypeError, None,
     "while processing 'current'"),
    ("frames item not an array", "step_frames_into",
     {"current": lambda a: a["current"][:3] + [[0]]}, TypeError,
     "'list' object is not an instance of 'ndarray'", "while processing 'current'"),
    ("frames item dtype", "step_frames_into",
     {"previous": lambda a: [f.astype(np.uint16) for f in a["current"]]}, TypeError,
     TYPE_MISMATCH, "while processing 'previous'"),

    ("reset current before mask", "reset_into",
     {"current": lambda a: other_shape(a["current"], 1), "reset_mask": lambda a: np.ones(3, bool)},
     ValueError, "current must have shape [4, 12, 10, 3]", None),
    ("reset stack before mask", "reset_into",
     {"stack": lambda a: other_shape(a["stack"]), "reset_mask": lambda a: np.ones(3, bool)},
     ValueError, STACK_MSG, None),
    ("reset mask length", "reset_into", {"reset_mask": lambda a: np.ones(5, bool)},
     ValueError, MASK_MSG, None),
    ("reset mask before flat views", "reset_into",
     {"reset_mask": lambda a: np.ones(3, bool),
      "output": lambda a: noncontiguous(a["output"].shape)},
     ValueError, MASK_MSG, None),
    ("reset mask dtype", "reset_into", {"reset_mask": lambda a: np.ones(4, np.uint8)},
     TypeError, TYPE_MISMATCH, "while processing 'reset_mask'"),
    ("reset strided mask", "reset_into", {"reset_mask": lambda a: np.ones(8, bool)[::2]},
     TypeError, NONCONTIGUOUS, None),
    ("reset strided output", "reset_into",
     {"output": lambda a: noncontiguous(a["output"].shape)}, TypeError, NONCONTIGUOUS, None),

    ("reset frames stack before sequence", "reset_frames_into",
     {"stack": lambda a: other_shape(a["stack"]), "current": lambda a: a["current"][:2]},
     ValueError, STACK_MSG, None),
    ("reset frames sequence before mask", "reset_frames_into",
     {"current": lambda a: a["current"][:2], "reset_mask": lambda a: np.ones(3, bool)},
     ValueError, FRAMES_MSG, None),
    ("reset frames item shape", "reset_frames_into",
     {"current": lambda a: wrong_frames(1, (RAW_H, RAW_W + 1, 3)) + a["current"][1:]},
     ValueError, FRAMES_MSG, None),
    ("reset frames mask", "reset_frames_into", {"reset_mask": lambda a: np.ones((4, 1), bool)},
     TypeError, TYPE_MISMATCH, "while processing 'reset_mask'"),
    ("reset frames strided frame", "reset_frames_into",
     {"current": lambda a: [noncontiguous((RAW_H, RAW_W, 3))] + a["current"][1:]},
     TypeError, NONCONTIGUOUS, None),
]

LANE_CASES = [
    ("lane current before stack", "step_lane_into",
     {"current": lambda a: other_shape(a["current"]), "stack": lambda a: other_shape(a["stack"])},
     ValueError, "current must have shape [12, 10, 3]", None),
    ("lane stack", "step_lane_into", {"stack": lambda a: other_shape(a["stack"], 0)},
     ValueError, "stack must have shape [4, 6, 5, 1]", None),
    ("lane head", "step_lane_into", {"head": lambda a: np.zeros(2, np.int64)},
     ValueError, "head must have shape (1,)", None),
    ("lane head dtype", "step_lane_into", {"head": lambda a: np.zeros(1, np.int32)},
     TypeError, TYPE_MISMATCH, "while processing 'head'"),
    ("lane hwc output on chw", "step_lane_into",
     {"output": lambda a: np.zeros((OUT_H, OUT_W, 4), np.uint8)},
     ValueError, "output must have shape [4, 6, 5]", None),
    ("lane shapes before flat views", "step_lane_into",
     {"current": lambda a: np.asfortranarray(a["current"]), "head": lambda a: np.zeros(2, np.int64)},
     ValueError, "head must have shape (1,)", None),
    ("lane fortran current", "step_lane_into",
     {"current": lambda a: np.asfortranarray(a["current"])}, TypeError, NONCONTIGUOUS, None),
    ("lane strided output", "step_lane_into",
     {"output": lambda a: noncontiguous(a["output"].shape)}, TypeError, NONCONTIGUOUS, None),

    ("repeat stack", "repeat_last_lane_into", {"stack": lambda a: other_shape(a["stack"], 1)},
     ValueError, "stack or head has an invalid shape", None),
    ("repeat head", "repeat_last_lane_into", {"head": lambda a: np.zeros((1, 1), np.int64)},
     TypeError, TYPE_MISMATCH, "while processing 'head'"),
    ("repeat head shape before output", "repeat_last_lane_into",
     {"head": lambda a: np.zeros(0, np.int64), "output": lambda a: other_shape(a["output"])},
     ValueError, "stack or head has an invalid shape", None),
    ("repeat output", "repeat_last_lane_into",
     {"output": lambda a: np.zeros((OUT_H, OUT_W, 4), np.uint8)},
     ValueError, "output has an invalid shape", None),
    ("repeat strided stack", "repeat_last_lane_into",
     {"stack": lambda a: noncontiguous(a["stack"].shape)}, TypeError, NONCONTIGUOUS, None),
    ("repeat head at frame_stack", "repeat_last_lane_into",
     {"head": lambda a: np.array([4], np.int64)},
     ValueError, "head must be in [0, frame_stack)", None),
    ("repeat negative head", "repeat_last_lane_into",
     {"head": lambda a: np.array([-1], np.int64)},
     ValueError, "head must be in [0, frame_stack)", None),
]


def run_error_case(proc, base, method, edits, exception, message, note):
    args = dict(base)
    for name, edit in edits.items():
        args[name] = edit(base)
    copies = snapshot(args)
    with pytest.raises(exception) as info:
        getattr(proc, method)(**args)
    if message is not None:
        assert str(info.value) == message
    if exception is not SystemError:  # an internal fault may carry any note
        assert getattr(info.value, "__notes__", []) == ([note] if note else [])
    assert_unchanged(args, copies)


@pytest.mark.parametrize("case_id,method,edits,exception,message,note", ERROR_CASES,
                         ids=[c[0] for c in ERROR_CASES])
def test_batch_check_order(case_id, method, edits, exception, message, note):
    proc = make_processor(1, 4, "hwc")
    base = batch_args(method)
    if method.startswith("step"):
        base["previous"] = frames(np.random.default_rng(13))
        if method == "step_frames_into":
            base["previous"] = list(base["previous"])
    run_error_case(proc, base, method, edits, exception, message, note)


@pytest.mark.parametrize("case_id,method,edits,exception,message,note", LANE_CASES,
                         ids=[c[0] for c in LANE_CASES])
def test_lane_check_order(case_id, method, edits, exception, message, note):
    proc = make_processor(1, 4, "chw")
    base = lane_args(method)
    base["head"][0] = 1
    run_error_case(proc, base, method, edits, exception, message, note)


@pytest.mark.parametrize("method,missing", [
    ("step_into", "'current', 'stack', 'heads', and 'output'"),
    ("step_frames_into", "'current', 'stack', 'heads', and 'output'"),
    ("reset_into", "'current', 'stack', 'heads', 'output', and 'reset_mask'"),
    ("reset_frames_into", "'current', 'stack', 'heads', 'output', and 'reset_mask'"),
    ("step_lane_into", "'current', 'stack', 'head', and 'output'"),
    ("repeat_last_lane_into", "'stack', 'head', and 'output'"),
])
def test_missing_arguments(method, missing):
    proc = make_processor()
    count = missing.count("'") // 2
    with pytest.raises(TypeError) as info:
        getattr(proc, method)()
    assert str(info.value) == (f"ImageProcessor.{method}() missing {count} required positional "
                               f"arguments: {missing}")


def test_too_many_and_unexpected_arguments():
    proc = make_processor()
    with pytest.raises(TypeError, match=r"^ImageProcessor\.step_into\(\) takes from 4 to 5 "
                                        r"positional arguments but 6 were given$"):
        proc.step_into(1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError, match=r"^ImageProcessor\.repeat_last_lane_into\(\) takes 3 "
                                        r"positional arguments but 4 were given$"):
        proc.repeat_last_lane_into(1, 2, 3, 4)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'mask'$"):
        proc.reset_into(1, 2, 3, 4, mask=5)
    with pytest.raises(TypeError, match=r"got multiple values for argument 'stack'$"):
        proc.step_lane_into(1, 2, 3, 4, stack=5)
