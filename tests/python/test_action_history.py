"""ActionHistory: the class object, construction, the four methods with their
checks and holds, and long histories against a plain Python model."""

import gc
import math
import re
import struct
import sys
import weakref

import numpy as np
import pytest

import _env_trelkin_gorse as etg

ActionHistory = etg.ActionHistory
NONCONTIGUOUS = "The given array is not contiguous or is misaligned."
LANES, WIDTH = 4, 3
METHODS = ["append", "clear", "replace_lane", "lane"]
SIGNATURES = {"append": "($self, actions)", "clear": "($self, mask)",
              "replace_lane": "($self, lane, actions)", "lane": "($self, lane)"}


def rows(seed, lanes=LANES, width=WIDTH, steps=None):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((lanes if steps is None else steps, width))


def misaligned(shape):
    count = int(np.prod(shape))
    return np.ndarray(shape, np.float64, buffer=bytearray(8 * count + 1), offset=1)


def contents(history, lanes=LANES):
    return [history.lane(i) for i in range(lanes)]


@pytest.fixture
def history():
    """Four lanes of width 3 with two recorded steps."""
    made = ActionHistory(LANES, WIDTH)
    made.append(rows(1))
    made.append(rows(2))
    return made


def test_class_object():
    assert ActionHistory.__module__ == "builtins"
    assert ActionHistory.__name__ == ActionHistory.__qualname__ == "ActionHistory"
    assert ActionHistory.__text_signature__ == "(num_envs, action_width)"
    assert not ActionHistory.__doc__  # the docstring is the signature alone
    defined = [name for name in ActionHistory.__dict__ if not name.startswith("__")]
    assert defined == METHODS
    for name, signature in SIGNATURES.items():
        method = getattr(ActionHistory, name)
        assert method.__text_signature__ == signature
        assert not method.__doc__
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (ActionHistory,), {})
    made = ActionHistory(1, 1)
    assert not hasattr(made, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(made)
    assert not gc.is_tracked(made)


def test_release_gives_back_the_class_references():
    gc.collect()
    references = sys.getrefcount(ActionHistory)
    for _ in range(200):
        made = ActionHistory(8, 2)
        made.append(rows(3, 8, 2))
        del made
    with pytest.raises(ValueError):
        ActionHistory(0, 1)
    gc.collect()
    assert sys.getrefcount(ActionHistory) == references


POSITIVE = "num_envs and action_width must be positive"
CONSTRUCTION = [
    # (case, args, kwargs, exception, message or None for the interpreter's own, notes)
    ("no lanes", (0, 3), {}, ValueError, POSITIVE, []),
    ("no width", (4, 0), {}, ValueError, POSITIVE, []),
    ("negative lanes", (-1, 3), {}, OverflowError, None, ["while processing 'num_envs'"]),
    ("negative width beside zero lanes", (0, -1), {}, OverflowError, None,
     ["while processing 'action_width'"]),
    ("float width", (4, 3.0), {}, TypeError, None, ["while processing 'action_width'"]),
    ("lanes beyond 64 bits", (2**64, 3), {}, OverflowError, None,
     ["while processing 'num_envs'"]),
    ("nothing", (), {}, TypeError, "ActionHistory.__new__() missing 2 required positional "
     "arguments: 'num_envs' and 'action_width'", []),
    ("three positional", (1, 2, 3), {}, TypeError,
     "ActionHistory.__new__() takes 2 positional arguments but 3 were given", []),
    ("unexpected keyword", (1,), {"width": 2}, TypeError,
     "ActionHistory.__new__() got an unexpected keyword argument 'width'", []),
    ("given twice", (1, 2), {"num_envs": 1}, TypeError,
     "ActionHistory.__new__() got multiple values for argument 'num_envs'", []),
]


@pytest.mark.parametrize("args, kwargs, error, message, notes", [c[1:] for c in CONSTRUCTION],
                         ids=[c[0] for c in CONSTRUCTION])
def test_construction_errors(args, kwargs, error, message, notes):
    with pytest.raises(error) as caught:
        ActionHistory(*args, **kwargs)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == notes


def test_construction_by_keyword_and_index_objects():
    made = ActionHistory(action_width=np.uint8(2), num_envs=np.int64(3))
    assert contents(made, 3) == [[], [], []]
    with pytest.raises(IndexError, match="^lane is out of range$"):
        made.lane(3)


def test_a_lane_list_too_long_to_size_is_an_internal_fault():
    with pytest.raises(SystemError, match=re.escape("num_envs <= history.histories.max_size()")):
        ActionHistory(2**63, 1)


def test_append_and_lane_return_python_floats_oldest_first(history):
    a, b = rows(1), rows(2)
    for i in range(LANES):
        lane = history.lane(i)
        assert lane == [a[i].tolist(), b[i].tolist()]
        assert all(type(value) is float for step in lane for value in step)
    assert ActionHistory(LANES, WIDTH).lane(2) == []
    assert history.lane(lane=np.uint64(3)) == [a[3].tolist(), b[3].tolist()]


def test_values_keep_their_bits():
    made = ActionHistory(1, 3)
    payload = struct.unpack("<d", struct.pack("<Q", 0x7FF00000DEADBEEF))[0]
    made.append(np.array([[payload, -0.0, -math.inf]]))
    (step,) = made.lane(0)
    assert struct.pack("<d", step[0]) == struct.pack("<Q", 0x7FF00000DEADBEEF)
    assert math.copysign(1.0, step[1]) == -1.0 and step[1] == 0.0
    assert step[2] == -math.inf


APPEND_ERRORS = [
    # (case, actions, exception, message, notes)
    ("narrow", np.zeros((LANES, 2)), ValueError, "actions must have shape (4, 3)", []),
    ("one lane short", np.zeros((LANES - 1, WIDTH)), ValueError,
     "actions must have shape (4, 3)", []),
    ("float32", np.zeros((LANES, WIDTH), np.float32), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", ["while processing 'actions'"]),
    ("rank 1", np.zeros(LANES * WIDTH), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", ["while processing 'actions'"]),
    ("list", [[0.0] * WIDTH] * LANES, TypeError, "'list' object is not an instance of 'ndarray'",
     ["while processing 'actions'"]),
    ("None", None, TypeError, "'None' is not an instance of 'ndarray'",
     ["while processing 'actions'"]),
    ("fortran order", np.asfortranarray(rows(5)), TypeError, NONCONTIGUOUS, []),
    ("transposed", rows(5, WIDTH, LANES).T, TypeError, NONCONTIGUOUS, []),
    ("misaligned", misaligned((LANES, WIDTH)), TypeError, NONCONTIGUOUS, []),
]


@pytest.mark.parametrize("actions, error, message, notes", [c[1:] for c in APPEND_ERRORS],
                         ids=[c[0] for c in APPEND_ERRORS])
def test_append_errors_leave_the_history_unchanged(history, actions, error, message, notes):
    before = contents(history)
    with pytest.raises(error) as caught:
        history.append(actions)
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == notes
    assert contents(history) == before
    history.append(rows(6))  # the hold and the borrow were given back
    assert history.lane(0)[-1] == rows(6)[0].tolist()


LANE_ERRORS = [
    # (case, lane, exception, message or None for the interpreter's own, notes)
    ("one past the end", LANES, IndexError, "lane is out of range", []),
    ("far past the end", 2**64 - 1, IndexError, "lane is out of range", []),
    ("negative", -1, OverflowError, None, ["while processing 'lane'"]),
    ("float", 1.0, TypeError, None, ["while processing 'lane'"]),
    ("None", None, TypeError, None, ["while processing 'lane'"]),
]


@pytest.mark.parametrize("lane, error, message, notes", [c[1:] for c in LANE_ERRORS],
                         ids=[c[0] for c in LANE_ERRORS])
def test_lane_errors(history, lane, error, message, notes):
    with pytest.raises(error) as caught:
        history.lane(lane)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == notes


def test_replace_lane_gives_the_lane_its_new_steps(history):
    before = contents(history)
    new = rows(7, steps=5)
    history.replace_lane(1, new)
    assert history.lane(1) == new.tolist()
    history.append(rows(8))
    assert history.lane(1) == new.tolist() + [rows(8)[1].tolist()]
    assert history.lane(0) == before[0] + [rows(8)[0].tolist()]
    history.replace_lane(actions=new[1:3], lane=2)
    assert history.lane(2) == new[1:3].tolist()


EMPTY_REPLACEMENTS = [
    ("contiguous", np.zeros((0, WIDTH))),
    ("strided", np.zeros((0, 2 * WIDTH))[:, ::2]),
    ("fortran order", np.asfortranarray(np.zeros((0, WIDTH)))),
]


@pytest.mark.parametrize("actions", [c[1] for c in EMPTY_REPLACEMENTS],
                         ids=[c[0] for c in EMPTY_REPLACEMENTS])
def test_replace_lane_with_no_steps_empties_it(history, actions):
    before = contents(history)
    history.replace_lane(1, actions)
    assert history.lane(1) == []
    assert contents(history) == before[:1] + [[]] + before[2:]


REPLACE_ERRORS = [
    # (case, lane, actions, exception, message or None, notes)
    ("narrow", 1, np.zeros((5, 2)), ValueError, "actions must have shape (steps, 3)", []),
    ("lane checked before width", 4, np.zeros((5, 2)), IndexError, "lane is out of range", []),
    ("negative lane", -1, np.zeros((5, 3)), OverflowError, None, ["while processing 'lane'"]),
    ("conversions before the lane check", 4, np.zeros((5, 3), np.float32), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", ["while processing 'actions'"]),
    ("rank 3", 1, np.zeros((5, 3, 1)), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", ["while processing 'actions'"]),
    ("not contiguous", 1, np.zeros((5, 6))[:, ::2], TypeError, NONCONTIGUOUS, []),
]


@pytest.mark.parametrize("lane, actions, error, message, notes", [c[1:] for c in REPLACE_ERRORS],
                         ids=[c[0] for c in REPLACE_ERRORS])
def test_replace_lane_errors_leave_the_history_unchanged(history, lane, actions, error, message,
                                                         notes):
    before = contents(history)
    with pytest.raises(error) as caught:
        history.replace_lane(lane, actions)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == notes
    assert contents(history) == before


def test_replace_lane_parsing():
    made = ActionHistory(2, 1)
    with pytest.raises(TypeError) as caught:
        made.replace_lane(0, np.zeros((1, 1)), 3)
    assert str(caught.value) == "ActionHistory.replace_lane() takes 2 positional arguments but " \
                                "3 were given"
    with pytest.raises(TypeError) as caught:
        made.replace_lane(0)
    assert str(caught.value) == "ActionHistory.replace_lane() missing 1 required positional " \
                                "argument: 'actions'"


def test_clear_empties_the_masked_lanes(history):
    before = contents(history)
    history.clear(np.array([True, False, True, False]))
    assert contents(history) == [[], before[1], [], before[3]]
    history.append(rows(9))
    after = contents(history)
    assert after[0] == [rows(9)[0].tolist()]
    assert after[2] == [rows(9)[2].tolist()]
    assert after[1] == before[1] + [rows(9)[1].tolist()]
    assert after[3] == before[3] + [rows(9)[3].tolist()]


CLEAR_ERRORS = [
    # (case, mask, exception, message, notes)
    ("short", np.ones(3, bool), ValueError, "mask must have shape (4,)", []),
    ("long", np.ones(5, bool), ValueError, "mask must have shape (4,)", []),
    ("int8", np.ones(4, np.int8), TypeError, "'ndarray' object is not an instance of 'ndarray'",
     ["while processing 'mask'"]),
    ("rank 2", np.ones((4, 1), bool), TypeError,
     "'ndarray' object is not an instance of 'ndarray'", ["while processing 'mask'"]),
    ("list", [True] * 4, TypeError, "'list' object is not an instance of 'ndarray'",
     ["while processing 'mask'"]),
    ("not contiguous", np.ones(8, bool)[::2], TypeError, NONCONTIGUOUS, []),
]


@pytest.mark.parametrize("mask, error, message, notes", [c[1:] for c in CLEAR_ERRORS],
                         ids=[c[0] for c in CLEAR_ERRORS])
def test_clear_errors_leave_the_history_unchanged(history, mask, error, message, notes):
    before = contents(history)
    with pytest.raises(error) as caught:
        history.clear(mask)
    assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == notes
    assert contents(history) == before


class CallsBack:
    """An index whose __index__ first calls into the history it is passed to."""

    def __init__(self, call, value=1):
        self.call = call
        self.value = value

    def __index__(self):
        self.call()
        return self.value


# (case, outer call, inner call, message of the inner call's RuntimeError)
REENTRANT = [
    ("lane inside replace_lane", lambda h, i: h.replace_lane(i, rows(10, steps=2)),
     lambda h: h.lane(0), "Already mutably borrowed"),
    ("append inside replace_lane", lambda h, i: h.replace_lane(i, rows(10, steps=2)),
     lambda h: h.append(rows(11)), "Already borrowed"),
    ("clear inside lane", lambda h, i: h.lane(i), lambda h: h.clear(np.ones(LANES, bool)),
     "Already borrowed"),
]


@pytest.mark.parametrize("outer, inner, message", [c[1:] for c in REENTRANT],
                         ids=[c[0] for c in REENTRANT])
def test_a_callback_into_the_same_history_meets_the_hold(history, outer, inner, message):
    before = contents(history)
    with pytest.raises(RuntimeError) as caught:
        outer(history, CallsBack(lambda: inner(history)))
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'lane'"]
    assert contents(history) == before
    # The outer hold was given back.
    history.replace_lane(0, rows(12, steps=1))
    assert history.lane(0) == rows(12, steps=1).tolist()


def test_lane_inside_lane_shares_the_hold(history):
    seen = []
    assert history.lane(CallsBack(lambda: seen.append(history.lane(2)), 2)) == seen[0]


def test_many_appends_keep_every_value():
    lanes, width, steps = 64, 18, 600
    made = ActionHistory(lanes, width)
    model = [[] for _ in range(lanes)]
    rng = np.random.default_rng(13)
    for step in range(steps):
        actions = rng.standard_normal((lanes, width))
        made.append(actions)
        for i in range(lanes):
            model[i].append(actions[i].tolist())
        if step == steps // 2:
            mask = rng.random(lanes) < 0.25
            made.clear(mask)
            for i in np.nonzero(mask)[0]:
                model[i] = []
    assert contents(made, lanes) == model
