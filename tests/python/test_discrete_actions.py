"""ImageProcessor.prepare_discrete_actions_into: table rows copied bit for bit,
the memo that skips an identical repeat, the partial write at a bad index, and
the checks before anything is written."""

import gc
import re
import sys

import numpy as np
import pytest

import _env_trelkin_gorse as etg

LANES, ROWS, WIDTH = 4, 18, 3
NONCONTIGUOUS = "The given array is not contiguous or is misaligned."
SHAPES = "discrete action arrays have invalid shapes"
RANGE = "actions must be in [0, 17]"
NO_ROWS = "actions must index a table row, but the table has no rows"
SENTINEL = 1234.5


def make_processor(lanes=LANES):
    return etg.ImageProcessor(lanes, 12, 10, 6, 5, 1, [0, 0, 0, 0], False, 0, "area", 2, "hwc", 1)


def table(rows=ROWS, width=WIDTH, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, width))


def output(lanes=LANES, width=WIDTH):
    return np.full((lanes, width), SENTINEL)


def actions(*values):
    return np.array(values, np.int64)


@pytest.fixture
def proc():
    return make_processor()


def test_rows_are_copied_and_an_identical_repeat_writes_nothing(proc):
    rows, out, chosen = table(), output(), actions(0, 17, 5, 5)
    assert proc.prepare_discrete_actions_into(chosen, rows, out) is None
    np.testing.assert_array_equal(out, rows[chosen])
    out[2, 1] = -7.0
    proc.prepare_discrete_actions_into(chosen, rows, out)
    assert out[2, 1] == -7.0
    # The table is not part of the memo's key either.
    proc.prepare_discrete_actions_into(actions(0, 17, 5, 5), table(seed=1), out)
    assert out[2, 1] == -7.0


def test_another_output_array_is_written_and_becomes_the_memo(proc):
    rows, first, chosen = table(), output(), actions(0, 17, 5, 5)
    proc.prepare_discrete_actions_into(chosen, rows, first)
    first[0, 0] = -1.0
    second = output()
    proc.prepare_discrete_actions_into(chosen, rows, second)
    np.testing.assert_array_equal(second, rows[chosen])
    # The memo now names the second array, so the first is written again.
    proc.prepare_discrete_actions_into(chosen, rows, first)
    np.testing.assert_array_equal(first, rows[chosen])


@pytest.mark.parametrize("first_width, second_width", [(3, 6), (6, 3), (2, 1), (0, 3)])
def test_an_output_at_the_same_address_with_another_width_is_written(proc, first_width,
                                                                      second_width):
    # One buffer seen as rows of two widths: the same address, other rows.
    memory = np.full(LANES * max(first_width, second_width), SENTINEL)
    chosen = actions(0, 17, 5, 5)
    narrow = memory[:LANES * first_width].reshape(LANES, first_width)
    proc.prepare_discrete_actions_into(chosen, table(width=first_width), narrow)
    wide = memory[:LANES * second_width].reshape(LANES, second_width)
    rows = table(width=second_width, seed=2)
    proc.prepare_discrete_actions_into(chosen, rows, wide)
    np.testing.assert_array_equal(wide, rows[chosen])
    # The memo now holds the second width: an identical repeat writes nothing.
    wide[1, 0] = -3.0
    proc.prepare_discrete_actions_into(chosen, rows, wide)
    assert wide[1, 0] == -3.0


def test_a_new_array_at_the_address_of_a_freed_one_is_written(proc):
    # Freed and allocated again, an output of one size usually gets the same
    # address: the memo keeps its array alive, so the next one cannot.
    rows, chosen = table(), actions(0, 17, 5, 5)
    for _ in range(20):
        out = np.zeros((LANES, WIDTH))
        proc.prepare_discrete_actions_into(chosen, rows, out)
        np.testing.assert_array_equal(out, rows[chosen])
        del out


def test_the_memo_holds_its_output_until_another_takes_over():
    proc = make_processor()
    rows, chosen = table(), actions(1, 2, 3, 4)
    first, second = output(), output()
    base = sys.getrefcount(first)
    proc.prepare_discrete_actions_into(chosen, rows, first)
    assert sys.getrefcount(first) == base + 1
    proc.prepare_discrete_actions_into(chosen, rows, first)  # skipped
    with pytest.raises(ValueError):
        proc.prepare_discrete_actions_into(actions(0, 0, 0, 99), rows, second)
    assert (sys.getrefcount(first), sys.getrefcount(second)) == (base + 1, base)
    proc.prepare_discrete_actions_into(chosen, rows, second)
    assert (sys.getrefcount(first), sys.getrefcount(second)) == (base, base + 1)
    del proc
    gc.collect()
    assert sys.getrefcount(second) == base


def test_changed_actions_are_written(proc):
    rows, out = table(), output()
    proc.prepare_discrete_actions_into(actions(0, 1, 2, 3), rows, out)
    proc.prepare_discrete_actions_into(actions(0, 1, 2, 4), rows, out)
    np.testing.assert_array_equal(out, rows[[0, 1, 2, 4]])


def test_a_bad_index_stops_the_rows_there_and_keeps_the_memo(proc):
    rows, out = table(), output()
    complete = actions(3, 4, 5, 6)
    proc.prepare_discrete_actions_into(complete, rows, out)
    saved = out.copy()
    with pytest.raises(ValueError) as caught:
        proc.prepare_discrete_actions_into(actions(0, 18, 1, 2), rows, out)
    assert str(caught.value) == RANGE
    assert not getattr(caught.value, "__notes__", None)
    np.testing.assert_array_equal(out[0], rows[0])
    np.testing.assert_array_equal(out[1:], saved[1:])
    # The memo still describes the complete call: repeating it writes nothing.
    proc.prepare_discrete_actions_into(complete, rows, out)
    np.testing.assert_array_equal(out[0], rows[0])
    np.testing.assert_array_equal(out[1:], saved[1:])


@pytest.mark.parametrize("chosen", [(-1, 0, 0, 0), (0, 0, 0, -1), (0, 0, 0, 2**63 - 1)],
                         ids=["first negative", "last negative", "largest"])
def test_out_of_range_actions(proc, chosen):
    rows, out = table(), output()
    with pytest.raises(ValueError, match=f"^{re.escape(RANGE)}$"):
        proc.prepare_discrete_actions_into(actions(*chosen), rows, out)
    bad = next(i for i, a in enumerate(chosen) if not 0 <= a < ROWS)
    np.testing.assert_array_equal(out[:bad], rows[list(chosen[:bad])])
    assert (out[bad:] == SENTINEL).all()


@pytest.mark.parametrize("rows, message", [(1, "actions must be in [0, 0]"), (0, NO_ROWS)],
                         ids=["one row", "no rows"])
def test_small_tables(proc, rows, message):
    out = output()
    with pytest.raises(ValueError) as caught:
        proc.prepare_discrete_actions_into(actions(0, 0, 1, 0), table(rows), out)
    assert str(caught.value) == message
    assert (out[2:] == SENTINEL).all()
    if rows == 0:
        assert (out == SENTINEL).all()  # every action is rejected


def test_rows_without_values_are_still_range_checked(proc):
    out = np.zeros((LANES, 0))
    proc.prepare_discrete_actions_into(actions(0, 17, 3, 3), np.zeros((ROWS, 0)), out)
    with pytest.raises(ValueError, match=f"^{re.escape(RANGE)}$"):
        proc.prepare_discrete_actions_into(actions(0, 18, 3, 3), np.zeros((ROWS, 0)), out)
    with pytest.raises(ValueError, match=f"^{NO_ROWS}$"):
        proc.prepare_discrete_actions_into(actions(0, 0, 0, 0), np.zeros((0, 0)), out)


def test_bit_patterns_arrive_unchanged(proc):
    patterns = np.array([
        0x7FF8000000000000, 0x7FF0000000000001, 0x7FF4DEADBEEF0123, 0xFFF8000000000777,
        0x8000000000000000, 0x0000000000000001, 0x7FF0000000000000, 0xFFF0000000000000,
        0x3FF0000000000000,
    ], np.uint64)
    rng = np.random.default_rng(5)
    bits = rng.integers(0, 2**63, (ROWS, WIDTH), dtype=np.uint64) | (
        rng.integers(0, 2, (ROWS, WIDTH), dtype=np.uint64) << np.uint64(63))
    bits.flat[:len(patterns)] = patterns
    rows = bits.view(np.float64)
    out = output()
    chosen = actions(0, 1, 2, 17)
    proc.prepare_discrete_actions_into(chosen, rows, out)
    np.testing.assert_array_equal(out.view(np.uint64), bits[chosen])


SHAPE_ERRORS = [
    # (case, actions, table, output)
    ("output one value wider", actions(0, 1, 2, 3), table(), output(width=WIDTH + 1)),
    ("output one lane short", actions(0, 1, 2, 3), table(), output(lanes=LANES - 1)),
    ("one action too many", actions(0, 1, 2, 3, 4), table(), output()),
    ("no actions", actions(), table(), output()),
]

CONVERSION_ERRORS = [
    # (case, actions, table, output, argument)
    ("int32 actions", actions(0, 1, 2, 3).astype(np.int32), table(), output(), "actions"),
    ("uint64 actions", actions(0, 1, 2, 3).astype(np.uint64), table(), output(), "actions"),
    ("actions of rank 2", actions(0, 1, 2, 3)[None], table(), output(), "actions"),
    ("float32 table", actions(0, 1, 2, 3), table().astype(np.float32), output(), "table"),
    ("table of rank 1", actions(0, 1, 2, 3), table()[0], output(), "table"),
    ("float32 output", actions(0, 1, 2, 3), table(), output().astype(np.float32), "output"),
    ("output of rank 3", actions(0, 1, 2, 3), table(), output()[None], "output"),
    ("list of actions", [0, 1, 2, 3], table(), output(), "actions"),
]

VIEW_ERRORS = [
    ("actions not contiguous", actions(0, 9, 1, 9, 2, 9, 3, 9)[::2], table(), output()),
    ("table in fortran order", actions(0, 1, 2, 3), np.asfortranarray(table()), output()),
    ("output not contiguous", actions(0, 1, 2, 3), table(), output(width=6)[:, ::2]),
]


def assert_failed_call_wrote_nothing(proc, args, error, message, notes):
    saved = [np.array(a, copy=True) for a in args]
    with pytest.raises(error) as caught:
        proc.prepare_discrete_actions_into(*args)
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", []) == notes
    for array, before in zip(args, saved):
        np.testing.assert_array_equal(array, before)


@pytest.mark.parametrize("args", [c[1:] for c in SHAPE_ERRORS], ids=[c[0] for c in SHAPE_ERRORS])
def test_shape_errors(proc, args):
    assert_failed_call_wrote_nothing(proc, args, ValueError, SHAPES, [])


@pytest.mark.parametrize("case", CONVERSION_ERRORS, ids=[c[0] for c in CONVERSION_ERRORS])
def test_conversion_errors_name_the_argument(proc, case):
    *args, argument = case[1:]
    message = ("'list' object is not an instance of 'ndarray'" if isinstance(args[0], list)
               else "'ndarray' object is not an instance of 'ndarray'")
    assert_failed_call_wrote_nothing(proc, args, TypeError, message,
                                     [f"while processing '{argument}'"])


@pytest.mark.parametrize("args", [c[1:] for c in VIEW_ERRORS], ids=[c[0] for c in VIEW_ERRORS])
def test_flat_view_errors(proc, args):
    assert_failed_call_wrote_nothing(proc, args, TypeError, NONCONTIGUOUS, [])


def test_a_failed_check_leaves_the_memo_alone(proc):
    rows, out, chosen = table(), output(), actions(0, 17, 5, 5)
    proc.prepare_discrete_actions_into(chosen, rows, out)
    out[0, 0] = -3.0
    with pytest.raises(ValueError, match=SHAPES):
        proc.prepare_discrete_actions_into(actions(1, 1, 1), rows, out)
    proc.prepare_discrete_actions_into(chosen, rows, out)
    assert out[0, 0] == -3.0


def test_output_sharing_memory_with_the_table_breaks_the_array_rule(proc):
    rows = table(LANES)
    before = rows.copy()
    with pytest.raises(SystemError) as caught:
        proc.prepare_discrete_actions_into(actions(0, 1, 2, 3), rows, rows)
    assert str(caught.value) == "array borrow refused: output conflicts with another argument"
    assert caught.value.__notes__ == ["while processing 'output'"]
    np.testing.assert_array_equal(rows, before)


def test_parsing(proc):
    rows, out = table(), output()
    proc.prepare_discrete_actions_into(output=out, table=rows, actions=actions(1, 2, 3, 4))
    np.testing.assert_array_equal(out, rows[[1, 2, 3, 4]])
    with pytest.raises(TypeError) as caught:
        proc.prepare_discrete_actions_into(actions(1, 2, 3, 4))
    assert str(caught.value) == ("ImageProcessor.prepare_discrete_actions_into() missing 2 "
                                 "required positional arguments: 'table' and 'output'")
    with pytest.raises(TypeError) as caught:
        proc.prepare_discrete_actions_into(actions(1, 2, 3, 4), rows, out, None)
    assert str(caught.value) == ("ImageProcessor.prepare_discrete_actions_into() takes 3 "
                                 "positional arguments but 4 were given")
