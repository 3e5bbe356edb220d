"""Scripting access to the encoder counter modules.

A pure-ctypes binding of the driver library libzuk_Vorell_UWP_x64.so: one
Slot object per controller slot, with a method for each driver function,
values returned rather than written through pointers, and the driver's
refusals raised as Rejected and Failed.

    import quillon
    slot = quillon.Slot(0)
    slot.open()  # changes nothing on a module already set up; init() resets
    print(slot.read_32bit_encoder(0).position)

The library is looked for at the path in the environment variable
QUILLON_DRIVER_LIBRARY when it is set, otherwise next to this package, then
where the build or the installation put it, then by the system's loader. The
capture library (Slot.capture) is looked for at QUILLON_CAPTURE_LIBRARY when
it is set, otherwise first next to the driver library that was loaded.
"""

# The public names are the ones _driver lists in its __all__.
from ._driver import *  # noqa: F403
from ._driver import __all__  # noqa: F401
from ._capture import (  # noqa: F401
    CaptureEnded,
    CaptureError,
    CaptureResult,
    CaptureSample,
    CaptureSummary,
)
from ._replay import ReplayError, play  # noqa: F401

__all__ = [
    *__all__,
    "CaptureEnded",
    "CaptureError",
    "CaptureResult",
    "CaptureSample",
    "CaptureSummary",
    "ReplayError",
    "play",
]

__version__ = "3.1.0"
