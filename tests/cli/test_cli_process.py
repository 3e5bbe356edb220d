"""quillon-cli as a program over the emulated modules the service starts with
(slot 0 a Marden, slot 1 a Vorell of firmware 4, slot 2 a Vorell of firmware
3, slots 3 to 7 empty): output that parses as CSV and JSON, exit codes, and
Ctrl-C on watch."""

import csv
import datetime
import io
import json
import os
import re
import signal
import subprocess

import pytest

CLI = os.environ["QUILLON_CLI"]

READINGS = [
    "position",
    "index",
    "index_latched_position",
    "ext_trig_latched_position",
    "next_position",
    "frequency_hz",
    "latched",
    "latch_enabled",
]
MARDEN_ONLY = {"index_latched_position", "ext_trig_latched_position", "next_position"}
VORELL_ONLY = {"frequency_hz"}
VORELL_4_ONLY = {"latched", "latch_enabled"}


def cli(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=60)


def csv_rows(text):
    return list(csv.DictReader(io.StringIO(text)))


def test_slots_lists_the_three_emulated_modules():
    result = cli("slots", "--format", "csv")
    assert result.returncode == 0, result.stderr
    rows = csv_rows(result.stdout)
    assert [(r["slot"], r["state"], r["generation"]) for r in rows] == [
        ("0", "module", "Marden"),
        ("1", "module", "Vorell"),
        ("2", "module", "Vorell"),
    ] + [(str(slot), "empty", "") for slot in range(3, 8)]
    # Firmware as 0x-hex in text, a number in JSON.
    assert [r["firmware"] for r in rows[1:3]] == ["0x04", "0x03"]
    assert re.fullmatch(r"0x[0-9A-F]{2}", rows[0]["firmware"])
    document = json.loads(cli("slots", "--format", "json").stdout)
    assert [slot["firmware"] for slot in document[:3]] == [int(rows[0]["firmware"], 16), 4, 3]


@pytest.mark.parametrize(
    "slot, available",
    [
        (0, {"position", "index"} | MARDEN_ONLY),
        (1, {"position", "index"} | VORELL_ONLY | VORELL_4_ONLY),
        (2, {"position", "index"} | VORELL_ONLY),
    ],
)
def test_read_as_json_has_every_reading_or_null(slot, available):
    result = cli("read", "--slot", str(slot), "--format", "json")
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    assert document["slot"] == slot
    assert [channel["channel"] for channel in document["channels"]] == [0, 1, 2]
    for channel in document["channels"]:
        assert set(channel) == {"channel", *READINGS}
        present = {name for name in READINGS if channel[name] is not None}
        assert present == available
        assert isinstance(channel["position"], int)


@pytest.mark.parametrize("slot", [0, 1, 2])
def test_read_as_csv_has_one_row_per_channel(slot):
    result = cli("read", "--slot", str(slot), "--channel", "2", "--format", "csv")
    assert result.returncode == 0, result.stderr
    rows = csv_rows(result.stdout)
    assert len(rows) == 1
    assert rows[0]["slot"] == str(slot)
    assert rows[0]["channel"] == "2"
    int(rows[0]["position"])


def test_watch_prints_count_moving_rows_with_rising_time_stamps():
    result = cli("watch", "--slot", "0", "--count", "5", "--interval", "20ms", "--format", "csv")
    assert result.returncode == 0, result.stderr
    assert result.stderr == "quillon-cli: watch done; lines written: 5\n"
    rows = csv_rows(result.stdout)
    assert len(rows) == 5
    elapsed = [float(row["elapsed_s"]) for row in rows]
    assert elapsed == sorted(elapsed) and len(set(elapsed)) == 5
    times = [datetime.datetime.fromisoformat(row["time"].replace("Z", "+00:00")) for row in rows]
    assert times == sorted(times)
    positions = [tuple(int(row[f"ch{ch}_position"]) for ch in range(3)) for row in rows]
    assert len(set(positions)) > 1, positions


def test_watch_as_json_writes_one_object_per_line():
    result = cli("watch", "--slot", "1", "--channel", "0", "--count", "3", "--interval", "5ms",
                 "--format", "json")
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(lines) == 3
    for line in lines:
        assert line["slot"] == 1
        assert [channel["channel"] for channel in line["channels"]] == [0]
        assert isinstance(line["channels"][0]["frequency_hz"], (int, float, str))


SIGNAL_NAMES = [
    (signal.SIGINT, "Ctrl-C (SIGINT)"),
    (signal.SIGTERM, "SIGTERM"),
    (signal.SIGHUP, "SIGHUP"),
]


@pytest.mark.parametrize("sent, name", SIGNAL_NAMES, ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_watch_ends_cleanly_on_a_signal_and_reports_the_lines_written(sent, name):
    process = subprocess.Popen(
        [CLI, "watch", "--slot", "0", "--interval", "20ms", "--format", "csv"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        header = process.stdout.readline()
        first_rows = [process.stdout.readline() for _ in range(3)]
        process.send_signal(sent)
        rest, errors = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, errors
    rows = csv_rows(header + "".join(first_rows) + rest)
    assert len(rows) >= 3
    # Every row is whole: no line was cut off by the signal.
    assert all(None not in row and None not in row.values() for row in rows)
    match = re.fullmatch(
        r"quillon-cli: watch stopped by " + re.escape(name) + r"; lines written: (\d+)\n", errors)
    assert match, errors
    assert int(match.group(1)) == len(rows)


@pytest.mark.parametrize(
    "args, code, message",
    [
        (["read", "--slot", "8"], 2, 'quillon-cli: error: --slot must be an integer from 0 to 7, '
                                     'not "8"\n'),
        (["watch", "--slot", "0", "--interval", "fast"], 2, None),
        (["read", "--slot", "3"], 1, "quillon-cli: error: slot 3 is empty: zuk_DetectModule(slot 3) "
                                     "returned Failed (-1), no module answers\n"),
        (["set", "--slot", "1", "--channel", "0", "--filter", "2"], 1,
         "quillon-cli: error: filter: Marden only; slot 1 holds a Vorell with firmware 0x04; nothing "
         "was sent\n"),
        (["clear-index", "--slot", "2"], 1,
         "quillon-cli: error: zuk_Vorell_ClearLatchedIndex(slot 2, channel 0) returned Rejected (-5); "
         "slot 2 holds a Vorell with firmware 0x03\n"),
        (["trigger", "--slot", "0", "--channel", "0", "--disable=false"], 2,
         "quillon-cli: error: --disable=false: a double negative; give --enable instead\n"),
        (["trigger", "--slot", "0", "--channel", "0", "--enable="], 2,
         "quillon-cli: error: --enable has an empty value, which says neither on nor off: give "
         "--enable alone, or --enable=off\n"),
        (["reset", "--slot", "1"], 0, None),
    ],
)
def test_exit_codes(args, code, message):
    result = cli(*args)
    assert result.returncode == code, result.stderr
    if message is not None:
        assert result.stderr == message
    if code != 0:
        assert result.stdout == ""


def test_help_exits_0_with_an_example():
    result = cli("watch", "--help")
    assert result.returncode == 0
    assert "Examples:\n  quillon-cli watch " in result.stdout


def test_profile_saved_from_a_marden_applies_to_it_and_is_refused_by_a_vorell(tmp_path):
    profile = tmp_path / "slot0.json"
    saved = cli("config", "--slot", "0", "--save", str(profile))
    assert saved.returncode == 0, saved.stderr
    document = json.loads(profile.read_text())
    assert document["version"] == 1 and document["generation"] == "Marden"
    assert isinstance(document["firmware"], int)
    assert len(document["channels"]) == 3

    applied = cli("apply", "--slot", "0", str(profile), "--format", "json")
    assert applied.returncode == 0, applied.stderr
    assert "Applying the profile resets the count of each channel" in applied.stderr
    shown = json.loads(applied.stdout)
    assert [channel["mode"] for channel in shown["channels"]] == [
        channel["mode"] for channel in document["channels"]]

    refused = cli("apply", "--slot", "1", str(profile))
    assert refused.returncode == 1
    assert refused.stdout == ""
    assert refused.stderr.endswith("lacks ext_signal, filter, ext_trig_mode, trigger_out, "
                                   "first_trig_position, trig_distance and distance_selector; "
                                   "nothing was sent\n")

    document["channels"][2]["filter"] = 9
    profile.write_text(json.dumps(document))
    bad = cli("apply", "--slot", "0", str(profile))
    assert bad.returncode == 2
    assert bad.stderr == (f"quillon-cli: error: {profile}: channels[2].filter must be an integer "
                          "from 0 to 8, not 9\n")


@pytest.mark.parametrize(
    "args",
    [
        ["slots"],
        ["slots", "--format", "json"],
        ["read", "--slot", "0"],
        ["read", "--slot", "1", "--format", "json"],
        ["watch", "--slot", "0", "--count", "3", "--interval", "1ms"],
        ["config", "--slot", "0", "--format", "csv"],
        ["config", "--slot", "0", "--save", "-"],
        ["set", "--slot", "0", "--channel", "0", "--mode", "1"],
        ["trigger", "--slot", "0", "--channel", "0", "--disable"],
        ["ext-signal", "--slot", "0", "0"],
        ["reset", "--slot", "0"],
        ["clear-index", "--slot", "0"],
        ["--version"],
        ["--help"],
        ["read", "--help"],
    ],
)
def test_every_printing_command_fails_on_a_full_output(args):
    with open("/dev/full", "w") as full:
        result = subprocess.run([CLI, *args], stdout=full, stderr=subprocess.PIPE, text=True,
                                timeout=60)
    assert result.returncode == 1, result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
    assert "writing standard output failed: No space left on device" in result.stderr
    assert "lines written: 3" not in result.stderr


DEEP = "channels" + "[0]" * 15


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"version":1,"generation":"Marden","version":1}',
         'version: the key "version" appears twice; give each key once'),
        ('{"version":1,"channels":[{},{"mode":1,"mode":2}]}',
         'channels[1].mode: the key "mode" appears twice; give each key once'),
        ('{"version":1,"channels":[{"preset":1e400}]}',
         "channels[0].preset: the number 1e400 is outside the range of a double"),
        ('{"channels":[{},{},{"preset":-1e400}]}',
         "channels[2].preset: the number -1e400 is outside the range of a double"),
        ('{"channels":' + "[" * 100000 + "]" * 100000 + "}",
         f"{DEEP}: nested more than 16 levels deep (arrays and objects), the most that is read"),
    ],
    ids=["duplicate_key_at_the_top", "duplicate_key_in_a_channel", "number_above_a_double",
         "number_below_a_double", "nested_100000_deep"],
)
def test_a_profile_the_reader_refuses_is_named_from_a_file_and_from_standard_input(
        tmp_path, text, message):
    profile = tmp_path / "bad.json"
    profile.write_text(text)
    from_file = cli("apply", "--slot", "0", str(profile))
    assert (from_file.returncode, from_file.stdout) == (2, "")
    assert from_file.stderr == f"quillon-cli: error: {profile}: {message}\n"
    from_input = subprocess.run([CLI, "apply", "--slot", "0", "-"], input=text,
                                capture_output=True, text=True, timeout=60)
    assert (from_input.returncode, from_input.stdout) == (2, "")
    assert from_input.stderr == f"quillon-cli: error: standard input: {message}\n"


def test_apply_reads_a_profile_from_standard_input():
    saved = cli("config", "--slot", "0", "--save", "-")
    assert saved.returncode == 0, saved.stderr
    applied = subprocess.run([CLI, "apply", "--slot", "0", "-", "--format", "json"],
                             input=saved.stdout, capture_output=True, text=True, timeout=60)
    assert applied.returncode == 0, applied.stderr
    assert [channel["mode"] for channel in json.loads(applied.stdout)["channels"]] == [
        channel["mode"] for channel in json.loads(saved.stdout)["channels"]]
    refused = subprocess.run([CLI, "apply", "--slot", "1", "-"], input=saved.stdout,
                             capture_output=True, text=True, timeout=60)
    assert refused.returncode == 1
    assert refused.stderr.startswith("quillon-cli: error: standard input: the profile was made for a "
                                     "Marden")


def test_a_pipe_of_config_save_into_apply_copies_a_slot(tmp_path):
    sim = os.path.join(os.path.dirname(CLI), "quillon-sim")
    if not os.path.exists(sim):
        pytest.skip("quillon-sim is not built beside quillon-cli")
    environment = dict(os.environ, QUILLON_BACKPLANE=str(tmp_path / "backplane"))
    run = lambda *args: subprocess.run(  # noqa: E731
        list(args), capture_output=True, text=True, timeout=60, env=environment)
    assert run(sim, "populate", "--default").returncode == 0
    assert run(sim, "populate", "--slot", "3", "--generation", "Marden").returncode == 0
    assert run(CLI, "set", "-s", "0", "-c", "1", "--mode", "2", "--filter", "5").returncode == 0
    piped = subprocess.run(
        ['"$0" config --save - --slot 0 | "$0" apply --slot 3 - -q -f json', CLI], shell=True,
        executable="/bin/sh", capture_output=True, text=True, timeout=60, env=environment)
    assert piped.returncode == 0, piped.stderr
    assert piped.stderr == ""
    channel = json.loads(piped.stdout)["channels"][1]
    assert (channel["mode"], channel["filter"]) == (2, 5)
    shown = json.loads(run(CLI, "config", "--slot", "3", "-c", "1", "-f", "json").stdout)
    assert (shown["channels"][0]["mode"], shown["channels"][0]["filter"]) == (2, 5)


def test_standard_input_is_read_no_further_than_the_limit():
    # An endless input: one byte past 1 MiB is read, then refused.
    with open("/dev/zero", "rb") as endless:
        result = subprocess.run([CLI, "apply", "--slot", "0", "-"], stdin=endless,
                                capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert result.stderr == ("quillon-cli: error: standard input: the profile is larger than "
                             "1048576 bytes, the most that is read\n")


def test_errors_are_a_json_object_when_json_is_asked_for():
    bad = cli("read", "--slot", "9", "--format", "json")
    assert bad.returncode == 2
    assert json.loads(bad.stderr) == {
        "program": "quillon-cli",
        "error": '--slot must be an integer from 0 to 7, not "9"',
        "exit_code": 2,
    }
    empty = cli("read", "--slot", "3", "--format=json")
    assert empty.returncode == 1
    assert json.loads(empty.stderr)["exit_code"] == 1
    assert cli("read", "--slot", "9").stderr.startswith("quillon-cli: error: ")


def test_slots_and_quillon_sim_status_agree_in_json(tmp_path):
    sim = os.path.join(os.path.dirname(CLI), "quillon-sim")
    if not os.path.exists(sim):
        pytest.skip("quillon-sim is not built beside quillon-cli")
    environment = dict(os.environ, QUILLON_BACKPLANE=str(tmp_path / "backplane"))
    run = lambda *args: subprocess.run(  # noqa: E731
        list(args), capture_output=True, text=True, timeout=60, env=environment)
    assert run(sim, "populate", "--default").returncode == 0
    assert run(sim, "populate", "--slot", "5", "--generation", "MARDEN").returncode == 0
    slots = json.loads(run(CLI, "slots", "--format", "json").stdout)
    status = json.loads(run(sim, "status", "--format", "json").stdout)["slots"]
    keys = ["slot", "state", "generation", "firmware"]
    assert [list(slot)[:4] for slot in status] == [keys] * 8
    assert [{key: slot[key] for key in keys} for slot in status] == slots
    # "position" is the module's count in both tools: a preset loads it while
    # the new module's shaft stands where it was.
    assert run(CLI, "set", "--slot", "5", "--channel", "1", "--preset", "1234").returncode == 0
    read = json.loads(run(CLI, "read", "--slot", "5", "--format", "json").stdout)
    status = json.loads(run(sim, "status", "--format", "json").stdout)["slots"]
    simulated = status[5]["channels"]
    assert [c["position"] for c in simulated] == [c["position"] for c in read["channels"]]
    assert simulated[1]["position"] == 1234
    assert simulated[1]["encoder_position"] != 1234


def test_the_generated_bash_completion_is_valid_bash(tmp_path):
    script = tmp_path / "quillon-cli"
    result = cli("--generate", "bash-completion")
    assert result.returncode == 0, result.stderr
    script.write_text(result.stdout)
    checked = subprocess.run(["bash", "-n", str(script)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
    assert "complete -F _quillon_cli quillon-cli" in result.stdout


@pytest.mark.parametrize("tool", ["quillon-sim", "quillon-agent"])
def test_the_other_tools_have_a_manual_page_and_a_completion(tmp_path, tool):
    program = os.path.join(os.path.dirname(CLI), tool)
    if not os.path.exists(program):
        pytest.skip(f"{tool} is not built beside quillon-cli")
    run = lambda *args: subprocess.run(  # noqa: E731
        [program, *args], capture_output=True, text=True, timeout=60)
    page = run("--generate", "man")
    assert page.returncode == 0, page.stderr
    for section in (".SH SYNOPSIS", ".SH OPTIONS", ".SH ENVIRONMENT\n.TP\n.B QUILLON_BACKPLANE",
                    '.SH "EXIT STATUS"\n.TP\n.B 0'):
        assert section in page.stdout, page.stdout
    script = tmp_path / tool
    completion = run("--generate", "bash-completion")
    assert completion.returncode == 0, completion.stderr
    script.write_text(completion.stdout)
    checked = subprocess.run(["bash", "-n", str(script)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
    assert f"complete -F _{tool.replace('-', '_')} {tool}" in completion.stdout


@pytest.mark.parametrize("backplane", ["relative/backplane", "truncated"])
@pytest.mark.parametrize("args", [["slots"], ["read", "--slot", "0"],
                                  ["capture", "--slot", "0", "--rate", "10", "--count", "2",
                                   "--out", "-"]])
def test_an_unusable_backplane_is_exit_1_not_eight_empty_slots(tmp_path, backplane, args):
    if backplane == "truncated":
        segment = tmp_path / "backplane"
        segment.write_bytes(b"\0" * 10)
        backplane = str(segment)
    result = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, QUILLON_BACKPLANE=backplane))
    assert result.returncode == 1, result.stderr
    assert result.stdout == ""
    # One line saying what is wrong with the backplane, no slot called empty.
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("quillon-cli: error: "), result.stderr
    assert "backplane" in lines[0] and "is empty:" not in lines[0], result.stderr
