"""ctypes binding of the capture library libquillon_capture.so: positions
sampled at a steady rate on the monotonic clock, with every sample's timing.

The capture library is looked for at the path in QUILLON_CAPTURE_LIBRARY when
it is set, otherwise next to the driver library that was loaded (wherever
QUILLON_DRIVER_LIBRARY or the search found it), then where the driver library
is looked for."""

import ctypes
import threading
import warnings
from typing import NamedTuple, Optional, Tuple

from . import _library
from ._errors import QuillonError

LIBRARY_ENVIRONMENT = "QUILLON_CAPTURE_LIBRARY"
LIBRARY_NAMES = ("libquillon_capture.so", "libquillon_capture.so.3")

MAX_RATE = 10000
MAX_SECONDS = 86400

_LATCHES = 1
_LEVELS = 2
_REALTIME = 4
_PIN_CPU = 8
_MAX_CPU = 1023
_LATE = 1
_OVERFLOW = 2
_READ_FAILED = 4
_SKIPPED = 8
_UNCONFIRMED = 16
_CHANNELS = 3

_START_ON = {None: 0, "index": 1, "trigger": 2}
# Why a capture ended, as the library reports it.
_ENDS = {
    0: "running",
    1: "complete",
    2: "stopped",
    3: "module gone",
    4: "start timeout",
    5: "module reset",
}
_MODULE_GONE = 3
_START_TIMEOUT = 4
_MODULE_RESET = 5


class CaptureError(QuillonError):
    """The capture could not start: an empty slot, or options the module in
    the slot does not offer. (A backplane that cannot be used raises
    BackplaneUnusable instead.)"""


class CaptureEnded(CaptureError):
    """The capture ended without its samples: the module went (or was
    replaced, or was reset by a power-up) during it, or a latch start did not
    see its latch in time.
    `result` is the CaptureResult with every sample taken; its `ended` and
    `end_text` say why."""

    def __init__(self, result):
        """Keeps the capture's result; the message is its end_text."""
        super().__init__(result.end_text)
        self.result = result


class CaptureInterrupted(KeyboardInterrupt):
    """Ctrl-C ended the capture early. A KeyboardInterrupt, so that it stops
    a program that does not catch it; its text is one line (how many samples
    were taken), and `result` is the CaptureResult with every sample taken
    (ended "stopped")."""

    def __init__(self, result):
        """Keeps the capture's result; the message counts its samples."""
        super().__init__(f"capture stopped by Ctrl-C after {len(result.samples)} samples")
        self.result = result


class CaptureSample(NamedTuple):
    """One deadline. Times are nanoseconds since deadline 0; wake_ns and
    done_ns are None where there is none: a sample lost to a full buffer,
    or skipped because the sampling thread got to it more than a period late
    (the first of a run of skipped samples has its wake-up time). position (and
    index_latched, trigger_latched, lines) hold one entry per channel 0..2,
    None for a channel not captured, an option not asked for or a lost
    sample. lines holds (a, b, z) levels. unconfirmed: read after the last
    presence check that passed, just before the module was found gone (failed
    too); its readings cannot be trusted."""

    index: int
    deadline_ns: int
    wake_ns: Optional[int]
    done_ns: Optional[int]
    late: bool
    skipped: bool
    lost: bool
    failed: bool
    unconfirmed: bool
    position: Tuple[Optional[int], ...]
    index_latched: Tuple[Optional[int], ...]
    trigger_latched: Tuple[Optional[int], ...]
    lines: Tuple[Optional[Tuple[int, int, int]], ...]


class CaptureSummary(NamedTuple):
    """Timing of a capture: wake-up lateness in whole microseconds."""

    samples: int
    achieved_rate: float
    missed: int
    skipped: int
    lost: int
    read_failures: int
    lateness_p50_us: int
    lateness_p99_us: int
    lateness_max_us: int
    stopped: bool
    stalls: int = 0
    longest_stall: int = 0

    def __str__(self):
        """The summary line, as quillon-cli prints it."""
        return (
            f"samples: {self.samples}, achieved rate: {self.achieved_rate:.3f} Hz, "
            f"missed deadlines: {self.missed} ({self.skipped} skipped), "
            f"stalls: {self.stalls} (longest {self.longest_stall} rows), "
            f"lost to a full buffer: {self.lost}, "
            f"wake-up lateness p50 {self.lateness_p50_us} us, p99 {self.lateness_p99_us} us, "
            f"max {self.lateness_max_us} us"
        )


class CaptureResult(NamedTuple):
    """A capture: the samples in order, the timing summary, the module, the
    wall-clock time of deadline 0 (None when it never started), and how it
    ended: ended is "complete", "stopped", "module gone", "module reset" or
    "start timeout", end_text the library's line saying why ("" when
    complete); scheduling the line saying what the sampling thread ran with
    when realtime or cpu was asked for ("" otherwise)."""

    samples: list
    summary: CaptureSummary
    generation: str
    firmware: int
    start_unix_ns: Optional[int]
    ended: str = "complete"
    end_text: str = ""
    scheduling: str = ""


class _Config(ctypes.Structure):
    _fields_ = [
        ("slot", ctypes.c_int),
        ("channels", ctypes.c_uint),
        ("rate", ctypes.c_uint),
        ("count", ctypes.c_uint64),
        ("options", ctypes.c_uint),
        ("start_on", ctypes.c_int),
        ("start_channel", ctypes.c_int),
        ("buffer_samples", ctypes.c_uint32),
        ("start_timeout_ms", ctypes.c_uint32),
        ("cpu", ctypes.c_uint32),
    ]


class _Sample(ctypes.Structure):
    _fields_ = [
        ("index", ctypes.c_uint64),
        ("deadline_ns", ctypes.c_int64),
        ("wake_ns", ctypes.c_int64),
        ("done_ns", ctypes.c_int64),
        ("flags", ctypes.c_uint32),
        ("position", ctypes.c_int32 * _CHANNELS),
        ("index_latched", ctypes.c_int32 * _CHANNELS),
        ("trigger_latched", ctypes.c_int32 * _CHANNELS),
        ("line_a", ctypes.c_uint8 * _CHANNELS),
        ("line_b", ctypes.c_uint8 * _CHANNELS),
        ("line_z", ctypes.c_uint8 * _CHANNELS),
    ]


class _Info(ctypes.Structure):
    _fields_ = [
        ("slot", ctypes.c_int),
        ("generation", ctypes.c_int),
        ("firmware", ctypes.c_int),
        ("started", ctypes.c_int),
        ("start_unix_ns", ctypes.c_int64),
    ]


class _Summary(ctypes.Structure):
    _fields_ = [
        ("samples", ctypes.c_uint64),
        ("missed", ctypes.c_uint64),
        ("skipped", ctypes.c_uint64),
        ("overflowed", ctypes.c_uint64),
        ("read_failures", ctypes.c_uint64),
        ("achieved_rate", ctypes.c_double),
        ("lateness_p50_us", ctypes.c_int64),
        ("lateness_p99_us", ctypes.c_int64),
        ("lateness_max_us", ctypes.c_int64),
        ("finished", ctypes.c_int),
        ("stopped", ctypes.c_int),
        ("stalls", ctypes.c_uint64),
        ("longest_stall", ctypes.c_uint64),
    ]


class _End(ctypes.Structure):
    _fields_ = [
        ("reason", ctypes.c_int),
        ("started", ctypes.c_int),
        ("samples", ctypes.c_uint64),
        ("confirmed", ctypes.c_uint64),
        ("text", ctypes.c_char * 256),
    ]


_SINK = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.POINTER(_Info), ctypes.POINTER(_Sample), ctypes.c_size_t
)

_lock = threading.Lock()
_loaded = None


def _candidates():
    """Where the capture library is looked for: see the top of this module."""
    driver_dir = _library.driver_dir()
    first = [driver_dir] if driver_dir is not None else []
    return _library.candidates(LIBRARY_ENVIRONMENT, LIBRARY_NAMES, first)


def load_library():
    """The capture library, loaded on first use (after the driver library,
    so that both use the same driver)."""
    global _loaded
    _library.load_library()
    with _lock:
        if _loaded is not None:
            return _loaded
        library, errors = _library.open_first(_candidates())
        if library is not None:
            library.quillon_capture_check.restype = ctypes.c_char_p
            library.quillon_capture_check.argtypes = [ctypes.POINTER(_Config)]
            library.quillon_capture_start.restype = ctypes.c_void_p
            library.quillon_capture_start.argtypes = [
                ctypes.POINTER(_Config),
                _SINK,
                ctypes.c_void_p,
                ctypes.c_char_p,
                ctypes.c_size_t,
                ctypes.c_char_p,
                ctypes.c_size_t,
            ]
            library.quillon_capture_stop.argtypes = [ctypes.c_void_p]
            library.quillon_capture_wait.restype = ctypes.c_int
            library.quillon_capture_wait.argtypes = [ctypes.c_void_p, ctypes.c_int]
            library.quillon_capture_get_info.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Info)]
            library.quillon_capture_get_summary.argtypes = [
                ctypes.c_void_p,
                ctypes.POINTER(_Summary),
            ]
            library.quillon_capture_get_end.argtypes = [ctypes.c_void_p, ctypes.POINTER(_End)]
            library.quillon_capture_close.argtypes = [ctypes.c_void_p]
            _loaded = library
            return library
        raise OSError(
            "cannot load the capture library (set "
            + LIBRARY_ENVIRONMENT
            + " to its path); tried "
            + "; ".join(errors)
        )


def _sample(raw, channels, latches, levels):
    lost = bool(raw.flags & _OVERFLOW)
    skipped = bool(raw.flags & _SKIPPED)
    unread = lost or skipped
    taken = [ch in channels and not unread for ch in range(_CHANNELS)]
    return CaptureSample(
        index=raw.index,
        deadline_ns=raw.deadline_ns,
        wake_ns=None if raw.wake_ns < 0 else raw.wake_ns,
        done_ns=None if raw.done_ns < 0 else raw.done_ns,
        late=bool(raw.flags & _LATE),
        skipped=skipped,
        lost=lost,
        failed=bool(raw.flags & _READ_FAILED),
        unconfirmed=bool(raw.flags & _UNCONFIRMED),
        position=tuple(raw.position[ch] if taken[ch] else None for ch in range(_CHANNELS)),
        index_latched=tuple(
            raw.index_latched[ch] if taken[ch] and latches else None for ch in range(_CHANNELS)
        ),
        trigger_latched=tuple(
            raw.trigger_latched[ch] if taken[ch] and latches else None for ch in range(_CHANNELS)
        ),
        lines=tuple(
            (raw.line_a[ch], raw.line_b[ch], raw.line_z[ch]) if taken[ch] and levels else None
            for ch in range(_CHANNELS)
        ),
    )


def capture(slot, rate, seconds=None, channels=(0, 1, 2), count=None, latches=False,
            levels=False, start_on=None, start_channel=0, start_timeout=None, realtime=False,
            cpu=None):
    """Samples the slot's channels `rate` times a second for `seconds` (or
    `count` samples) and returns a CaptureResult (see Slot.capture). Bad
    arguments raise ValueError before anything starts; a module that goes
    during the capture, or a start latch that does not come within
    start_timeout seconds, raises CaptureEnded; Ctrl-C ends the capture early
    with every sample taken kept, then raises CaptureInterrupted (a
    KeyboardInterrupt whose `result` holds them). A backplane that cannot be
    used raises BackplaneUnusable naming why."""
    rate = _library.integer(rate, "rate")
    if not 1 <= rate <= MAX_RATE:
        raise ValueError(f"rate must be from 1 to {MAX_RATE} samples per second, not {rate}")
    if (seconds is None) == (count is None):
        raise ValueError("give one of seconds and count")
    if seconds is not None:
        if not 0 < seconds <= MAX_SECONDS:
            raise ValueError(f"seconds must be above 0 and at most {MAX_SECONDS}, not {seconds}")
        count = round(seconds * rate)
        if count == 0:
            raise ValueError(f"{seconds} s at {rate} Hz holds no sample")
    count = _library.integer(count, "count")
    if not 1 <= count <= rate * MAX_SECONDS:
        raise ValueError(f"count must be from 1 to {rate * MAX_SECONDS}, not {count}")
    channels = tuple(_library.integer(ch, "channel") for ch in channels)
    if not channels or any(not 0 <= ch < _CHANNELS for ch in channels):
        raise ValueError(f"channels must be one or more of 0, 1 and 2, not {channels!r}")
    if len(set(channels)) != len(channels):
        raise ValueError(f"channels names a channel twice: {channels!r}")
    if start_on not in _START_ON:
        raise ValueError(f"start_on must be None, 'index' or 'trigger', not {start_on!r}")
    start_channel = _library.integer(start_channel, "start_channel")
    if not 0 <= start_channel < _CHANNELS:
        raise ValueError(f"start_channel must be 0, 1 or 2, not {start_channel}")
    timeout_ms = 0
    if start_timeout is not None:
        if start_on is None:
            raise ValueError("start_timeout needs start_on")
        if not 0 < start_timeout <= MAX_SECONDS:
            raise ValueError(
                f"start_timeout must be above 0 and at most {MAX_SECONDS} seconds, "
                f"not {start_timeout}"
            )
        timeout_ms = max(1, round(start_timeout * 1000))
    if not isinstance(realtime, bool):
        raise TypeError(f"realtime must be True or False, not {realtime!r}")
    options = (_LATCHES if latches else 0) | (_LEVELS if levels else 0)
    options |= _REALTIME if realtime else 0
    if cpu is not None:
        cpu = _library.integer(cpu, "cpu")
        if not 0 <= cpu <= _MAX_CPU:
            raise ValueError(f"cpu must be from 0 to {_MAX_CPU}, not {cpu}")
        options |= _PIN_CPU

    library = load_library()
    config = _Config(
        slot=slot,
        channels=sum(1 << ch for ch in set(channels)),
        rate=rate,
        count=count,
        options=options,
        start_on=_START_ON[start_on],
        start_channel=start_channel,
        start_timeout_ms=timeout_ms,
        cpu=cpu or 0,
    )
    reason = library.quillon_capture_check(ctypes.byref(config))
    if reason:
        raise ValueError(reason.decode())

    samples = []
    wanted = set(channels)

    def sink(_user, _info, raw, n):
        for i in range(n):
            samples.append(_sample(raw[i], wanted, latches, levels))

    callback = _SINK(sink)  # kept alive until the capture is closed
    error = ctypes.create_string_buffer(256)
    notice = ctypes.create_string_buffer(256)
    handle = library.quillon_capture_start(
        ctypes.byref(config), callback, None, error, len(error), notice, len(notice)
    )
    if not handle:
        _library.require_service()
        raise CaptureError(error.value.decode())
    scheduling = notice.value.decode(errors="replace")
    if realtime and scheduling.startswith("real-time scheduling refused"):
        # Said once, at the start, as quillon-cli does.
        warnings.warn(scheduling, RuntimeWarning, stacklevel=2)
    interrupted = False
    try:
        while not library.quillon_capture_wait(handle, 100):
            pass
    except KeyboardInterrupt:
        interrupted = True
        library.quillon_capture_stop(handle)
        library.quillon_capture_wait(handle, -1)
    finally:
        summary = _Summary()
        library.quillon_capture_get_summary(handle, ctypes.byref(summary))
        info = _Info()
        library.quillon_capture_get_info(handle, ctypes.byref(info))
        end = _End()
        library.quillon_capture_get_end(handle, ctypes.byref(end))
        library.quillon_capture_close(handle)
    result = CaptureResult(
        samples=samples,
        summary=CaptureSummary(
            samples=summary.samples,
            achieved_rate=summary.achieved_rate,
            missed=summary.missed,
            skipped=summary.skipped,
            lost=summary.overflowed,
            read_failures=summary.read_failures,
            lateness_p50_us=summary.lateness_p50_us,
            lateness_p99_us=summary.lateness_p99_us,
            lateness_max_us=summary.lateness_max_us,
            stopped=bool(summary.stopped),
            stalls=summary.stalls,
            longest_stall=summary.longest_stall,
        ),
        generation="Marden" if info.generation == 1 else "Vorell",
        firmware=info.firmware,
        start_unix_ns=info.start_unix_ns if info.started else None,
        ended=_ENDS.get(end.reason, "running"),
        end_text=end.text.decode(errors="replace"),
        scheduling=scheduling,
    )
    if interrupted:
        raise CaptureInterrupted(result)
    if end.reason in (_MODULE_GONE, _START_TIMEOUT, _MODULE_RESET):
        raise CaptureEnded(result)
    return result
