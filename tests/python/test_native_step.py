"""step_native_batch_into against the test engine with scripted lanes: the
order and threads of the native calls, the reset sweep and its threshold,
terminal lanes, the unchanged-frame shortcut, heads, failed calls and their
diagnostics, and the faults that must not crash the process."""

import re
import threading

import numpy as np
import pytest

from native_support import te
from native_support import (STEP_FAILED, UNAVAILABLE, Arrays, TestEngine, calls_of,
                            expected_gray, make_processor, next_slot, observation, random_frame,
                            random_palette, requires_native, thread_name)

pytestmark = requires_native

DEFAULT = object()

ALL_DYNAMIC = (1 << 49) - 1
WORKER_NAME = "env-trelkin-gor"  # the first 15 bytes of the pool threads' names


class Scene:
    """A processor, a test engine whose lanes are all scripted with their own random
    frame and palette (status 0), and the caller arrays."""

    def __init__(self, monkeypatch, num_envs=8, frame_stack=4, layout="hwc", seed=0,
                 **settings):
        self.n, self.fs, self.layout = num_envs, frame_stack, layout
        self.processor = make_processor(monkeypatch, num_envs, frame_stack, layout, **settings)
        self.engine = TestEngine(num_envs)
        self.arrays = Arrays(num_envs, frame_stack, layout, seed)
        rng = np.random.default_rng(seed + 100)
        self.frames = [random_frame(rng) for _ in range(num_envs)]
        self.palettes = [random_palette(rng) for _ in range(num_envs)]
        for lane in range(num_envs):
            self.script(lane, status=0)

    def close(self):
        self.engine.close()

    def script(self, lane, status=0, frame=None, background=(1, ALL_DYNAMIC)):
        if frame is not None:
            self.frames[lane] = frame
        self.engine.script_lane(lane, self.frames[lane], self.palettes[lane], status, background)

    def step(self, background=False, reset_start=False, seeds=DEFAULT, **overrides):
        arguments = dict(self.engine.step_arguments(background, reset_start),
                         **self.arrays.step())
        if seeds is DEFAULT:
            seeds = self.arrays.seeds if reset_start else None
        if seeds is not None:
            arguments["reset_seeds"] = seeds
        arguments.update(overrides)
        return self.processor.step_native_batch_into(**arguments)

    def expect_stepped(self, before, lane, slot_bytes=None):
        """Lane's ring holds slot_bytes (default: the gray of its frame) in the slot after
        its old head, the head moved there, and its observation is recomposed."""
        new = next_slot(before["heads"][lane], self.fs)
        expected_ring = before["stack"][lane].copy()
        if slot_bytes is None:
            slot_bytes = expected_gray(self.frames[lane], self.palettes[lane])
        expected_ring[new, :, :, 0] = slot_bytes
        a = self.arrays
        np.testing.assert_array_equal(a.stack[lane], expected_ring, err_msg=f"ring of {lane}")
        assert a.heads[lane] == new
        np.testing.assert_array_equal(a.output[lane], observation(a.stack[lane], new, self.layout),
                                      err_msg=f"observation of {lane}")

    def stepped_or_unchanged(self, before, lane):
        """A lane of a failed batch was either fully advanced or left untouched."""
        if self.arrays.heads[lane] == before["heads"][lane]:
            self.arrays.assert_unchanged({k: before[k] for k in ("stack", "heads", "output")},
                                         [lane])
        else:
            self.expect_stepped(before, lane)


@pytest.fixture
def scene(monkeypatch):
    made = []

    def make(**settings):
        made.append(Scene(monkeypatch, **settings))
        return made[-1]

    yield make
    for s in made:
        s.close()


def lane_calls(log, lane):
    return [c.function for c in log if c.lane == lane and c.function not in
            (te.ERROR_CLEAR, te.START, te.ERROR_COPY)]


@pytest.mark.parametrize("layout", ["hwc", "chw"])
@pytest.mark.parametrize("address, announced, fetched", [
    (False, False, False),
    (False, True, False),
    (True, False, False),
    (True, True, True),
])
def test_call_order_threads_and_bytes(scene, layout, address, announced, fetched):
    s = scene(layout=layout)
    status = te.background_status(7) if announced else 0
    for lane in range(s.n):
        s.script(lane, status=status)
    before = s.arrays.snapshot()
    assert s.step(background=address) is False
    log = s.engine.log()
    caller = threading.get_ident()
    assert [c.function for c in log[:2]] == [te.ERROR_CLEAR, te.START]
    assert all(c.thread == caller for c in log[:2])
    assert len(calls_of(log, te.ERROR_CLEAR)) == 1 and len(calls_of(log, te.START)) == 1
    assert calls_of(log, te.ERROR_COPY) == [] and calls_of(log, te.RESET_START) == []
    expected = [te.FINISH, te.FRAME, te.PALETTE] + ([te.BACKGROUND] if fetched else [])
    for lane in range(s.n):
        assert lane_calls(log, lane) == expected, lane
    for call in log[2:]:
        assert call.thread != caller
        assert thread_name(call.native_thread).startswith(WORKER_NAME)
    for lane in range(s.n):
        s.expect_stepped(before, lane)
    s.arrays.assert_unchanged({k: before[k] for k in ("terminal_indexed", "terminal_palettes")})
    assert s.processor.frame_cache_results() == bytes(s.n)


def test_one_worker_runs_every_lane_on_the_pool(scene):
    s = scene(workers=1)
    s.step()
    log = s.engine.log()
    threads = {c.thread for c in log[2:]}
    assert len(threads) == 1 and threading.get_ident() not in threads
    assert [c.lane for c in calls_of(log, te.FINISH)] == list(range(s.n))


TERMINAL_LANES = (1, 5)


@pytest.mark.parametrize("threshold, error_lane, address, resets", [
    (None, None, "given", False),   # default 16 with 8 lanes
    ("0", None, "given", True),
    ("1", None, "given", True),
    ("8", None, "given", True),     # reached by the last lane counted
    ("8", 3, "given", False),       # above the 7 counted lanes
    ("0", 3, "given", True),        # sweeps go on after an error
    ("9", None, "given", False),    # above num_envs: 16
    ("0", None, "zero", False),
    ("0", None, "absent", False),
], ids=lambda v: str(v))
def test_reset_sweep_threshold(scene, threshold, error_lane, address, resets):
    s = scene(threshold=threshold)
    for lane in TERMINAL_LANES:
        s.script(lane, status=te.TERMINAL)
    if error_lane is not None:
        s.engine.fail(te.FINISH, error_lane, b"lane lost")
    arguments = {}
    if address == "zero":
        arguments = dict(reset_start_address=0, reset_seeds=s.arrays.seeds)
    if error_lane is None:
        assert s.step(reset_start=address == "given", **arguments) is True
    else:
        with pytest.raises(RuntimeError, match="^" + re.escape(STEP_FAILED + "lane lost") + "$"):
            s.step(reset_start=address == "given", **arguments)
    log = s.engine.log()
    started = calls_of(log, te.RESET_START)
    if not resets:
        assert started == []
        return
    assert sorted(c.lane for c in started) == list(TERMINAL_LANES)
    for call in started:
        assert call.seed == s.arrays.seeds[call.lane]
        assert call.thread != threading.get_ident()
        palette = calls_of(log, te.PALETTE, call.lane)
        assert len(palette) == 1 and palette[0].sequence < call.sequence


@pytest.mark.parametrize("frame_sequence", [False, True])
@pytest.mark.parametrize("warm", [False, True], ids=["fresh lane", "preprocessed lane"])
def test_frame_unchanged(scene, frame_sequence, warm):
    s = scene(frame_sequence=frame_sequence)
    lane = 2
    old_frame = s.frames[lane]
    if warm:
        s.step()
    s.script(lane, status=te.FRAME_UNCHANGED | te.background_status(3),
             frame=random_frame(np.random.default_rng(9)))
    results = s.processor.frame_cache_results()
    s.engine.clear_log()
    before = s.arrays.snapshot()
    s.step(background=True)
    log = s.engine.log()
    if frame_sequence:
        assert lane_calls(log, lane) == [te.FINISH]
        kept = expected_gray(old_frame, s.palettes[lane]) if warm else np.zeros((84, 84))
        s.expect_stepped(before, lane, kept)
        assert s.processor.frame_cache_results()[lane] == results[lane]
    else:
        assert lane_calls(log, lane) == [te.FINISH, te.FRAME, te.PALETTE, te.BACKGROUND]
        s.expect_stepped(before, lane)
        assert s.processor.frame_cache_results()[lane] == (3 if warm else 0)
    for other in set(range(s.n)) - {lane}:
        s.expect_stepped(before, other)


@pytest.mark.parametrize("fs, head, bits, slot", [
    (4, 2, te.TERMINAL, 3),
    (4, 2, te.TRUNCATED, 3),
    (4, 2, te.TERMINAL | te.TRUNCATED, 3),
    (4, 3, te.TERMINAL, 0),
    (1, 0, te.TERMINAL, 0),
])
def test_terminal_lane_repeats_its_newest_frame(scene, fs, head, bits, slot):
    s = scene(frame_stack=fs, num_envs=4)
    lane = 3
    s.step(background=True)   # every lane has run its cache once
    s.arrays.heads[lane] = head
    s.script(lane, status=bits | te.FRAME_UNCHANGED | te.background_status(1))
    s.engine.clear_log()
    before = s.arrays.snapshot()
    assert s.step(background=True) is True
    a = s.arrays
    np.testing.assert_array_equal(a.terminal_indexed[lane], s.frames[lane])
    np.testing.assert_array_equal(a.terminal_palettes[lane], s.palettes[lane])
    ring = before["stack"][lane].copy()
    ring[slot] = ring[head]
    np.testing.assert_array_equal(a.stack[lane], ring)
    assert a.heads[lane] == slot
    np.testing.assert_array_equal(a.output[lane], observation(ring, slot, s.layout))
    assert lane_calls(s.engine.log(), lane) == [te.FINISH, te.FRAME, te.PALETTE]
    others = [i for i in range(s.n) if i != lane]
    s.arrays.assert_unchanged({k: before[k] for k in ("terminal_indexed", "terminal_palettes")},
                              others)
    for other in others:
        s.expect_stepped(before, other)
    # the terminal lane's cache was not touched: still its first (rebuilt) call
    assert s.processor.frame_cache_results() == bytes([1, 1, 1, 0])


@pytest.mark.parametrize("fs, head, slot", [
    (4, -1, 0),
    (4, -2, 3),
    (4, 5, 2),
    (4, 2**63 - 1, 0),
    (3, -1, 0),          # 2^64 - 1 + 1 wraps to 0 before the modulo
    (1, 0, 0),
    (1, -1, 0),
    (1, 7, 0),
])
def test_heads_are_read_unsigned(scene, fs, head, slot):
    s = scene(frame_stack=fs, num_envs=2)
    s.arrays.heads[:] = head
    before = s.arrays.snapshot()
    s.step()
    for lane in range(s.n):
        assert next_slot(head, fs) == slot
        s.expect_stepped(before, lane)


@pytest.mark.parametrize("head", [4, -1, 2**62])
def test_terminal_lane_without_a_slot_head_is_an_internal_fault(scene, head):
    s = scene(num_envs=4)
    lane = 1
    s.arrays.heads[lane] = head
    s.script(lane, status=te.TERMINAL)
    before = s.arrays.snapshot()
    with pytest.raises(SystemError, match=re.escape("terminal lane head < frame_stack")):
        s.step()
    s.arrays.assert_unchanged({k: before[k] for k in ("stack", "heads", "output")}, [lane])
    assert len(calls_of(s.engine.log(), te.FINISH)) == s.n
    assert calls_of(s.engine.log(), te.ERROR_COPY) == []


@pytest.mark.parametrize("error_lane", [0, 3, 7])
@pytest.mark.parametrize("workers", [1, 4])
def test_error_in_one_lane(scene, error_lane, workers):
    s = scene(workers=workers)
    terminal = [lane for lane in (1, 6) if lane != error_lane]
    for lane in terminal:
        s.script(lane, status=te.TERMINAL)
    s.engine.fail(te.FINISH, error_lane, f"lane {error_lane} broke")
    before = s.arrays.snapshot()
    with pytest.raises(RuntimeError,
                       match="^" + re.escape(f"{STEP_FAILED}lane {error_lane} broke") + "$"):
        s.step()
    log = s.engine.log()
    assert sorted(c.lane for c in calls_of(log, te.FINISH)) == list(range(s.n))
    assert lane_calls(log, error_lane) == [te.FINISH]
    assert log[-1].function == te.ERROR_COPY and log[-1].thread == threading.get_ident()
    assert len(calls_of(log, te.ERROR_COPY)) == 1
    for lane in terminal:
        np.testing.assert_array_equal(s.arrays.terminal_indexed[lane], s.frames[lane])
        np.testing.assert_array_equal(s.arrays.terminal_palettes[lane], s.palettes[lane])
    s.arrays.assert_unchanged(before, [error_lane])
    for lane in set(range(s.n)) - {error_lane} - set(terminal):
        s.stepped_or_unchanged(before, lane)
    if workers == 1 and error_lane == 0:
        # the error came first: no lane was advanced
        s.arrays.assert_unchanged({k: before[k] for k in ("stack", "heads", "output")})


def test_terminal_and_error_bits_mean_error_only(scene):
    s = scene(num_envs=4)
    s.script(2, status=te.TERMINAL | te.ERROR)
    before = s.arrays.snapshot()
    with pytest.raises(RuntimeError, match="^" + re.escape(STEP_FAILED + UNAVAILABLE) + "$"):
        s.step()
    s.arrays.assert_unchanged(before, [2])
    assert lane_calls(s.engine.log(), 2) == [te.FINISH]


def test_start_failure_touches_no_lane(scene):
    s = scene(num_envs=4)
    s.engine.fail(te.START, 0, b"no start")
    before = s.arrays.snapshot()
    with pytest.raises(RuntimeError, match="^" + re.escape(STEP_FAILED + "no start") + "$"):
        s.step(reset_start=True)
    s.arrays.assert_unchanged(before)
    assert [c.function for c in s.engine.log()] == [te.ERROR_CLEAR, te.START, te.ERROR_COPY]
    assert all(c.thread == threading.get_ident() for c in s.engine.log())


def test_start_status_bits_other_than_error_are_ignored(scene):
    s = scene(num_envs=2)
    s.engine.set_start_status(te.TERMINAL | te.FRAME_UNCHANGED | te.background_status(9))
    before = s.arrays.snapshot()
    assert s.step() is False
    for lane in range(s.n):
        s.expect_stepped(before, lane)


def test_failed_reset_start_fails_the_batch(scene):
    s = scene(num_envs=4, threshold="0")
    s.script(1, status=te.TERMINAL)
    s.script(2, status=te.TERMINAL)
    s.engine.fail(te.RESET_START, 1, b"reset refused")
    with pytest.raises(RuntimeError, match="^" + re.escape(STEP_FAILED + "reset refused") + "$"):
        s.step(reset_start=True)
    started = calls_of(s.engine.log(), te.RESET_START)
    assert sorted(c.lane for c in started) == [1, 2]


@pytest.mark.parametrize("function, lane, terminal", [
    (te.FRAME, 2, False),
    (te.PALETTE, 2, False),
    (te.BACKGROUND, 2, False),
    (te.FRAME, 1, True),
    (te.PALETTE, 3, True),
])
def test_null_address_fails_the_batch_without_a_read(scene, function, lane, terminal):
    s = scene(num_envs=4)
    status = te.background_status(5) | (te.TERMINAL if terminal else 0)
    s.script(lane, status=status)
    s.engine.fail(function, lane)
    before = s.arrays.snapshot()
    text = f"native {function} function returned a null address for lane {lane}"
    with pytest.raises(RuntimeError, match="^" + re.escape(STEP_FAILED + text) + "$"):
        s.step(background=True)
    s.arrays.assert_unchanged(before, [lane])
    # no status carried the error bit: the engine's diagnostic is not asked for
    assert calls_of(s.engine.log(), te.ERROR_COPY) == []


def test_null_address_and_engine_error_are_both_reported(scene):
    s = scene(num_envs=4, workers=1)
    s.engine.fail(te.FINISH, 0, b"first")
    s.script(2, status=te.TERMINAL)  # fetched even after the error flag is set
    s.engine.fail(te.FRAME, 2)
    with pytest.raises(RuntimeError, match="^" + re.escape(
            STEP_FAILED + "first; native frame function returned a null address for lane 2")
            + "$"):
        s.step()


def test_reset_start_address_zero_is_never_called(scene):
    s = scene(num_envs=4, threshold="0")
    s.script(0, status=te.TERMINAL)
    assert s.step(reset_start_address=0, reset_seeds=s.arrays.seeds) is True
    assert calls_of(s.engine.log(), te.RESET_START) == []


def test_background_address_zero_is_never_called(scene):
    s = scene(num_envs=4)
    for lane in range(s.n):
        s.script(lane, status=te.background_status(lane))
    before = s.arrays.snapshot()
    s.step(background_address=0)
    assert calls_of(s.engine.log(), te.BACKGROUND) == []
    for lane in range(s.n):
        s.expect_stepped(before, lane)


def test_no_terminal_lane_leaves_the_terminal_arrays(scene):
    s = scene(num_envs=4)
    before = s.arrays.snapshot()
    assert s.step(reset_start=True) is False
    s.arrays.assert_unchanged({k: before[k] for k in ("terminal_indexed", "terminal_palettes")})


def test_threads_calling_one_processor(monkeypatch):
    """Eight Python threads step one processor with their own engines and arrays."""
    processor = make_processor(monkeypatch, 3, 2, shared_tiles=True)
    barrier = threading.Barrier(8)
    failures = []

    def run(index):
        rng = np.random.default_rng(index)
        arrays = Arrays(3, 2, seed=index)
        with TestEngine(3) as engine:
            frames = [random_frame(rng, colours=4) for _ in range(3)]
            palette = random_palette(rng)
            barrier.wait()
            for step in range(6):
                for lane in range(3):
                    frames[lane][rng.integers(0, 240), :] = step % 4
                    engine.script_lane(lane, frames[lane], palette, 0)
                heads = arrays.heads.copy()
                processor.step_native_batch_into(**engine.step_arguments(False, False),
                                                 **arrays.step())
                for lane in range(3):
                    slot = next_slot(heads[lane], 2)
                    if not np.array_equal(arrays.stack[lane, slot, :, :, 0],
                                          expected_gray(frames[lane], palette)):
                        failures.append((index, step, lane))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
