# Signatures of the extension module, for editors and type checkers.
# tests/python/test_stub.py checks every name and parameter list here against
# the built module's __text_signature__.
from typing import Final, Sequence

import numpy as np
import numpy.typing as npt

__all__: Final[list[str]]

_U8 = npt.NDArray[np.uint8]
_I64 = npt.NDArray[np.int64]
_U32 = npt.NDArray[np.uint32]
_F64 = npt.NDArray[np.float64]
_Bool = npt.NDArray[np.bool_]

class ActionHistory:
    """One growing list of float64 action rows per lane."""

    def __init__(self, num_envs: int, action_width: int) -> None: ...
    def append(self, actions: _F64) -> None: ...
    def clear(self, mask: _Bool) -> None: ...
    def replace_lane(self, lane: int, actions: _F64) -> None: ...
    def lane(self, lane: int) -> list[list[float]]: ...

class ImageProcessor:
    """Per-lane frame preprocessing and stacked observations, in place."""

    def __init__(
        self,
        num_envs: int,
        raw_height: int,
        raw_width: int,
        out_height: int,
        out_width: int,
        out_channels: int,
        crop: Sequence[int],
        mask_crop: bool,
        crop_fill: int,
        algorithm: str,
        frame_stack: int,
        layout: str,
        num_threads: int,
        optimized_profile: bool = False,
    ) -> None: ...
    def frame_cache_results(self) -> bytes: ...
    def prepare_discrete_actions_into(self, actions: _I64, table: _F64, output: _F64) -> None: ...
    def step_into(
        self, current: _U8, stack: _U8, heads: _I64, output: _U8, previous: _U8 | None = None
    ) -> None: ...
    def step_frames_into(
        self,
        current: Sequence[_U8],
        stack: _U8,
        heads: _I64,
        output: _U8,
        previous: Sequence[_U8] | None = None,
    ) -> None: ...
    def step_lane_into(self, current: _U8, stack: _U8, head: _I64, output: _U8) -> None: ...
    def step_indexed_lane_into(
        self, current: _U8, palette: _U8, stack: _U8, head: _I64, output: _U8
    ) -> None: ...
    def step_native_batch_into(
        self,
        context: int,
        start_address: int,
        finish_address: int,
        frame_address: int,
        palette_address: int,
        error_clear_address: int,
        error_copy_address: int,
        stack: _U8,
        heads: _I64,
        output: _U8,
        terminal_indexed: _U8,
        terminal_palettes: _U8,
        background_address: int | None = None,
        reset_start_address: int | None = None,
        reset_seeds: _U32 | None = None,
    ) -> bool: ...
    def reset_native_batch_into(
        self,
        context: int,
        frame_address: int,
        palette_address: int,
        error_clear_address: int,
        error_copy_address: int,
        mask: _Bool,
        stack: _U8,
        heads: _I64,
        output: _U8,
        reset_address: int | None = None,
        seeds: _U32 | None = None,
    ) -> None: ...
    def reset_indexed_lane_into(
        self, current: _U8, palette: _U8, stack: _U8, head: _I64, output: _U8
    ) -> None: ...
    def repeat_last_lane_into(self, stack: _U8, head: _I64, output: _U8) -> None: ...
    def reset_into(
        self, current: _U8, stack: _U8, heads: _I64, output: _U8, reset_mask: _Bool
    ) -> None: ...
    def reset_frames_into(
        self, current: Sequence[_U8], stack: _U8, heads: _I64, output: _U8, reset_mask: _Bool
    ) -> None: ...

def preprocess_into(
    current: _U8,
    output: _U8,
    crop: Sequence[int],
    mask_crop: bool,
    crop_fill: int,
    algorithm: str,
    previous: _U8 | None = None,
) -> None: ...
