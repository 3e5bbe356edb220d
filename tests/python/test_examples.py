"""The Python examples: the one of docs/python.md runs against a named
backplane of its own, with quillon-sim firing the index pulse it waits for;
mypy --strict accepts every example."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

EXAMPLES = pathlib.Path(os.environ["QUILLON_EXAMPLES"])


@pytest.fixture
def named_backplane():
    """The environment of a shared backplane of this test alone."""
    path = pathlib.Path(tempfile.gettempdir()) / f"quillon-test-python-examples-{os.getpid()}"
    yield dict(os.environ, QUILLON_BACKPLANE=str(path))
    for leftover in (path, path.with_name(path.name + ".lock")):
        leftover.unlink(missing_ok=True)


def run(environment, *command):
    result = subprocess.run(command, env=environment, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


# (slot, generation, what is set before the profile is saved, the line
# printed, the latched position read afterwards): a Marden latches the count
# (its preset, put back by the profile: a latch at the position latched
# before would be no change to see); a Vorell latches a flag only.
EXAMPLE_CASES = [
    (0, "Marden", ["--preset", "1000"], "channel 1 latched position 1000\n", 1000),
    (1, "Vorell", ["--index-latch-enable", "on"],
     "channel 1 index flag set near position 0\n", None),
]


@pytest.mark.parametrize("slot, generation, setting, printed, latched", EXAMPLE_CASES,
                         ids=["marden", "vorell"])
def test_the_example_waits_for_an_index_pulse_and_prints_what_latched(
    named_backplane, tmp_path, slot, generation, setting, printed, latched
):
    sim, cli = os.environ["QUILLON_SIM"], os.environ["QUILLON_CLI"]
    run(named_backplane, sim, "populate", "--default")
    for channel in range(3):  # encoders standing: no index pulse but the one fired
        run(named_backplane, sim, "speed", "--slot", str(slot), "--channel", str(channel),
            "--cps", "0")
    run(named_backplane, cli, "set", "--slot", str(slot), "--channel", "1", *setting)
    profile = tmp_path / "profile.json"
    run(named_backplane, cli, "config", "--slot", str(slot), "--save", str(profile))
    script = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "wait_for_index.py"), str(profile), str(slot), "1"],
        env=named_backplane, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert script.stdout.readline().startswith(f"slot {slot}: {generation}; ")
        assert script.stdout.readline() == "waiting for an index pulse on channel 1\n"
        run(named_backplane, sim, "index", "--slot", str(slot), "--channel", "1")
        out, err = script.communicate(timeout=60)
    finally:
        script.kill()
        script.wait()
    assert script.returncode == 0, err
    assert out == printed
    read = json.loads(run(named_backplane, cli, "read", "--slot", str(slot), "--channel", "1",
                          "--format", "json"))
    assert read["channels"][0]["index_latched_position"] == latched
    if latched is None:
        assert read["channels"][0]["latched"] == 1


def test_mypy_strict_accepts_the_examples(tmp_path):
    if shutil.which("mypy") is None and subprocess.run(
        [sys.executable, "-m", "mypy", "--version"], capture_output=True
    ).returncode != 0:
        pytest.skip("no mypy (Debian package mypy)")
    environment = dict(os.environ, MYPYPATH=os.environ["PYTHONPATH"])
    environment.pop("LD_PRELOAD", None)  # mypy loads nothing of the project
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         *map(str, sorted(EXAMPLES.glob("*.py")))],
        env=environment, capture_output=True, text=True, timeout=240,
    )
    assert result.returncode == 0, result.stdout + result.stderr
