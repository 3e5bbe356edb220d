"""ctypes binding of the driver library libzuk_Vorell_UWP_x64.so."""

import ctypes
from typing import NamedTuple

from . import _capture
from ._errors import (
    BackplaneUnusable,
    DriverError,
    Failed,
    ModuleGone,
    QuillonError,
    Refused,
    Rejected,
)
from ._library import (
    FAILED,
    LIBRARY_ENVIRONMENT,
    OK,
    REJECTED,
    c_int as _c_int,
    c_ubyte as _c_ubyte,
    check_field as _check_field,
    load_library,
    require_service as _require_service,
)

SLOT_COUNT = 8
CHANNEL_COUNT = 3


class EncoderReading(NamedTuple):
    """Position of a channel, and the result of the read: 0, or on a Vorell of
    firmware level 4 or more bit 0 = latch enabled, bit 1 = index latched."""

    position: int
    status: int


class LineStatus(NamedTuple):
    """Levels (0 or 1) of lines A, B and Z as the channel sees them, after
    its inversion."""

    a: int
    b: int
    z: int


class IndexLatchStatus(NamedTuple):
    """A Vorell channel's index latch: latched 1 once an index pulse was
    latched, enabled 1 while the latch is enabled."""

    latched: int
    enabled: int


class TrigDistance(NamedTuple):
    """A Marden trigger unit's distance (24 bits) and its direction selector
    (0 up, 1 down)."""

    selector: int
    distance: int


def _call(name, *arguments, **shown):
    """Calls zuk_Vorell_<name> and raises on Rejected or Failed."""
    code = getattr(load_library(), "zuk_Vorell_" + name)(*arguments)
    if code == FAILED and name == "Init":
        _require_service()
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
    raises Rejected or Failed. A value that does not fit the C parameter
    raises ValueError, and a setting's value outside its field's range (the
    range quillon-cli and every other program allows, e.g. a trigger
    distance from 0 to 16777215) raises Refused, a ValueError too, naming
    the field; both before the driver is called. Call open() (or init())
    first: until then the driver does not know the module's generation.
    A backplane that cannot be used raises BackplaneUnusable naming why
    rather than Failed for an empty slot. Making a Slot touches nothing.
    For the module as every Quillon program sees it (typed settings,
    profiles, latch events), use quillon.Module.
    """

    def __init__(self, number):
        """The slot `number`, 0 to 7; ValueError for any other number,
        TypeError for a value that is not an integer."""
        number = _c_int(number, "slot")
        if not 0 <= number < SLOT_COUNT:
            raise ValueError(f"slot must be from 0 to {SLOT_COUNT - 1}, not {number}")
        self.number = number

    def __repr__(self):
        """Slot(N)."""
        return f"Slot({self.number})"

    # Driver core

    def init(self):
        """Detects the module and initialises it (zuk_Vorell_Init); Failed
        when no module answers. On a Marden this writes the setup register
        and turns every channel's trigger-distance selector back to 0,
        whatever an operator set: to read or change a module as it is, use
        open()."""
        _call("Init", self.number, slot=self.number)

    def open(self):
        """Detects the module without changing what it holds
        (zuk_DetectModule, which writes nothing); Failed when no module
        answers. Only a Marden that has not been set up since it powered up
        (it holds its power-up settings then) is set up as init() does.
        Returns True when it was set up now, False when nothing was written."""
        set_up = ctypes.c_int(0)
        library = load_library()
        code = library.zuk_DetectModule(self.number, ctypes.byref(set_up))
        shown = {"slot": self.number}
        if code == REJECTED:
            raise Rejected("zuk_DetectModule", code, shown)
        if code == FAILED:
            _require_service()
            raise Failed("zuk_DetectModule", code, shown)
        if code != OK:
            raise DriverError("zuk_DetectModule", code, shown)
        if set_up.value != 0:  # set up (1), or a Vorell, which has no setup (-1)
            return False
        self.init()
        return True

    def get_firmware_version(self):
        """The module's firmware level (0 to 255)."""
        version = load_library().zuk_Vorell_GetFirmwareVersion(self.number)
        if version < 0:
            raise Rejected("zuk_Vorell_GetFirmwareVersion", version, {"slot": self.number})
        return version

    @staticmethod
    def get_lib_version():
        """The driver library's version: see quillon.lib_version()."""
        return lib_version()

    @staticmethod
    def get_lib_date():
        """The driver library's date: see quillon.lib_date()."""
        return lib_date()

    # Position counter

    def read_32bit_encoder(self, channel):
        """The channel's position and the read's status, as an EncoderReading."""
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
        """Sets the channel's count to its preset (0 on a Vorell unless one was set)."""
        self._channel_call("ResetEncoder", channel)

    def set_preset_value(self, channel, value):
        """Sets the value a reset loads into the channel's count."""
        self._channel_call("SetPresetValue", channel, value=_c_int(value, "value"))

    def get_preset_value(self, channel):
        """The channel's preset value."""
        return self._get_int("GetPresetValue", channel)

    # Channel control register

    def set_mode(self, channel, mode):
        """Sets the channel's counting mode (0 to 3)."""
        self._channel_call("SetMode", channel, mode=self._setting("mode", mode, channel))

    def get_mode(self, channel):
        """The channel's counting mode (0 to 3)."""
        return self._get_int("GetMode", channel)

    def set_xor(self, channel, value):
        """Sets the channel's input inversion bits (A, B, Z on a Marden; A on a
        Vorell): 0 to 7 (Refused otherwise); the driver rejects more than 1 on
        a Vorell."""
        self._channel_call("SetXOR", channel, value=self._setting("xor", value, channel, "value"))

    def get_xor(self, channel):
        """The channel's input inversion bits."""
        return self._get_int("GetXOR", channel)

    def get_line_status(self, channel):
        """Levels of the channel's lines A, B and Z, as a LineStatus."""
        a, b, z = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        self._channel_call("GetLineStatus", channel, _outputs=(a, b, z))
        return LineStatus(a.value, b.value, z.value)

    def get_index(self, channel):
        """Level of the channel's index line Z (0 or 1)."""
        return self._get_int("GetIndex", channel)

    # Frequency and input filter

    def read_freq(self, channel):
        """The frequency of the channel's line A in hertz (Vorell from firmware 3); infinity before
        a period was counted.
        """
        frequency = ctypes.c_float()
        self._channel_call("ReadFreq", channel, _outputs=(frequency,))
        return frequency.value

    def set_low_pass_filter(self, channel, level):
        """Sets the channel's input filter level 0 to 8 (Marden); Refused for
        another level."""
        self._channel_call(
            "SetLowPassFilter", channel, level=self._setting("filter", level, channel, "level")
        )

    def get_low_pass_filter(self, channel):
        """The filter level 0 to 8, or None when the module holds a code that
        is no level."""
        level = ctypes.c_int(-1)
        self._channel_call("GetLowPassFilter", channel, _outputs=(level,))
        return None if level.value < 0 else level.value

    # Index latch

    def set_index_latch_status(self, channel, enable):
        """Enables (1) or disables (0) the channel's index latch (Vorell from firmware 4)."""
        self._channel_call(
            "SetIndexLatchStatus",
            channel,
            enable=self._setting("index_latch_enable", enable, channel, "enable"),
        )

    def get_index_latch_status(self, channel):
        """The channel's index latch flag and enable, as an IndexLatchStatus."""
        latched, enabled = ctypes.c_int(), ctypes.c_int()
        self._channel_call("GetIndexLatchStatus", channel, _outputs=(latched, enabled))
        return IndexLatchStatus(latched.value, enabled.value)

    def clear_latched_index(self, channel):
        """Clears the channel's latched index (position on a Marden, flag on a Vorell)."""
        self._channel_call("ClearLatchedIndex", channel)

    def read_index_latched_position(self, channel):
        """The count at the channel's latest latched index pulse (Marden)."""
        return self._get_int("ReadIndexLatchedPosition", channel)

    # External trigger latch and next position

    def set_ex_trig_mode(self, channel, mode):
        """Sets the channel's external-trigger latch mode (0 off, 1 every pulse, 2 first pulse)
        (Marden).
        """
        mode = _c_ubyte(mode, "mode")
        self._channel_call(
            "SetExTrigMode", channel, mode=self._setting("ext_trig_mode", mode, channel, "mode")
        )

    def get_ex_trig_mode(self, channel):
        """The channel's external-trigger latch mode (Marden)."""
        mode = ctypes.c_ubyte()
        self._channel_call("GetExTrigMode", channel, _outputs=(mode,))
        return mode.value

    def set_ex_signal(self, signal):
        """Selects external trigger input 0 or 1 for every channel (Marden)."""
        signal = self._setting("ext_signal", _c_ubyte(signal, "signal"), -1, "signal")
        _call("SetExSignal", self.number, signal, slot=self.number, signal=signal)

    def get_ex_signal(self):
        """The selected external trigger input, 0 or 1 (Marden)."""
        signal = ctypes.c_ubyte()
        _call("GetExSignal", self.number, ctypes.byref(signal), slot=self.number)
        return signal.value

    def read_ex_trig_latched_position(self, channel):
        """The count the external trigger latched on the channel (Marden)."""
        return self._get_int("ReadExTrigLatchedPosition", channel)

    def read_next_position(self, channel):
        """The position at which the channel's trigger output fires next (Marden)."""
        return self._get_int("ReadNextPosition", channel)

    def clear_next_position(self, channel):
        """Puts the channel's next trigger position back to the first (Marden)."""
        self._channel_call("ClearNextPosition", channel)

    # Trigger output

    def set_first_trig_position(self, channel, position):
        """Sets the position of the channel's first trigger output pulse (Marden)."""
        self._channel_call(
            "SetFirstTrigPosition", channel, position=_c_int(position, "position")
        )

    def get_first_trig_position(self, channel):
        """The position of the channel's first trigger output pulse (Marden)."""
        return self._get_int("GetFirstTrigPosition", channel)

    def set_trig_distance(self, channel, selector, distance):
        """Sets the distance between trigger output pulses, 0 to 16777215, and
        its direction selector (0 up, 1 down) (Marden); Refused for a value
        outside those, before anything is written.
        """
        self._channel_call(
            "SetTrigDistance",
            channel,
            selector=self._setting("distance_selector", selector, channel, "selector"),
            distance=self._setting("trig_distance", distance, channel, "distance"),
        )

    def get_trig_distance(self, channel):
        """The channel's trigger distance and selector, as a TrigDistance (Marden)."""
        selector, distance = ctypes.c_int(), ctypes.c_int()
        self._channel_call("GetTrigDistance", channel, _outputs=(selector, distance))
        return TrigDistance(selector.value, distance.value)

    def config_trigger_out(self, channel, enable):
        """Enables (1) or disables (0) the channel's trigger output (Marden)."""
        enable = _c_ubyte(enable, "enable")
        self._channel_call(
            "ConfigTriggerOut",
            channel,
            enable=self._setting("trigger_out", enable, channel, "enable"),
        )

    def get_trigger_out_config(self, channel):
        """1 while the channel's trigger output is enabled, else 0 (Marden)."""
        enable = ctypes.c_ubyte()
        self._channel_call("GetTriggerOutConfig", channel, _outputs=(enable,))
        return enable.value

    # Timed capture (through the capture library)

    def capture(self, rate, seconds=None, channels=(0, 1, 2), count=None, latches=False,
                levels=False, start_on=None, start_channel=0, start_timeout=None,
                realtime=False, cpu=None):
        """Samples the channels `rate` times a second (1 to 10000) for
        `seconds` (or `count` samples), each at its deadline on the monotonic
        clock, and returns a CaptureResult: the samples, one per deadline in
        order, the timing summary and how the capture ended.

        start_on "index" or "trigger" (Marden) waits for an index or
        external-trigger latch on start_channel before deadline 0, for at
        most start_timeout seconds when given. The module's presence is
        checked during the capture: a module that goes, or a latch that does
        not come in time, raises CaptureEnded with the samples taken.

        realtime=True asks for SCHED_FIFO priority 80 and locked memory for
        the sampling thread, cpu=N pins it to CPU N; the result's
        `scheduling` says what it got (and a RuntimeWarning says it once when
        the system refused real time). See quillon.CaptureSample."""
        return _capture.capture(self.number, rate, seconds=seconds, channels=channels,
                                count=count, latches=latches, levels=levels, start_on=start_on,
                                start_channel=start_channel, start_timeout=start_timeout,
                                realtime=realtime, cpu=cpu)

    # Helpers

    @staticmethod
    def _setting(key, value, channel, name=None):
        """value checked to fit a C int, then against the field `key`'s range;
        ValueError or Refused (naming the argument) before any call."""
        name = name or key
        value = _c_int(value, name)
        if not isinstance(channel, int):
            channel = -1
        _check_field(key, value, name, channel)
        return value

    def _channel_call(self, name, channel, _outputs=(), **values):
        """Calls zuk_Vorell_<name>(slot, channel, values..., outputs...)."""
        channel = _c_int(channel, "channel")
        arguments = [self.number, channel, *values.values()]
        arguments += [ctypes.byref(output) for output in _outputs]
        _call(name, *arguments, slot=self.number, channel=channel, **values)

    def _get_int(self, name, channel):
        """The int a channel getter writes through its pointer."""
        value = ctypes.c_int()
        self._channel_call(name, channel, _outputs=(value,))
        return value.value


__all__ = [
    "BackplaneUnusable",
    "CHANNEL_COUNT",
    "DriverError",
    "EncoderReading",
    "Failed",
    "IndexLatchStatus",
    "LIBRARY_ENVIRONMENT",
    "LineStatus",
    "ModuleGone",
    "QuillonError",
    "Refused",
    "Rejected",
    "SLOT_COUNT",
    "Slot",
    "TrigDistance",
    "lib_date",
    "lib_version",
    "load_library",
]
