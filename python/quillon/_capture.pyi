# Types of _capture: timed capture through the capture library.
import ctypes
from typing import Iterable, List, NamedTuple, Optional, Tuple

from ._errors import QuillonError

LIBRARY_ENVIRONMENT: str
LIBRARY_NAMES: Tuple[str, ...]
MAX_RATE: int
MAX_SECONDS: int

class CaptureError(QuillonError): ...

class CaptureSample(NamedTuple):
    index: int  # type: ignore[assignment]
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
    stalls: int = ...
    longest_stall: int = ...

class CaptureResult(NamedTuple):
    samples: List[CaptureSample]
    summary: CaptureSummary
    generation: str
    firmware: int
    start_unix_ns: Optional[int]
    ended: str = ...
    end_text: str = ...
    scheduling: str = ...

class CaptureEnded(CaptureError):
    result: CaptureResult
    def __init__(self, result: CaptureResult) -> None: ...

class CaptureInterrupted(KeyboardInterrupt):
    result: CaptureResult
    def __init__(self, result: CaptureResult) -> None: ...

def load_library() -> ctypes.CDLL: ...
def capture(
    slot: int,
    rate: int,
    seconds: Optional[float] = ...,
    channels: Iterable[int] = ...,
    count: Optional[int] = ...,
    latches: bool = ...,
    levels: bool = ...,
    start_on: Optional[str] = ...,
    start_channel: int = ...,
    start_timeout: Optional[float] = ...,
    realtime: bool = ...,
    cpu: Optional[int] = ...,
) -> CaptureResult: ...
