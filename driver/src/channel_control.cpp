// Channel control byte: counting mode, signal inversion and line levels.
// The configuration is written as a whole byte, so the driver keeps the last
// mode and inversion of each channel and always writes both.
#include "driver_core.hpp"

namespace zuk {

// Composes the control byte from the channel's record rather than from the register, so both
// record fields must hold the wanted settings before the call. The setters store their field first
// and then come here, and the getters copy what the module holds back into the record. Records
// start at zero, so a setting neither set nor read in this process is written as 0.
int WriteChannelControl(int slot, int ch, ChannelRecord &record) {
  lookup_base(slot);
  const std::uint8_t mode = record.mode_setting.load(std::memory_order_relaxed);
  const std::uint8_t inversion = record.xor_setting.load(std::memory_order_relaxed);
  // Added, not merged: an inversion wider than its field carries into the mode.
  const int shift = is_marden(slot) ? ctl::kMardenModeShift : ctl::kVorellModeShift;
  // On a Marden, mode 2 with inversion 5 gives (2 << 3) + 5 = 0x15. Inversion 9 with mode 1 gives
  // 8 + 9 = 0x11, which reads back as mode 2, inversion 1.
  const auto control = static_cast<std::uint8_t>((mode << shift) + inversion);
  out(slot, reg::control(ch), control);
  ResetEncoder(slot, ch);
  return Ok;
}

}  // namespace zuk

using namespace zuk;

namespace {
// Indexes the table unchecked, so callers test slot and channel with valid() first.
ChannelRecord &record_of(int slot, int ch) {
  return slot_entry(slot).channel[ch];
}
}  // namespace

extern "C" {

int zuk_Vorell_SetMode(int slot, int ch, int mode) {
  if (!valid(slot, ch)) return Rejected;
  if (mode < 0 || mode > 3) return Rejected;
  ChannelRecord &record = record_of(slot, ch);
  // Stored before the write because WriteChannelControl takes the mode from the record, not as an
  // argument.
  record.mode_setting.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed);
  return WriteChannelControl(slot, ch, record);
}

int zuk_Vorell_GetMode(int slot, int ch, int *mode) {
  if (!valid(slot, ch) || mode == nullptr) return Rejected;
  lookup_base(slot);
  const std::uint8_t control = in(slot, reg::control(ch));
  const int shift = is_marden(slot) ? ctl::kMardenModeShift : ctl::kVorellModeShift;
  // The mask drops the line levels that sit above the mode bits: 0x55 on a Marden shifts to 0x0A
  // and masks to mode 2.
  const auto value = static_cast<std::uint8_t>((control >> shift) & ctl::kModeMask);
  record_of(slot, ch).mode_setting.store(value, std::memory_order_relaxed);
  *mode = value;
  return Ok;
}

int zuk_Vorell_SetXOR(int slot, int ch, int value) {
  if (!valid(slot, ch)) return Rejected;
  lookup_base(slot);
  // Tested before the record changes, so a refused value cannot slip into a later SetMode write.
  if (is_vorell(slot) && (value < 0 || value > 1)) return Rejected;
  ChannelRecord &record = record_of(slot, ch);
  record.xor_setting.store(static_cast<std::uint8_t>(value), std::memory_order_relaxed);
  return WriteChannelControl(slot, ch, record);
}

int zuk_Vorell_GetXOR(int slot, int ch, int *value) {
  if (!valid(slot, ch) || value == nullptr) return Rejected;
  lookup_base(slot);
  const std::uint8_t control = in(slot, reg::control(ch));
  const std::uint8_t mask = is_marden(slot) ? ctl::kMardenXorMask : ctl::kVorellXorMask;
  const auto inversion = static_cast<std::uint8_t>(control & mask);
  // Keeps the record in step with the module, so that the next SetMode writes this inversion back
  // unchanged.
  record_of(slot, ch).xor_setting.store(inversion, std::memory_order_relaxed);
  *value = inversion;
  return Ok;
}

int zuk_Vorell_GetLineStatus(int slot, int ch, int *a_status, int *b_status, int *z_status) {
  if (!valid(slot, ch) || a_status == nullptr || b_status == nullptr || z_status == nullptr) {
    return Rejected;
  }
  lookup_base(slot);
  DriverLockGuard lock;
  // A single read serves all three outputs, so the levels belong to the same moment. On a Marden
  // 0xA0 gives A 1, B 0, Z 1.
  const std::uint8_t control = in(slot, reg::control(ch));
  const bool marden = is_marden(slot);
  *a_status = (control >> (marden ? ctl::kMardenLineA : ctl::kVorellLineA)) & 1;
  *b_status = (control >> (marden ? ctl::kMardenLineB : ctl::kVorellLineB)) & 1;
  *z_status = (control >> (marden ? ctl::kMardenLineZ : ctl::kVorellLineZ)) & 1;
  return Ok;
}

int zuk_Vorell_GetIndex(int slot, int ch, int *z_status) {
  if (!valid(slot, ch) || z_status == nullptr) return Rejected;
  lookup_base(slot);
  DriverLockGuard lock;
  const std::uint8_t control = in(slot, reg::control(ch));
  *z_status = (control >> (is_marden(slot) ? ctl::kMardenLineZ : ctl::kVorellLineZ)) & 1;
  return Ok;
}

}  // extern "C"
