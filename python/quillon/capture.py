"""Timed capture through the capture library (see quillon.Slot.capture):
positions sampled at a steady rate on the monotonic clock. The same names
are in the package quillon itself."""

from ._capture import (  # noqa: F401
    CaptureEnded,
    CaptureError,
    CaptureInterrupted,
    CaptureResult,
    CaptureSample,
    CaptureSummary,
    capture,
)

__all__ = [
    "CaptureEnded",
    "CaptureError",
    "CaptureInterrupted",
    "CaptureResult",
    "CaptureSample",
    "CaptureSummary",
    "capture",
]
