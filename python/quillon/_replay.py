"""Replay of a recorded move onto the simulated backplane: runs quillon-sim
play, the one program (with its library call) that drives the backplane's
control side. See docs/backplane.md, Replay."""

import os
import shutil
import subprocess

from ._errors import QuillonError

SIM_ENVIRONMENT = "QUILLON_SIM"


class ReplayError(QuillonError, RuntimeError):
    """quillon-sim refused the record or the options; the message is its line."""


def _sim():
    sim = os.environ.get(SIM_ENVIRONMENT) or shutil.which("quillon-sim")
    if not sim:
        raise ReplayError(f"quillon-sim not found: put it on PATH or set {SIM_ENVIRONMENT}")
    return sim


def play(file, slot, speed=1, loop=False, channels=None):
    """Plays the CSV record `file` onto the encoders of `slot` and waits for
    the end (with loop=True: until Ctrl-C). channels maps position columns
    to channels as quillon-sim's --channels does, e.g. {"axis_x": 0} or
    {0: 2}. Returns quillon-sim's closing line. Ctrl-C stops the play, the
    encoders standing where it left them, and raises KeyboardInterrupt."""
    command = [_sim(), "play", os.fspath(file), "--slot", str(int(slot)), "--speed", repr(float(speed))]
    if loop:
        command.append("--loop")
    if channels:
        command += ["--channels", ",".join(f"{column}:{int(ch)}" for column, ch in channels.items())]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = process.communicate()
    except KeyboardInterrupt:
        process.terminate()
        process.communicate()
        raise
    if process.returncode != 0:
        raise ReplayError(err.strip() or f"quillon-sim exited with code {process.returncode}")
    return out.strip().splitlines()[-1] if out.strip() else ""
