"""quillon.Module: the module in a slot as every Quillon program sees it.

It is built on the same functions as quillon-cli, Quillon and
quillon-agent (the extension quillon._model): the slot is opened without
changing the module, every setting is a row of the one field table, a change
passes the same checks and is sent in the same order, profiles are read
with the same JSON reader, and latch events come from the same detector.
Every call that reaches the module first checks that it is still the one
opened, and raises ModuleGone when it is not.
"""

import dataclasses
import enum
import os
import time
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

from . import _library
from ._errors import EmptySlot, Refused

# What a profile file may hold at most; the reader refuses anything longer
# unread (one byte more is read so that it can tell).
_PROFILE_READ_LIMIT = (1 << 20) + 1


class Feature(str, enum.Enum):
    """What a module may offer besides its counters; Module.has() tells
    whether the module in the slot does."""

    COUNTER = "counter"  #: position, reset, preset, mode, inversion: every module
    LOW_PASS_FILTER = "low_pass_filter"  #: Marden
    EXTERNAL_TRIGGER = "external_trigger"  #: mode, latched position, signal: Marden
    TRIGGER_OUTPUT = "trigger_output"  #: output, first position, distance: Marden
    INDEX_LATCHED_POSITION = "index_latched_position"  #: Marden
    CLEAR_LATCHED_INDEX = "clear_latched_index"  #: Marden; Vorell from firmware 4
    INDEX_LATCH_ENABLE = "index_latch_enable"  #: Vorell from firmware 4
    FREQUENCY = "frequency"  #: Vorell from firmware 3


class FieldInfo(NamedTuple):
    """A row of the field table: a setting's key (its name in profiles,
    quillon-cli's JSON and the agent), its title, unit, range, which modules
    have it and what each code means (code k at index k; empty for plain
    numbers)."""

    key: str
    title: str
    unit: str
    min: int
    max: int
    feature: Feature
    on_off: bool
    meanings: Tuple[str, ...]
    slot_wide: bool
    availability: str

    def meaning(self, value: Optional[int]) -> Optional[str]:
        """What the code means ("quadrature, 4 counts per cycle"), or None
        for a plain number, a code without a meaning or no value."""
        if value is None or not 0 <= value < len(self.meanings):
            return None
        return self.meanings[value]


def fields(generation: Optional[str] = None) -> Tuple[FieldInfo, ...]:
    """Every setting of the field table, a channel's first, then the slot's
    own; with generation "Vorell" each in its Vorell range (the inversion is
    0 or 1 there)."""
    found: List[FieldInfo] = []
    for row in _library.model().fields(generation):
        values: Dict[str, Any] = dict(row)
        values["feature"] = Feature(row["feature"])
        values["meanings"] = tuple(row["meanings"])
        found.append(FieldInfo(**values))
    return tuple(found)


def _field(key: str) -> FieldInfo:
    for row in fields():
        if row.key == key:
            return row
    raise KeyError(key)


@dataclasses.dataclass(frozen=True)
class ChannelSettings:
    """A channel's settings, one attribute per row of the field table (its
    key). As read by Module.settings(), None is a setting the module lacks
    (or a filter register holding no known code); given to Module.change(),
    None leaves the setting alone."""

    channel: int
    mode: Optional[int] = None
    xor: Optional[int] = None
    preset: Optional[int] = None
    filter: Optional[int] = None
    ext_trig_mode: Optional[int] = None
    trigger_out: Optional[int] = None
    first_trig_position: Optional[int] = None
    trig_distance: Optional[int] = None
    distance_selector: Optional[int] = None
    index_latch_enable: Optional[int] = None

    def values(self) -> Dict[str, Optional[int]]:
        """Every setting by key, in the field table's order."""
        return {
            field.name: getattr(self, field.name)
            for field in dataclasses.fields(self)
            if field.name != "channel"
        }

    def meaning(self, key: str) -> Optional[str]:
        """What the setting's value means ("pulse count (rising edges of
        A)"), from the field table; None where it has no meaning."""
        return _field(key).meaning(self.values()[key])


@dataclasses.dataclass(frozen=True)
class SlotSettings:
    """The settings of the slot itself: the external signal selection
    (Marden). None as in ChannelSettings."""

    ext_signal: Optional[int] = None

    def values(self) -> Dict[str, Optional[int]]:
        """Every setting by key."""
        return {field.name: getattr(self, field.name) for field in dataclasses.fields(self)}

    def meaning(self, key: str) -> Optional[str]:
        """What the setting's value means ("trigger input 1")."""
        return _field(key).meaning(self.values()[key])


ChannelSettings.__init__.__doc__ = """The channel and any of its settings by key;
the others None."""
SlotSettings.__init__.__doc__ = """The slot's settings by key; the others None."""


class Settings(NamedTuple):
    """The settings of a slot: its three channels and its own."""

    channels: Tuple[ChannelSettings, ...]
    slot: SlotSettings


class ChannelReading(NamedTuple):
    """Every reading of a channel. A reading the module refuses (its
    generation or firmware lacks it) is None."""

    channel: int
    position: int
    #: 0, or on a Vorell of firmware 4 or more bit 0 the index-latch enable
    #: and bit 1 the latched flag
    status: int
    index: Optional[int]  # type: ignore[assignment]  # level of the index line Z
    index_latched_position: Optional[int]
    ext_trig_latched_position: Optional[int]
    next_position: Optional[int]
    frequency_hz: Optional[float]  #: may be infinity: no period counted yet
    latched: Optional[int]  #: a Vorell's index-latch flag
    latch_enabled: Optional[int]  #: a Vorell's index-latch enable


class LatchEvent(NamedTuple):
    """A latch event: kind "index_latched", "ext_trig_latched",
    "next_moved", "index_flag" or "module_reset" (the module was powered up;
    carried on channel 0 with value 0), words the operator's words for it,
    value the new latched or next position (for an index flag, the channel's
    position when the flag was seen)."""

    channel: int
    kind: str
    words: str
    value: int


class Profile:
    """A configuration profile: the JSON text quillon-cli config --save
    writes and quillon-cli apply, Quillon and quillon-agent read."""

    def __init__(self, text: Union[str, bytes], name: str = "the profile") -> None:
        """The profile's text; `name` names it in messages."""
        self.text = text.encode() if isinstance(text, str) else bytes(text)
        self.name = name

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> "Profile":
        """The profile in a file (checked when it is applied). OSError when
        it cannot be read."""
        with open(path, "rb") as file:
            return cls(file.read(_PROFILE_READ_LIMIT), os.fspath(path))

    def save(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the profile to a file, as quillon-cli config --save does."""
        with open(path, "wb") as file:
            file.write(self.text)

    def __str__(self) -> str:
        """The JSON text."""
        return self.text.decode(errors="replace")


class Module:
    """The module in a slot, opened without changing it.

        module = quillon.Module(0)
        print(module.generation, hex(module.firmware))
        module.change(channel=1, mode=3, preset=500)

    Raises EmptySlot when no module answers (naming the damage when the
    simulated slot's state is damaged), BackplaneUnusable when the
    slot I/O service cannot reach any module, Refused for a slot number
    outside 0 to 7. Every method that reaches the module first checks that
    it is the module opened, raising ModuleGone when it stopped answering,
    was replaced or was powered up (open the slot again to go on); a driver
    call the module refuses raises Rejected or Failed.
    """

    def __init__(self, slot: int) -> None:
        """Opens the slot as every program other than Quillon's slot choice
        does: the module is detected without writing anything; only a Marden
        that has not been set up since it powered up is set up."""
        _library.require_service()
        try:
            self._attached = _library.model().Attached(slot)
        except EmptySlot as empty:
            damage = _library.slot_damage(empty.slot)
            if damage is None:
                raise
            raise EmptySlot(damage, empty.slot) from None

    def __repr__(self) -> str:
        """Module(slot): the module's text."""
        return f"<quillon.Module: {self._attached.text()}>"

    @property
    def slot(self) -> int:
        """The slot's number."""
        return int(self._attached.slot)

    @property
    def generation(self) -> str:
        """"Marden" or "Vorell", as found when the slot was opened."""
        return str(self._attached.generation)

    @property
    def firmware(self) -> int:
        """The firmware level (0 to 255), as found when the slot was opened."""
        return int(self._attached.firmware)

    def has(self, feature: Union[Feature, str]) -> bool:
        """Whether the module has the feature (a Feature or its value, e.g.
        "trigger_output"), from its generation and firmware level."""
        return bool(self._attached.has(Feature(feature).value))

    def lacking(self, feature: Union[Feature, str]) -> str:
        """Why the module lacks the feature, one sentence; "" when it has it."""
        return str(self._attached.lacking(Feature(feature).value))

    def check(self) -> None:
        """The presence check alone: ModuleGone when the module is not the
        one opened."""
        self._attached.require()

    def settings(self) -> Settings:
        """The module's settings, read back through the driver's getters."""
        read = self._attached.settings()
        channels = tuple(
            ChannelSettings(channel, **values) for channel, values in enumerate(read["channels"])
        )
        slot = SlotSettings(**{key: value for key, value in read.items() if key != "channels"})
        return Settings(channels, slot)

    def change(
        self,
        *settings: Union[ChannelSettings, SlotSettings, Settings],
        channel: Optional[int] = None,
        clear_latched_index: bool = False,
        **values: int,
    ) -> None:
        """Changes settings as quillon-cli set, trigger and ext-signal do:

            module.change(channel=1, mode=3, preset=500)
            module.change(quillon.ChannelSettings(2, filter=4),
                          quillon.SlotSettings(ext_signal=1))
            module.change(saved)  # a Settings that settings() returned earlier

        Keyword settings go to `channel` (a slot setting, ext_signal, needs
        none); settings objects (ChannelSettings, SlotSettings, Settings)
        send every setting they hold that is not None. clear_latched_index
        clears the channel's latched index where the module can. The whole
        change is checked first, against the field table and against the
        module; a refusal raises Refused naming the field, with quillon-cli's
        message, and nothing is sent. Otherwise the settings are sent in the
        one order every program uses. A driver refusal on the way raises
        Rejected or Failed (what was sent before it stays sent)."""
        channels: Dict[int, Dict[str, Any]] = {}
        slot: Dict[str, Any] = {}
        slot_keys = set(SlotSettings().values())
        given_settings: List[Union[ChannelSettings, SlotSettings]] = []
        for given in settings:
            if isinstance(given, Settings):
                given_settings += [*given.channels, given.slot]
            else:
                given_settings.append(given)
        for given in given_settings:
            if isinstance(given, ChannelSettings):
                held = {key: value for key, value in given.values().items() if value is not None}
                channels.setdefault(given.channel, {}).update(held)
            elif isinstance(given, SlotSettings):
                slot.update({k: v for k, v in given.values().items() if v is not None})
            else:
                raise TypeError(
                    "change takes ChannelSettings and SlotSettings, not " + type(given).__name__
                )
        for key, value in values.items():
            if key in slot_keys:
                slot[key] = value
            elif channel is None:
                raise Refused(f"{key} is a channel's setting: give channel=", key, -1)
            else:
                channels.setdefault(channel, {})[key] = value
        if clear_latched_index:
            if channel is None:
                raise Refused(
                    "clear_latched_index is a channel's action: give channel=",
                    "clear_latched_index",
                    -1,
                )
            channels.setdefault(channel, {})["clear_latched_index"] = True
        self._attached.change(channels, slot)

    def profile(self) -> Profile:
        """The module's settings as a profile, the text quillon-cli config
        --save writes."""
        return Profile(self._attached.profile_text(), f"slot {self.slot}")

    def apply(self, profile: Union[Profile, str, "os.PathLike[str]"]) -> None:
        """Sends every setting of a profile (a Profile, or the path of a
        profile file such as quillon-cli config --save writes) as quillon-cli
        apply does. The text is read with the JSON reader every program uses
        and checked whole first: a profile that is not valid, or made for
        another generation (or a firmware with settings this module lacks),
        raises ProfileError, and a change the module cannot take Refused;
        nothing is sent then. apply_warning() says what applying resets."""
        if not isinstance(profile, Profile):
            profile = Profile.load(profile)
        self._attached.apply_profile(profile.text, profile.name)

    def apply_warning(self) -> str:
        """What applying a profile to this module changes besides the
        settings, one line."""
        return str(self._attached.apply_warning())

    def read(self) -> Tuple[ChannelReading, ...]:
        """Every reading of the three channels; a reading the module refuses
        is None."""
        return tuple(ChannelReading(**values) for values in self._attached.read())

    def events(
        self, timeout: Optional[float] = None, interval: float = 0.01
    ) -> Iterator[LatchEvent]:
        """Latch events from now on: the slot is read every `interval`
        seconds and each change of a latch yields a LatchEvent, found by the
        detector every program uses. A module powered up yields one
        "module_reset" event; the slot is then opened again (which sets a
        Marden up) and events go on from its new state. The iteration ends
        after `timeout` seconds when one is given; a module that stops
        answering or is replaced raises ModuleGone.

        The first reading, the reference, is taken when events() is called,
        so that a latch right after the call is not missed."""
        self._attached.rebase_events()
        self._attached.poll_events()
        deadline = None if timeout is None else time.monotonic() + timeout
        return self._watch(deadline, interval)

    def _watch(self, deadline: Optional[float], interval: float) -> Iterator[LatchEvent]:
        while deadline is None or time.monotonic() < deadline:
            pause = interval
            if deadline is not None:
                pause = max(0.0, min(interval, deadline - time.monotonic()))
            time.sleep(pause)
            found: List[Tuple[int, str, str, int]] = self._attached.poll_events()[0]
            for event in found:
                yield LatchEvent(*event)
