"""Sizes near 2^64 at construction and in preprocess_into, each in a process
with a 2 GiB address-space limit: a size whose tables cannot exist is an
internal fault at once (never a wrapped size that a table then outgrows), and
sizes whose tables are small just work."""

import os
import subprocess
import sys
import textwrap

import pytest

import _env_trelkin_gorse as etg

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's shadow memory does not fit the address-space limit")

M = 2**64 - 1
PRODUCT = "SystemError: internal fault at checked.h"
TOO_LARGE = "SystemError: cannot create std::vector larger than max_size()"
SPECIAL = dict(raw_height=240, raw_width=320, out_height=84, out_width=84)

RUN = """
    import resource
    import numpy as np
    import _env_trelkin_gorse as etg

    limit = 2 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    VALID = dict(num_envs=2, raw_height=12, raw_width=10, out_height=6, out_width=5,
                 out_channels=1, crop=[0, 0, 0, 0], mask_crop=False, crop_fill=0,
                 algorithm="area", frame_stack=4, layout="hwc", num_threads=2)

    def zero_strided(shape):
        return np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), shape, (0,) * len(shape),
                                               writeable=True)

    try:
        {call}
        print("ok")
    except Exception as error:
        print(f"{{type(error).__name__}}: {{error}}")
"""


def run(call):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(etg.__file__))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(RUN).format(call=call)],
                            env=env, capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return result.stdout.strip()


CONSTRUCTION = [
    (dict(raw_width=M), PRODUCT),
    (dict(raw_height=M), PRODUCT),
    (dict(raw_width=M, algorithm="nearest"), "ok"),
    (dict(raw_height=M, raw_width=M, algorithm="bilinear"), "ok"),
    (dict(out_height=M), PRODUCT),
    (dict(out_width=2**63), PRODUCT),
    (dict(out_width=M, algorithm="nearest"), TOO_LARGE),
    (dict(out_height=2**62, algorithm="bilinear"), TOO_LARGE),
    (dict(raw_height=2**33, raw_width=3, out_height=1, out_width=1),
     "SystemError: internal fault at plan.cpp"),
    (dict(raw_height=2**32, raw_width=2**32, crop=[2**32 - 1, 0, 2**32 - 1, 0]), PRODUCT),
    (dict(crop=[M, M, 0, 0]), "ValueError: crop must preserve at least one source pixel"),
    (dict(frame_stack=M, out_channels=3), "ok"),
    (dict(num_envs=M, num_threads=M), "ok"),
    (dict(SPECIAL, num_envs=M), "SystemError: internal fault at lane_cache.cpp"),
]


@pytest.mark.parametrize("changes, outcome", CONSTRUCTION, ids=[str(c[0]) for c in CONSTRUCTION])
def test_construction_with_extreme_sizes(changes, outcome):
    assert run(f"etg.ImageProcessor(**{{**VALID, **{changes!r}}})").startswith(outcome)


# (current shape, output shape, algorithm): zero-strided arrays take no memory.
PREPROCESS = [
    ((1, 2**31, 1, 3), (1, 2**33, 1, 1), "area", PRODUCT),
    ((1, 2**30, 2**30, 3), (1, 2, 2, 1), "area", "SystemError: internal fault at plan.cpp"),
    ((1, 2**30, 2**30, 3), (1, 2, 2, 1), "nearest",
     "TypeError: The given array is not contiguous or is misaligned."),
    ((1, 2, 2, 3), (1, 2**62, 1, 1), "nearest", TOO_LARGE),
    ((1, 2, 2, 3), (1, 1, 2**60, 3), "bilinear", TOO_LARGE),
    ((2**59, 2, 2, 3), (2**59, 1, 1, 1), "area",
     "TypeError: The given array is not contiguous or is misaligned."),
]


@pytest.mark.parametrize("current, output, algorithm, outcome", PREPROCESS,
                         ids=[f"{c[0]}->{c[1]}-{c[2]}" for c in PREPROCESS])
def test_preprocess_into_with_extreme_sizes(current, output, algorithm, outcome):
    assert run(f"etg.preprocess_into(zero_strided({current}), zero_strided({output}), "
               f"[0, 0, 0, 0], False, 0, {algorithm!r})").startswith(outcome)
