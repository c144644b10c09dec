"""The module object and the entry conventions, seen through preprocess_into:
argument parsing texts, conversions and their notes, the array rule, flat
views, the borrow registry shared through NumPy, the late NumPy fetch and the
end of the process on exhausted memory."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _env_trelkin_gorse as etg

preprocess_into = etg.preprocess_into
U8 = np.uint8
PUBLIC = ["ActionHistory", "ImageProcessor", "preprocess_into"]


def run_isolated(code):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(etg.__file__))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=120)


def test_module_object():
    assert etg.__doc__ == ""
    assert etg.__all__ == PUBLIC
    published = [name for name in vars(etg) if not name.startswith("__")]
    assert published == PUBLIC  # added in this order, after __all__ was created
    assert list(vars(etg)).index("__all__") < list(vars(etg)).index("ActionHistory")
    assert isinstance(etg.ActionHistory, type) and isinstance(etg.ImageProcessor, type)
    assert preprocess_into.__name__ == "preprocess_into"
    assert preprocess_into.__self__ is etg
    assert preprocess_into.__module__ == "_env_trelkin_gorse"
    assert preprocess_into.__text_signature__ == \
        "(current, output, crop, mask_crop, crop_fill, algorithm, previous=None)"
    assert preprocess_into.__doc__ is None


def test_a_second_module_object_publishes_the_same_classes():
    import importlib.util
    spec = importlib.util.spec_from_file_location("_env_trelkin_gorse", etg.__file__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not etg
    assert second.__all__ == PUBLIC
    assert second.ActionHistory is etg.ActionHistory
    assert second.ImageProcessor is etg.ImageProcessor
    assert second.preprocess_into.__self__ is second


def test_import_does_not_reach_numpy():
    result = run_isolated("""
        import sys
        import _env_trelkin_gorse
        print("numpy" in sys.modules)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


def frames():
    return np.zeros((1, 4, 4, 3), U8), np.zeros((1, 2, 2, 1), U8)


def six():
    current, output = frames()
    return [current, output, [0, 0, 0, 0], False, 0, "area"]


MISSING = "preprocess_into() missing "
PARSING = [
    ("nothing", [], {}, MISSING + "6 required positional arguments: 'current', 'output', "
     "'crop', 'mask_crop', 'crop_fill', and 'algorithm'"),
    ("one missing", six()[:5], {}, MISSING + "1 required positional argument: 'algorithm'"),
    ("two missing", six()[:4], {}, MISSING + "2 required positional arguments: 'crop_fill' and "
     "'algorithm'"),
    ("missing after keywords", six()[:2], {"crop_fill": 0, "algorithm": "area"},
     MISSING + "2 required positional arguments: 'crop' and 'mask_crop'"),
    ("eight positional", six() + [None, None], {},
     "preprocess_into() takes from 6 to 7 positional arguments but 8 were given"),
    ("eight positional, keywords unexamined", six() + [None, None], {"bogus": 1},
     "preprocess_into() takes from 6 to 7 positional arguments but 8 were given"),
    ("unexpected keyword", six(), {"colour": 1},
     "preprocess_into() got an unexpected keyword argument 'colour'"),
    ("unexpected before missing", six()[:1], {"Current": 1},
     "preprocess_into() got an unexpected keyword argument 'Current'"),
    ("given twice", six(), {"current": 1},
     "preprocess_into() got multiple values for argument 'current'"),
    ("optional given twice", six() + [None], {"previous": None},
     "preprocess_into() got multiple values for argument 'previous'"),
    ("keywords in their order", six()[:2], {"output": 1, "zzz": 2},
     "preprocess_into() got multiple values for argument 'output'"),
    ("keywords in their order, reversed", six()[:2], {"zzz": 2, "output": 1},
     "preprocess_into() got an unexpected keyword argument 'zzz'"),
]


@pytest.mark.parametrize("args, kwargs, message", [c[1:] for c in PARSING],
                         ids=[c[0] for c in PARSING])
def test_parsing_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        preprocess_into(*args, **kwargs)
    assert str(caught.value) == message
    assert not getattr(caught.value, "__notes__", None)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FailingSequence:
    def __getitem__(self, index):
        if index == 2:
            raise KeyError("third item")
        return 0


class Named(np.ndarray):
    pass


CONVERSIONS = [
    # (case, parameter, value, exception, message or None for the interpreter's own)
    ("fill 256", "crop_fill", 256, OverflowError,
     "out of range integral type conversion attempted"),
    ("fill -1", "crop_fill", -1, OverflowError, "out of range integral type conversion attempted"),
    ("fill beyond long", "crop_fill", 2**70, OverflowError, None),
    ("fill float", "crop_fill", 2.0, TypeError, None),
    ("fill None", "crop_fill", None, TypeError, None),
    ("mask int", "mask_crop", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("mask None", "mask_crop", None, TypeError, "'None' is not an instance of 'bool'"),
    ("mask numpy int", "mask_crop", np.int64(1), TypeError,
     "'int64' object is not an instance of 'bool'"),
    ("crop str", "crop", "0000", TypeError, "a str cannot be taken as a list of sizes"),
    ("crop set", "crop", {0, 1, 2, 3}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("crop dict", "crop", {0: 0}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("crop None", "crop", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("crop float item", "crop", [0, 0, 0.5, 0], TypeError, None),
    ("crop negative item", "crop", [0, -1, 0, 0], OverflowError, None),
    ("crop item beyond 64 bits", "crop", [2**64, 0, 0, 0], OverflowError, None),
    ("crop failing iteration", "crop", FailingSequence(), KeyError, None),
    ("algorithm int", "algorithm", 2, TypeError, "'int' object is not an instance of 'str'"),
    ("algorithm bytes", "algorithm", b"area", TypeError,
     "'bytes' object is not an instance of 'str'"),
    ("algorithm surrogate", "algorithm", "\udcff", UnicodeEncodeError, None),
    ("current float32", "current", np.zeros((1, 4, 4, 3), np.float32), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    ("current rank 3", "current", np.zeros((4, 4, 3), U8), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    ("current None", "current", None, TypeError, "'None' is not an instance of 'ndarray'"),
    ("current list", "current", [[[[0, 0, 0]]]], TypeError,
     "'list' object is not an instance of 'ndarray'"),
    ("current subclass of wrong type", "current", np.zeros((1, 4, 4, 3), np.int8).view(Named),
     TypeError, "'Named' object is not an instance of 'ndarray'"),
    ("output int8", "output", np.zeros((1, 2, 2, 1), np.int8), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    ("output rank 5", "output", np.zeros((1, 2, 2, 1, 1), U8), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    ("previous uint16", "previous", np.zeros((1, 4, 4, 3), np.uint16), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    ("previous bool", "previous", np.zeros((1, 4, 4, 3), bool), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
]
PARAMETERS = ["current", "output", "crop", "mask_crop", "crop_fill", "algorithm", "previous"]


@pytest.mark.parametrize("parameter, value, error, message", [c[1:] for c in CONVERSIONS],
                         ids=[c[0] for c in CONVERSIONS])
def test_conversion_errors_carry_the_argument_note(parameter, value, error, message):
    args = six() + [None]
    args[PARAMETERS.index(parameter)] = value
    output = args[1] if parameter != "output" else np.zeros((1, 2, 2, 1), U8)
    output.fill(0x77)
    with pytest.raises(error) as caught:
        preprocess_into(*args)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]
    assert np.all(output == 0x77)
    # The arrays converted before the failure were given back: both can be written again.
    preprocess_into(rgb(), output, [0, 0, 0, 0], False, 0, "area")
    if parameter != "current":
        preprocess_into(rgb(), args[0], [0, 0, 0, 0], False, 0, "nearest")


ACCEPTED = [
    ("fill index object", "crop_fill", Index(255)),
    ("fill numpy uint8", "crop_fill", np.uint8(200)),
    ("mask numpy true", "mask_crop", np.True_),
    ("mask numpy false", "mask_crop", np.bool_(False)),
    ("crop tuple", "crop", (0, 0, 0, 0)),
    ("crop numpy array", "crop", np.zeros(4, np.int64)),
    ("crop index objects", "crop", [Index(0)] * 4),
    ("crop bytearray", "crop", bytearray(4)),
    ("algorithm str subclass", "algorithm", type("Text", (str,), {})("area")),
    ("current subclass", "current", np.zeros((1, 4, 4, 3), U8).view(Named)),
    ("current equivalent dtype", "current", np.zeros((1, 4, 4, 3), np.dtype("=B"))),
    ("previous None", "previous", None),
]


@pytest.mark.parametrize("parameter, value", [c[1:] for c in ACCEPTED],
                         ids=[c[0] for c in ACCEPTED])
def test_accepted_conversions(parameter, value):
    args = six() + [None]
    args[PARAMETERS.index(parameter)] = value
    assert preprocess_into(*args) is None


@pytest.mark.parametrize("flag", [True, False])
def test_a_numpy_bool_flag_takes_its_truth(flag):
    current = np.full((1, 4, 4, 3), 200, U8)
    expected, output = np.zeros((1, 2, 2, 3), U8), np.zeros((1, 2, 2, 3), U8)
    preprocess_into(current, expected, [1, 0, 0, 0], flag, 9, "nearest")
    preprocess_into(current, output, [1, 0, 0, 0], np.bool_(flag), 9, "nearest")
    np.testing.assert_array_equal(output, expected)
    assert (output[0, 0] == 9).all() == flag


def test_numpy_bool_scalar_without_truth_slot():
    result = run_isolated("""
        import numpy as np
        import _env_trelkin_gorse as etg

        class bool_:  # a look-alike NumPy bool scalar type without __bool__
            pass
        bool_.__module__ = "numpy"
        try:
            etg.preprocess_into(np.zeros((1, 2, 2, 3), np.uint8), np.zeros((1, 1, 1, 1), np.uint8),
                                [0, 0, 0, 0], bool_(), 0, "area")
        except TypeError as error:
            print(str(error), error.__notes__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("object of type '<class 'numpy.bool_'>' does not define a "
                                     "'__bool__' conversion [\"while processing 'mask_crop'\"]")


def rgb(frames=1, size=4):
    return np.random.default_rng(frames * 31 + size).integers(0, 256, (frames, size, size, 3),
                                                              dtype=U8)


def overlapping_views():
    base = np.zeros((3, 4, 4, 3), U8)
    return base[0:2], base[1:3]


def reshaped_view():
    current = rgb(2)
    return current, current.reshape(2, 4, 4, 3)[::-1]


# (case, make(): (current, output, previous), refused parameter, reason)
REFUSED = [
    ("output is current", lambda: (lambda c: (c, c, None))(rgb()), "output", "conflicts"),
    ("output overlaps current", lambda: (*overlapping_views(), None), "output", "conflicts"),
    ("output views current backwards", lambda: (*reshaped_view(), None), "output", "conflicts"),
    ("previous is output", lambda: (lambda c, o: (c, o, o))(rgb(), rgb()), "previous", "conflicts"),
    ("previous inside output", lambda: (lambda c, o: (c, o, o[:, 1:2]))(rgb(), rgb(1, 8)),
     "previous", "conflicts"),
    ("read-only output", lambda: (rgb(), read_only(np.zeros((1, 4, 4, 3), U8)), None),
     "output", "is not writeable"),
    ("output over bytes", lambda: (rgb(), np.frombuffer(bytes(48), U8).reshape(1, 4, 4, 3),
                                   None), "output", "is not writeable"),
]


def read_only(array):
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("make, parameter, reason", [c[1:] for c in REFUSED],
                         ids=[c[0] for c in REFUSED])
def test_array_rule_refusals_stop_before_writing(make, parameter, reason):
    current, output, previous = make()
    before = [array.copy() for array in (current, output)]
    with pytest.raises(SystemError) as caught:
        preprocess_into(current, output, [0, 0, 0, 0], False, 0, "area", previous)
    assert str(caught.value) == f"array borrow refused: {parameter} {reason}" + (
        " with another argument" if reason == "conflicts" else "")
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]
    for array, saved in zip((current, output), before):
        np.testing.assert_array_equal(array, saved)
    # Everything borrowed before the refusal was given back: both can be written again
    # (a reversed view then fails only at its flat view, after its borrow).
    for array in (output, current):
        if array.flags.writeable:
            try:
                preprocess_into(rgb(array.shape[0]), array, [0, 0, 0, 0], False, 0, "nearest")
            except TypeError as error:
                assert "not contiguous" in str(error)


def test_two_halves_of_one_buffer_are_independent():
    buffer = np.zeros(2 * 4 * 4 * 3, U8)
    buffer[:48] = np.arange(48)
    current = buffer[:48].reshape(1, 4, 4, 3)
    output = buffer[48:].reshape(1, 4, 4, 3)
    preprocess_into(current, output, [0, 0, 0, 0], False, 0, "nearest", current)
    np.testing.assert_array_equal(output, current)


def test_interleaved_planes_of_one_buffer_are_independent():
    # Channel 0 and channel 1 of one int-strided buffer never share a byte.
    base = np.zeros((1, 4, 4, 6), U8)
    base[..., 0::2] = rgb()
    current = base[..., 0::2]
    output = np.zeros((1, 4, 4, 3), U8)
    with pytest.raises(TypeError, match="not contiguous"):  # borrows pass, the view does not
        preprocess_into(current, base[..., 1::2], [0, 0, 0, 0], False, 0, "nearest")
    preprocess_into(np.ascontiguousarray(current), output, [0, 0, 0, 0], False, 0, "nearest")
    np.testing.assert_array_equal(output, current)


@pytest.mark.parametrize("argument", ["current", "output", "previous"])
def test_fortran_order_is_refused(argument):
    arrays = {"current": rgb(2), "output": np.zeros((2, 4, 4, 3), U8), "previous": rgb(2)}
    arrays[argument] = np.asfortranarray(arrays[argument])
    arrays["output"].fill(3)
    with pytest.raises(TypeError) as caught:
        preprocess_into(arrays["current"], arrays["output"], [0, 0, 0, 0], False, 0, "area",
                        arrays["previous"])
    assert str(caught.value) == "The given array is not contiguous or is misaligned."
    assert np.all(arrays["output"] == 3)


@pytest.mark.parametrize("strides", ["fortran", "reversed", "broadcast"])
def test_empty_arrays_pass_in_any_layout(strides):
    base = {"fortran": np.zeros((0, 6, 5, 3), U8, order="F"),
            "reversed": np.zeros((0, 6, 5, 3), U8)[:, ::-1, ::2],
            "broadcast": np.broadcast_to(np.zeros((1, 6, 5, 3), U8), (0, 6, 5, 3))}[strides]
    output = np.zeros((4, 2, 3, 3), U8, order="F")[:0]
    assert preprocess_into(base, output, [0, 0, 0, 0], False, 0, "area", base) is None


FRAME = np.zeros((6, 5, 3), U8)
FRAME_LISTS = [
    ("str", "frames", "a str cannot be taken as a list of frames"),
    ("set", {1, 2}, "'set' object is not an instance of 'Sequence'"),
    ("None", None, "'None' is not an instance of 'Sequence'"),
    ("item not an array", [FRAME, 5], "'int' object is not an instance of 'ndarray'"),
    ("item of rank 4", [FRAME, FRAME[None]], "'ndarray' object is not an instance of 'ndarray'"),
    ("item of another type", [FRAME, FRAME.astype(np.int16)],
     "'ndarray' object is not an instance of 'ndarray'"),
]


@pytest.mark.skipif(not hasattr(etg, "ImageProcessor"), reason="no ImageProcessor yet")
@pytest.mark.parametrize("frames, message", [c[1:] for c in FRAME_LISTS],
                         ids=[c[0] for c in FRAME_LISTS])
def test_frame_list_errors_give_back_the_frames_taken(frames, message):
    processor = etg.ImageProcessor(2, 6, 5, 3, 2, 1, [0, 0, 0, 0], False, 0, "area", 2, "hwc", 1)
    with pytest.raises(TypeError) as caught:
        processor.step_frames_into(frames, None, None, None)
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'current'"]
    # FRAME was read-borrowed before the failing item: it can be written again.
    preprocess_into(np.zeros((1, 2, 2, 3), U8), FRAME[None], [0, 0, 0, 0], False, 0, "area")


def test_registry_capsule_on_numpy():
    result = run_isolated("""
        import ctypes
        import numpy as np
        import numpy.core.multiarray as multiarray
        import _env_trelkin_gorse as etg

        name = b"_env_trelkin_gorse_array_borrows"
        assert not hasattr(multiarray, name.decode())
        etg.preprocess_into(np.zeros((1, 2, 2, 3), np.uint8), np.zeros((1, 1, 1, 1), np.uint8),
                            [0, 0, 0, 0], False, 0, "area")
        capsule = getattr(multiarray, name.decode())
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype = ctypes.c_void_p
        get.argtypes = [ctypes.py_object, ctypes.c_char_p]
        print(ctypes.c_uint64.from_address(get(capsule, name)).value)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"


FOREIGN_REGISTRY = """
    import ctypes
    import numpy as np
    import numpy.core.multiarray as multiarray
    import _env_trelkin_gorse as etg

    calls = []
    BORROW = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.py_object)
    RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.py_object)

    class Registry(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint64), ("state", ctypes.c_void_p),
                    ("borrow_read", BORROW), ("borrow_write", BORROW),
                    ("release_read", RELEASE), ("release_write", RELEASE)]

    def recorder(kind, code):
        def record(state, array):
            calls.append((kind, names.get(id(array), "?")))
            return code
        return record

    def install(version, write_code=0):
        global registry, callbacks
        callbacks = [BORROW(recorder("read", 0)), BORROW(recorder("write", write_code)),
                     RELEASE(recorder("release read", None)),
                     RELEASE(recorder("release write", None))]
        registry = Registry(version, None, *callbacks)
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        setattr(multiarray, "_env_trelkin_gorse_array_borrows",
                new(ctypes.addressof(registry), b"_env_trelkin_gorse_array_borrows", None))

    current = np.zeros((2, 2, 2, 3), np.uint8)
    output = np.zeros((2, 1, 1, 1), np.uint8)
    previous = np.zeros((2, 2, 2, 3), np.uint8)
    names = {id(current): "current", id(output): "output", id(previous): "previous"}

    def run():
        try:
            etg.preprocess_into(current, output, [0, 0, 0, 0], False, 0, "area", previous)
            return "ok"
        except Exception as error:
            return f"{type(error).__name__}: {error}"
"""


@pytest.mark.parametrize("version, write_code, outcome, calls", [
    (1, 0, "ok", [("read", "current"), ("write", "output"), ("read", "previous"),
                  ("release read", "previous"), ("release write", "output"),
                  ("release read", "current")]),
    (2, -1, "SystemError: array borrow refused: output conflicts with another argument",
     [("read", "current"), ("write", "output"), ("release read", "current")]),
    (1, -2, "SystemError: array borrow refused: output is not writeable",
     [("read", "current"), ("write", "output"), ("release read", "current")]),
    (1, 7, "SystemError: internal fault", [("read", "current"), ("write", "output"),
                                           ("release read", "current")]),
    (0, 0, "SystemError: the array borrow registry is of an older version", []),
])
def test_a_registry_found_on_numpy_is_shared(version, write_code, outcome, calls):
    result = run_isolated(FOREIGN_REGISTRY + f"""
    install({version}, {write_code})
    print(run())
    print(calls)
    """)
    assert result.returncode == 0, result.stderr
    printed_outcome, printed_calls = result.stdout.strip().split("\n")
    assert printed_outcome.startswith(outcome)
    assert eval(printed_calls) == calls


def test_an_attribute_that_is_no_registry_is_an_internal_fault():
    result = run_isolated(FOREIGN_REGISTRY + """
    multiarray._env_trelkin_gorse_array_borrows = 5
    print(run())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "SystemError: the array borrow registry is not a capsule"


def test_numpy_is_fetched_at_the_first_array_and_again_after_a_failure():
    result = run_isolated("""
        import sys
        import numpy as np
        import _env_trelkin_gorse as etg

        core = "numpy._core.multiarray" if np.lib.NumpyVersion(np.__version__).major >= 2 \\
            else "numpy.core.multiarray"
        real = sys.modules[core]
        fake = type(sys)("fake")
        fake._ARRAY_API = 5
        sys.modules[core] = fake
        args = (np.zeros((1, 2, 2, 3), np.uint8), np.zeros((1, 1, 1, 1), np.uint8),
                [0, 0, 0, 0], False, 0, "area")
        try:
            etg.preprocess_into(*args)
        except SystemError as error:
            print(type(error).__name__, error, error.__notes__)
        sys.modules[core] = real
        print(etg.preprocess_into(*args))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().split("\n") == [
        "SystemError NumPy's array API cannot be used: _ARRAY_API is not a capsule "
        "[\"while processing 'current'\"]",
        "None"]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory does not fit the address-space limit")
def test_exhausted_memory_ends_the_process():
    # An output of 2**40 rows (all strides 0, so it takes no memory) makes the
    # plan's row table too large to allocate.
    result = run_isolated("""
        import resource
        import numpy as np
        import _env_trelkin_gorse as etg

        output = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint8), (1, 2**40, 1, 1),
                                                 (0, 0, 0, 0), writeable=True)
        current = np.zeros((1, 2, 2, 3), np.uint8)
        limit = 4 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        etg.preprocess_into(current, output, [0, 0, 0, 0], False, 0, "nearest")
        print("survived")
    """)
    assert result.returncode == -signal.SIGABRT
    assert result.stdout == ""
    assert result.stderr == f"memory allocation of {8 * 2**40} bytes failed\n"


def test_only_the_init_function_is_exported():
    if shutil.which("nm") is None:
        pytest.skip("nm is not available")
    nm = subprocess.run(["nm", "-D", "--defined-only", etg.__file__], capture_output=True,
                        text=True, check=True)
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__env_trelkin_gorse"]
