"""The ctypes binding of the driver library: one Slot per controller slot,
a method for each of the driver's functions (see quillon.Slot). The same
names are in the package quillon itself."""

from ._driver import *  # noqa: F401,F403
from ._driver import __all__  # noqa: F401
