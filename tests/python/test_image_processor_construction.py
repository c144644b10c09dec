"""ImageProcessor class and construction: the class object, the constructor's
parsing, conversions and checks, the pool size rule read back from the
process's thread names, and release."""

import gc
import os
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _env_trelkin_gorse as etg
import reference

ImageProcessor = etg.ImageProcessor
U8 = np.uint8

PARAMETERS = ["num_envs", "raw_height", "raw_width", "out_height", "out_width", "out_channels",
              "crop", "mask_crop", "crop_fill", "algorithm", "frame_stack", "layout",
              "num_threads", "optimized_profile"]
VALID = dict(num_envs=2, raw_height=12, raw_width=10, out_height=6, out_width=5, out_channels=1,
             crop=[0, 0, 0, 0], mask_crop=False, crop_fill=0, algorithm="area", frame_stack=4,
             layout="hwc", num_threads=2)
WORKER_PREFIX = "env-trelkin-gor"  # the 15 bytes of "env-trelkin-gorse-image-<i>" the OS keeps

METHOD_TABLE = ["frame_cache_results", "prepare_discrete_actions_into", "step_into",
                "step_frames_into", "step_lane_into", "step_indexed_lane_into",
                "step_native_batch_into", "reset_native_batch_into", "reset_indexed_lane_into",
                "repeat_last_lane_into", "reset_into", "reset_frames_into"]
SIGNATURES = {
    "frame_cache_results": "($self)",
    "prepare_discrete_actions_into": "($self, actions, table, output)",
    "step_into": "($self, current, stack, heads, output, previous=None)",
    "step_frames_into": "($self, current, stack, heads, output, previous=None)",
    "step_lane_into": "($self, current, stack, head, output)",
    "step_indexed_lane_into": "($self, current, palette, stack, head, output)",
    "step_native_batch_into": "($self, context, start_address, finish_address, frame_address, "
                              "palette_address, error_clear_address, error_copy_address, stack, "
                              "heads, output, terminal_indexed, terminal_palettes, "
                              "background_address=None, reset_start_address=None, "
                              "reset_seeds=None)",
    "reset_native_batch_into": "($self, context, frame_address, palette_address, "
                               "error_clear_address, error_copy_address, mask, stack, heads, "
                               "output, reset_address=None, seeds=None)",
    "reset_indexed_lane_into": "($self, current, palette, stack, head, output)",
    "repeat_last_lane_into": "($self, stack, head, output)",
    "reset_into": "($self, current, stack, heads, output, reset_mask)",
    "reset_frames_into": "($self, current, stack, heads, output, reset_mask)",
}


def build(**changes):
    return ImageProcessor(**{**VALID, **changes})


def test_class_object():
    assert ImageProcessor.__module__ == "builtins"
    assert ImageProcessor.__name__ == ImageProcessor.__qualname__ == "ImageProcessor"
    assert ImageProcessor.__text_signature__ == "(" + ", ".join(PARAMETERS[:-1]) + \
        ", optimized_profile=False)"
    assert not ImageProcessor.__doc__  # the docstring is the signature alone
    for name, signature in SIGNATURES.items():
        method = getattr(ImageProcessor, name)
        assert method.__text_signature__ == signature
        assert not method.__doc__
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (ImageProcessor,), {})
    proc = build()
    assert not hasattr(proc, "__dict__")
    with pytest.raises(TypeError):
        import weakref
        weakref.ref(proc)
    assert not gc.is_tracked(proc)


def test_methods_follow_the_table_order():
    defined = [name for name in ImageProcessor.__dict__ if not name.startswith("__")]
    assert defined == METHOD_TABLE
    assert list(SIGNATURES) == METHOD_TABLE


def resampled_frames(proc, config, seed=0):
    """The frame a reset writes into every lane's ring slot 0, read back."""
    rng = np.random.default_rng(seed)
    lanes, fs, channels = config["num_envs"], config["frame_stack"], config["out_channels"]
    out_h, out_w = config["out_height"], config["out_width"]
    current = rng.integers(0, 256, (lanes, config["raw_height"], config["raw_width"], 3), U8)
    stack = np.zeros((lanes, fs, out_h, out_w, channels), U8)
    heads = np.zeros(lanes, np.int64)
    planes = fs * channels
    output = np.zeros((lanes, planes, out_h, out_w) if config["layout"] == "chw"
                      else (lanes, out_h, out_w, planes), U8)
    proc.reset_into(current, stack, heads, output, np.ones(lanes, bool))
    return current, stack[:, 0]


def expected_frames(current, config):
    return reference.preprocess_batch(current, config["out_height"], config["out_width"],
                                      config["out_channels"], config["crop"],
                                      bool(config["mask_crop"]), config["crop_fill"],
                                      config["algorithm"])


def test_positional_and_keyword_forms():
    positional = [VALID[name] for name in PARAMETERS[:-1]]
    forms = [
        (ImageProcessor(*positional), VALID),
        (ImageProcessor(*positional, True), VALID),
        (ImageProcessor(**dict(reversed(list({**VALID, "optimized_profile": True}.items())))),
         VALID),
        # Any sequence of sizes serves as the crop, and NumPy bools as flags.
        (build(crop=(0, 1, 0, 2), mask_crop=np.bool_(True), optimized_profile=np.True_),
         {**VALID, "crop": (0, 1, 0, 2), "mask_crop": True}),
        (build(crop=np.array([1, 0, 2, 0], np.int64), num_envs=np.uint8(3)),
         {**VALID, "crop": (1, 0, 2, 0), "num_envs": 3}),
    ]
    for proc, config in forms:
        current, frames = resampled_frames(proc, config)
        np.testing.assert_array_equal(frames, expected_frames(current, config))


@pytest.mark.parametrize("call,message", [
    (lambda: ImageProcessor(*range(15)),
     "ImageProcessor.__new__() takes from 13 to 14 positional arguments but 15 were given"),
    (lambda: ImageProcessor(**VALID, workers=3),
     "ImageProcessor.__new__() got an unexpected keyword argument 'workers'"),
    (lambda: ImageProcessor(2, **VALID),
     "ImageProcessor.__new__() got multiple values for argument 'num_envs'"),
    (lambda: ImageProcessor(),
     "ImageProcessor.__new__() missing 13 required positional arguments: 'num_envs', "
     "'raw_height', 'raw_width', 'out_height', 'out_width', 'out_channels', 'crop', "
     "'mask_crop', 'crop_fill', 'algorithm', 'frame_stack', 'layout', and 'num_threads'"),
    (lambda: ImageProcessor(*[VALID[n] for n in PARAMETERS[:11]]),
     "ImageProcessor.__new__() missing 2 required positional arguments: 'layout' and "
     "'num_threads'"),
])
def test_parsing_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("name,value,exception,message", [
    ("num_envs", 2.0, TypeError, None),
    ("raw_height", -1, OverflowError, None),
    ("frame_stack", 2**64, OverflowError, None),
    ("crop", "abcd", TypeError, None),
    ("crop", {0, 1, 2, 3}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("crop", [0, 0, 0.5, 0], TypeError, None),
    ("mask_crop", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("crop_fill", 256, OverflowError, "out of range integral type conversion attempted"),
    ("crop_fill", -1, OverflowError, "out of range integral type conversion attempted"),
    ("algorithm", b"area", TypeError, "'bytes' object is not an instance of 'str'"),
    ("layout", None, TypeError, "'None' is not an instance of 'str'"),
    ("optimized_profile", None, TypeError, "'None' is not an instance of 'bool'"),
])
def test_conversion_errors_carry_the_argument_note(name, value, exception, message):
    with pytest.raises(exception) as info:
        build(**{name: value})
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{name}'"]


DIMS = "dimensions, frame_stack, and num_threads must be positive"
CHANNELS = "out_channels must be one or three"
CROP_COUNT = "crop must contain top, bottom, left, right"
CROP_PIXEL = "crop must preserve at least one source pixel"
ALGORITHM = "algorithm must be 'nearest', 'bilinear', or 'area'"
LAYOUT = "layout must be 'hwc' or 'chw'"


@pytest.mark.parametrize("changes,message", [
    (dict(num_envs=0, out_channels=2), DIMS),
    (dict(raw_width=0, crop=[0]), DIMS),
    (dict(out_height=0, algorithm="x"), DIMS),
    (dict(frame_stack=0), DIMS),
    (dict(num_threads=0, layout="x"), DIMS),
    (dict(out_channels=0), CHANNELS),
    (dict(out_channels=2, crop=[0, 0, 0]), CHANNELS),
    (dict(crop=[0, 0, 0], algorithm="Area"), CROP_COUNT),
    (dict(crop=[]), CROP_COUNT),
    (dict(crop=[6, 6, 0, 0], algorithm="Area"), CROP_PIXEL),
    (dict(crop=[0, 0, 5, 5], mask_crop=True), CROP_PIXEL),
    (dict(crop=[2**63, 2**63, 0, 0]), CROP_PIXEL),
    (dict(algorithm="Area", layout="x"), ALGORITHM),
    (dict(algorithm="area "), ALGORITHM),
    (dict(layout="HWC"), LAYOUT),
    (dict(layout="hwc "), LAYOUT),
])
def test_construction_checks_in_order(changes, message):
    with pytest.raises(ValueError) as info:
        build(**changes)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == []


@pytest.mark.parametrize("changes", [dict(crop=[5, 6, 0, 0]), dict(crop=[0, 0, 4, 5], mask_crop=True),
                                     dict(layout="chw", out_channels=3, algorithm="bilinear")])
def test_boundary_arguments_pass(changes):
    config = {**VALID, **changes}
    current, frames = resampled_frames(build(**changes), config)
    np.testing.assert_array_equal(frames, expected_frames(current, config))


def worker_threads():
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                if f.read().strip() == WORKER_PREFIX:
                    count += 1
        except OSError:  # the thread has exited meanwhile
            pass
    return count


def wait_for_workers(expected, timeout=10.0):
    """The thread count once it settles at expected (workers exit on their own
    after a shut-down, nothing waits for them), else the last count seen."""
    deadline = time.monotonic() + timeout
    while True:
        count = worker_threads()
        if count == expected or time.monotonic() > deadline:
            return count
        time.sleep(0.01)


def test_release_gives_back_threads_and_class_references():
    gc.collect()  # processors of earlier tests kept alive by reference cycles (raised exceptions)
    baseline = wait_for_workers(0)
    assert baseline == 0
    proc = build(num_envs=3, num_threads=3)
    assert wait_for_workers(min(3, len(os.sched_getaffinity(0)))) == min(3, len(
        os.sched_getaffinity(0)))
    del proc  # returns without waiting for the workers
    assert wait_for_workers(0) == 0

    gc.collect()
    references = sys.getrefcount(ImageProcessor)
    for _ in range(100):
        build(num_envs=2, num_threads=2)
    with pytest.raises(ValueError):
        build(layout="x")  # a bad layout starts and stops a pool
    gc.collect()
    assert sys.getrefcount(ImageProcessor) == references
    assert wait_for_workers(0) == 0


# Each case runs in a fresh interpreter, since the settings are read from the
# process environment at construction. Affinity is narrowed to 6 CPUs so the
# default rule is known.
POOL_CASES = [
    # (environment value or None, num_threads, num_envs, optimized_profile, workers)
    (None, 8, 16, False, 6),
    (None, 8, 16, True, 4),
    ("3", 8, 16, False, 3),
    ("+3", 8, 16, True, 3),
    ("64", 8, 16, False, 8),
    ("64", 128, 32, False, 32),  # the CPU count does not limit the setting
    ("0", 8, 16, False, 6),
    ("", 8, 16, False, 6),
    (" 3", 8, 16, False, 6),
    ("3.0", 8, 2, False, 2),
]

POOL_SCRIPT = textwrap.dedent("""
    import os, sys, time
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:6])
    import _env_trelkin_gorse as etg
    threads, envs, optimized, expected = map(int, sys.argv[1:])
    proc = etg.ImageProcessor(envs, 12, 10, 6, 5, 1, [0, 0, 0, 0], False, 0, "area", 4, "hwc",
                              threads, bool(optimized))
    def count():
        n = 0
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as f:
                    n += f.read().strip() == "env-trelkin-gor"
            except OSError:
                pass
        return n
    deadline = time.monotonic() + 10
    while count() != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.05)
    print(count())
""")


def cgroup_allows(cpus):
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            quota, period = f.read().split()
        return quota == "max" or int(quota) >= cpus * int(period)
    except (OSError, ValueError):
        pass
    try:
        with open("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") as f:
            quota = int(f.read())
        with open("/sys/fs/cgroup/cpu/cpu.cfs_period_us") as f:
            period = int(f.read())
        return quota < 0 or quota >= cpus * period
    except (OSError, ValueError):
        return True


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 6 or not cgroup_allows(6),
                    reason="needs 6 usable CPUs")
@pytest.mark.parametrize("value,threads,envs,optimized,workers", POOL_CASES)
def test_pool_size_from_environment(value, threads, envs, optimized, workers):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ENV_TRELKIN_GORSE_")}
    if value is not None:
        env["ENV_TRELKIN_GORSE_POOL_THREADS"] = value
    env["PYTHONPATH"] = os.path.dirname(etg.__file__)
    result = subprocess.run(
        [sys.executable, "-c", POOL_SCRIPT, str(threads), str(envs), str(int(optimized)),
         str(workers)],
        env=env, capture_output=True, text=True, timeout=60, check=True)
    assert int(result.stdout) == workers


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory does not fit the address-space limit")
def test_a_pool_whose_threads_cannot_start_fails_cleanly():
    # The address-space limit leaves room for a few worker stacks, not 500.
    result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, resource, time
        import numpy as np
        import _env_trelkin_gorse as etg

        def size():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))

        def workers():
            names = []
            for task in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{task}/comm") as f:
                        names.append(f.read().strip())
                except OSError:
                    pass
            return names.count("env-trelkin-gor")

        unlimited = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size() + (200 << 20), unlimited[1]))
        try:
            etg.ImageProcessor(500, 12, 10, 6, 5, 1, [0, 0, 0, 0], False, 0, "area", 2, "hwc",
                               500)
            print("constructed")
        except RuntimeError as error:
            print(error)
        resource.setrlimit(resource.RLIMIT_AS, unlimited)
        deadline = time.monotonic() + 10
        while workers() and time.monotonic() < deadline:
            time.sleep(0.01)
        print(workers())
        processor = etg.ImageProcessor(2, 12, 10, 6, 5, 1, [0, 0, 0, 0], False, 0, "area", 2,
                                       "hwc", 2)
        heads = np.zeros(2, np.int64)
        processor.step_into(np.zeros((2, 12, 10, 3), np.uint8), np.zeros((2, 2, 6, 5, 1), np.uint8),
                            heads, np.zeros((2, 6, 5, 2), np.uint8))
        print(heads.tolist())
    """)], env={**{k: v for k, v in os.environ.items() if not k.startswith("ENV_TRELKIN_GORSE_")},
               "ENV_TRELKIN_GORSE_POOL_THREADS": "500",
               "PYTHONPATH": os.path.dirname(etg.__file__)},
        capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    error, remaining, heads = result.stdout.splitlines()
    assert re.fullmatch(re.escape("failed to create native image worker pool: ") +
                        r".+ \(os error \d+\)", error), error
    assert remaining == "0"  # the workers already started were told to exit
    assert heads == "[1, 1]"
