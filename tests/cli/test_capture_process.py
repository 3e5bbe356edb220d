"""quillon-cli capture as a program over the emulated Marden in slot 0: the
CSV parses with its header lines, a signal keeps every sample taken, and the
summary line matches the rows. No assertion depends on how late a sample
was."""

import csv
import datetime
import io
import os
import re
import signal
import subprocess

import pytest

CLI = os.environ["QUILLON_CLI"]

SUMMARY = re.compile(
    r"quillon-cli: capture (done|stopped by [^;]+); samples: (\d+), achieved rate: ([0-9.]+) Hz, "
    r"missed deadlines: (\d+) \((\d+) skipped\), stalls: \d+ \(longest \d+ rows\), "
    r"lost to a full buffer: (\d+), "
    r"wake-up lateness p50 (\d+) us, "
    r"p99 (\d+) us, max (\d+) us\n"
)
GAPS = re.compile(
    r"quillon-cli: error: (\d+) of (\d+) rows have no reading: (\d+) lost to a full buffer, "
    r"(\d+) skipped \(--allow-gaps accepts them\)\n"
)


def summary_of(errors):
    """The summary line's match and the gap count its exit code must follow:
    a capture with rows lost or skipped says so on a second line."""
    first, _, gap_line = errors.partition("\n")
    match = SUMMARY.fullmatch(first + "\n")
    assert match, errors
    skipped, lost = int(match.group(5)), int(match.group(6))
    if skipped + lost:
        gaps = GAPS.fullmatch(gap_line)
        assert gaps, errors
        assert (int(gaps.group(1)), int(gaps.group(2))) == (skipped + lost, int(match.group(2)))
        assert (int(gaps.group(3)), int(gaps.group(4))) == (lost, skipped)
    else:
        assert gap_line == "", errors
    return match, skipped + lost


def parse(text):
    meta = {}
    lines = text.splitlines(keepends=True)
    while lines and lines[0].startswith("# "):
        key, value = lines.pop(0)[2:].rstrip("\n").split(": ", 1)
        meta[key] = value
    return meta, list(csv.DictReader(io.StringIO("".join(lines))))


def test_a_second_at_1khz_writes_1000_rows_a_millisecond_apart(tmp_path):
    out = tmp_path / "run.csv"
    result = subprocess.run(
        [CLI, "capture", "--slot", "0", "--rate", "1000", "--seconds", "1", "--out", str(out)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.stdout == ""
    match, gaps = summary_of(result.stderr)
    assert result.returncode == (3 if gaps else 0), result.stderr
    assert match.group(1) == "done", result.stderr
    meta, rows = parse(out.read_text())
    assert meta["slot"] == "0" and meta["generation"] == "Marden" and meta["firmware"] == "0x21"
    assert meta["rate"] == "1000"
    start = datetime.datetime.strptime(meta["start"], "%Y-%m-%dT%H:%M:%S.%fZ")
    assert abs(datetime.datetime.utcnow() - start) < datetime.timedelta(minutes=5)
    assert len(rows) == 1000 == int(match.group(2))
    assert [int(r["deadline_ns"]) for r in rows] == [k * 1_000_000 for k in range(1000)]
    assert int(match.group(4)) == sum(r["late"] == "1" for r in rows)
    assert int(match.group(5)) == sum(r["skipped"] == "1" for r in rows)
    assert int(match.group(6)) == sum(r["lost"] == "1" for r in rows)
    for row in rows:
        if row["lost"] == "0" and row["skipped"] == "0":
            assert int(row["deadline_ns"]) <= int(row["wake_ns"]) <= int(row["done_ns"])
            for ch in range(3):
                int(row[f"ch{ch}_position"])


SIGNAL_NAMES = [
    (signal.SIGINT, "Ctrl-C (SIGINT)"),
    (signal.SIGTERM, "SIGTERM"),
    (signal.SIGHUP, "SIGHUP"),
]


@pytest.mark.parametrize("sent, name", SIGNAL_NAMES, ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_ends_it_with_every_sample_taken_written(sent, name):
    process = subprocess.Popen(
        [CLI, "capture", "--slot", "0", "--rate", "200", "--seconds", "3600", "--allow-gaps",
         "--out", "-"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        head = [process.stdout.readline() for _ in range(6 + 20)]  # meta, header, 20 rows
        process.send_signal(sent)
        # The rest through the same buffered reader: communicate() would read
        # the pipe underneath it and miss what readline() had buffered.
        rest = process.stdout.read()
        errors = process.stderr.read()
        process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, errors
    match = SUMMARY.fullmatch(errors)
    assert match and match.group(1) == "stopped by " + name, errors
    _, rows = parse("".join(head) + rest)
    assert len(rows) == int(match.group(2)) >= 20
    assert [int(r["sample"]) for r in rows] == list(range(len(rows)))
    assert all(None not in row.values() for row in rows), "no row was cut off"


@pytest.mark.parametrize("sent, name", SIGNAL_NAMES[1:], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_puts_the_whole_file_in_place_and_leaves_no_temporary(tmp_path, sent, name):
    out = tmp_path / "run.csv"
    out.write_text("old\n")
    process = subprocess.Popen(
        [CLI, "capture", "--slot", "0", "--rate", "200", "--seconds", "3600", "--allow-gaps",
         "--out", str(out)],
        stderr=subprocess.PIPE, text=True,
    )
    try:
        # The capture writes into its temporary file beside the target; once
        # that holds rows, the signal has something to keep.
        def temporary_with_rows():
            for entry in tmp_path.iterdir():
                if entry.name.startswith(".run.csv.tmp-") and entry.read_text().count("\n") > 10:
                    return True
            return False
        while not temporary_with_rows():
            with pytest.raises(subprocess.TimeoutExpired):
                process.wait(timeout=0.05)
        process.send_signal(sent)
        _, errors = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, errors
    match = SUMMARY.fullmatch(errors)
    assert match and match.group(1) == "stopped by " + name, errors
    assert sorted(entry.name for entry in tmp_path.iterdir()) == ["run.csv"]
    _, rows = parse(out.read_text())
    assert len(rows) == int(match.group(2)) > 0
    assert [int(r["sample"]) for r in rows] == list(range(len(rows)))
    assert all(None not in row.values() for row in rows), "no row was cut off"


def test_a_temporary_left_by_a_dead_run_is_removed_and_no_other(tmp_path):
    out = tmp_path / "run.csv"
    # A run that has ended cannot hold on to its process id: a child that has
    # been waited for gives one that is no longer alive.
    dead = subprocess.Popen(["true"])
    dead.wait()
    leftovers = {
        f".run.csv.tmp-{dead.pid}-0": False,          # ours, its process gone: removed
        f".run.csv.tmp-{os.getpid()}-0": True,        # a live process's: kept
        f".other.csv.tmp-{dead.pid}-0": True,         # another output's: kept
        f".run.csv.tmp-{dead.pid}-0.bak": True,       # not our pattern: kept
        f"run.csv.tmp-{dead.pid}-0": True,            # not hidden, not ours: kept
    }
    for name in leftovers:
        (tmp_path / name).write_text("partial\n")
    result = subprocess.run(
        [CLI, "capture", "--slot", "0", "--rate", "100", "--count", "5", "--allow-gaps",
         "--out", str(out)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    for name, kept in leftovers.items():
        assert (tmp_path / name).exists() == kept, name
    _, rows = parse(out.read_text())
    assert len(rows) == 5


def test_a_closed_pipe_ends_it_with_exit_1_and_one_line():
    process = subprocess.Popen(
        [CLI, "capture", "--slot", "0", "--rate", "200", "--seconds", "3600", "--out", "-"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        process.stdout.readline()
        process.stdout.close()
        errors = process.stderr.read()
        process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 1, errors
    assert errors.splitlines()[-1].startswith("quillon-cli: error: writing standard output failed"), errors


def test_bad_arguments_exit_2_before_anything_is_written(tmp_path):
    out = tmp_path / "never.csv"
    result = subprocess.run(
        [CLI, "capture", "--slot", "0", "--rate", "20000", "--seconds", "1", "--out", str(out)],
        capture_output=True, text=True, timeout=60,
    )
    assert result.returncode == 2
    assert result.stderr == (
        'quillon-cli: error: --rate must be an integer from 1 to 10000, not "20000"\n'
    )
    assert not out.exists()


def test_a_module_unplugged_by_another_process_ends_it_with_exit_1(tmp_path):
    sim = os.path.join(os.path.dirname(CLI), "quillon-sim")
    if not os.path.exists(sim):
        pytest.skip("quillon-sim is not built beside quillon-cli")
    environment = dict(os.environ, QUILLON_BACKPLANE=str(tmp_path / "backplane"))
    assert subprocess.run([sim, "populate", "--default"], env=environment,
                          capture_output=True).returncode == 0
    out = tmp_path / "run.csv"
    process = subprocess.Popen(
        [CLI, "capture", "--slot", "0", "--rate", "100", "--seconds", "1.5", "--out", str(out)],
        env=environment, stderr=subprocess.PIPE, text=True)
    try:
        subprocess.run(["sleep", "0.4"], check=True)
        unplugged = subprocess.run([sim, "unplug", "--slot", "0"], env=environment,
                                   capture_output=True, text=True)
        assert unplugged.returncode == 0, unplugged.stderr
        _, errors = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 1, errors
    assert "slot 0" in errors and "no module answers" in errors, errors
    assert "capture ended: the module went away" in errors, errors
    # The rows stop where the module went: none is made up for the rest of
    # the 1.5 s.
    rows = [line for line in out.read_text().splitlines()
            if line and not line.startswith("#")][1:]
    assert 0 < len(rows) < 150, len(rows)


def test_a_full_standard_output_is_exit_1():
    with open("/dev/full", "w") as full:
        result = subprocess.run(
            [CLI, "capture", "--slot", "0", "--rate", "1000", "--count", "50", "--out", "-"],
            stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
    assert result.returncode == 1, result.stderr
    assert result.stderr.endswith(
        "quillon-cli: error: writing standard output failed: the CSV is incomplete\n"), result.stderr
