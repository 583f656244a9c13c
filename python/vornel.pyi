# SPDX-License-Identifier: MIT
"""vornel's temporal recursive filter on NumPy frames, through the core library's frame session.

Pixel order: frames are uint8 arrays of shape (height, width, 3) in 'rgb' or 'bgr' order, or
(height, width, 4) with the alpha last ('rgba', 'bgra'). The colours share one set of
coefficients, so either colour order gives the same result. Four-channel frames whose pixels
are 4 bytes apart and channels 1 byte apart are filtered where they lie; other layouts and
three channels are packed into 32-bit words and back.

Threads: a Filter is used by one thread at a time (a second thread's call while one runs raises
RuntimeError); different Filters run at once on any threads, a frame call releasing the
interpreter's lock.
"""
from typing import Literal, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str
FRAME_START: int
FRAME_SEEK: int
FRAME_RESIZE: int
FRAME_AGAIN: int
SEEK_JUMP_INTERVALS: int

Frame = npt.NDArray[np.uint8]
Order = Literal["rgb", "bgr", "rgba", "bgra", "RGB", "BGR", "RGBA", "BGRA"]
Value = Union[float, int, bool, str]

class Parameter(TypedDict, total=False):
    id: str
    label: str
    help: str
    kind: Literal["number", "switch", "choice", "level"]
    default: Value
    lower: float
    upper: float
    choices: list[str]
    suggested: int

def presets() -> dict[str, str]:
    """The named coefficient sets a setting text may name: {name: summary}."""

def parameters() -> list[Parameter]:
    """The parameter table: id, label, help, kind, default and bounds or choices of each."""

class Filter:
    """One stream of frames through the filter (one frame session).

    The setting text first ('trails', 'lowpass:0.3', 'a0:0.25 b1:-0.75'), then the parameters
    by id: a0..b3 (numbers in their bounds), record, warm_start, seek_restart, keep_levels
    (switches), alpha ('keep' or 'filter'), motion_guard (a whole number of levels, 0..255, 0 off). ValueError for a value out of range, TypeError for an unknown id or a
    value of the wrong type.
    """

    def __init__(self, setting: str | None = None, **parameters: Value) -> None: ...
    def __call__(self, frame: Frame, time: float | None = None, *, out: Frame | None = None,
                 order: Order = "rgb") -> Frame:
        """Filters one frame; returns `out` (written in place, may be `frame`) or a new array.

        time: in any unit kept for the whole stream, or None for simply the next frame; the seek
        rule restarts on time going backwards or jumping ahead. TypeError for a frame that is not
        a uint8 NumPy array, ValueError for a wrong shape or order.
        """
    def set(self, setting: str | None = None, **parameters: Value) -> None:
        """New settings for the frames from the next on, over the current ones."""
    def get(self, id: str) -> Value:
        """One parameter's value by id (KeyError for an id the table lacks)."""
    def flush(self) -> None:
        """Starts afresh at the next frame."""
    @property
    def parameters(self) -> dict[str, Value]: ...
    @property
    def setting(self) -> str: ...
    @property
    def events(self) -> int:
        """The FRAME_* bits of the last frame."""
