"""Argument checks of the native batch methods: each check fails with its own
message while every later check is broken too (so the order shows), and a
failed check writes nothing and makes no native call."""

import re

import numpy as np
import pytest

from native_support import (GEOMETRY, NONCONTIGUOUS, Arrays, TestEngine, make_processor,
                            output_shape, requires_native)

pytestmark = requires_native

N = 4
FS = 4
STEP_PAIRING = "native reset-start address and lane seeds must be supplied together"
RESET_PAIRING = "native reset address and lane seeds must be supplied together"
STEP_STACK = "stack or heads has an invalid shape"
STEP_OUTPUT = "output has an invalid shape"
RESET_SHAPES = "native reset arrays have invalid shapes"


def strided(array):
    """A non-contiguous view with array's shape and contents."""
    wide = np.zeros(array.shape[:-1] + (2 * array.shape[-1],), dtype=array.dtype)
    view = wide[..., ::2]
    view[...] = array
    return view


# Processors that fail the geometry check (constructor overrides).
NOT_INDEXED = {
    "bilinear": dict(algorithm="bilinear"),
    "nearest": dict(algorithm="nearest"),
    "rgb": dict(channels=3),
    "out 84x85": dict(out=(84, 85)),
    "out 85x84": dict(out=(85, 84)),
    "raw 240x321": dict(raw=(240, 321)),
    "raw 241x320": dict(raw=(241, 320)),
}


class StepCall:
    """One step_native_batch_into call whose pieces the cases break."""

    def __init__(self, arrays, engine):
        self.arrays = arrays
        self.addresses = engine.step_arguments(background=True, reset_start=True)
        self.seeds = arrays.seeds
        self.overrides = {}

    def arguments(self):
        arguments = dict(self.addresses, **self.arrays.step(), reset_seeds=self.seeds)
        arguments.update(self.overrides)
        return arguments


# Each check, broken one way, by editing a StepCall; each touches an argument
# that the case's own breakage left alone, so a case can break its own check
# and all later ones at once.
def break_heads(call):
    call.overrides["heads"] = np.zeros(N + 1, dtype=np.int64)


def break_terminal_indexed(call):
    call.overrides["terminal_indexed"] = np.zeros((N, 240, 321), dtype=np.uint8)


def break_pairing(call):
    call.seeds = call.seeds[:-1].copy()


def break_contiguity(call):
    for name in ("terminal_palettes", "output"):
        if name not in call.overrides:
            call.overrides[name] = strided(getattr(call.arrays, name))
            return


def break_address(call):
    call.addresses["error_copy_address"] = 0


# The zero-address refusal comes after the other checks.
STEP_LATER = [break_heads, break_terminal_indexed, break_pairing, break_contiguity, break_address]


def step_cases():
    """(id, processor overrides, own breakage, first later check broken, error, message)."""
    for name, settings in NOT_INDEXED.items():
        yield name, settings, None, 0, ValueError, GEOMETRY
    stack_or_heads = {
        "stack frame_stack + 1": lambda c: c.overrides.update(
            stack=np.zeros((N, FS + 1, 84, 84, 1), np.uint8)),
        "stack lanes + 1": lambda c: c.overrides.update(
            stack=np.zeros((N + 1, FS, 84, 84, 1), np.uint8)),
        "stack three channels": lambda c: c.overrides.update(
            stack=np.zeros((N, FS, 84, 84, 3), np.uint8)),
        "stack 84x85": lambda c: c.overrides.update(stack=np.zeros((N, FS, 84, 85, 1), np.uint8)),
        "heads lanes + 1": break_heads,
        "heads lanes - 1": lambda c: c.overrides.update(heads=np.zeros(N - 1, np.int64)),
    }
    for name, own in stack_or_heads.items():
        yield name, {}, own, 1, ValueError, STEP_STACK
    outputs = {
        "output chw for hwc": lambda c: c.overrides.update(
            output=np.zeros(output_shape(N, FS, "chw"), np.uint8)),
        "output frame_stack + 1": lambda c: c.overrides.update(
            output=np.zeros(output_shape(N, FS + 1, "hwc"), np.uint8)),
        "output lanes + 1": lambda c: c.overrides.update(
            output=np.zeros(output_shape(N + 1, FS, "hwc"), np.uint8)),
        "terminal_indexed 240x321": break_terminal_indexed,
        "terminal_indexed lanes - 1": lambda c: c.overrides.update(
            terminal_indexed=np.zeros((N - 1, 240, 320), np.uint8)),
        "terminal_palettes 256x4": lambda c: c.overrides.update(
            terminal_palettes=np.zeros((N, 256, 4), np.uint8)),
        "terminal_palettes 255x3": lambda c: c.overrides.update(
            terminal_palettes=np.zeros((N, 255, 3), np.uint8)),
    }
    for name, own in outputs.items():
        yield name, {}, own, 2, ValueError, STEP_OUTPUT
    pairings = {
        "address without seeds": lambda c: setattr(c, "seeds", None),
        "seeds without address": lambda c: c.addresses.pop("reset_start_address"),
        "seeds lanes - 1": break_pairing,
        "seeds lanes + 1": lambda c: setattr(c, "seeds", np.zeros(N + 1, np.uint32)),
        "address 0 without seeds": lambda c: (c.addresses.update(reset_start_address=0),
                                              setattr(c, "seeds", None)),
    }
    for name, own in pairings.items():
        yield name, {}, own, 3, ValueError, STEP_PAIRING
    for name in ("reset_seeds", "stack", "heads", "output", "terminal_indexed",
                 "terminal_palettes"):
        def own(c, name=name):
            if name == "reset_seeds":
                c.seeds = np.zeros(2 * N, np.uint32)[::2]
            else:
                c.overrides[name] = strided(getattr(c.arrays, name))
        yield f"{name} not contiguous", {}, own, 4, TypeError, NONCONTIGUOUS


def run_failing_check(method, arrays, engine, call, error, message):
    """The call is refused with exactly message, writes nothing and calls nothing native."""
    before = arrays.snapshot()
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        method(**call.arguments())
    arrays.assert_unchanged(before)
    assert engine.log() == []


@pytest.mark.parametrize("name, settings, own, later, error, message",
                         list(step_cases()), ids=[c[0] for c in step_cases()])
def test_step_checks_in_order(monkeypatch, name, settings, own, later, error, message):
    processor = make_processor(monkeypatch, N, FS, **settings)
    arrays = Arrays(N, FS)
    with TestEngine(N) as engine:
        call = StepCall(arrays, engine)
        if own is not None:
            own(call)
        for breakage in STEP_LATER[later:]:
            breakage(call)
        run_failing_check(processor.step_native_batch_into, arrays, engine, call, error, message)


STEP_REQUIRED = ("start_address", "finish_address", "frame_address", "palette_address",
                 "error_clear_address", "error_copy_address")
RESET_REQUIRED = ("frame_address", "palette_address", "error_clear_address",
                  "error_copy_address")


@pytest.mark.parametrize("parameter", STEP_REQUIRED)
def test_step_refuses_a_required_address_of_zero(monkeypatch, parameter):
    processor = make_processor(monkeypatch, N, FS)
    arrays = Arrays(N, FS)
    with TestEngine(N) as engine:
        call = StepCall(arrays, engine)
        call.addresses[parameter] = 0
        run_failing_check(processor.step_native_batch_into, arrays, engine, call, ValueError,
                          f"{parameter} must not be 0")


@pytest.mark.parametrize("parameter, value, error, text", [
    ("context", 1.5, TypeError, None),
    ("context", -1, OverflowError, None),
    ("finish_address", "1", TypeError, None),
    ("heads", np.zeros(N, np.int32), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    ("stack", np.zeros((N, FS, 84, 84), np.uint8), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    ("terminal_palettes", None, TypeError, "'None' is not an instance of 'ndarray'"),
    ("reset_seeds", np.zeros(N, np.int64), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    ("background_address", 2.0, TypeError, None),
])
def test_step_conversion_errors_name_the_argument(monkeypatch, parameter, value, error, text):
    # conversions come before every check: the processor fails the geometry check
    processor = make_processor(monkeypatch, N, FS, algorithm="bilinear")
    arrays = Arrays(N, FS)
    with TestEngine(N) as engine:
        call = StepCall(arrays, engine)
        call.overrides[parameter] = value
        before = arrays.snapshot()
        with pytest.raises(error, match=None if text is None else "^" + re.escape(text) + "$") \
                as caught:
            processor.step_native_batch_into(**call.arguments())
        assert caught.value.__notes__ == [f"while processing '{parameter}'"]
        arrays.assert_unchanged(before)
        assert engine.log() == []


def test_step_output_passed_as_stack_breaks_the_array_rule(monkeypatch):
    processor = make_processor(monkeypatch, N, 1, layout="chw")
    arrays = Arrays(N, 1, "chw")
    with TestEngine(N) as engine:
        call = StepCall(arrays, engine)
        call.overrides["output"] = arrays.stack.reshape(N, 1, 84, 84)
        before = arrays.snapshot()
        with pytest.raises(SystemError):
            processor.step_native_batch_into(**call.arguments())
        arrays.assert_unchanged(before)
        assert engine.log() == []


class ResetCall:
    def __init__(self, arrays, engine):
        self.arrays = arrays
        self.addresses = engine.reset_arguments(reset=True)
        self.seeds = arrays.seeds
        self.overrides = {}

    def arguments(self):
        arguments = dict(self.addresses, **self.arrays.reset(), seeds=self.seeds)
        arguments.update(self.overrides)
        return arguments


def reset_break_shapes(call):
    call.overrides["heads"] = np.zeros(N + 1, np.int64)


def reset_break_pairing(call):
    call.seeds = np.zeros(N + 1, np.uint32)


def reset_break_contiguity(call):
    for name in ("output", "stack"):
        if name not in call.overrides:
            call.overrides[name] = strided(getattr(call.arrays, name))
            return


RESET_LATER = [reset_break_shapes, reset_break_pairing, reset_break_contiguity, break_address]


def reset_cases():
    for name, settings in NOT_INDEXED.items():
        yield name, settings, None, 0, ValueError, GEOMETRY
    shapes = {
        "mask lanes + 1": lambda c: c.overrides.update(mask=np.ones(N + 1, bool)),
        "mask lanes - 1": lambda c: c.overrides.update(mask=np.ones(N - 1, bool)),
        "stack frame_stack + 1": lambda c: c.overrides.update(
            stack=np.zeros((N, FS + 1, 84, 84, 1), np.uint8)),
        "stack three channels": lambda c: c.overrides.update(
            stack=np.zeros((N, FS, 84, 84, 3), np.uint8)),
        "heads lanes + 1": reset_break_shapes,
        "output chw for hwc": lambda c: c.overrides.update(
            output=np.zeros(output_shape(N, FS, "chw"), np.uint8)),
        "output lanes - 1": lambda c: c.overrides.update(
            output=np.zeros(output_shape(N - 1, FS, "hwc"), np.uint8)),
    }
    for name, own in shapes.items():
        yield name, {}, own, 1, ValueError, RESET_SHAPES
    pairings = {
        "address without seeds": lambda c: setattr(c, "seeds", None),
        "seeds without address": lambda c: c.addresses.pop("reset_address"),
        "seeds lanes + 1": reset_break_pairing,
        "seeds lanes - 1": lambda c: setattr(c, "seeds", np.zeros(N - 1, np.uint32)),
    }
    for name, own in pairings.items():
        yield name, {}, own, 2, ValueError, RESET_PAIRING
    for name in ("mask", "seeds", "stack", "heads", "output"):
        def own(c, name=name):
            if name == "seeds":
                c.seeds = np.zeros(2 * N, np.uint32)[::2]
            else:
                c.overrides[name] = strided(getattr(c.arrays, name))
        yield f"{name} not contiguous", {}, own, 3, TypeError, NONCONTIGUOUS


@pytest.mark.parametrize("name, settings, own, later, error, message",
                         list(reset_cases()), ids=[c[0] for c in reset_cases()])
def test_reset_checks_in_order(monkeypatch, name, settings, own, later, error, message):
    processor = make_processor(monkeypatch, N, FS, **settings)
    arrays = Arrays(N, FS)
    with TestEngine(N) as engine:
        call = ResetCall(arrays, engine)
        if own is not None:
            own(call)
        for breakage in RESET_LATER[later:]:
            breakage(call)
        run_failing_check(processor.reset_native_batch_into, arrays, engine, call, error, message)


@pytest.mark.parametrize("parameter", RESET_REQUIRED)
def test_reset_refuses_a_required_address_of_zero(monkeypatch, parameter):
    processor = make_processor(monkeypatch, N, FS)
    arrays = Arrays(N, FS)
    with TestEngine(N) as engine:
        call = ResetCall(arrays, engine)
        call.addresses[parameter] = 0
        run_failing_check(processor.reset_native_batch_into, arrays, engine, call, ValueError,
                          f"{parameter} must not be 0")


@pytest.mark.parametrize("parameter, value", [
    ("mask", np.ones(N, np.uint8)),
    ("seeds", np.zeros(N, np.int32)),
    ("stack", np.zeros((N, FS, 84, 84, 1), np.int8)),
])
def test_reset_conversion_errors_name_the_argument(monkeypatch, parameter, value):
    processor = make_processor(monkeypatch, N, FS, algorithm="nearest")
    arrays = Arrays(N, FS)
    with TestEngine(N) as engine:
        call = ResetCall(arrays, engine)
        call.overrides[parameter] = value
        before = arrays.snapshot()
        with pytest.raises(TypeError, match="^" + re.escape(
                "'ndarray' object is not an instance of 'ndarray'") + "$") as caught:
            processor.reset_native_batch_into(**call.arguments())
        assert caught.value.__notes__ == [f"while processing '{parameter}'"]
        arrays.assert_unchanged(before)
        assert engine.log() == []


def test_signatures():
    import _env_trelkin_gorse as etg
    assert etg.ImageProcessor.step_native_batch_into.__text_signature__ == (
        "($self, context, start_address, finish_address, frame_address, palette_address, "
        "error_clear_address, error_copy_address, stack, heads, output, terminal_indexed, "
        "terminal_palettes, background_address=None, reset_start_address=None, "
        "reset_seeds=None)")
    assert etg.ImageProcessor.reset_native_batch_into.__text_signature__ == (
        "($self, context, frame_address, palette_address, error_clear_address, "
        "error_copy_address, mask, stack, heads, output, reset_address=None, seeds=None)")
    assert etg.ImageProcessor.frame_cache_results.__text_signature__ == "($self)"


@pytest.mark.parametrize("settings, expected", [
    (dict(), bytes(N)),
    (dict(algorithm="bilinear"), bytes(N)),
    (dict(channels=3), bytes(N)),
    (dict(out=(84, 85)), b""),
    (dict(raw=(240, 321)), b""),
])
def test_frame_cache_results_before_any_batch(monkeypatch, settings, expected):
    processor = make_processor(monkeypatch, N, FS, **settings)
    assert processor.frame_cache_results() == expected
    with pytest.raises(TypeError):
        processor.frame_cache_results(1)
