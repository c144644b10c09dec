"""reset_native_batch_into against the test engine with scripted lanes: mask
cases, the optional reset call, a failed reset, and the diagnostic texts of
both native batches."""

import re
import threading

import numpy as np
import pytest

from native_support import te
from native_support import (RESET_FAILED, STEP_FAILED, UNAVAILABLE, Arrays, TestEngine, calls_of,
                            expected_gray, make_processor, observation, random_frame,
                            random_palette, requires_native)

pytestmark = requires_native

DEFAULT = object()


class ResetScene:
    def __init__(self, monkeypatch, num_envs=4, frame_stack=4, layout="hwc", seed=0, **settings):
        self.n, self.fs, self.layout = num_envs, frame_stack, layout
        self.processor = make_processor(monkeypatch, num_envs, frame_stack, layout, **settings)
        self.engine = TestEngine(num_envs)
        self.arrays = Arrays(num_envs, frame_stack, layout, seed)
        rng = np.random.default_rng(seed + 200)
        self.frames = [random_frame(rng) for _ in range(num_envs)]
        self.palettes = [random_palette(rng) for _ in range(num_envs)]
        for lane in range(num_envs):
            self.engine.script_lane(lane, self.frames[lane], self.palettes[lane], 0)

    def reset(self, mask, reset=True, seeds=DEFAULT, **overrides):
        self.arrays.mask[:] = mask
        arguments = dict(self.engine.reset_arguments(reset), **self.arrays.reset())
        if seeds is DEFAULT:
            seeds = self.arrays.seeds if reset else None
        if seeds is not None:
            arguments["seeds"] = seeds
        arguments.update(overrides)
        return self.processor.reset_native_batch_into(**arguments)

    def expect(self, before, selected):
        """Selected lanes hold their frame's gray in every slot with head 0; the others
        keep ring and head; every observation is composed from its ring."""
        a = self.arrays
        for lane in range(self.n):
            if lane in selected:
                gray = expected_gray(self.frames[lane], self.palettes[lane])
                for slot in range(self.fs):
                    np.testing.assert_array_equal(a.stack[lane, slot, :, :, 0], gray)
                assert a.heads[lane] == 0
            else:
                np.testing.assert_array_equal(a.stack[lane], before["stack"][lane])
                assert a.heads[lane] == before["heads"][lane]
            np.testing.assert_array_equal(
                a.output[lane], observation(a.stack[lane], a.heads[lane], self.layout),
                err_msg=f"observation of {lane}")


@pytest.fixture
def scene(monkeypatch):
    made = []

    def make(**settings):
        made.append(ResetScene(monkeypatch, **settings))
        return made[-1]

    yield make
    for s in made:
        s.engine.close()


def lane_calls(log, lane):
    return [c.function for c in log if c.lane == lane and c.function not in
            (te.ERROR_CLEAR, te.ERROR_COPY)]


@pytest.mark.parametrize("layout", ["hwc", "chw"])
@pytest.mark.parametrize("fs", [1, 4])
@pytest.mark.parametrize("mask", [
    [False, False, False, False],
    [False, False, True, False],
    [True, False, True, True],
    [True, True, True, True],
])
@pytest.mark.parametrize("reset", ["given", "zero", "absent"])
def test_masked_lanes_restart_their_rings(scene, layout, fs, mask, reset):
    s = scene(layout=layout, frame_stack=fs)
    before = s.arrays.snapshot()
    if reset == "zero":
        result = s.reset(mask, reset=False, reset_address=0, seeds=s.arrays.seeds)
    else:
        result = s.reset(mask, reset=reset == "given")
    assert result is None
    selected = {i for i in range(s.n) if mask[i]}
    s.expect(before, selected)
    log = s.engine.log()
    caller = threading.get_ident()
    assert log[0].function == te.ERROR_CLEAR and log[0].thread == caller
    assert len(calls_of(log, te.ERROR_CLEAR)) == 1
    assert calls_of(log, te.ERROR_COPY) == []
    assert all(c.thread != caller for c in log[1:])
    for lane in range(s.n):
        expected = []
        if lane in selected:
            expected = ([te.RESET] if reset == "given" else []) + [te.FRAME, te.PALETTE]
        assert lane_calls(log, lane) == expected, lane
    for call in calls_of(log, te.RESET):
        assert call.seed == s.arrays.seeds[call.lane]
    assert s.processor.frame_cache_results() == bytes(s.n)


def test_reset_keeps_the_lane_cache(scene):
    s = scene()
    s.reset([True] * 4)
    frame = s.frames[1].copy()
    frame[100:110, 50:60] ^= 1
    s.engine.script_lane(1, frame, s.palettes[1], 0)
    s.frames[1] = frame
    before = s.arrays.snapshot()
    s.reset([True, True, False, True])
    s.expect(before, {0, 1, 3})
    # same frame for lanes 0 and 3; a different frame with the same palette for lane 1;
    # lane 2 was not preprocessed and keeps its byte
    assert s.processor.frame_cache_results() == bytes([1, 3, 0, 1])


@pytest.mark.parametrize("workers", [1, 4])
def test_failed_reset_leaves_its_lane_untouched(scene, workers):
    s = scene(workers=workers)
    s.engine.fail(te.RESET, 2, b"seed rejected")
    before = s.arrays.snapshot()
    with pytest.raises(RuntimeError, match="^" + re.escape(RESET_FAILED + "seed rejected") + "$"):
        s.reset([True] * 4)
    s.arrays.assert_unchanged(before, [2])
    for lane in (0, 1, 3):
        gray = expected_gray(s.frames[lane], s.palettes[lane])
        assert s.arrays.heads[lane] == 0
        for slot in range(s.fs):
            np.testing.assert_array_equal(s.arrays.stack[lane, slot, :, :, 0], gray)
    log = s.engine.log()
    assert lane_calls(log, 2) == [te.RESET]
    assert log[-1].function == te.ERROR_COPY and log[-1].thread == threading.get_ident()
    assert s.processor.frame_cache_results() == bytes(4)


@pytest.mark.parametrize("function", [te.FRAME, te.PALETTE])
def test_reset_null_address_fails_the_batch_without_a_read(scene, function):
    s = scene()
    s.engine.fail(function, 1)
    before = s.arrays.snapshot()
    text = f"native {function} function returned a null address for lane 1"
    with pytest.raises(RuntimeError, match="^" + re.escape(RESET_FAILED + text) + "$"):
        s.reset([True] * 4)
    s.arrays.assert_unchanged(before, [1])
    assert calls_of(s.engine.log(), te.ERROR_COPY) == []


# (diagnostic bytes added by the failing call, count error_copy returns, text)
DIAGNOSTICS = [
    (b"", None, UNAVAILABLE),
    (b"", 0, UNAVAILABLE),
    (b"lost \xc3\xa9tat", None, "lost \u00e9tat"),
    (b"bad \xff\xfe end", None, "bad \ufffd\ufffd end"),
    (b"cut \xc3", None, "cut \ufffd"),
    (b"abc", 5, "abc\x00\x00"),
    (b"abc", 2, "ab"),
    (b"x" * 3000, None, "x" * 2048),
    (b"y" * 100, 5000, "y" * 100 + "\x00" * 1948),
    (b"z" * 2048, 2**63, "z" * 2048),
    (b"a\x00b", None, "a\x00b"),
]


@pytest.mark.parametrize("batch", ["step", "reset"])
@pytest.mark.parametrize("diagnostic, count, text", DIAGNOSTICS,
                         ids=[f"{len(d)} bytes, count {c}" for d, c, _ in DIAGNOSTICS])
def test_diagnostic_text(monkeypatch, batch, diagnostic, count, text):
    processor = make_processor(monkeypatch, 2, 2)
    arrays = Arrays(2, 2)
    with TestEngine(2) as engine:
        rng = np.random.default_rng(1)
        for lane in range(2):
            engine.script_lane(lane, random_frame(rng), random_palette(rng), 0)
        engine.set_copy_count(count)
        if batch == "step":
            engine.fail(te.FINISH, 1, diagnostic)
            prefix = STEP_FAILED
            call = lambda: processor.step_native_batch_into(  # noqa: E731
                **engine.step_arguments(False, False), **arrays.step())
        else:
            engine.fail(te.RESET, 1, diagnostic)
            prefix = RESET_FAILED
            call = lambda: processor.reset_native_batch_into(  # noqa: E731
                **engine.reset_arguments(), **arrays.reset(), seeds=arrays.seeds)
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == prefix + text
        assert len(calls_of(engine.log(), te.ERROR_COPY)) == 1


def test_the_diagnostic_concerns_this_call_only(monkeypatch):
    processor = make_processor(monkeypatch, 2, 2)
    arrays = Arrays(2, 2)
    with TestEngine(2) as engine:
        engine.fail(te.FINISH, 0, b"first call")
        with pytest.raises(RuntimeError, match=re.escape("first call")):
            processor.step_native_batch_into(**engine.step_arguments(False, False),
                                             **arrays.step())
        engine.clear_failures()
        engine.fail(te.FINISH, 1, b"second call")
        with pytest.raises(RuntimeError, match="^" + re.escape(STEP_FAILED + "second call") + "$"):
            processor.step_native_batch_into(**engine.step_arguments(False, False),
                                             **arrays.step())
