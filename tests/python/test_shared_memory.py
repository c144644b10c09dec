"""Arrays that share memory without sharing an owner: two NumPy objects over
one buffer through np.frombuffer, a memoryview, as_strided or an
__array_interface__, and arrays of different element sizes laid over each
other. An output that shares a byte with another argument stops the call
during its conversions, before anything is written; arrays that share no
byte are accepted and give the bytes of separate arrays."""

import ctypes

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import _env_trelkin_gorse as etg

U8 = np.uint8
SMALL, LARGE = (1, 8, 8, 3), (1, 16, 16, 3)  # an upscale writes ahead of what it reads


def conflict(parameter):
    return f"array borrow refused: {parameter} conflicts with another argument"


class Interface:
    """An object that only describes memory: NumPy makes an array of it whose base is it."""

    def __init__(self, array):
        self.__array_interface__ = array.__array_interface__
        self.keep = array


# Each way gives (buffer as an array, a second array over all its bytes whose base
# chain does not reach the first).
def frombuffer_twice(nbytes):
    memory = bytearray(nbytes)
    return np.frombuffer(memory, U8), np.frombuffer(memory, U8)


def through_memoryview(nbytes):
    buffer = np.zeros(nbytes, U8)
    return buffer, np.asarray(memoryview(buffer))


def through_as_strided(nbytes):
    buffer = np.zeros(nbytes, U8)
    return buffer, as_strided(buffer, buffer.shape, buffer.strides)


def through_interface(nbytes):
    buffer = np.zeros(nbytes, U8)
    return buffer, np.asarray(Interface(buffer))


def through_ctypes(nbytes):
    buffer = np.zeros(nbytes, U8)
    return buffer, np.ctypeslib.as_array((ctypes.c_uint8 * nbytes).from_address(
        buffer.ctypes.data))


WAYS = {"frombuffer twice": frombuffer_twice, "memoryview": through_memoryview,
        "as_strided": through_as_strided, "__array_interface__": through_interface,
        "ctypes": through_ctypes}


def upscale(current, output):
    etg.preprocess_into(current, output, [0, 0, 0, 0], False, 0, "bilinear")


@pytest.mark.parametrize("way", sorted(WAYS))
def test_an_output_over_the_input_through_another_object_is_refused(way):
    first, second = WAYS[way](int(np.prod(LARGE)))
    small = np.random.default_rng(3).integers(0, 256, SMALL, dtype=U8)
    first[:small.size] = small.reshape(-1)
    saved = first.copy()
    current = first[:small.size].reshape(SMALL)
    output = second.reshape(LARGE)
    with pytest.raises(SystemError) as caught:
        upscale(current, output)
    assert str(caught.value) == conflict("output")
    assert caught.value.__notes__ == ["while processing 'output'"]
    np.testing.assert_array_equal(first, saved)
    # Both borrows were given back: the same memory serves separate calls again.
    expected = np.zeros(LARGE, U8)
    upscale(small, expected)
    upscale(current.copy(), output)
    np.testing.assert_array_equal(output, expected)


@pytest.mark.parametrize("way", sorted(WAYS))
def test_disjoint_parts_through_other_objects_are_accepted(way):
    first, second = WAYS[way](2 * int(np.prod(SMALL)))
    half = int(np.prod(SMALL))
    small = np.random.default_rng(4).integers(0, 256, SMALL, dtype=U8)
    first[:half] = small.reshape(-1)
    output = second[half:].reshape(SMALL)
    etg.preprocess_into(first[:half].reshape(SMALL), output, [0, 0, 0, 0], False, 0, "nearest")
    np.testing.assert_array_equal(output, small)


def narrow(buffer, offset, rank, stride):
    """A one-byte view of buffer at byte `offset` of the given rank, every stride
    `stride` (all extents 1, so it is contiguous whatever its strides)."""
    view = buffer[offset:offset + 1].reshape((1,) * rank)
    view.strides = (stride,) * rank
    return view


# (offset of the byte in the int64, strides of the one-byte arrays)
OVERLAYS = [(1, 8), (7, 8), (3, 2), (4, 0), (0, 16)]


@pytest.mark.parametrize("offset, stride", OVERLAYS)
def test_a_byte_inside_the_head_of_a_batch_step_is_refused(offset, stride):
    # One lane of 1x1 gray frames: the ring is one byte, laid inside the head.
    proc = etg.ImageProcessor(1, 2, 2, 1, 1, 1, [0, 0, 0, 0], False, 0, "nearest", 1, "hwc", 1)
    buffer = np.zeros(64, U8)
    heads = buffer[:8].view(np.int64)
    stack = narrow(buffer, offset, 5, stride)
    output = np.zeros((1, 1, 1, 1), U8)
    with pytest.raises(SystemError, match=conflict("heads")):
        proc.step_into(np.full((1, 2, 2, 3), 200, U8), stack, heads, output)
    assert not buffer.any() and not output.any()
    # The byte moved past the head: both are written as separate arrays.
    stack = narrow(buffer, 8 + offset, 5, stride)
    proc.step_into(np.full((1, 2, 2, 3), 200, U8), stack, heads, output)
    assert (stack.item(), heads.item(), output.item()) == (200, 0, 200)


@pytest.mark.parametrize("offset, stride", OVERLAYS)
def test_a_byte_inside_the_head_of_a_lane_step_is_refused(offset, stride):
    proc = etg.ImageProcessor(1, 2, 2, 1, 1, 1, [0, 0, 0, 0], False, 0, "nearest", 1, "hwc", 1)
    buffer = np.zeros(64, U8)
    head = buffer[16:24].view(np.int64)
    output = narrow(buffer, 16 + offset, 3, stride)
    with pytest.raises(SystemError, match=conflict("output")):
        proc.step_lane_into(np.full((2, 2, 3), 90, U8), np.zeros((1, 1, 1, 1), U8), head,
                            output)
    assert not buffer.any()


def test_the_most_negative_stride_is_keyed_and_refused_at_the_flat_view():
    # Two frames as far apart as a stride can put them: the borrow takes the
    # stride's magnitude without overflow, the flat view refuses the array.
    current = as_strided(np.zeros(8, U8), (2, 1, 1, 3), (-2**63, 3, 3, 1))
    output = np.zeros((2, 1, 1, 1), U8)
    with pytest.raises(TypeError, match="not contiguous"):
        etg.preprocess_into(current, output, [0, 0, 0, 0], False, 0, "area")
    assert not output.any()
