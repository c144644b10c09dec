"""ctypes wrapper of the test engine (libetg_test_engine.so), the stand-in
native game engine of the native batch methods.

    from test_engine import TestEngine, FINISH

    engine = TestEngine(num_lanes=8, seed=1)            # every lane plays the game
    engine.configure_geometry(crop=(0, 0, 0, 0), mask_crop=False)
    processor.step_native_batch_into(**engine.step_arguments(), stack=stack, heads=heads,
                                     output=output, terminal_indexed=frames,
                                     terminal_palettes=palettes, reset_seeds=seeds)
    processor.reset_native_batch_into(**engine.reset_arguments(), mask=mask, stack=stack,
                                      heads=heads, output=output, seeds=seeds)

The library is found next to the built module: the directory named by
ETG_MODULE_DIR, else the newest build/*/ that holds it; or pass path=.

Lanes play a small procedural game unless scripted: script_lane() fixes a
lane's frame, palette, finish status and background description; fail()
makes one function fail for one lane (a status with the error bit, or a
null address from frame, palette and background) and adds a diagnostic;
log() lists every native call with its thread and a global sequence number.
"""

import ctypes
import os
import sys
import threading
from collections import namedtuple

import numpy as np

LIBRARY = "libetg_test_engine.so"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import module_finder  # noqa: E402

# Native functions, in the order of the library's function numbers.
FUNCTIONS = ("error_clear", "start", "finish", "frame", "palette", "background", "reset_start",
             "reset", "error_copy")
ERROR_CLEAR, START, FINISH, FRAME, PALETTE, BACKGROUND, RESET_START, RESET, ERROR_COPY = FUNCTIONS

# Lane status bits.
TERMINAL = 1
TRUNCATED = 2
ERROR = 4
FRAME_UNCHANGED = 8
BACKGROUND_PRESENT = 1 << 52
SLOT_SHIFT = 44

FRAME_SHAPE = (240, 320)
PALETTE_SHAPE = (256, 3)
TILES = 49


def background_status(slot):
    """Status bits announcing a background description in slot 0..255."""
    return BACKGROUND_PRESENT | (slot << SLOT_SHIFT)


Call = namedtuple("Call", "sequence function lane seed thread native_thread")


class _LogEntry(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64)
                for name in ("sequence", "function", "lane", "seed", "thread", "native_thread")]


def library_path(path=None):
    """The library file: path itself (a file or a directory), else the file beside the
    module that this interpreter imports (ETG_MODULE_DIR, else scripts/module_finder's
    choice of build/*/)."""
    if path is not None:
        return os.path.join(path, LIBRARY) if os.path.isdir(path) else path
    return os.path.join(module_finder.module_dir(), LIBRARY)


_libraries = {}
_libraries_lock = threading.Lock()

u64, u32, ptr = ctypes.c_uint64, ctypes.c_uint32, ctypes.c_void_p
_SIGNATURES = {
    "create": (ptr, [u64, u32]),
    "destroy": (None, [ptr]),
    "configure_geometry": (None, [ptr, u64, u64, u64, u64, ctypes.c_int]),
    "clear_failures": (None, [ptr]),
    "fail": (ctypes.c_int, [ptr, u64, u64, ctypes.c_char_p, u64]),
    "set_copy_count": (None, [ptr, u64]),
    "set_start_status": (None, [ptr, u64]),
    "script_lane": (ctypes.c_int, [ptr, u64, ptr, ptr, u64, u64, u64]),
    "play_lane": (ctypes.c_int, [ptr, u64, u32]),
    "lane_frame": (ptr, [ptr, u64]),
    "lane_palette": (ptr, [ptr, u64]),
    "lane_background": (ptr, [ptr, u64]),
    "lane_background_image": (ptr, [ptr, u64]),
    "lane_status": (u64, [ptr, u64]),
    "tile_rects": (ptr, [ptr]),
    "set_logging": (None, [ptr, ctypes.c_int]),
    "log_length": (u64, [ptr]),
    "log_read": (u64, [ptr, ptr, u64]),
    "log_clear": (None, [ptr]),
}


def load(path=None):
    """The loaded library (one per file), with the argument types of its functions."""
    path = os.path.abspath(library_path(path))
    with _libraries_lock:
        lib = _libraries.get(path)
        if lib is None:
            lib = ctypes.CDLL(path)
            for name, (result, arguments) in _SIGNATURES.items():
                function = getattr(lib, "etg_test_engine_" + name)
                function.restype = result
                function.argtypes = arguments
            _libraries[path] = lib
        return lib


def _view(address, count, dtype):
    """A read-only NumPy view of engine memory (valid while the engine lives)."""
    buffer = (ctypes.c_uint8 * (count * np.dtype(dtype).itemsize)).from_address(address)
    view = np.frombuffer(buffer, dtype=dtype)
    view.flags.writeable = False
    return view


class TestEngine:
    """One engine instance of num_lanes lanes; lane i starts the game from seed + i."""

    __test__ = False  # not a pytest class

    def __init__(self, num_lanes, seed=0, path=None):
        self.lib = load(path)
        self.num_lanes = num_lanes
        self._handle = self.lib.etg_test_engine_create(num_lanes, seed)
        self.context = self._handle
        self.addresses = {
            name + "_address": ctypes.cast(getattr(self.lib, "etg_test_engine_" + name),
                                           ctypes.c_void_p).value
            for name in FUNCTIONS}

    # -- lifetime --------------------------------------------------------------
    def close(self):
        if getattr(self, "_handle", None):
            self.lib.etg_test_engine_destroy(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    # -- batch arguments ---------------------------------------------------------
    def step_arguments(self, background=True, reset_start=True):
        """context and the addresses of step_native_batch_into as keyword arguments; the
        optional background and reset-start addresses only when asked for (reset_seeds
        must then be given too)."""
        names = ["start", "finish", "frame", "palette", "error_clear", "error_copy"]
        if background:
            names.append("background")
        if reset_start:
            names.append("reset_start")
        return dict(context=self.context, **{n + "_address": self.addresses[n + "_address"]
                                            for n in names})

    def reset_arguments(self, reset=True):
        """context and the addresses of reset_native_batch_into as keyword arguments; the
        reset address only when asked for (seeds must then be given too)."""
        names = ["frame", "palette", "error_clear", "error_copy"]
        if reset:
            names.append("reset")
        return dict(context=self.context, **{n + "_address": self.addresses[n + "_address"]
                                            for n in names})

    # -- the game ----------------------------------------------------------------
    def configure_geometry(self, crop=(0, 0, 0, 0), mask_crop=False):
        """Tells the game the processor's crop, so that its dynamic masks cover every tile
        whose source pixels a sprite touches."""
        top, bottom, left, right = crop
        self.lib.etg_test_engine_configure_geometry(self._handle, top, bottom, left, right,
                                                    int(bool(mask_crop)))

    def tile_rects(self):
        """(49, 4) source rectangles (row begin, row end, col begin, col end) of the tiles."""
        return _view(self.lib.etg_test_engine_tile_rects(self._handle), TILES * 4,
                     np.uint64).reshape(TILES, 4).copy()

    def play_lane(self, lane, seed):
        """Gives the lane back to the game at a new episode from seed."""
        self._check(self.lib.etg_test_engine_play_lane(self._handle, lane, seed))

    # -- scripting ---------------------------------------------------------------
    def script_lane(self, lane, frame=None, palette=None, status=0, background=(0, 0)):
        """Puts the lane under the test's control: finish returns status, frame and
        palette hand out these bytes (None keeps the current ones), background hands out
        (generation, dynamic_mask)."""
        frame = None if frame is None else np.ascontiguousarray(frame, dtype=np.uint8)
        palette = None if palette is None else np.ascontiguousarray(palette, dtype=np.uint8)
        if frame is not None and frame.size != FRAME_SHAPE[0] * FRAME_SHAPE[1]:
            raise ValueError("a frame has 240 x 320 palette indices")
        if palette is not None and palette.size != 768:
            raise ValueError("a palette has 256 x 3 bytes")
        generation, mask = background
        self._check(self.lib.etg_test_engine_script_lane(
            self._handle, lane, None if frame is None else frame.ctypes.data,
            None if palette is None else palette.ctypes.data, status, generation, mask))

    def fail(self, function, lane=0, diagnostic=b""):
        """Makes function fail for lane (start ignores the lane): a status with the error
        bit, or a null address for frame, palette and background. The diagnostic bytes
        are added to the engine's diagnostic at each failing call."""
        if isinstance(diagnostic, str):
            diagnostic = diagnostic.encode()
        self._check(self.lib.etg_test_engine_fail(self._handle, FUNCTIONS.index(function), lane,
                                                  diagnostic, len(diagnostic)))

    def clear_failures(self):
        self.lib.etg_test_engine_clear_failures(self._handle)

    def set_copy_count(self, count):
        """error_copy returns count (still writing at most its capacity); None restores
        the count of bytes written."""
        if count is not None and not 0 <= count < 2**64 - 1:
            raise ValueError("the count must lie in 0 .. 2**64 - 2")
        self.lib.etg_test_engine_set_copy_count(self._handle, 2**64 - 1 if count is None else count)

    def set_start_status(self, status):
        self.lib.etg_test_engine_set_start_status(self._handle, status)

    # -- what the lanes hand out -------------------------------------------------
    def frame(self, lane):
        """Copy of the lane's current frame, (240, 320) uint8."""
        return _view(self.lib.etg_test_engine_lane_frame(self._handle, lane),
                     FRAME_SHAPE[0] * FRAME_SHAPE[1], np.uint8).reshape(FRAME_SHAPE).copy()

    def palette(self, lane):
        """Copy of the lane's current palette, (256, 3) uint8."""
        return _view(self.lib.etg_test_engine_lane_palette(self._handle, lane), 768,
                     np.uint8).reshape(PALETTE_SHAPE).copy()

    def background(self, lane):
        """The lane's background description (generation, dynamic_mask)."""
        view = _view(self.lib.etg_test_engine_lane_background(self._handle, lane), 2, np.uint64)
        return int(view[0]), int(view[1])

    def status(self, lane):
        """The status word the lane's last finish returned."""
        return self.lib.etg_test_engine_lane_status(self._handle, lane)

    def background_image(self, lane):
        """Copy of the background the lane's game draws on, (240, 320) uint8."""
        return _view(self.lib.etg_test_engine_lane_background_image(self._handle, lane),
                     FRAME_SHAPE[0] * FRAME_SHAPE[1], np.uint8).reshape(FRAME_SHAPE).copy()

    # -- the call log ------------------------------------------------------------
    def set_logging(self, on):
        self.lib.etg_test_engine_set_logging(self._handle, int(bool(on)))

    def log(self):
        """Every logged call, oldest first, as Call(sequence, function name, lane, seed,
        thread (threading.get_ident form), native_thread (threading.get_native_id form))."""
        n = self.lib.etg_test_engine_log_length(self._handle)
        entries = (_LogEntry * max(n, 1))()
        n = self.lib.etg_test_engine_log_read(self._handle, entries, n)
        return [Call(e.sequence, FUNCTIONS[e.function], e.lane, e.seed, e.thread, e.native_thread)
                for e in entries[:n]]

    def clear_log(self):
        self.lib.etg_test_engine_log_clear(self._handle)

    @staticmethod
    def _check(result):
        if result != 0:
            raise ValueError("lane out of range")
