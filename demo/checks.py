"""Checks of the module's outputs against plain NumPy, so that a broken build
cannot draw a pretty picture: the newest ring frame of a lane against the
slow reference of the test suite (tests/python/reference.py), and the stacked
observation against the ring read oldest first."""

import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import reference  # noqa: E402


class DemoFailure(Exception):
    pass


def ring_order(head, frame_stack):
    return (int(head) + 1 + np.arange(frame_stack)) % frame_stack


def observation_frames(output, frame_stack, layout):
    """One lane's gray observation as (frame_stack, 84, 84), oldest first."""
    return output.transpose(2, 0, 1) if layout == "hwc" else output


def expect_equal(what, got, expected):
    if got.shape != expected.shape:
        raise DemoFailure(f"{what}: shape {got.shape}, expected {expected.shape}")
    wrong = np.count_nonzero(got != expected)
    if wrong:
        raise DemoFailure(f"{what}: {wrong} of {got.size} bytes differ from plain NumPy")


def check_lane(road, lane, stack, heads, output, frame_stack, layout, source, previous=None):
    """source (and previous) are the lane's last RGB frame(s), (H, W, 3)."""
    head = int(heads[lane])
    if not 0 <= head < frame_stack:
        raise DemoFailure(f"{road}: lane {lane} has head {head}")
    newest = reference.preprocess_frame(source, 84, 84, 1, previous=previous)[..., 0]
    expect_equal(f"{road}: lane {lane}'s newest frame", stack[lane, head, :, :, 0], newest)
    frames = stack[lane, ring_order(head, frame_stack), :, :, 0]
    expect_equal(f"{road}: lane {lane}'s stacked observation",
                 observation_frames(output[lane], frame_stack, layout), frames)


def check_reset_lane(road, lane, stack, heads):
    if int(heads[lane]) != 0 or not (stack[lane] == stack[lane, 0]).all():
        raise DemoFailure(f"{road}: reset lane {lane} does not hold its first frame in "
                          "every slot with head 0")
