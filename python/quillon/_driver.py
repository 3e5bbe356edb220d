"""ctypes binding of the driver library libzuk_Vorell_UWP_x64.so."""

import ctypes
import operator
import os
import pathlib
import threading
from typing import NamedTuple

LIBRARY_ENVIRONMENT = "QUILLON_DRIVER_LIBRARY"
LIBRARY_NAMES = ("libzuk_Vorell_UWP_x64.so", "libzuk_Vorell_UWP_x64.so.3")

OK = 0
FAILED = -1
REJECTED = -5

SLOT_COUNT = 8
CHANNEL_COUNT = 3

_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1


class DriverError(Exception):
    """A driver call that did not return Ok."""

    def __init__(self, function, code, arguments):
        self.function = function
        self.code = code
        self.arguments = dict(arguments)
        shown = ", ".join(f"{name}={value!r}" for name, value in self.arguments.items())
        super().__init__(f"{function}({shown}) returned {type(self).__name__} ({code})")


class Rejected(DriverError):
    """The driver refused the call (-5): an argument is out of range, or the
    function is not available on the slot's generation or firmware level."""


class Failed(DriverError):
    """The driver reported a failure (-1): no module answers at init, the
    index-latch status functions on a slot without a Vorell, or a distance
    selector other than 0 or 1."""


class EncoderReading(NamedTuple):
    """Position of a channel, and the result of the read: 0, or on a Vorell of
    firmware level 4 or more bit 0 = latch enabled, bit 1 = index latched."""

    position: int
    status: int


class LineStatus(NamedTuple):
    a: int
    b: int
    z: int


class IndexLatchStatus(NamedTuple):
    latched: int
    enabled: int


class TrigDistance(NamedTuple):
    selector: int
    distance: int


_int = ctypes.c_int
_ubyte = ctypes.c_ubyte
_int_p = ctypes.POINTER(ctypes.c_int)
_ubyte_p = ctypes.POINTER(ctypes.c_ubyte)
_float_p = ctypes.POINTER(ctypes.c_float)

# Result type and argument types of each of the 34 functions.
_PROTOTYPES = {
    "Init": (_int, [_int]),
    "GetFirmwareVersion": (ctypes.c_short, [_int]),
    "GetLibVersion": (ctypes.c_short, []),
    "GetLibDate": (None, [ctypes.c_char_p]),
    "Read32BitEncoder": (_int, [_int, _int, _int_p]),
    "ResetEncoder": (_int, [_int, _int]),
    "SetPresetValue": (_int, [_int, _int, _int]),
    "GetPresetValue": (_int, [_int, _int, _int_p]),
    "SetMode": (_int, [_int, _int, _int]),
    "GetMode": (_int, [_int, _int, _int_p]),
    "SetXOR": (_int, [_int, _int, _int]),
    "GetXOR": (_int, [_int, _int, _int_p]),
    "GetLineStatus": (_int, [_int, _int, _int_p, _int_p, _int_p]),
    "GetIndex": (_int, [_int, _int, _int_p]),
    "ReadFreq": (_int, [_int, _int, _float_p]),
    "SetLowPassFilter": (_int, [_int, _int, _int]),
    "GetLowPassFilter": (_int, [_int, _int, _int_p]),
    "SetIndexLatchStatus": (_int, [_int, _int, _int]),
    "GetIndexLatchStatus": (_int, [_int, _int, _int_p, _int_p]),
    "ClearLatchedIndex": (_int, [_int, _int]),
    "ReadIndexLatchedPosition": (_int, [_int, _int, _int_p]),
    "SetExTrigMode": (_int, [_int, _int, _ubyte]),
    "GetExTrigMode": (_int, [_int, _int, _ubyte_p]),
    "SetExSignal": (_int, [_int, _ubyte]),
    "GetExSignal": (_int, [_int, _ubyte_p]),
    "ReadExTrigLatchedPosition": (_int, [_int, _int, _int_p]),
    "ReadNextPosition": (_int, [_int, _int, _int_p]),
    "ClearNextPosition": (_int, [_int, _int]),
    "SetFirstTrigPosition": (_int, [_int, _int, _int]),
    "GetFirstTrigPosition": (_int, [_int, _int, _int_p]),
    "SetTrigDistance": (_int, [_int, _int, _int, _int]),
    "GetTrigDistance": (_int, [_int, _int, _int_p, _int_p]),
    "ConfigTriggerOut": (_int, [_int, _int, _ubyte]),
    "GetTriggerOutConfig": (_int, [_int, _int, _ubyte_p]),
}

_lock = threading.Lock()
_library = None


def _package_dir():
    return pathlib.Path(__file__).resolve().parent


def _installed_library_dirs():
    """Directories noted at build or install time, relative ones taken from
    the package's own directory."""
    try:
        from . import _location
    except ImportError:
        return []
    return [_package_dir() / directory for directory in _location.LIBRARY_DIRS]


def _candidates():
    """Where the library is looked for, in order: the environment setting
    alone when it is given; otherwise next to the module, then the
    directories noted at build or install time, then the system's loader."""
    given = os.environ.get(LIBRARY_ENVIRONMENT)
    if given:
        return [given]
    candidates = []
    for directory in [_package_dir(), *_installed_library_dirs()]:
        for name in LIBRARY_NAMES:
            path = directory / name
            if path.exists():
                candidates.append(str(path))
    candidates.extend(LIBRARY_NAMES)
    return candidates


def _open_first(candidates):
    """The first of the candidate paths that loads, or None, with why each
    one before it did not."""
    errors = []
    for candidate in candidates:
        try:
            return ctypes.CDLL(candidate), errors
        except OSError as error:
            errors.append(f"{candidate}: {error}")
    return None, errors


def load_library():
    """The driver library, loaded on first use with its 34 prototypes set."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        library, errors = _open_first(_candidates())
        if library is not None:
            for name, (result, arguments) in _PROTOTYPES.items():
                function = getattr(library, "zuk_Vorell_" + name)
                function.restype = result
                function.argtypes = arguments
            _library = library
            return library
        raise OSError(
            "cannot load the driver library (set "
            + LIBRARY_ENVIRONMENT
            + " to its path); tried "
            + "; ".join(errors)
        )


def _c_int(value, name):
    value = _integer(value, name)
    if not _INT_MIN <= value <= _INT_MAX:
        raise ValueError(f"{name} must fit a 32-bit signed integer, not {value}")
    return value


def _c_ubyte(value, name):
    value = _integer(value, name)
    if not 0 <= value <= 255:
        raise ValueError(f"{name} must be from 0 to 255, not {value}")
    return value


def _integer(value, name):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _call(name, *arguments, **shown):
    """Calls zuk_Vorell_<name> and raises on Rejected or Failed."""
    code = getattr(load_library(), "zuk_Vorell_" + name)(*arguments)
    if code == REJECTED:
        raise Rejected("zuk_Vorell_" + name, code, shown)
    if code == FAILED:
        raise Failed("zuk_Vorell_" + name, code, shown)
    if code != OK:
        raise DriverError("zuk_Vorell_" + name, code, shown)


def lib_version():
    """The driver library's version, one hexadecimal digit a part: 0x3100."""
    return load_library().zuk_Vorell_GetLibVersion()


def lib_date():
    """The driver library's date, such as "Oct 15 2021"."""
    buffer = ctypes.create_string_buffer(20)
    load_library().zuk_Vorell_GetLibDate(buffer)
    return buffer.value.decode("ascii")


class Slot:
    """One slot of the controller and the counter module in it.

    Each method calls the driver function of the same name (in Python style)
    and returns the values the driver writes through pointers. A refused call
    raises Rejected or Failed; a value that does not fit the C parameter
    raises ValueError before the driver is called. Call init() first: until
    then the driver does not know the module's generation.
    """

    def __init__(self, number):
        self.number = _c_int(number, "slot")

    def __repr__(self):
        return f"Slot({self.number})"

    # Driver core

    def init(self):
        """Detects the module; Failed when no module answers."""
        _call("Init", self.number, slot=self.number)

    def get_firmware_version(self):
        version = load_library().zuk_Vorell_GetFirmwareVersion(self.number)
        if version < 0:
            raise Rejected("zuk_Vorell_GetFirmwareVersion", version, {"slot": self.number})
        return version

    @staticmethod
    def get_lib_version():
        return lib_version()

    @staticmethod
    def get_lib_date():
        return lib_date()

    # Position counter

    def read_32bit_encoder(self, channel):
        position = ctypes.c_int()
        status = load_library().zuk_Vorell_Read32BitEncoder(
            self.number, _c_int(channel, "channel"), ctypes.byref(position)
        )
        if status < 0:
            raise Rejected(
                "zuk_Vorell_Read32BitEncoder", status, {"slot": self.number, "channel": channel}
            )
        return EncoderReading(position.value, status)

    def reset_encoder(self, channel):
        self._channel_call("ResetEncoder", channel)

    def set_preset_value(self, channel, value):
        self._channel_call("SetPresetValue", channel, value=_c_int(value, "value"))

    def get_preset_value(self, channel):
        return self._get_int("GetPresetValue", channel)

    # Channel control register

    def set_mode(self, channel, mode):
        self._channel_call("SetMode", channel, mode=_c_int(mode, "mode"))

    def get_mode(self, channel):
        return self._get_int("GetMode", channel)

    def set_xor(self, channel, value):
        self._channel_call("SetXOR", channel, value=_c_int(value, "value"))

    def get_xor(self, channel):
        return self._get_int("GetXOR", channel)

    def get_line_status(self, channel):
        a, b, z = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        self._channel_call("GetLineStatus", channel, _outputs=(a, b, z))
        return LineStatus(a.value, b.value, z.value)

    def get_index(self, channel):
        return self._get_int("GetIndex", channel)

    # Frequency and input filter

    def read_freq(self, channel):
        frequency = ctypes.c_float()
        self._channel_call("ReadFreq", channel, _outputs=(frequency,))
        return frequency.value

    def set_low_pass_filter(self, channel, level):
        self._channel_call("SetLowPassFilter", channel, level=_c_int(level, "level"))

    def get_low_pass_filter(self, channel):
        """The filter level 0 to 8, or None when the module holds a code that
        is no level."""
        level = ctypes.c_int(-1)
        self._channel_call("GetLowPassFilter", channel, _outputs=(level,))
        return None if level.value < 0 else level.value

    # Index latch

    def set_index_latch_status(self, channel, enable):
        self._channel_call("SetIndexLatchStatus", channel, enable=_c_int(enable, "enable"))

    def get_index_latch_status(self, channel):
        latched, enabled = ctypes.c_int(), ctypes.c_int()
        self._channel_call("GetIndexLatchStatus", channel, _outputs=(latched, enabled))
        return IndexLatchStatus(latched.value, enabled.value)

    def clear_latched_index(self, channel):
        self._channel_call("ClearLatchedIndex", channel)

    def read_index_latched_position(self, channel):
        return self._get_int("ReadIndexLatchedPosition", channel)

    # External trigger latch and next position

    def set_ex_trig_mode(self, channel, mode):
        self._channel_call("SetExTrigMode", channel, mode=_c_ubyte(mode, "mode"))

    def get_ex_trig_mode(self, channel):
        mode = ctypes.c_ubyte()
        self._channel_call("GetExTrigMode", channel, _outputs=(mode,))
        return mode.value

    def set_ex_signal(self, signal):
        signal = _c_ubyte(signal, "signal")
        _call("SetExSignal", self.number, signal, slot=self.number, signal=signal)

    def get_ex_signal(self):
        signal = ctypes.c_ubyte()
        _call("GetExSignal", self.number, ctypes.byref(signal), slot=self.number)
        return signal.value

    def read_ex_trig_latched_position(self, channel):
        return self._get_int("ReadExTrigLatchedPosition", channel)

    def read_next_position(self, channel):
        return self._get_int("ReadNextPosition", channel)

    def clear_next_position(self, channel):
        self._channel_call("ClearNextPosition", channel)

    # Trigger output

    def set_first_trig_position(self, channel, position):
        self._channel_call(
            "SetFirstTrigPosition", channel, position=_c_int(position, "position")
        )

    def get_first_trig_position(self, channel):
        return self._get_int("GetFirstTrigPosition", channel)

    def set_trig_distance(self, channel, selector, distance):
        self._channel_call(
            "SetTrigDistance",
            channel,
            selector=_c_int(selector, "selector"),
            distance=_c_int(distance, "distance"),
        )

    def get_trig_distance(self, channel):
        selector, distance = ctypes.c_int(), ctypes.c_int()
        self._channel_call("GetTrigDistance", channel, _outputs=(selector, distance))
        return TrigDistance(selector.value, distance.value)

    def config_trigger_out(self, channel, enable):
        self._channel_call("ConfigTriggerOut", channel, enable=_c_ubyte(enable, "enable"))

    def get_trigger_out_config(self, channel):
        enable = ctypes.c_ubyte()
        self._channel_call("GetTriggerOutConfig", channel, _outputs=(enable,))
        return enable.value

    # Timed capture (through the capture library)

    def capture(self, rate, seconds=None, channels=(0, 1, 2), count=None, latches=False,
                levels=False):
        """Samples the channels `rate` times a second (1 to 10000) for
        `seconds` (or `count` samples), each at its deadline on the monotonic
        clock, and returns a CaptureResult: the samples, one per deadline in
        order, and the timing summary. See quillon.CaptureSample."""
        from . import _capture

        return _capture.capture(self.number, rate, seconds=seconds, channels=channels,
                                count=count, latches=latches, levels=levels)

    # Helpers

    def _channel_call(self, name, channel, _outputs=(), **values):
        channel = _c_int(channel, "channel")
        arguments = [self.number, channel, *values.values()]
        arguments += [ctypes.byref(output) for output in _outputs]
        _call(name, *arguments, slot=self.number, channel=channel, **values)

    def _get_int(self, name, channel):
        value = ctypes.c_int()
        self._channel_call(name, channel, _outputs=(value,))
        return value.value


__all__ = [
    "CHANNEL_COUNT",
    "DriverError",
    "EncoderReading",
    "Failed",
    "IndexLatchStatus",
    "LIBRARY_ENVIRONMENT",
    "LineStatus",
    "Rejected",
    "SLOT_COUNT",
    "Slot",
    "TrigDistance",
    "lib_date",
    "lib_version",
    "load_library",
]
