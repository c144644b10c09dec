"""Read borrows of many frames on one base (frame lists of views of one
buffer): counted per frame, refused only by a writer whose bytes they share,
and all given back."""

import threading

import numpy as np
import pytest

import _env_trelkin_gorse as etg

LANES, RAW_H, RAW_W, OUT_H, OUT_W, FRAME_STACK = 64, 4, 2, 2, 1, 2
FRAME = RAW_H * RAW_W * 3
RING = FRAME_STACK * OUT_H * OUT_W


def processor():
    return etg.ImageProcessor(LANES, RAW_H, RAW_W, OUT_H, OUT_W, 1, [0, 0, 0, 0], False, 0,
                              "nearest", FRAME_STACK, "hwc", 2)


def one_buffer():
    """stack, then LANES frames, in one buffer: (stack, frames batch, buffer)."""
    buffer = np.random.default_rng(1).integers(0, 256, LANES * (RING + FRAME), dtype=np.uint8)
    stack = buffer[:LANES * RING].reshape(LANES, FRAME_STACK, OUT_H, OUT_W, 1)
    frames = buffer[LANES * RING:].reshape(LANES, RAW_H, RAW_W, 3)
    return stack, frames, buffer


def call(proc, current, stack, previous=None):
    heads = np.zeros(LANES, np.int64)
    output = np.zeros((LANES, OUT_H, OUT_W, FRAME_STACK), np.uint8)
    proc.step_frames_into(current, stack, heads, output, previous)
    return output


def test_frames_of_the_buffer_that_is_written_elsewhere_are_read():
    stack, frames, _ = one_buffer()
    proc = processor()
    same = call(proc, list(frames), stack.copy())
    # The same frame object many times, and the list twice: counted reads of one key.
    repeated = [frames[3]] * LANES
    call(proc, repeated, stack, repeated)
    np.testing.assert_array_equal(call(proc, list(frames), stack, list(frames)), same)


@pytest.mark.parametrize("overlap", ["first", "last", "straddling"])
def test_a_frame_that_shares_bytes_with_the_stack_is_refused(overlap):
    stack, frames, buffer = one_buffer()
    start = {"first": 0, "last": LANES * RING - FRAME, "straddling": LANES * RING - FRAME // 2}
    inside = buffer[start[overlap]:start[overlap] + FRAME].reshape(RAW_H, RAW_W, 3)
    previous = list(frames)
    previous[LANES // 2] = inside
    before = buffer.copy()
    proc = processor()
    with pytest.raises(SystemError, match="array borrow refused: previous conflicts with "
                                          "another argument"):
        call(proc, list(frames), stack, previous)
    np.testing.assert_array_equal(buffer, before)
    # Every frame read so far was given back: the whole buffer can be written.
    etg.preprocess_into(np.zeros((1, 2, 2, 3), np.uint8), buffer.reshape(1, -1, 1, 1),
                        [0, 0, 0, 0], False, 0, "nearest")


def test_threads_reading_frames_of_one_buffer_all_run():
    _, frames, _ = one_buffer()
    proc = processor()
    expected = call(proc, list(frames), np.zeros((LANES, FRAME_STACK, OUT_H, OUT_W, 1), np.uint8),
                    list(frames[::-1]))
    barrier = threading.Barrier(8)
    results, errors = [None] * 8, []

    def run(k):
        try:
            barrier.wait()
            for _ in range(20):
                stack = np.zeros((LANES, FRAME_STACK, OUT_H, OUT_W, 1), np.uint8)
                results[k] = call(proc, list(frames), stack, list(frames[::-1]))
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for result in results:
        np.testing.assert_array_equal(result, expected)
    # Every read was given back: the buffer can be written.
    etg.preprocess_into(np.zeros((1, 2, 2, 3), np.uint8), frames.reshape(1, -1, 1, 1),
                        [0, 0, 0, 0], False, 0, "nearest")
