"""quillon.play runs quillon-sim play on a named shared backplane of the
test's own (never the machine's): the record's move reaches the slot, and a
refusal is raised with quillon-sim's line."""

import json
import os
import subprocess

import pytest

import quillon

SIM = os.environ.get("QUILLON_SIM")
pytestmark = pytest.mark.skipif(not SIM, reason="QUILLON_SIM is not set")


@pytest.fixture
def backplane(tmp_path, monkeypatch):
    path = tmp_path / "backplane"
    monkeypatch.setenv("QUILLON_BACKPLANE", str(path))
    subprocess.run([SIM, "populate", "--slot", "2", "--generation", "Marden"], check=True,
                   capture_output=True)
    return path


def status(slot):
    out = subprocess.run([SIM, "status", "--format", "json"], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)["slots"][slot]["channels"]


def test_a_played_record_moves_the_slots_counts_by_its_move(backplane, tmp_path):
    record = tmp_path / "move.csv"
    record.write_text("time_ms,axis\n0,100\n20,350\n40,-50\n")
    before = status(2)[1]["position"]
    line = quillon.play(record, 2, speed=4, channels={"axis": 1})
    assert line == "slot 2: played after 1 pass, 0 latches fired; the encoders stand where the play left them"
    after = status(2)[1]
    assert after["position"] - before == -150
    assert after["speed_cps"] == 0


def test_a_record_quillon_sim_refuses_raises_its_line(backplane, tmp_path):
    record = tmp_path / "bad.csv"
    record.write_text("time_ms,ch0_position\n0,1\n0,2\n")
    with pytest.raises(quillon.ReplayError, match="line 3: its time is not later"):
        quillon.play(record, 2)
