// Register map and behaviour: see vorell_module.hpp.
#include "zuksdk/emu/vorell_module.hpp"

#include <cstdlib>

namespace zuksdk::emu {

namespace {
// Register offsets of the Vorell window (EmulatedModule decodes 0, 1..15 and
// 45).
constexpr std::uint8_t kFirmware = 16;
constexpr std::uint8_t kPeriodFirst = 17;  // ch*4+17..20
constexpr std::uint8_t kPeriodLast = 28;
constexpr std::uint8_t kIndexLatchControl = 29;
constexpr std::uint8_t kIndexLatchClear = 30;
constexpr std::uint8_t kGenerationVorell = 0;  // what register 45 reads

constexpr std::uint8_t kConfigMask = 0x07;  // inversion bit 0, mode bits 1-2
constexpr int kModeShift = 1;
constexpr int kLineAShift = 3, kLineBShift = 4, kLineZShift = 5;
constexpr std::uint8_t kChannelBits = 0x07;
constexpr int kFlagShift = 4;

// Ticks of the 100 MHz time base in one cycle of line A, which lasts four
// counts of the encoder.
constexpr std::int64_t kTicksPerCycleAtOneCountPerSecond = std::int64_t{4} * 100'000'000;

bool in(std::uint8_t offset, std::uint8_t first, std::uint8_t last) {
  return offset >= first && offset <= last;
}
}  // namespace

VorellModule::VorellModule(std::shared_ptr<Clock> clock, std::uint8_t firmware)
    : EmulatedModule(std::move(clock), kGenerationVorell, firmware) {
  VorellModule::reset_registers();
}

void VorellModule::reset_registers() {
  period_view_ = {};
  latch_enable_ = 0;
  latched_flags_ = 0;
  clear_strobe_ = 0;
}

// ---- Read dispatch ----

std::uint8_t VorellModule::read_register(std::uint8_t offset) {
  if (offset == kFirmware) return firmware();
  if (in(offset, kPeriodFirst, kPeriodLast) && has_period_counter()) {
    const int at = offset - kPeriodFirst;
    const int ch = at / 4;
    auto &view = period_view_[static_cast<std::size_t>(ch)];
    if (at % 4 == 0) view = live_period(ch);
    return byte_of(view, at % 4);
  }
  if (offset == kIndexLatchControl && has_index_latch()) {
    return static_cast<std::uint8_t>(latch_enable_ | (latched_flags_ << kFlagShift));
  }
  if (offset == kIndexLatchClear && has_index_latch()) return clear_strobe_;
  return kNotPresent;
}

std::uint8_t VorellModule::control_byte(int ch) {
  const Channel &c = channel(ch);
  const SimulatedEncoder::Lines lines = seen_lines(ch);
  return static_cast<std::uint8_t>(
      (c.inversion & 1) | ((c.mode & 3) << kModeShift) | (lines.a ? 1 << kLineAShift : 0) |
      (lines.b ? 1 << kLineBShift : 0) | (lines.z ? 1 << kLineZShift : 0));
}

std::uint32_t VorellModule::live_period(int ch) {
  const std::int64_t speed = std::llabs(channel(ch).encoder.speed());
  if (speed == 0) return kStoppedPeriod;
  const std::int64_t ticks = (kTicksPerCycleAtOneCountPerSecond + speed / 2) / speed;
  if (ticks > static_cast<std::int64_t>(kStoppedPeriod)) return kStoppedPeriod;
  return static_cast<std::uint32_t>(ticks < 1 ? 1 : ticks);
}

// ---- Write dispatch ----

void VorellModule::write_register(std::uint8_t offset, std::uint8_t value) {
  if (offset == kIndexLatchControl && has_index_latch()) {
    latch_enable_ = value & kChannelBits;  // the flags are not written here
    return;
  }
  if (offset == kIndexLatchClear && has_index_latch()) {
    clear_strobe_ = value & kChannelBits;
    latched_flags_ &= static_cast<std::uint8_t>(~clear_strobe_);
    return;
  }
  // Read-only and not-present registers ignore writes.
}

void VorellModule::write_control_byte(int ch, std::uint8_t value) {
  Channel &c = channel(ch);
  c.inversion = value & 1;
  c.mode = (value & kConfigMask) >> kModeShift;
  if (value == 0) load_count(ch, 0);
}

// ---- Events ----

void VorellModule::on_index(int ch, std::int64_t) {
  if (!has_index_latch()) return;
  const auto bit = static_cast<std::uint8_t>(1u << ch);
  if ((latch_enable_ & bit) != 0 && (clear_strobe_ & bit) == 0) latched_flags_ |= bit;
}

// ---- Test-side control ----

std::uint8_t VorellModule::index_latch_register() {
  auto lock = lock_synced();
  return has_index_latch()
             ? static_cast<std::uint8_t>(latch_enable_ | (latched_flags_ << kFlagShift))
             : kNotPresent;
}

std::uint32_t VorellModule::period_count(int ch) {
  check_channel(ch);
  auto lock = lock_synced();
  return has_period_counter() ? live_period(ch) : 0;
}

}  // namespace zuksdk::emu
