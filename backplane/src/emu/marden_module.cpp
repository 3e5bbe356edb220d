// Register map and behaviour: see marden_module.hpp.
#include "zuksdk/emu/marden_module.hpp"

#include <stdexcept>

namespace zuksdk::emu {

namespace {
// Register offsets of the Marden window (EmulatedModule decodes 0, 1..15 and
// 45).
constexpr std::uint8_t kFilterFirst = 16;  // 16+ch
constexpr std::uint8_t kFilterLast = 18;
constexpr std::uint8_t kIndexLatchEnable = 19;
constexpr std::uint8_t kPresetFirst = 20;  // ch*4+20..23
constexpr std::uint8_t kPresetLast = 31;
constexpr std::uint8_t kExTrigControl = 32;
constexpr std::uint8_t kExLatchFirst = 33;  // ch*4+33..36
constexpr std::uint8_t kExLatchLast = 44;
constexpr std::uint8_t kGenerationMarden = 1;  // what register 45 reads
constexpr std::uint8_t kTriggerFirst = 46;     // ch*12+46..57
constexpr std::uint8_t kTriggerLast = 81;
constexpr std::uint8_t kFirmware = 82;
constexpr std::uint8_t kIndexLatchedFirst = 83;  // ch*4+83..86
constexpr std::uint8_t kIndexLatchedLast = 94;
constexpr std::uint8_t kDistanceSelector = 95;

// Within a trigger block.
constexpr int kTrigFirstPosition = 0;  // 4 bytes
constexpr int kTrigDistance = 4;       // 3 bytes
constexpr int kTrigControl = 7;
constexpr int kTrigNext = 8;  // 4 bytes

constexpr std::uint8_t kConfigMask = 0x1F;  // inversion bits 0-2, mode bits 3-4
constexpr int kModeShift = 3;
constexpr int kLineAShift = 5, kLineBShift = 6, kLineZShift = 7;
constexpr std::uint8_t kChannelBits = 0x07;
constexpr std::uint8_t kOutputEnable = 0x01;

bool in(std::uint8_t offset, std::uint8_t first, std::uint8_t last) {
  return offset >= first && offset <= last;
}
std::int64_t as_signed(std::uint32_t value) {
  return static_cast<std::int32_t>(value);
}
std::int32_t low32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}
}  // namespace

MardenModule::MardenModule(std::shared_ptr<Clock> clock, std::uint8_t firmware)
    : EmulatedModule(std::move(clock), kGenerationMarden, firmware) {
  MardenModule::reset_registers();
}

void MardenModule::reset_registers() {
  filter_ = {};
  index_latch_enable_ = 0;
  preset_ = {};
  ext_control_ = 0;
  ext_latch_ = {};
  trigger_ = {};
  index_latched_ = {};
  index_view_ = {};
  distance_selector_ = 0;
}

// ---- Read dispatch ----

std::uint8_t MardenModule::read_register(std::uint8_t offset) {
  if (offset == kFirmware) return firmware();
  if (in(offset, kFilterFirst, kFilterLast)) return filter_[offset - kFilterFirst];
  if (offset == kIndexLatchEnable) return index_latch_enable_;
  if (in(offset, kPresetFirst, kPresetLast)) {
    const int at = offset - kPresetFirst;
    return byte_of(preset_[static_cast<std::size_t>(at / 4)], at % 4);
  }
  if (offset == kExTrigControl) return ext_control_;
  if (in(offset, kExLatchFirst, kExLatchLast)) {
    const int at = offset - kExLatchFirst;
    return byte_of(ext_latch_[static_cast<std::size_t>(at / 4)].readable, at % 4);
  }
  if (in(offset, kTriggerFirst, kTriggerLast)) {
    const int at = offset - kTriggerFirst;
    TriggerUnit &unit = trigger_[static_cast<std::size_t>(at / 12)];
    const int field = at % 12;
    if (field < kTrigDistance) return byte_of(unit.first, field - kTrigFirstPosition);
    if (field < kTrigControl) return byte_of(unit.distance, field - kTrigDistance);
    if (field == kTrigControl) return unit.control;
    if (field == kTrigNext + 3) unit.next_view = static_cast<std::uint32_t>(unit.next);
    return byte_of(unit.next_view, field - kTrigNext);
  }
  if (in(offset, kIndexLatchedFirst, kIndexLatchedLast)) {
    const int at = offset - kIndexLatchedFirst;
    const auto ch = static_cast<std::size_t>(at / 4);
    if (at % 4 == 3) index_view_[ch] = index_latched_[ch];
    return byte_of(index_view_[ch], at % 4);
  }
  if (offset == kDistanceSelector) return distance_selector_;
  // Beyond the window: the backplane never passes these.
  return 0x00;
}

std::uint8_t MardenModule::control_byte(int ch) {
  const Channel &c = channel(ch);
  const SimulatedEncoder::Lines lines = seen_lines(ch);
  return static_cast<std::uint8_t>(
      (c.inversion & 7) | ((c.mode & 3) << kModeShift) | (lines.a ? 1 << kLineAShift : 0) |
      (lines.b ? 1 << kLineBShift : 0) | (lines.z ? 1 << kLineZShift : 0));
}

// ---- Write dispatch ----

void MardenModule::write_register(std::uint8_t offset, std::uint8_t value) {
  if (in(offset, kFilterFirst, kFilterLast)) {
    filter_[offset - kFilterFirst] = value;
    return;
  }
  if (offset == kIndexLatchEnable) {
    index_latch_enable_ = value & kChannelBits;
    return;
  }
  if (in(offset, kPresetFirst, kPresetLast)) {
    const int at = offset - kPresetFirst;
    auto &preset = preset_[static_cast<std::size_t>(at / 4)];
    preset = with_byte(preset, at % 4, value);
    return;
  }
  if (offset == kExTrigControl) {
    ext_control_ = value;
    return;
  }
  if (in(offset, kExLatchFirst, kExLatchLast)) {
    const int at = offset - kExLatchFirst;
    if (at % 4 == 0 && value == 0) {
      ExternalLatch &latch = ext_latch_[static_cast<std::size_t>(at / 4)];
      latch.readable = latch.capture;
      latch.armed = true;
    }
    return;
  }
  if (in(offset, kTriggerFirst, kTriggerLast)) {
    const int at = offset - kTriggerFirst;
    TriggerUnit &unit = trigger_[static_cast<std::size_t>(at / 12)];
    const int field = at % 12;
    if (field < kTrigDistance) {
      unit.first = with_byte(unit.first, field - kTrigFirstPosition, value);
    } else if (field < kTrigControl) {
      unit.distance = with_byte(unit.distance, field - kTrigDistance, value);
    } else if (field == kTrigControl) {
      const bool rising = (unit.control & kOutputEnable) == 0 && (value & kOutputEnable) != 0;
      if (rising) unit.next = as_signed(unit.first);  // re-arm
      unit.control = value;
    }
    // The next position is read only.
    return;
  }
  if (in(offset, kIndexLatchedFirst, kIndexLatchedLast)) {
    const int at = offset - kIndexLatchedFirst;
    if (at % 4 == 0 && value == 0) index_latched_[static_cast<std::size_t>(at / 4)] = 0;
    return;
  }
  if (offset == kDistanceSelector) {
    distance_selector_ = value & kChannelBits;
    return;
  }
  // 82 is read only; anything beyond the window is not decoded.
}

void MardenModule::write_control_byte(int ch, std::uint8_t value) {
  Channel &c = channel(ch);
  c.inversion = value & 7;
  c.mode = (value & kConfigMask) >> kModeShift;
  if (value == 0) load_count(ch, as_signed(preset_[static_cast<std::size_t>(ch)]));
}

// ---- Events ----

void MardenModule::on_index(int ch, std::int64_t count_at_mark) {
  if ((index_latch_enable_ & (1u << ch)) != 0) {
    index_latched_[static_cast<std::size_t>(ch)] = static_cast<std::uint32_t>(count_at_mark);
  }
}

void MardenModule::on_counted(int ch, std::int64_t from, std::int64_t to) {
  TriggerUnit &unit = trigger_[static_cast<std::size_t>(ch)];
  if ((unit.control & kOutputEnable) == 0) return;
  const std::int64_t distance = unit.distance;
  const std::int64_t step = (distance_selector_ & (1u << ch)) != 0 ? -distance : distance;
  const bool reached =
      to > from ? (unit.next > from && unit.next <= to) : (unit.next < from && unit.next >= to);
  if (!reached) return;
  // Moving on in the direction of travel, the count keeps reaching the new
  // next position as long as it stays within the move.
  std::int64_t hits = 1;
  if (distance != 0 && (step > 0) == (to > from)) {
    hits += (to > from ? to - unit.next : unit.next - to) / distance;
  }
  unit.next += hits * step;
  unit.pulses += static_cast<std::uint64_t>(hits);
}

void MardenModule::capture_external(int ch, std::int64_t count) {
  ExternalLatch &latch = ext_latch_[static_cast<std::size_t>(ch)];
  const bool mode2 = (ext_control_ & (0x10u << ch)) != 0;
  if (mode2) {
    if (!latch.armed) return;
    latch.armed = false;
  }
  latch.capture = static_cast<std::uint32_t>(count);
}

void MardenModule::on_time_passed(Nanoseconds from, Nanoseconds to) {
  const TriggerInput &input = inputs_[static_cast<std::size_t>(selected_input())];
  if (input.period.count() <= 0 || to < input.first) return;
  const auto number = [&](Nanoseconds t) {
    return floor_div((t - input.first).count(), input.period.count());
  };
  // Pulses k = first..last happen in (from, to].
  const std::int64_t first = from < input.first ? 0 : number(from) + 1;
  const std::int64_t last = number(to);
  if (first > last) return;
  for (int ch = 0; ch < kChannelCount; ++ch) {
    if ((ext_control_ & (1u << ch)) == 0) continue;
    const bool mode2 = (ext_control_ & (0x10u << ch)) != 0;
    // Mode 2 keeps the first pulse it sees, mode 1 the last.
    const std::int64_t k = mode2 ? first : last;
    capture_external(ch, count_at(ch, input.first + k * input.period));
  }
}

// ---- Test-side control ----

void MardenModule::fire_external_trigger(int input) {
  if (input < 0 || input >= kTriggerInputs) throw std::out_of_range("trigger input must be 0 or 1");
  auto lock = lock_synced();
  if (input != selected_input()) return;
  for (int ch = 0; ch < kChannelCount; ++ch) {
    if ((ext_control_ & (1u << ch)) != 0) capture_external(ch, channel(ch).count);
  }
}

void MardenModule::set_external_trigger_period(int input, Nanoseconds period) {
  if (input < 0 || input >= kTriggerInputs) throw std::out_of_range("trigger input must be 0 or 1");
  auto lock = lock_synced();
  TriggerInput &in = inputs_[static_cast<std::size_t>(input)];
  in.period = period.count() > 0 ? period : Nanoseconds(0);
  in.first = now_synced() + in.period;
}

std::int32_t MardenModule::next_position(int ch) {
  check_channel(ch);
  auto lock = lock_synced();
  return low32(trigger_[static_cast<std::size_t>(ch)].next);
}

std::int32_t MardenModule::index_latched_position(int ch) {
  check_channel(ch);
  auto lock = lock_synced();
  return low32(index_latched_[static_cast<std::size_t>(ch)]);
}

std::int32_t MardenModule::external_trigger_capture(int ch) {
  check_channel(ch);
  auto lock = lock_synced();
  return low32(ext_latch_[static_cast<std::size_t>(ch)].capture);
}

std::uint64_t MardenModule::trigger_output_pulses(int ch) {
  check_channel(ch);
  auto lock = lock_synced();
  return trigger_[static_cast<std::size_t>(ch)].pulses;
}

}  // namespace zuksdk::emu
