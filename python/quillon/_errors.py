"""The exceptions of the package, one hierarchy for quillon.Module, the
ctypes binding (quillon.driver) and capture:

    QuillonError
        DriverError          a driver call returned something other than Ok
            Rejected         ... Rejected (-5)
            Failed           ... Failed (-1)
        Refused              a value or a change refused before anything was sent
                             (also a ValueError)
        ProfileError         a profile that cannot be applied; nothing was sent
                             (also a ValueError)
        EmptySlot            no module answers in the slot
        ModuleGone           the module opened stopped answering, was replaced or
                             was powered up
        BackplaneUnusable    the slot I/O service cannot reach any module
        CaptureError         a capture could not start
            CaptureEnded     a capture ended without its samples

Ctrl-C during a capture raises CaptureInterrupted, a KeyboardInterrupt
rather than a QuillonError, so that it stops a program as Ctrl-C does.
"""

import re
from typing import Any, Dict, Mapping


class QuillonError(Exception):
    """Every error the package raises, but for Ctrl-C and the TypeError and
    ValueError of an argument of the wrong type."""


class DriverError(QuillonError):
    """A driver call that did not return Ok."""

    def __init__(self, function: str, code: int, arguments: Mapping[str, Any]) -> None:
        """The driver function's name, its result code and its arguments by
        name."""
        self.function = function
        self.code = code
        self.arguments: Dict[str, Any] = dict(arguments)
        shown = ", ".join(f"{name}={value!r}" for name, value in self.arguments.items())
        super().__init__(f"{function}({shown}) returned {type(self).__name__} ({code})")


class Rejected(DriverError):
    """The driver refused the call (-5): an argument is out of range, or the
    function is not available on the slot's generation or firmware level."""


class Failed(DriverError):
    """The driver reported a failure (-1): no module answers at init, the
    index-latch status functions on a slot without a Vorell, or a distance
    selector other than 0 or 1."""


class Refused(QuillonError, ValueError):
    """A value or a change refused before any driver call, so nothing was
    sent: a value outside its field's range, or a setting the module's
    generation or firmware lacks. `field` is the setting's key ("mode"), empty
    for the change as a whole; `channel` the channel it concerns, -1 for the
    slot. The message is the one quillon-cli gives."""

    def __init__(self, message: str, field: str = "", channel: int = -1) -> None:
        """The one-line message, the field's key and the channel."""
        super().__init__(message)
        self.field = field
        self.channel = channel


class ProfileError(QuillonError, ValueError):
    """A profile that cannot be applied: not valid JSON, a value outside its
    field, or made for a module this one is not. Nothing was sent."""


class EmptySlot(QuillonError):
    """No module answers in the slot. `slot` is its number."""

    def __init__(self, message: str, slot: int) -> None:
        """The one-line message naming the slot."""
        super().__init__(message)
        self.slot = slot


class ModuleGone(QuillonError):
    """The module of an opened slot stopped answering ("not answering"), was
    replaced ("replaced") or was powered up ("powered up", its settings back
    at their power-up values). Open the slot again to go on. The message is
    the presence check's line."""

    def __init__(self, message: str, slot: int, state: str) -> None:
        """The presence check's line, the slot and the state found."""
        super().__init__(message)
        self.slot = slot
        self.state = state


class BackplaneUnusable(QuillonError):
    """The slot I/O service cannot reach any module (a simulated backplane
    that cannot be used, say): every slot would read as empty. The message
    names why and, where something does, what makes it usable."""


_ARGUMENT = re.compile(r"\s*([a-z_]+) (-?\d+)\s*")


def refusal(call: str, code: int) -> DriverError:
    """The exception for a call module_access reports as refused, e.g.
    call "zuk_Vorell_SetMode(slot 0, channel 1, mode 2)" and code -5."""
    function, _, rest = call.partition("(")
    arguments: Dict[str, Any] = {}
    for part in rest.rstrip(")").split(","):
        matched = _ARGUMENT.fullmatch(part)
        if matched:
            arguments[matched.group(1)] = int(matched.group(2))
    kind = Rejected if code == -5 else Failed if code == -1 else DriverError
    return kind(function, code, arguments)

