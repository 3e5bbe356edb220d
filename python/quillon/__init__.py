"""Scripting access to the encoder counter modules.

quillon.Module is the module in a slot as every Quillon program sees it
(typed settings from the one field table, checked changes, profiles, latch
events):

    import quillon
    module = quillon.Module(0)  # opens the slot without changing the module
    module.change(channel=1, mode=3, preset=500)
    print(module.read()[1].position)

quillon.driver (whose names are also here) is a pure-ctypes binding of the
driver library libzuk_Vorell_UWP_x64.so: one Slot object per controller
slot, with a method for each driver function, values returned rather than
written through pointers, and the driver's refusals raised as Rejected and
Failed.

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
from ._errors import EmptySlot, ProfileError  # noqa: F401
from ._capture import (  # noqa: F401
    CaptureEnded,
    CaptureError,
    CaptureInterrupted,
    CaptureResult,
    CaptureSample,
    CaptureSummary,
)
from ._replay import ReplayError, play  # noqa: F401
from . import capture, driver  # noqa: F401  (the submodules quillon.capture and quillon.driver)
from ._module import (  # noqa: F401
    ChannelReading,
    ChannelSettings,
    Feature,
    FieldInfo,
    LatchEvent,
    Module,
    Profile,
    Settings,
    SlotSettings,
    fields,
)

__all__ = [
    *__all__,
    "CaptureEnded",
    "CaptureError",
    "CaptureInterrupted",
    "CaptureResult",
    "CaptureSample",
    "CaptureSummary",
    "ChannelReading",
    "ChannelSettings",
    "EmptySlot",
    "Feature",
    "FieldInfo",
    "LatchEvent",
    "Module",
    "Profile",
    "ProfileError",
    "ReplayError",
    "Settings",
    "SlotSettings",
    "fields",
    "play",
]

__version__ = "3.1.0"
