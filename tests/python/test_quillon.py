"""The Python module quillon over register files and over the emulated
modules of the backplane."""

import math
import os
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

import quillon
from conftest import (
    DISTANCE_SELECTOR,
    MARDEN_SETUP,
    EXT_TRIG_CONTROL,
    INDEX_LATCH_CONTROL,
    control,
    count,
    ext_trig_latch,
    filter_code,
    first_trig,
    index_latch,
    next_position,
    period,
    preset,
    trig_distance,
    trig_out_control,
)

INT_MIN = -(2**31)
INT_MAX = 2**31 - 1


def test_library_version_and_date():
    assert quillon.lib_version() == 0x3100
    assert quillon.lib_date() == "Oct 15 2021"
    assert quillon.Slot.get_lib_version() == quillon.lib_version()
    assert quillon.Slot.get_lib_date() == quillon.lib_date()


# ---- Init and firmware ------------------------------------------------------


def test_init_tells_the_generations_apart(bench):
    marden = bench.marden(0, firmware=0x21)
    vorell = bench.vorell(5, firmware=4)
    marden.init()
    vorell.init()
    assert marden.get_firmware_version() == 0x21
    assert vorell.get_firmware_version() == 4
    assert marden.get_ex_signal() == 0  # a Marden-only function
    with pytest.raises(quillon.Rejected):
        vorell.get_ex_signal()


def test_init_of_an_empty_slot_raises_failed(bench):
    with pytest.raises(quillon.Failed) as raised:
        quillon.Slot(3).init()
    error = raised.value
    assert (error.function, error.code, error.arguments) == ("zuk_Vorell_Init", -1, {"slot": 3})
    assert str(error) == "zuk_Vorell_Init(slot=3) returned Failed (-1)"
    assert isinstance(error, quillon.DriverError)
    assert not isinstance(error, quillon.Rejected)


@pytest.mark.parametrize(
    "generation, setup, writes",
    [
        # Set up since power-up: nothing written, the selectors kept.
        ("marden", 7, []),
        # At its power-up setup: set up as init() does.
        ("marden", 0, [(MARDEN_SETUP, 7), (DISTANCE_SELECTOR, 0)]),
        ("vorell", 0, []),
    ],
)
def test_open_writes_only_to_a_marden_that_was_not_set_up(bench, generation, setup, writes):
    slot = getattr(bench, generation)(2)
    bench.set(2, MARDEN_SETUP, setup)
    bench.set(2, DISTANCE_SELECTOR, 0b101)
    assert slot.open() == bool(writes)
    assert bench.writes(2) == writes
    assert bench.value(2, DISTANCE_SELECTOR) == (0 if writes else 0b101)
    # The driver knows the generation after open() as after init().
    if generation == "marden":
        assert slot.get_ex_signal() == 0
    else:
        with pytest.raises(quillon.Rejected):
            slot.get_ex_signal()


def test_open_of_an_empty_slot_raises_failed(bench):
    with pytest.raises(quillon.Failed) as raised:
        quillon.Slot(3).open()
    assert str(raised.value) == "zuk_DetectModule(slot=3) returned Failed (-1)"


@pytest.mark.parametrize("number", [-1, 8, 255, INT_MAX])
def test_a_slot_outside_0_to_7_is_refused_before_the_driver(bench, number):
    with pytest.raises(ValueError, match=f"slot must be from 0 to 7, not {number}"):
        quillon.Slot(number)


# ---- Values come back as Python values ---------------------------------------

# Readers of a signed 32-bit value, and where a Marden keeps it for channel 2.
# Held registers keep their value through the latch write before a read.
SIGNED_READERS = [
    ("read_32bit_encoder", count(2), lambda reading: reading.position),
    ("read_index_latched_position", index_latch(2), None),
    ("read_ex_trig_latched_position", ext_trig_latch(2), None),
    ("read_next_position", next_position(2), None),
    ("get_first_trig_position", first_trig(2), None),
    ("get_preset_value", preset(2), None),
]


@pytest.mark.parametrize("reader, reg, pick", SIGNED_READERS, ids=[r[0] for r in SIGNED_READERS])
@pytest.mark.parametrize("value", [-2, INT_MIN, INT_MAX, 0x12345678])
def test_signed_32_bit_values_are_returned(bench, reader, reg, pick, value):
    slot = bench.marden(1)
    bench.hold32(1, reg, value & 0xFFFFFFFF)
    slot.init()
    result = getattr(slot, reader)(2)
    assert (pick(result) if pick else result) == value


@pytest.mark.parametrize(
    "firmware, latch_register, statuses",
    [(4, 0x21, [1, 2, 0]), (4, 0x77, [3, 3, 3]), (3, 0x77, [0, 0, 0])],
)
def test_a_vorell_reading_reports_its_index_latch_from_firmware_4(
    bench, firmware, latch_register, statuses
):
    slot = bench.vorell(2, firmware=firmware)
    bench.set(2, INDEX_LATCH_CONTROL, latch_register)
    slot.init()
    assert [slot.read_32bit_encoder(ch).status for ch in range(3)] == statuses


def test_a_vorell_position_adds_the_preset_with_32_bit_wrap(bench):
    slot = bench.vorell(0)
    bench.hold32(0, count(1), 1)
    slot.init()
    slot.set_preset_value(1, INT_MAX)
    assert slot.get_preset_value(1) == INT_MAX
    assert slot.read_32bit_encoder(1) == quillon.EncoderReading(INT_MIN, 0)


# What a setter writes is what the getter returns: (module, setter, getter,
# channel or None for the slot-wide signal, arguments, expected).
ROUND_TRIPS = [
    ("marden", "set_preset_value", "get_preset_value", 1, (-123456,), -123456),
    ("marden", "set_mode", "get_mode", 2, (3,), 3),
    ("marden", "set_xor", "get_xor", 0, (5,), 5),
    ("marden", "set_low_pass_filter", "get_low_pass_filter", 1, (8,), 8),
    ("marden", "set_ex_trig_mode", "get_ex_trig_mode", 2, (2,), 2),
    ("marden", "set_ex_signal", "get_ex_signal", None, (1,), 1),
    ("marden", "set_first_trig_position", "get_first_trig_position", 0, (-2,), -2),
    ("marden", "set_trig_distance", "get_trig_distance", 1, (1, 0x123456), (1, 0x123456)),
    ("marden", "set_trig_distance", "get_trig_distance", 0, (0, 0xFFFFFF), (0, 0xFFFFFF)),
    ("marden", "config_trigger_out", "get_trigger_out_config", 1, (True,), 1),
    ("vorell", "set_preset_value", "get_preset_value", 0, (77,), 77),
    ("vorell", "set_mode", "get_mode", 1, (2,), 2),
    ("vorell", "set_xor", "get_xor", 1, (1,), 1),
    ("vorell", "set_index_latch_status", "get_index_latch_status", 2, (True,), (0, 1)),
]


@pytest.mark.parametrize(
    "module, setter, getter, channel, arguments, expected",
    ROUND_TRIPS,
    ids=[f"{r[0]}-{r[1]}-{'-'.join(map(str, r[4]))}" for r in ROUND_TRIPS],
)
def test_a_setting_reads_back(bench, module, setter, getter, channel, arguments, expected):
    slot = getattr(bench, module)(4)
    slot.init()
    channel_arguments = () if channel is None else (channel,)
    assert getattr(slot, setter)(*channel_arguments, *arguments) is None
    assert getattr(slot, getter)(*channel_arguments) == expected


def test_setters_reach_the_channel_asked_for(bench):
    slot = bench.marden(6)
    slot.init()
    slot.set_preset_value(2, -1)
    slot.set_low_pass_filter(1, 4)
    slot.set_first_trig_position(2, 0x01020304)
    assert [bench.value(6, preset(2) + byte) for byte in range(4)] == [0xFF] * 4
    assert [bench.value(6, preset(0) + byte) for byte in range(4)] == [0] * 4
    assert bench.value(6, filter_code(1)) == 0x08
    assert [bench.value(6, first_trig(2) + byte) for byte in range(4)] == [4, 3, 2, 1]


@pytest.mark.parametrize(
    "module, control_byte, lines",
    [("marden", 0xE0, (1, 1, 1)), ("marden", 0x20, (1, 0, 0)), ("vorell", 0x20, (0, 0, 1)),
     ("vorell", 0x18, (1, 1, 0))],
)
def test_line_status_and_index(bench, module, control_byte, lines):
    slot = getattr(bench, module)(7)
    bench.set(7, control(1), control_byte)
    slot.init()
    assert slot.get_line_status(1) == quillon.LineStatus(*lines)
    assert slot.get_index(1) == lines[2]


@pytest.mark.parametrize(
    "period_count, frequency",
    [(1000, 100000.0), (3, 33333334.0), (0xFFFFFFFF, 0.023283064365386963), (0, math.inf)],
)
def test_read_freq_returns_a_float(bench, period_count, frequency):
    slot = bench.vorell(1, firmware=3)
    bench.set32(1, period(0), period_count)
    slot.init()
    assert slot.read_freq(0) == pytest.approx(frequency, rel=1e-7)


def test_an_unknown_filter_code_reads_as_none(bench):
    slot = bench.marden(2)
    bench.set(2, filter_code(0), 0x03)
    slot.init()
    assert slot.get_low_pass_filter(0) is None


def test_clear_and_reset_calls_act_on_the_module(bench):
    slot = bench.marden(3)
    bench.set(3, trig_out_control(1), 0xFF)
    bench.set(3, control(2), 0xFF)
    slot.init()
    bench.clear_trace(3)
    slot.clear_next_position(1)
    slot.clear_latched_index(0)
    slot.reset_encoder(2)
    assert bench.writes(3) == [
        (trig_out_control(1), 0xFE),
        (trig_out_control(1), 0xFF),
        (index_latch(0), 0),
        (control(2), 0),
        (control(2), 0x1F),
    ]


# ---- Refusals -----------------------------------------------------------------

# (module, firmware, method, arguments, exception)
REFUSALS = [
    ("vorell", 4, "set_low_pass_filter", (0, 1), quillon.Rejected),
    ("vorell", 4, "get_low_pass_filter", (0,), quillon.Rejected),
    ("vorell", 4, "read_index_latched_position", (0,), quillon.Rejected),
    ("vorell", 4, "set_ex_trig_mode", (0, 1), quillon.Rejected),
    ("vorell", 4, "get_ex_trig_mode", (0,), quillon.Rejected),
    ("vorell", 4, "set_ex_signal", (1,), quillon.Rejected),
    ("vorell", 4, "read_ex_trig_latched_position", (0,), quillon.Rejected),
    ("vorell", 4, "read_next_position", (0,), quillon.Rejected),
    ("vorell", 4, "clear_next_position", (0,), quillon.Rejected),
    ("vorell", 4, "set_first_trig_position", (0, 1), quillon.Rejected),
    ("vorell", 4, "get_first_trig_position", (0,), quillon.Rejected),
    ("vorell", 4, "set_trig_distance", (0, 0, 1), quillon.Rejected),
    ("vorell", 4, "get_trig_distance", (0,), quillon.Rejected),
    ("vorell", 4, "config_trigger_out", (0, 1), quillon.Rejected),
    ("vorell", 4, "get_trigger_out_config", (0,), quillon.Rejected),
    ("vorell", 4, "set_xor", (0, 2), quillon.Rejected),
    ("vorell", 3, "set_index_latch_status", (0, 1), quillon.Rejected),
    ("vorell", 3, "get_index_latch_status", (0,), quillon.Rejected),
    ("vorell", 3, "clear_latched_index", (0,), quillon.Rejected),
    ("vorell", 2, "read_freq", (0,), quillon.Rejected),
    ("marden", 1, "read_freq", (0,), quillon.Rejected),
    ("marden", 1, "set_index_latch_status", (0, 1), quillon.Failed),
    ("marden", 1, "get_index_latch_status", (0,), quillon.Failed),
    ("marden", 1, "read_32bit_encoder", (3,), quillon.Rejected),
    ("marden", 1, "get_line_status", (-1,), quillon.Rejected),
]


@pytest.mark.parametrize(
    "module, firmware, method, arguments, exception",
    REFUSALS,
    ids=[f"{r[0]}{r[1]}-{r[2]}-{'-'.join(map(str, r[3]))}" for r in REFUSALS],
)
def test_a_refusal_raises_its_own_exception_and_writes_nothing(
    bench, module, firmware, method, arguments, exception
):
    slot = getattr(bench, module)(1, firmware=firmware)
    slot.init()
    bench.clear_trace(1)
    with pytest.raises(exception) as raised:
        getattr(slot, method)(*arguments)
    assert type(raised.value) is exception
    assert raised.value.code == (-5 if exception is quillon.Rejected else -1)
    assert raised.value.arguments["slot"] == 1
    assert bench.writes(1) == []


# A setting's value outside its field's range is refused before the driver
# is called, with the field table's message, as quillon-cli refuses it:
# (method, arguments, field, message).
OUT_OF_RANGE = [
    ("set_mode", (0, 4), "mode", "mode must be an integer from 0 to 3, not 4"),
    ("set_mode", (0, -1), "mode", "mode must be an integer from 0 to 3, not -1"),
    ("set_xor", (2, 8), "xor", "value must be an integer from 0 to 7, not 8"),
    ("set_ex_trig_mode", (0, 3), "ext_trig_mode", "mode must be an integer from 0 to 2, not 3"),
    ("set_ex_signal", (2,), "ext_signal", "signal must be 0 or 1, not 2"),
    ("set_low_pass_filter", (0, -1), "filter", "level must be an integer from 0 to 8, not -1"),
    ("set_low_pass_filter", (2, 10), "filter", "level must be an integer from 0 to 8, not 10"),
    ("set_trig_distance", (1, 0, 2**24), "trig_distance",
     "distance must be an integer from 0 to 16777215, not 16777216"),
    ("set_trig_distance", (0, 0, -1), "trig_distance",
     "distance must be an integer from 0 to 16777215, not -1"),
    ("set_trig_distance", (1, 2, 0x030201), "distance_selector", "selector must be 0 or 1, not 2"),
    ("config_trigger_out", (0, 2), "trigger_out", "enable must be 0 or 1, not 2"),
]


@pytest.mark.parametrize("method, arguments, field, message", OUT_OF_RANGE,
                         ids=[f"{r[0]}-{'-'.join(map(str, r[1]))}" for r in OUT_OF_RANGE])
def test_a_value_outside_its_field_is_refused_before_the_driver(bench, method, arguments, field,
                                                                message):
    slot = bench.marden(0)
    slot.init()
    bench.clear_trace(0)
    with pytest.raises(quillon.Refused) as raised:
        getattr(slot, method)(*arguments)
    assert (str(raised.value), raised.value.field) == (message, field)
    assert raised.value.channel == (arguments[0] if len(arguments) > 1 else -1)
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, quillon.QuillonError)
    assert bench.writes(0) == []
    assert bench.value(0, DISTANCE_SELECTOR) == 0


# A value that does not fit the C parameter is refused before the call: a
# byte parameter would otherwise arrive as its low 8 bits.
@pytest.mark.parametrize(
    "method, arguments, exception",
    [
        ("set_ex_trig_mode", (0, 256), ValueError),
        ("set_ex_trig_mode", (0, -1), ValueError),
        ("config_trigger_out", (0, 257), ValueError),
        ("set_ex_signal", (256,), ValueError),
        ("set_preset_value", (0, 2**31), ValueError),
        ("set_first_trig_position", (0, INT_MIN - 1), ValueError),
        ("set_mode", (2**32, 1), ValueError),
        ("read_32bit_encoder", (1.0,), TypeError),
        ("set_mode", (0, "1"), TypeError),
    ],
)
def test_values_that_do_not_fit_are_refused_before_the_driver(bench, method, arguments,
                                                                exception):
    slot = bench.marden(0)
    slot.init()
    bench.clear_trace(0)
    with pytest.raises(exception):
        getattr(slot, method)(*arguments)
    assert bench.writes(0) == []
    assert bench.value(0, EXT_TRIG_CONTROL) == 0


def test_a_slot_number_must_fit_an_int():
    with pytest.raises(ValueError):
        quillon.Slot(2**31)
    with pytest.raises(TypeError):
        quillon.Slot("0")


# ---- Finding the library --------------------------------------------------------


def run_python(code, environment, cwd=None):
    return subprocess.run(
        [sys.executable, "-c", code],
        env=environment,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=60,
    )


def without_library_setting():
    environment = dict(os.environ)
    environment.pop(quillon.LIBRARY_ENVIRONMENT, None)
    return environment


def test_the_environment_setting_names_the_library():
    environment = dict(os.environ)
    environment[quillon.LIBRARY_ENVIRONMENT] = "/nonexistent/libzuk_Vorell_UWP_x64.so"
    result = run_python("import quillon; quillon.lib_version()", environment)
    assert result.returncode != 0
    assert "OSError: cannot load the driver library" in result.stderr
    assert "QUILLON_DRIVER_LIBRARY" in result.stderr
    assert "/nonexistent/libzuk_Vorell_UWP_x64.so" in result.stderr


def test_the_library_is_found_next_to_the_module(tmp_path):
    package = tmp_path / "quillon"
    package.mkdir()
    # Every module of the package but the build's note of where the library
    # is: the library must be found beside the module.
    for source in pathlib.Path(quillon.__file__).parent.glob("*.py"):
        if source.name != "_location.py":
            shutil.copy(source, package / source.name)
    library = pathlib.Path(os.environ[quillon.LIBRARY_ENVIRONMENT]).resolve()
    (package / "libzuk_Vorell_UWP_x64.so").symlink_to(library)
    environment = without_library_setting()
    environment["PYTHONPATH"] = str(tmp_path)
    result = run_python(
        "import quillon; print(quillon.load_library()._name); print(hex(quillon.lib_version()))",
        environment,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(package / "libzuk_Vorell_UWP_x64.so"), "0x3100"]


def test_the_built_package_finds_the_built_library():
    # PYTHONPATH points at the package the build staged, with its note of
    # where the library was built.
    result = run_python(
        "import quillon; print(quillon.load_library()._name)", without_library_setting()
    )
    assert result.returncode == 0, result.stderr
    found = pathlib.Path(result.stdout.strip())
    assert found.resolve() == pathlib.Path(os.environ[quillon.LIBRARY_ENVIRONMENT]).resolve()


# ---- Over the emulated modules ---------------------------------------------------


@pytest.fixture
def emulated(bench):
    """The modules the service starts with."""
    bench.restore()


def test_the_default_population(emulated):
    generations = {}
    for number in range(quillon.SLOT_COUNT):
        slot = quillon.Slot(number)
        try:
            slot.init()
        except quillon.Failed:
            generations[number] = None
            continue
        try:
            slot.get_ex_signal()
            generations[number] = ("Marden", None)
        except quillon.Rejected:
            generations[number] = ("Vorell", slot.get_firmware_version())
    assert generations == {
        0: ("Marden", None),
        1: ("Vorell", 4),
        2: ("Vorell", 3),
        3: None,
        4: None,
        5: None,
        6: None,
        7: None,
    }


def test_an_emulated_counter_moves(emulated):
    slot = quillon.Slot(0)
    slot.init()
    first = slot.read_32bit_encoder(0).position
    deadline = time.monotonic() + 5
    while slot.read_32bit_encoder(0).position == first and time.monotonic() < deadline:
        time.sleep(0.01)
    assert slot.read_32bit_encoder(0).position != first


def test_python_c_reads_a_position():
    result = run_python(
        "import quillon; s = quillon.Slot(0); s.init(); print(s.read_32bit_encoder(0).position)",
        without_library_setting(),
    )
    assert result.returncode == 0, result.stderr
    int(result.stdout)


def test_the_capture_library_is_found_next_to_the_driver_library_loaded(tmp_path):
    # Both libraries in a directory of their own, named by the driver's
    # setting alone: the capture library there wins over the build's.
    for variable, name in (
        (quillon.LIBRARY_ENVIRONMENT, "libzuk_Vorell_UWP_x64.so"),
        ("QUILLON_CAPTURE_LIBRARY", "libquillon_capture.so"),
    ):
        (tmp_path / name).symlink_to(pathlib.Path(os.environ[variable]).resolve())
    environment = dict(os.environ)
    environment.pop("QUILLON_CAPTURE_LIBRARY", None)
    environment[quillon.LIBRARY_ENVIRONMENT] = str(tmp_path / "libzuk_Vorell_UWP_x64.so")
    result = run_python(
        "from quillon import _capture; print(_capture.load_library()._name)", environment
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(tmp_path / "libquillon_capture.so")


# ---- Documentation ----------------------------------------------------------------


def public_callables():
    """Every public function, class and method the package defines."""
    for name in quillon.__all__:
        thing = getattr(quillon, name)
        if not callable(thing) or not getattr(thing, "__module__", "").startswith("quillon"):
            continue
        yield name, thing
        if isinstance(thing, type):
            for member_name, member in vars(thing).items():
                if member_name.startswith("_") and member_name != "__init__":
                    continue
                function = getattr(member, "__func__", member)
                if callable(function) and getattr(function, "__module__", "").startswith(
                    "quillon"
                ):
                    yield f"{name}.{member_name}", function


def test_every_public_function_class_and_method_has_a_docstring():
    names = [name for name, _ in public_callables()]
    assert "Slot.read_32bit_encoder" in names and "Slot.capture" in names
    undocumented = [name for name, thing in public_callables() if not (thing.__doc__ or "").strip()]
    assert undocumented == []
