// The model of both generations; register maps in marden_module.hpp and
// vorell_module.hpp, counting and time in emulated_module.hpp.
#include "zuksdk/emu/module_model.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace zuksdk::emu {

namespace {
// ---- Registers both generations share ----
constexpr std::uint8_t kModuleId = 0;
constexpr std::uint8_t kModuleIdValue = 0x32;
constexpr std::uint8_t kCounterFirst = 1;  // ch*5+1 control, ch*5+2..5 count
constexpr std::uint8_t kCounterLast = 15;
constexpr std::uint8_t kGeneration = 45;
constexpr std::uint8_t kChannelBits = 0x07;

// ---- Marden window ----
constexpr std::uint8_t kMFilterFirst = 16;  // 16+ch
constexpr std::uint8_t kMFilterLast = 18;
constexpr std::uint8_t kMIndexLatchEnable = 19;
constexpr std::uint8_t kMPresetFirst = 20;  // ch*4+20..23
constexpr std::uint8_t kMPresetLast = 31;
constexpr std::uint8_t kMExTrigControl = 32;
constexpr std::uint8_t kMExLatchFirst = 33;  // ch*4+33..36
constexpr std::uint8_t kMExLatchLast = 44;
constexpr std::uint8_t kMTriggerFirst = 46;  // ch*12+46..57
constexpr std::uint8_t kMTriggerLast = 81;
constexpr std::uint8_t kMFirmware = 82;
constexpr std::uint8_t kMIndexLatchedFirst = 83;  // ch*4+83..86
constexpr std::uint8_t kMIndexLatchedLast = 94;
constexpr std::uint8_t kMDistanceSelector = 95;
// Within a trigger block.
constexpr int kTrigFirstPosition = 0;  // 4 bytes
constexpr int kTrigDistance = 4;       // 3 bytes
constexpr int kTrigControl = 7;
constexpr int kTrigNext = 8;                 // 4 bytes
constexpr std::uint8_t kMConfigMask = 0x1F;  // inversion bits 0-2, mode bits 3-4
constexpr int kMModeShift = 3;
constexpr int kMLineAShift = 5, kMLineBShift = 6, kMLineZShift = 7;
constexpr std::uint8_t kOutputEnable = 0x01;
constexpr std::uint32_t kDistanceMask = 0xFFFFFF;

// ---- Vorell window ----
constexpr std::uint8_t kVFirmware = 16;
constexpr std::uint8_t kVPeriodFirst = 17;  // ch*4+17..20
constexpr std::uint8_t kVPeriodLast = 28;
constexpr std::uint8_t kVIndexLatchControl = 29;
constexpr std::uint8_t kVIndexLatchClear = 30;
constexpr std::uint8_t kVConfigMask = 0x07;  // inversion bit 0, mode bits 1-2
constexpr int kVModeShift = 1;
constexpr int kVLineAShift = 3, kVLineBShift = 4, kVLineZShift = 5;
constexpr int kVFlagShift = 4;
constexpr std::uint8_t kVNotPresent = 0x00;
// Ticks of the 100 MHz time base in one cycle of line A, which lasts four
// counts of the encoder.
constexpr std::int64_t kTicksPerCycleAtOneCountPerSecond = std::int64_t{4} * 100'000'000;

// Ranges check() wants untrusted state in. Positions and counts stay far
// from the 64-bit limit even after the largest move the encoder can make
// between two accesses at the largest time.
constexpr std::int64_t kPositionLimit = std::int64_t{1} << 58;
constexpr std::int64_t kTimeLimit = std::int64_t{1} << 61;  // ns, about 73 years
// About 13 days in nanoseconds. set_external_trigger_period clamps to the same limit, so a period
// set there passes check().
constexpr std::int64_t kPeriodLimit = std::int64_t{1} << 50;

// Both ends are included.
bool in(std::uint8_t offset, std::uint8_t first, std::uint8_t last) {
  return offset >= first && offset <= last;
}
bool in_counter_block(std::uint8_t offset) {
  return in(offset, kCounterFirst, kCounterLast);
}
// Reads the 32 bits as two's complement, so a register holding 0xFFFFFFFF becomes -1 in the 64-bit
// count.
std::int64_t as_signed(std::uint32_t value) {
  return static_cast<std::int32_t>(value);
}
// Keeps the low 32 bits and so wraps as a 32-bit counter does: 2147483648 comes out as
// -2147483648.
std::int32_t low32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}
}  // namespace

// ---- Making and checking a state ----

ModuleState ModuleModel::made(Generation generation, std::uint8_t firmware, Nanoseconds now) {
  // Starts from an all-zero state, so the trigger inputs have no period. The resets then run
  // through a model on this local object, which gives a new module the same register values as a
  // power-up reset.
  ModuleState state{};
  state.generation = generation;
  state.firmware = firmware;
  state.synced_to_ns = now.count();
  for (auto &c : state.channels) c.encoder = SimulatedEncoder(now);
  ModuleModel model(state);
  model.reset_channels();
  model.reset_registers();
  return state;
}

// Returns null for a usable state, else a fixed text naming the first rule broken. The Marden
// registers are checked for either generation.
const char *ModuleModel::check(const ModuleState &s) {
  const auto position_ok = [](std::int64_t v) {
    return v >= -kPositionLimit && v <= kPositionLimit;
  };
  const auto time_ok = [](std::int64_t v) { return v >= 0 && v <= kTimeLimit; };
  if (s.generation != Generation::Marden && s.generation != Generation::Vorell) {
    return "its generation is neither Vorell nor Marden";
  }
  if (!time_ok(s.synced_to_ns)) return "its time lies out of range";
  for (const auto &c : s.channels) {
    if (!c.encoder.in_range(kPositionLimit, kTimeLimit)) {
      return "an encoder's speed, position or counts per revolution lies out of range";
    }
    if (!position_ok(c.seen_position) || !position_ok(c.count)) {
      return "a channel's count lies out of range";
    }
    // These are the widths of the control byte's fields: two bits of mode and three of inversion.
    if (c.mode < 0 || c.mode > 3 || c.inversion < 0 || c.inversion > 7) {
      return "a channel's mode or inversion lies out of range";
    }
  }
  for (const auto &unit : s.marden.trigger) {
    // The distance register has three bytes, so any bit above the 24th cannot have come from the
    // bus.
    if ((unit.distance & ~kDistanceMask) != 0 || !position_ok(unit.next)) {
      return "a trigger unit lies out of range";
    }
  }
  for (const auto &input : s.marden.inputs) {
    if (input.period_ns < 0 || input.period_ns > kPeriodLimit || !time_ok(input.first_ns)) {
      return "an external trigger input's period lies out of range";
    }
  }
  return nullptr;
}

// ---- Time ----

void ModuleModel::sync(Nanoseconds to) {
  if (to.count() <= s_.synced_to_ns) return;  // no time passed (or a manual clock was set back)
  // Trigger captures come before the channels move, because count_at works from the count and seen
  // position left by the previous sync, and move_channel overwrites both.
  on_time_passed(now(), to);
  for (int ch = 0; ch < kChannelCount; ++ch) move_channel(ch, channel(ch).encoder.position_at(to));
  s_.synced_to_ns = to.count();
}

// Every counted move, by time or by hand, goes through here. The order is index event, then count,
// then trigger output.
void ModuleModel::move_channel(int ch, std::int64_t to) {
  CounterChannel &c = channel(ch);
  const std::int64_t from = c.seen_position;
  if (to == from) return;
  // The count at the mark is derived from the count before the move, so this has to run before
  // c.count changes. With count and position both 900, a move to 2100 in mode 0 and a mark at
  // 2000, the event gets 900 + 1100 = 2000. Only the last mark crossed is reported, which is
  // enough because a later index would overwrite the latched count.
  if (const auto mark = c.encoder.last_index_mark(from, to)) {
    on_index(ch, c.count + count_delta(c.mode, c.inversion, from, *mark));
  }
  const std::int64_t before = c.count;
  c.count += count_delta(c.mode, c.inversion, from, to);
  c.seen_position = to;
  // In the coarser modes a short move may cross no counted edge, and then the trigger unit has
  // nothing to look at.
  if (c.count != before) on_counted(ch, before, c.count);
}

// Gives the count the channel will have at `t` without moving it. This holds only while the
// encoder is still on the course it has followed since seen_position.
std::int64_t ModuleModel::count_at(int ch, Nanoseconds t) const {
  const CounterChannel &c = channel(ch);
  return c.count + count_delta(c.mode, c.inversion, c.seen_position, c.encoder.position_at(t));
}

// Depends only on the two end positions, so a long move costs no more than a short one. Bit 2 of
// the inversion, for line Z, has no effect on counting.
std::int64_t ModuleModel::count_delta(int mode, int inversion, std::int64_t from, std::int64_t to) {
  // The position as the channel's decoder sees it: inverting A maps the phase
  // q to 1 - q, inverting B to 3 - q, inverting both to q + 2 (mod 4). This
  // holds for the unwrapped position too, so the whole move is one linear map.
  const bool invert_a = (inversion & 1) != 0;
  const bool invert_b = (inversion & 2) != 0;
  const std::int64_t sign = invert_a != invert_b ? -1 : 1;
  const std::int64_t shift = invert_a ? (invert_b ? 2 : 1) : (invert_b ? 3 : 0);
  // With only A inverted, a move from 0 to 4 becomes e = 1 to -3, so mode 0 counts -4: inverting a
  // single line reverses the direction.
  const std::int64_t e_from = sign * from + shift;
  const std::int64_t e_to = sign * to + shift;
  // Edges crossed going up: A rises entering phase 1 (e = 1 mod 4) and falls
  // entering phase 3 (e = 3 mod 4). f(e) counts such edges at or below e.
  const auto rising_a = [](std::int64_t e) { return floor_div(e + 3, 4); };
  const auto any_a = [](std::int64_t e) { return floor_div(e + 1, 2); };
  // For a move from 0 to 4 without inversion, mode 0 gives 4, mode 1 gives floor(7/4) - floor(3/4)
  // = 1, and mode 2 gives floor(5/2) - floor(1/2) = 2.
  switch (mode & 3) {
    case 0:
      return e_to - e_from;
    case 1:
      return rising_a(e_to) - rising_a(e_from);
    case 2:
      return any_a(e_to) - any_a(e_from);
    default:
      // Pulse counting: going down, A rises on leaving phase 3 for phase 2,
      // i.e. at each e = 3 mod 4 crossed downwards.
      if (e_to >= e_from) return rising_a(e_to) - rising_a(e_from);
      // The result is positive: from 4 down to 0 it is floor(5/4) - floor(1/4) = 1, so this mode
      // counts up in both directions.
      return floor_div(e_from + 1, 4) - floor_div(e_to + 1, 4);
  }
}

// Comparing a level with its inversion bit flips it when the bit is set. The lines are those at
// the last seen position.
SimulatedEncoder::Lines ModuleModel::seen_lines(int ch) const {
  const CounterChannel &c = channel(ch);
  const SimulatedEncoder::Lines raw = c.encoder.lines_at(c.seen_position);
  return {raw.a != ((c.inversion & 1) != 0), raw.b != ((c.inversion & 2) != 0),
          raw.z != ((c.inversion & 4) != 0)};
}

// The encoder and seen_position stay as they are: the shaft does not move when the module resets,
// and counting goes on from where it stands.
void ModuleModel::reset_channels() {
  for (auto &c : s_.channels) {
    c.count = 0;
    c.mode = 0;
    c.inversion = 0;
    c.latched = 0;
  }
}

void ModuleModel::reset_registers() {
  const MardenRegisters marden{};
  const auto inputs = s_.marden.inputs;  // the trigger inputs are outside the module
  s_.marden = marden;
  s_.marden.inputs = inputs;
  // In mode 2 a latch that is not armed ignores pulses, so without this the first pulse after a
  // reset would be lost.
  for (auto &latch : s_.marden.ext_latch) latch.armed = 1;
  s_.vorell = VorellRegisters{};
}

// ---- Bus side ----

std::uint8_t ModuleModel::read(std::uint8_t offset) {
  if (offset == kModuleId) return kModuleIdValue;
  if (offset == kGeneration) return static_cast<std::uint8_t>(s_.generation);
  if (in_counter_block(offset)) {
    const int ch = (offset - kCounterFirst) / 5;
    const int field = (offset - kCounterFirst) % 5;
    // The control byte is live, but the count bytes come from the last latched copy, so a reader
    // has to latch first. Offset 8 gives channel 7 / 5 = 1 and field 2, which is byte 1 of that
    // channel's copy.
    return field == 0 ? control_byte(ch) : byte_of(channel(ch).latched, field - 1);
  }
  return read_register(offset);
}

// Within a count only a 0 written to its first byte does anything: it latches the count. Other
// values and the other three bytes are ignored.
void ModuleModel::write(std::uint8_t offset, std::uint8_t value) {
  if (offset == kModuleId || offset == kGeneration) return;  // read only
  if (in_counter_block(offset)) {
    const int ch = (offset - kCounterFirst) / 5;
    const int field = (offset - kCounterFirst) % 5;
    if (field == 0) {
      write_control_byte(ch, value);
    } else if (field == 1 && value == 0) {
      // Copying the whole count at once keeps the four bytes of a later read from mixing two
      // moments. The low 32 bits are kept.
      channel(ch).latched = static_cast<std::uint32_t>(channel(ch).count);
    }
    return;
  }
  write_register(offset, value);
}

// On a Marden, inversion 1, mode 2 and only line A high give 1 + 16 + 32 = 0x31. The line bits
// show the levels after inversion.
std::uint8_t ModuleModel::control_byte(int ch) const {
  const CounterChannel &c = channel(ch);
  const SimulatedEncoder::Lines lines = seen_lines(ch);
  if (marden()) {
    return static_cast<std::uint8_t>(
        (c.inversion & 7) | ((c.mode & 3) << kMModeShift) | (lines.a ? 1 << kMLineAShift : 0) |
        (lines.b ? 1 << kMLineBShift : 0) | (lines.z ? 1 << kMLineZShift : 0));
  }
  return static_cast<std::uint8_t>(
      (c.inversion & 1) | ((c.mode & 3) << kVModeShift) | (lines.a ? 1 << kVLineAShift : 0) |
      (lines.b ? 1 << kVLineBShift : 0) | (lines.z ? 1 << kVLineZShift : 0));
}

// The line bits of the written value are ignored. The new mode and inversion apply to later moves,
// and the count so far is not converted.
void ModuleModel::write_control_byte(int ch, std::uint8_t value) {
  CounterChannel &c = channel(ch);
  if (marden()) {
    c.inversion = value & 7;
    c.mode = (value & kMConfigMask) >> kMModeShift;
    // A zero byte does two things: it selects mode 0 without inversion and loads the preset.
    // on_counted is not called, so this jump gives no trigger pulse.
    if (value == 0) c.count = as_signed(s_.marden.preset[static_cast<std::size_t>(ch)]);
  } else {
    c.inversion = value & 1;
    c.mode = (value & kVConfigMask) >> kVModeShift;
    // Here the zero byte clears the count, as this generation has no preset to load.
    if (value == 0) c.count = 0;
  }
}

std::uint8_t ModuleModel::read_register(std::uint8_t offset) {
  return marden() ? marden_read(offset) : vorell_read(offset);
}

void ModuleModel::write_register(std::uint8_t offset, std::uint8_t value) {
  if (marden()) {
    marden_write(offset, value);
  } else {
    vorell_write(offset, value);
  }
}

// ---- Events ----

void ModuleModel::on_index(int ch, std::int64_t count_at_mark) {
  // One bit per channel, the same layout as in the enable and flag registers tested below.
  const auto bit = static_cast<std::uint8_t>(1u << ch);
  if (marden()) {
    // While enabled, each index replaces the latched count, so the register holds the latest one.
    if ((s_.marden.index_latch_enable & bit) != 0) {
      s_.marden.index_latched[static_cast<std::size_t>(ch)] =
          static_cast<std::uint32_t>(count_at_mark);
    }
    return;
  }
  if (!vorell_has_index_latch()) return;
  // The clear strobe is a stored level: as long as a channel's bit stays set, its flag cannot be
  // raised. A raised flag stays until it is cleared.
  if ((s_.vorell.latch_enable & bit) != 0 && (s_.vorell.clear_strobe & bit) == 0) {
    s_.vorell.latched_flags |= bit;
  }
}

// Moves the next trigger position on and counts output pulses, for the Marden only. `from` and
// `to` are counts, not shaft positions, so the mode and inversion are already in them.
void ModuleModel::on_counted(int ch, std::int64_t from, std::int64_t to) {
  if (!marden()) return;
  MardenTriggerUnit &unit = s_.marden.trigger[static_cast<std::size_t>(ch)];
  if ((unit.control & kOutputEnable) == 0) return;
  const std::int64_t distance = unit.distance & kDistanceMask;
  const std::int64_t step = (s_.marden.distance_selector & (1u << ch)) != 0 ? -distance : distance;
  // The start is excluded and the end included, so a position on which one move ends does not fire
  // again when the next move starts there.
  const bool reached =
      to > from ? (unit.next > from && unit.next <= to) : (unit.next < from && unit.next >= to);
  if (!reached) return;
  // Moving on in the direction of travel, the count keeps reaching the new
  // next position as long as it stays within the move.
  std::int64_t hits = 1;
  // A distance of 0, or a step against the travel, allows one hit only: the next position stays
  // put or falls behind the count.
  if (distance != 0 && (step > 0) == (to > from)) {
    // With next 100, distance 50 and a move from 0 to 260, this adds 160 / 50 = 3 for 4 hits in
    // all, at 100, 150, 200 and 250, and next becomes 300.
    hits += (to > from ? to - unit.next : unit.next - to) / distance;
  }
  unit.next += hits * step;
  unit.pulses += static_cast<std::uint64_t>(hits);
}

// Finds the periodic pulses of the selected input within the interval by arithmetic, so a long gap
// between accesses needs no loop over pulses.
void ModuleModel::on_time_passed(Nanoseconds from, Nanoseconds to) {
  if (!marden()) return;
  const MardenTriggerInput &input =
      s_.marden.inputs[static_cast<std::size_t>(marden_selected_input())];
  if (input.period_ns <= 0 || to.count() < input.first_ns) return;
  const auto number = [&](Nanoseconds t) {
    return floor_div(t.count() - input.first_ns, input.period_ns);
  };
  // Pulses k = first..last happen in (from, to].
  const std::int64_t first = from.count() < input.first_ns ? 0 : number(from) + 1;
  // With the first pulse at 2 s and a period of 2 s, an interval from 3 s to 7 s gives first = 1
  // and last = 2, the pulses at 4 s and 6 s.
  const std::int64_t last = number(to);
  if (first > last) return;
  for (int ch = 0; ch < kChannelCount; ++ch) {
    // The low bits enable the capture for each channel, and the bits from 0x10 up select mode 2
    // for the same channels.
    if ((s_.marden.ext_control & (1u << ch)) == 0) continue;
    const bool mode2 = (s_.marden.ext_control & (0x10u << ch)) != 0;
    // Mode 2 keeps the first pulse it sees, mode 1 the last.
    const std::int64_t k = mode2 ? first : last;
    // The capture holds the count at the moment of the pulse, not the one at the end of the
    // interval.
    marden_capture_external(ch, count_at(ch, Nanoseconds(input.first_ns + k * input.period_ns)));
  }
}

// ---- Marden registers ----

std::uint8_t ModuleModel::marden_read(std::uint8_t offset) {
  MardenRegisters &m = s_.marden;
  if (offset == kMFirmware) return s_.firmware;
  if (in(offset, kMFilterFirst, kMFilterLast)) return m.filter[offset - kMFilterFirst];
  if (offset == kMIndexLatchEnable) return m.index_latch_enable;
  if (in(offset, kMPresetFirst, kMPresetLast)) {
    const int at = offset - kMPresetFirst;
    return byte_of(m.preset[static_cast<std::size_t>(at / 4)], at % 4);
  }
  if (offset == kMExTrigControl) return m.ext_control;
  if (in(offset, kMExLatchFirst, kMExLatchLast)) {
    const int at = offset - kMExLatchFirst;
    return byte_of(m.ext_latch[static_cast<std::size_t>(at / 4)].readable, at % 4);
  }
  if (in(offset, kMTriggerFirst, kMTriggerLast)) {
    const int at = offset - kMTriggerFirst;
    MardenTriggerUnit &unit = m.trigger[static_cast<std::size_t>(at / 12)];
    const int field = at % 12;
    if (field < kTrigDistance) return byte_of(unit.first, field - kTrigFirstPosition);
    if (field < kTrigControl) return byte_of(unit.distance, field - kTrigDistance);
    if (field == kTrigControl) return unit.control;
    // Reading byte 3 takes the snapshot that serves all four bytes, so a reader has to start there
    // to get a value from one moment.
    if (field == kTrigNext + 3) unit.next_view = static_cast<std::uint32_t>(unit.next);
    return byte_of(unit.next_view, field - kTrigNext);
  }
  if (in(offset, kMIndexLatchedFirst, kMIndexLatchedLast)) {
    const int at = offset - kMIndexLatchedFirst;
    const auto ch = static_cast<std::size_t>(at / 4);
    // Byte 3 takes the snapshot here as well; reading the others first returns the previous one.
    if (at % 4 == 3) m.index_view[ch] = m.index_latched[ch];
    return byte_of(m.index_view[ch], at % 4);
  }
  if (offset == kMDistanceSelector) return m.distance_selector;
  // Beyond the window: the backplane never passes these.
  return 0x00;
}

// Registers wider than a byte change one byte at a time, so between two writes they hold a mix of
// old and new bytes.
void ModuleModel::marden_write(std::uint8_t offset, std::uint8_t value) {
  MardenRegisters &m = s_.marden;
  if (in(offset, kMFilterFirst, kMFilterLast)) {
    m.filter[offset - kMFilterFirst] = value;
    return;
  }
  if (offset == kMIndexLatchEnable) {
    m.index_latch_enable = value & kChannelBits;
    return;
  }
  if (in(offset, kMPresetFirst, kMPresetLast)) {
    const int at = offset - kMPresetFirst;
    auto &preset = m.preset[static_cast<std::size_t>(at / 4)];
    // Changing the preset does not touch the count; it is loaded when 0 is written to the
    // channel's control byte.
    preset = with_byte(preset, at % 4, value);
    return;
  }
  if (offset == kMExTrigControl) {
    m.ext_control = value;
    return;
  }
  if (in(offset, kMExLatchFirst, kMExLatchLast)) {
    const int at = offset - kMExLatchFirst;
    // A 0 written to the first byte makes the capture readable and arms the latch for the next
    // pulse of mode 2.
    if (at % 4 == 0 && value == 0) {
      MardenExternalLatch &latch = m.ext_latch[static_cast<std::size_t>(at / 4)];
      latch.readable = latch.capture;
      latch.armed = 1;
    }
    return;
  }
  if (in(offset, kMTriggerFirst, kMTriggerLast)) {
    const int at = offset - kMTriggerFirst;
    MardenTriggerUnit &unit = m.trigger[static_cast<std::size_t>(at / 12)];
    const int field = at % 12;
    if (field < kTrigDistance) {
      unit.first = with_byte(unit.first, field - kTrigFirstPosition, value);
    } else if (field < kTrigControl) {
      // Only three offsets lead here, which keeps the distance within 24 bits as check() demands.
      unit.distance = with_byte(unit.distance, field - kTrigDistance, value);
    } else if (field == kTrigControl) {
      const bool rising = (unit.control & kOutputEnable) == 0 && (value & kOutputEnable) != 0;
      // Only the change from disabled to enabled loads the first position. To restart a running
      // unit from it, the enable bit has to be cleared and set again.
      if (rising) unit.next = as_signed(unit.first);  // re-arm
      unit.control = value;
    }
    // The next position is read only.
    return;
  }
  if (in(offset, kMIndexLatchedFirst, kMIndexLatchedLast)) {
    const int at = offset - kMIndexLatchedFirst;
    // Clears the latched count but not the snapshot, so a reader sees the 0 only after reading
    // byte 3.
    if (at % 4 == 0 && value == 0) m.index_latched[static_cast<std::size_t>(at / 4)] = 0;
    return;
  }
  if (offset == kMDistanceSelector) {
    m.distance_selector = value & kChannelBits;
    return;
  }
  // 82 is read only; anything beyond the window is not decoded.
}

// Takes both periodic and fired pulses. In mode 2 the first pulse disarms the latch and later ones
// are dropped until it is armed again; in mode 1 each pulse overwrites the capture.
void ModuleModel::marden_capture_external(int ch, std::int64_t count) {
  MardenExternalLatch &latch = s_.marden.ext_latch[static_cast<std::size_t>(ch)];
  const bool mode2 = (s_.marden.ext_control & (0x10u << ch)) != 0;
  if (mode2) {
    if (latch.armed == 0) return;
    latch.armed = 0;
  }
  latch.capture = static_cast<std::uint32_t>(count);
}

// ---- Vorell registers ----

std::uint8_t ModuleModel::vorell_read(std::uint8_t offset) {
  VorellRegisters &v = s_.vorell;
  if (offset == kVFirmware) return s_.firmware;
  if (in(offset, kVPeriodFirst, kVPeriodLast) && vorell_has_period_counter()) {
    const int at = offset - kVPeriodFirst;
    const int ch = at / 4;
    auto &view = v.period_view[static_cast<std::size_t>(ch)];
    // Byte 0 takes the snapshot here, unlike the Marden registers, where byte 3 does.
    if (at % 4 == 0) view = vorell_live_period(ch);
    return byte_of(view, at % 4);
  }
  if (offset == kVIndexLatchControl && vorell_has_index_latch()) {
    // With channels 0 and 1 enabled and only channel 0's flag raised, the byte is 0x03 + 0x10 =
    // 0x13.
    return static_cast<std::uint8_t>((v.latch_enable & kChannelBits) |
                                     ((v.latched_flags & kChannelBits) << kVFlagShift));
  }
  if (offset == kVIndexLatchClear && vorell_has_index_latch()) return v.clear_strobe;
  return kVNotPresent;
}

void ModuleModel::vorell_write(std::uint8_t offset, std::uint8_t value) {
  VorellRegisters &v = s_.vorell;
  if (offset == kVIndexLatchControl && vorell_has_index_latch()) {
    v.latch_enable = value & kChannelBits;  // the flags are not written here
    return;
  }
  if (offset == kVIndexLatchClear && vorell_has_index_latch()) {
    // The strobe is kept, not only acted on. It holds the flags down until a write with those bits
    // at 0 releases them.
    v.clear_strobe = value & kChannelBits;
    v.latched_flags &= static_cast<std::uint8_t>(~v.clear_strobe);
    return;
  }
  // Read-only and not-present registers ignore writes.
}

// The period has no sign, so the direction of travel is lost here.
std::uint32_t ModuleModel::vorell_live_period(int ch) const {
  const std::int64_t speed = std::llabs(channel(ch).encoder.speed());
  if (speed == 0) return kStoppedPeriod;
  // Adding half the divisor rounds to the nearest tick: at 600 counts per second, (400000000 +
  // 300) / 600 = 666667.
  const std::int64_t ticks = (kTicksPerCycleAtOneCountPerSecond + speed / 2) / speed;
  // A period too long for the register reads the same as a standing shaft, and a very short one
  // reads as 1, never 0.
  if (ticks > static_cast<std::int64_t>(kStoppedPeriod)) return kStoppedPeriod;
  return static_cast<std::uint32_t>(ticks < 1 ? 1 : ticks);
}

// ---- Control side ----

void ModuleModel::set_speed(int ch, std::int64_t counts_per_second) {
  channel(ch).encoder.set_speed(now(), counts_per_second);
}

void ModuleModel::set_position(int ch, std::int64_t position) {
  channel(ch).encoder.set_position(now(), position);
  // Marks the new position as already seen, so the jump is not counted. Without it the next
  // move_channel would count the whole jump.
  channel(ch).seen_position = position;
}

// Unlike set_position, this counts the move and lets it cross index marks and trigger positions.
// The speed stays as it was.
void ModuleModel::turn_by(int ch, std::int64_t counts) {
  const std::int64_t to = channel(ch).seen_position + counts;
  move_channel(ch, to);
  // The encoder has to be anchored at the new place too, or the next sync would count the shaft
  // back to its old course.
  channel(ch).encoder.set_position(now(), to);
}

// Shifts the index marks for later moves; the count and position stay. The encoder throws on a
// value it does not accept.
void ModuleModel::set_counts_per_revolution(int ch, std::int64_t counts) {
  channel(ch).encoder.set_counts_per_revolution(counts);
}

// Gives an index event wherever the shaft stands, with the present count. The latch enables still
// decide whether it has an effect.
void ModuleModel::fire_index_pulse(int ch) {
  on_index(ch, channel(ch).count);
}

// Checks all channels before changing anything, so a bad value throws and leaves the state as it
// was. A value of 0 means the counts per revolution stay as they are.
void ModuleModel::steer(const Steering &steering) {
  for (const Steering::Channel &c : steering.channels) {
    if (c.kind != Steering::Kind::Keep && c.counts_per_revolution != 0 &&
        (c.counts_per_revolution < 0 || c.counts_per_revolution % 4 != 0 ||
         c.counts_per_revolution > SimulatedEncoder::kLargestCountsPerRevolution)) {
      throw std::invalid_argument("counts per revolution must be a positive multiple of 4");
    }
  }
  const auto turn_to = [this](int ch, std::int64_t to) {
    turn_by(ch, to - channel(ch).seen_position);
  };
  // Where a course puts the shaft now: its position at `at` moved on at its
  // speed (a course in the future stands at its start).
  const auto on_course = [&](const Steering::Channel &c) {
    const std::int64_t elapsed = std::max<std::int64_t>(0, s_.synced_to_ns - steering.at_ns);
    constexpr std::int64_t kSecond = 1'000'000'000;
    // From position 100 at -300 counts per second, 1.5 s after `at` gives 100 - 300 + floor(-150)
    // = -350.
    return c.position + c.speed * (elapsed / kSecond) +
           floor_div(c.speed * (elapsed % kSecond), kSecond);
  };
  for (int ch = 0; ch < kChannelCount; ++ch) {
    const Steering::Channel &c = steering.channels[static_cast<std::size_t>(ch)];
    if (c.kind == Steering::Kind::Keep) continue;
    // The shift moves the shaft without counting. It comes first because the later turns are
    // measured from the shifted position.
    if (c.shift != 0) set_position(ch, channel(ch).seen_position + c.shift);
    if (c.counts_per_revolution != 0) set_counts_per_revolution(ch, c.counts_per_revolution);
    if (c.kind == Steering::Kind::Stop) {
      set_speed(ch, 0);
      continue;
    }
    if (c.fire_index) {
      // Turning to the latch position first makes the index event carry the count that belongs
      // there.
      turn_to(ch, c.latch_at);
      fire_index_pulse(ch);
    }
  }
  // One trigger pulse captures all enabled channels together, so each channel that takes part has
  // to reach its latch position before the pulse is fired.
  if (steering.fire_trigger) {
    for (int ch = 0; ch < kChannelCount; ++ch) {
      const Steering::Channel &c = steering.channels[static_cast<std::size_t>(ch)];
      if (c.kind == Steering::Kind::Follow && steering.trigger_at[static_cast<std::size_t>(ch)]) {
        turn_to(ch, c.latch_at);
      }
    }
    // Firing every input is harmless to the result: only the selected one captures, so each
    // channel gets at most one capture.
    for (int input = 0; input < kTriggerInputs; ++input) fire_external_trigger(input);
  }
  // Only now do the following channels turn on to their present place; doing it earlier would
  // spoil the counts captured above.
  for (int ch = 0; ch < kChannelCount; ++ch) {
    const Steering::Channel &c = steering.channels[static_cast<std::size_t>(ch)];
    if (c.kind != Steering::Kind::Follow) continue;
    turn_to(ch, on_course(c));
    set_speed(ch, c.speed);
  }
}

// The shaft's motion, the trigger input periods, the firmware and the synced time survive the
// reset.
void ModuleModel::power_up_reset() {
  reset_channels();
  reset_registers();
}

ChannelState ModuleModel::channel_state(int ch) const {
  const CounterChannel &c = channel(ch);
  const SimulatedEncoder::Lines lines = seen_lines(ch);
  // The position keeps its full 64 bits, while the count is cut to the 32 bits that the bus can
  // show.
  return {c.seen_position,
          c.encoder.speed(),
          c.encoder.counts_per_revolution(),
          low32(c.count),
          c.mode,
          c.inversion,
          lines.a,
          lines.b,
          lines.z};
}

// Captures the count as it stands now, whatever the input's period. A Vorell ignores the call.
void ModuleModel::fire_external_trigger(int input) {
  if (!marden() || input != marden_selected_input()) return;
  for (int ch = 0; ch < kChannelCount; ++ch) {
    if ((s_.marden.ext_control & (1u << ch)) != 0) marden_capture_external(ch, channel(ch).count);
  }
}

void ModuleModel::set_external_trigger_period(int input, Nanoseconds period) {
  MardenTriggerInput &in = s_.marden.inputs[static_cast<std::size_t>(input)];
  in.period_ns = std::clamp<std::int64_t>(period.count(), 0, kPeriodLimit);
  // A period of 2 s set at 10 s gives pulses at 12 s, 14 s and so on. Setting the same period
  // again restarts that sequence.
  in.first_ns = s_.synced_to_ns + in.period_ns;
}

std::int32_t ModuleModel::next_position(int ch) const {
  // The unit keeps the position in 64 bits so that it can be compared with the count; the low 32
  // are returned.
  return low32(s_.marden.trigger[static_cast<std::size_t>(ch)].next);
}

std::int32_t ModuleModel::index_latched_position(int ch) const {
  return low32(s_.marden.index_latched[static_cast<std::size_t>(ch)]);
}

std::int32_t ModuleModel::external_trigger_capture(int ch) const {
  return low32(s_.marden.ext_latch[static_cast<std::size_t>(ch)].capture);
}

std::uint64_t ModuleModel::trigger_output_pulses(int ch) const {
  return s_.marden.trigger[static_cast<std::size_t>(ch)].pulses;
}

// Builds the same byte as a bus read of the latch control register and changes nothing.
std::uint8_t ModuleModel::index_latch_register() const {
  const VorellRegisters &v = s_.vorell;
  return vorell_has_index_latch()
             ? static_cast<std::uint8_t>((v.latch_enable & kChannelBits) |
                                         ((v.latched_flags & kChannelBits) << kVFlagShift))
             : kVNotPresent;
}

std::uint32_t ModuleModel::period_count(int ch) const {
  // Computes the live value and leaves period_view alone, so a bus read in progress keeps its
  // snapshot.
  return vorell_has_period_counter() ? vorell_live_period(ch) : 0;
}

}  // namespace zuksdk::emu
