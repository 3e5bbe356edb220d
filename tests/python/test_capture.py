"""Slot.capture over the emulated modules the service starts with (slot 0 a
Marden of firmware 0x21, slot 1 a Vorell, slots 3 to 7 empty): every deadline
once, in order, with the summary of the same engine as quillon-cli. Nothing
here asserts how late a sample was."""

import ctypes
import threading
import time

import pytest

import quillon
from conftest import index_latch


def test_every_deadline_once_in_order_with_the_summary():
    result = quillon.Slot(0).capture(1000, 0.25)
    assert result.generation == "Marden"
    assert result.firmware == 0x21
    assert result.start_unix_ns is not None
    assert [s.index for s in result.samples] == list(range(250))
    assert [s.deadline_ns for s in result.samples] == [k * 1_000_000 for k in range(250)]
    summary = result.summary
    assert summary.samples == 250
    assert not summary.stopped
    assert summary.missed == sum(s.late for s in result.samples)
    assert summary.skipped == sum(s.skipped for s in result.samples)
    assert summary.lost == sum(s.lost for s in result.samples)
    assert summary.lateness_p50_us <= summary.lateness_p99_us <= summary.lateness_max_us
    taken = [s for s in result.samples if not s.lost and not s.skipped]
    assert all(s.deadline_ns <= s.wake_ns <= s.done_ns for s in taken)
    assert all(isinstance(p, int) for s in taken for p in s.position)
    assert len({s.position for s in taken}) > 1, "the emulated encoders turn"
    assert str(summary).startswith("samples: 250, achieved rate: ")


def test_only_the_chosen_channels_and_options_are_filled():
    result = quillon.Slot(0).capture(500, count=20, channels=[2], latches=True, levels=True)
    assert len(result.samples) == 20
    for sample in result.samples:
        if sample.lost or sample.skipped:
            continue
        assert sample.position[0] is None and sample.position[1] is None
        assert isinstance(sample.position[2], int)
        assert isinstance(sample.index_latched[2], int)
        assert isinstance(sample.trigger_latched[2], int)
        assert all(level in (0, 1) for level in sample.lines[2])
        assert sample.lines[0] is None


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(rate=0, seconds=1), "rate must be from 1 to 10000"),
        (dict(rate=10001, seconds=1), "rate must be from 1 to 10000"),
        (dict(rate=100), "give one of seconds and count"),
        (dict(rate=100, seconds=1, count=5), "give one of seconds and count"),
        (dict(rate=100, seconds=0), "seconds must be above 0"),
        (dict(rate=100, seconds=86401), "seconds must be above 0 and at most 86400"),
        (dict(rate=10, seconds=0.001), "holds no sample"),
        (dict(rate=100, count=100 * 86400 + 1), "count must be from 1 to 8640000"),
        (dict(rate=100, count=5, channels=()), "channels must be one or more of 0, 1 and 2"),
        (dict(rate=100, count=5, channels=(3,)), "channels must be one or more of 0, 1 and 2"),
        (dict(rate=100, count=5, channels=(1, 1)), "names a channel twice"),
        (dict(rate=100, count=5, start_on="Index"), "start_on must be None, 'index' or 'trigger'"),
        (dict(rate=100, count=5, start_on="index", start_channel=3), "start_channel must be 0"),
        (dict(rate=100, count=5, start_timeout=1), "start_timeout needs start_on"),
        (dict(rate=100, count=5, start_on="index", start_timeout=0), "start_timeout must be above 0"),
        (dict(rate=100, count=5, cpu=-1), "cpu must be from 0 to 1023"),
        (dict(rate=100, count=5, cpu=1024), "cpu must be from 0 to 1023"),
    ],
)
def test_bad_arguments_raise_before_anything_starts(arguments, message):
    with pytest.raises(ValueError, match=message):
        quillon.Slot(0).capture(**arguments)


def test_a_rate_that_is_not_an_integer_is_a_type_error():
    with pytest.raises(TypeError, match="rate must be an integer"):
        quillon.Slot(0).capture(100.5, seconds=1)


def test_realtime_is_true_or_false():
    with pytest.raises(TypeError, match="realtime must be True or False"):
        quillon.Slot(0).capture(100, count=3, realtime="yes")


def test_a_pinned_capture_says_what_its_sampling_thread_runs_with():
    # Pinning to CPU 0 needs no rights; real time is never asked for here.
    result = quillon.Slot(0).capture(100, count=3, cpu=0)
    assert result.scheduling == (
        "capturing with normal scheduling: rows may be skipped when the machine is very busy, "
        "sampling thread on CPU 0"
    )
    assert quillon.Slot(0).capture(100, count=3).scheduling == ""
    assert "stalls: " in str(result.summary)


def test_an_empty_slot_is_named():
    with pytest.raises(quillon.CaptureError, match="slot 6 is empty"):
        quillon.Slot(6).capture(100, count=3)


def test_latches_on_a_vorell_are_refused():
    with pytest.raises(quillon.CaptureError, match="need a Marden"):
        quillon.Slot(1).capture(100, count=3, latches=True)


def test_a_start_latch_that_never_comes_ends_at_the_timeout(bench):
    slot = bench.marden(0)
    with pytest.raises(quillon.CaptureEnded) as raised:
        slot.capture(100, count=5, start_on="index", start_channel=1, start_timeout=0.05)
    result = raised.value.result
    assert result.ended == "start timeout"
    assert result.samples == []
    assert result.start_unix_ns is None
    assert str(raised.value) == "no index latch on channel 1 within 50 ms: no sample taken"


def test_a_start_latch_starts_the_capture(bench):
    slot = bench.marden(0)
    done = threading.Event()

    def latch_now_and_then():
        # A new index-latched position every 10 ms, however late the capture
        # starts to watch.
        value = 1000
        while not done.wait(0.01):
            value += 1
            bench.hold32(0, index_latch(1), value)

    latcher = threading.Thread(target=latch_now_and_then)
    latcher.start()
    try:
        result = slot.capture(100, count=5, start_on="index", start_channel=1, start_timeout=30)
    finally:
        done.set()
        latcher.join()
    assert result.ended == "complete"
    assert result.start_unix_ns is not None
    assert [s.index for s in result.samples] == list(range(5))


def test_a_module_unplugged_during_the_capture_ends_it(bench, testbench_library):
    slot = bench.marden(0)
    none = (ctypes.c_ubyte * 1)()

    def unplug_once_sampling():
        # Each sample latches every channel's count with a write: unplug
        # after a few dozen samples, whatever the machine's load.
        deadline = time.monotonic() + 30
        while testbench_library.testbench_writes(0, none, none, 0) < 200:
            if time.monotonic() > deadline:
                return
            time.sleep(0.001)
        testbench_library.testbench_clear()

    unplugger = threading.Thread(target=unplug_once_sampling)
    unplugger.start()
    try:
        with pytest.raises(quillon.CaptureEnded) as raised:
            slot.capture(1000, count=60_000)
    finally:
        unplugger.join()
    result = raised.value.result
    assert result.ended == "module gone"
    assert "slot 0: no module answers" in result.end_text
    assert 0 < len(result.samples) < 60_000
    assert [s.index for s in result.samples] == list(range(len(result.samples)))
    # The rows read after the last good check close the capture, each one
    # flagged (a skipped or lost row among them has no reading to flag).
    suspect = [s for s in result.samples if s.unconfirmed]
    assert all(s.failed for s in suspect)
    tail = result.samples[suspect[0].index :] if suspect else []
    assert all(s.unconfirmed or s.skipped or s.lost for s in tail)
    assert len(tail) <= 10  # one presence check every 10 samples at 1 kHz


class _CtrlCOnFirstWait:
    """The capture library, but its first wait is ended by Ctrl-C."""

    def __init__(self, library):
        self._library = library
        self._waits = 0

    def __getattr__(self, name):
        return getattr(self._library, name)

    def quillon_capture_wait(self, handle, timeout_ms):
        self._waits += 1
        if self._waits == 1:
            raise KeyboardInterrupt
        return self._library.quillon_capture_wait(handle, timeout_ms)


def test_ctrl_c_raises_one_line_with_the_samples_on_the_exception(monkeypatch):
    from quillon import _capture

    library = _CtrlCOnFirstWait(_capture.load_library())
    monkeypatch.setattr(_capture, "load_library", lambda: library)
    with pytest.raises(quillon.CaptureInterrupted) as raised:
        quillon.Slot(0).capture(100, count=100 * 3600)
    interrupted = raised.value
    assert isinstance(interrupted, KeyboardInterrupt)
    assert interrupted.result.ended == "stopped"
    assert interrupted.result.summary.stopped
    count = len(interrupted.result.samples)
    assert str(interrupted) == f"capture stopped by Ctrl-C after {count} samples"
