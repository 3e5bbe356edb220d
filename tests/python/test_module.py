"""quillon.Module over register files on the test's private backplane: the
same checks, messages, bus writes and events as quillon-cli, which runs in
the same process (testbench_cli) for the comparisons."""

import ctypes
import dataclasses
import os
import subprocess
import sys

import pytest

import quillon
from conftest import DISTANCE_SELECTOR, MARDEN_SETUP, index_latch

SLOT = 4


def run_cli(testbench_library, *arguments):
    """quillon-cli's exit code and output, run in this process."""
    output = ctypes.create_string_buffer(8192)
    text = "".join(f"{argument}\n" for argument in arguments).encode()
    code = testbench_library.testbench_cli(text, output, len(output))
    return code, output.value.decode()


def set_up_marden(bench, firmware=0x21):
    """A Marden that was set up since it powered up: opening writes nothing."""
    bench.marden(SLOT, firmware=firmware)
    bench.set(SLOT, MARDEN_SETUP, 7)


def test_the_settings_types_have_every_field_of_the_table():
    channel_keys = [row.key for row in quillon.fields() if not row.slot_wide]
    slot_keys = [row.key for row in quillon.fields() if row.slot_wide]
    assert list(quillon.ChannelSettings(0).values()) == channel_keys
    assert list(quillon.SlotSettings().values()) == slot_keys
    assert [row.max for row in quillon.fields("Vorell") if row.key == "xor"] == [1]
    assert [feature.value for feature in quillon.Feature] == quillon._library.model().features()


@pytest.mark.parametrize(
    "generation, setup, writes",
    [
        ("marden", 7, []),  # set up since power-up: nothing written
        ("marden", 0, [(MARDEN_SETUP, 7), (DISTANCE_SELECTOR, 0)]),  # set up as Init does
        ("vorell", 0, []),
    ],
)
def test_opening_writes_only_to_a_marden_that_was_not_set_up(bench, generation, setup, writes):
    getattr(bench, generation)(SLOT)
    bench.set(SLOT, MARDEN_SETUP, setup)
    bench.clear_trace(SLOT)
    quillon.Module(SLOT)
    assert bench.writes(SLOT) == writes


def test_settings_are_read_with_their_meanings(bench):
    set_up_marden(bench)
    module = quillon.Module(SLOT)
    module.change(channel=2, mode=3)
    assert (module.generation, module.firmware) == ("Marden", 0x21)
    settings = module.settings()
    assert [channel.channel for channel in settings.channels] == [0, 1, 2]
    assert settings.channels[2].mode == 3
    assert settings.channels[2].meaning("mode") == "pulse count (rising edges of A)"
    assert settings.channels[2].index_latch_enable is None  # a Vorell's setting
    assert settings.slot.meaning("ext_signal") == "trigger input 0"


@pytest.mark.parametrize(
    "generation, firmware, feature, has",
    [
        ("marden", 0x21, quillon.Feature.TRIGGER_OUTPUT, True),
        ("marden", 0x21, "frequency", False),
        ("vorell", 3, "frequency", True),
        ("vorell", 3, quillon.Feature.INDEX_LATCH_ENABLE, False),
        ("vorell", 4, quillon.Feature.INDEX_LATCH_ENABLE, True),
    ],
)
def test_features_follow_generation_and_firmware(bench, generation, firmware, feature, has):
    getattr(bench, generation)(SLOT, firmware=firmware)
    assert quillon.Module(SLOT).has(feature) is has


# (module, firmware, change, field, channel, quillon-cli's arguments for the
# same change when its message is the same).
REFUSED_CHANGES = [
    ("marden", 0x21, dict(channel=1, mode=4), "mode", 1, None),
    ("marden", 0x21, dict(channel=0, trig_distance=2**24), "trig_distance", 0, None),
    ("marden", 0x21, dict(ext_signal=2), "ext_signal", -1, None),
    ("marden", 0x21, dict(channel=0, mode="2"), "mode", 0, None),
    ("vorell", 4, dict(channel=2, xor=2), "xor", 2, None),
    ("vorell", 4, dict(channel=0, filter=2), "filter", 0,
     ["set", "--slot", str(SLOT), "--channel", "0", "--filter", "2"]),
    ("vorell", 3, dict(channel=1, index_latch_enable=1), "index_latch_enable", 1,
     ["set", "--slot", str(SLOT), "--channel", "1", "--index-latch-enable", "1"]),
    ("vorell", 4, dict(ext_signal=1), "ext_signal", -1,
     ["ext-signal", "--slot", str(SLOT), "--ext-signal", "1"]),
]


@pytest.mark.parametrize("generation, firmware, change, field, channel, cli", REFUSED_CHANGES)
def test_a_refused_change_sends_nothing_and_names_the_field(
    bench, testbench_library, generation, firmware, change, field, channel, cli
):
    getattr(bench, generation)(SLOT, firmware=firmware)
    if generation == "marden":
        bench.set(SLOT, MARDEN_SETUP, 7)
    module = quillon.Module(SLOT)
    bench.clear_trace(SLOT)
    with pytest.raises(quillon.Refused) as raised:
        module.change(**change)
    assert (raised.value.field, raised.value.channel) == (field, channel)
    assert bench.writes(SLOT) == []
    if cli is not None:
        code, output = run_cli(testbench_library, *cli)
        assert code == 1
        assert output == f"quillon-cli: error: {raised.value}\n"
        assert bench.writes(SLOT) == []


def test_a_change_is_sent_from_keywords_and_from_settings_objects(bench):
    set_up_marden(bench)
    module = quillon.Module(SLOT)
    saved = module.settings()
    module.change(channel=1, mode=3, preset=500)
    module.change(quillon.ChannelSettings(2, filter=4, trig_distance=0x123456),
                  quillon.SlotSettings(ext_signal=1))
    settings = module.settings()
    assert (settings.channels[1].mode, settings.channels[1].preset) == (3, 500)
    assert (settings.channels[2].filter, settings.channels[2].trig_distance) == (4, 0x123456)
    assert settings.channels[0] == dataclasses.replace(settings.channels[0], mode=0, filter=0)
    assert settings.slot.ext_signal == 1
    with pytest.raises(quillon.Refused, match="give channel="):
        module.change(mode=1)
    module.change(saved)  # every setting read earlier, sent back
    assert module.settings() == saved


@pytest.mark.parametrize(
    "generation, change, cli",
    [
        ("marden", {"channel": 1, "mode": 2, "xor": 5, "preset": -500},
         ["--channel", "1", "--mode", "2", "--xor", "5", "--preset=-500"]),
        ("marden", {"channel": 0, "filter": 3, "ext_trig_mode": 1},
         ["--channel", "0", "--filter", "3", "--ext-trig-mode", "1"]),
        ("vorell", {"channel": 2, "mode": 3, "index_latch_enable": 1},
         ["--channel", "2", "--mode", "3", "--index-latch-enable", "on"]),
    ],
)
def test_a_change_makes_the_bus_writes_of_quillon_cli_set(bench, testbench_library, generation,
                                                          change, cli):
    def writes_of(make):
        if generation == "marden":
            set_up_marden(bench)
        else:
            bench.vorell(SLOT, firmware=0x04)
        bench.clear_trace(SLOT)
        make()
        return bench.writes(SLOT)

    def by_cli():
        code, output = run_cli(testbench_library, "set", "--slot", str(SLOT), *cli)
        assert code == 0, output

    by_python = writes_of(lambda: quillon.Module(SLOT).change(**change))
    assert by_python == writes_of(by_cli)
    assert by_python  # the change was sent


def test_a_saved_profile_applies_with_the_writes_of_quillon_cli(bench, testbench_library,
                                                                tmp_path):
    profile = tmp_path / "slot4.json"
    set_up_marden(bench)
    quillon.Module(SLOT).change(channel=0, mode=2, filter=3, trig_distance=77, trigger_out=1)
    code, output = run_cli(testbench_library, "config", "--slot", str(SLOT), "--save", str(profile))
    assert code == 0, output

    def writes_of(apply):
        set_up_marden(bench)  # a fresh module: every register 0
        bench.clear_trace(SLOT)
        apply()
        return bench.writes(SLOT)

    by_cli = writes_of(
        lambda: run_cli(testbench_library, "apply", "--slot", str(SLOT), str(profile))
    )
    by_python = writes_of(lambda: quillon.Module(SLOT).apply(profile))
    assert by_python == by_cli
    assert len(by_python) > 10
    assert quillon.Module(SLOT).profile().text == profile.read_bytes()


@pytest.mark.parametrize(
    "text, message",
    [
        (b'{"version": 1', "p: the profile is not valid JSON (at byte 13)"),
        (b'{"version": 1, "version": 1}', "p: version: the key \"version\" appears twice"),
    ],
)
def test_a_bad_profile_is_refused_before_anything_is_sent(bench, text, message):
    set_up_marden(bench)
    module = quillon.Module(SLOT)
    bench.clear_trace(SLOT)
    with pytest.raises(quillon.ProfileError) as raised:
        module.apply(quillon.Profile(text, "p"))
    assert str(raised.value).startswith(message)
    assert str(raised.value).endswith("; nothing was sent")
    assert bench.writes(SLOT) == []


def test_a_profile_for_the_other_generation_is_refused(bench):
    set_up_marden(bench)
    saved = quillon.Module(SLOT).profile()
    bench.vorell(SLOT)
    with pytest.raises(quillon.ProfileError, match="nothing was sent"):
        quillon.Module(SLOT).apply(saved)


def test_readings_the_module_refuses_are_none(bench):
    bench.vorell(SLOT, firmware=2)
    reading = quillon.Module(SLOT).read()[0]
    assert reading.frequency_hz is None  # from firmware 3
    assert reading.latched is None and reading.latch_enabled is None  # from firmware 4
    assert reading.index_latched_position is None and reading.next_position is None  # Marden's
    assert reading.index == 0


def test_events_come_from_the_detector_with_the_module_reset(bench):
    set_up_marden(bench)
    module = quillon.Module(SLOT)
    events = module.events(timeout=60)
    bench.set32(SLOT, index_latch(1), 1234)
    first = next(events)
    assert (first.channel, first.kind, first.value) == (1, "index_latched", 1234)
    bench.set(SLOT, MARDEN_SETUP, 0)  # powered up
    reset = next(events)
    assert (reset.kind, reset.words) == ("module_reset", "module reset (powered up)")
    assert bench.value(SLOT, MARDEN_SETUP) == 7  # opened again, which sets it up
    module.check()


@pytest.mark.parametrize(
    "call",
    [
        lambda module: module.read(),
        lambda module: module.settings(),
        lambda module: module.change(channel=0, mode=1),
        lambda module: module.profile(),
        lambda module: next(module.events(timeout=60)),
    ],
    ids=["read", "settings", "change", "profile", "events"],
)
def test_every_call_after_an_unplug_raises_module_gone(bench, testbench_library, call):
    set_up_marden(bench)
    module = quillon.Module(SLOT)
    testbench_library.testbench_clear()
    with pytest.raises(quillon.ModuleGone) as raised:
        call(module)
    assert (raised.value.slot, raised.value.state) == (SLOT, "not answering")
    assert f"slot {SLOT}" in str(raised.value)


def test_an_empty_slot_and_a_bad_slot_number(bench):
    with pytest.raises(quillon.EmptySlot, match="slot 5 is empty"):
        quillon.Module(5)
    with pytest.raises(quillon.Refused, match="slot must be an integer from 0 to 7, not 8"):
        quillon.Module(8)


def test_a_backplane_that_cannot_be_used_is_named_not_an_empty_slot():
    environment = dict(os.environ, QUILLON_BACKPLANE="not-a-path")
    code = """
import quillon
for call in (lambda: quillon.Module(0), lambda: quillon.Slot(0).open(),
             lambda: quillon.Slot(0).init(), lambda: quillon.Slot(0).capture(100, count=2)):
    try:
        call()
    except quillon.BackplaneUnusable as error:
        print(error)
"""
    result = subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 4
    assert all("QUILLON_BACKPLANE='not-a-path'" in line for line in lines)
