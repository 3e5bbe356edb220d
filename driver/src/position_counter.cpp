// Position counter: latch-and-read of the 32-bit count, reset and preset.
// A Marden holds the preset in its own registers; for a Vorell the driver
// keeps it and adds it to every position read.
#include "driver_core.hpp"

namespace zuk {

void LatchAndReadCounter(int slot, int ch, std::uint32_t *count) {
  lookup_base(slot);
  DriverLockGuard lock;
  out(slot, reg::count(ch), 0);  // latch the whole count
  *count = read32_msb_first(slot, reg::count(ch));
}

namespace {
// Index-latch status of a channel as Read32BitEncoder reports it on a Vorell
// of a recent enough firmware: bit 0 latch enabled, bit 1 index latched.
int index_latch_status(int slot, int ch) {
  lookup_base(slot);
  DriverLockGuard lock;
  if (!is_vorell(slot)) return 0;
  if (in(slot, reg::kVorellFirmware) < kIndexLatchFirmware) return 0;
  const std::uint8_t v = in(slot, reg::kIndexLatchControl);
  const int latched = (v & latched_flag(ch)) != 0 ? 1 : 0;
  const int enabled = (v & ChannelMask[ch]) != 0 ? 1 : 0;
  return latched * 2 + enabled;
}
}  // namespace

int ResetEncoder(int slot, int ch) {
  lookup_base(slot);
  const std::uint8_t control = in(slot, reg::control(ch));
  out(slot, reg::control(ch), 0);  // the module clears the count on this write
  const std::uint8_t config_mask =
      is_marden(slot) ? ctl::kMardenConfigMask : ctl::kVorellConfigMask;
  out(slot, reg::control(ch), control & config_mask);
  return Ok;
}

}  // namespace zuk

using namespace zuk;

extern "C" {

int zuk_Vorell_Read32BitEncoder(int slot, int ch, int *position) {
  if (!valid(slot, ch) || position == nullptr) return Rejected;
  std::uint32_t raw = 0;
  LatchAndReadCounter(slot, ch, &raw);
  if (is_marden(slot)) {
    *position = static_cast<int>(raw);
    return 0;
  }
  const auto preset = static_cast<std::uint32_t>(
      slot_entry(slot).channel[ch].preset_offset.load(std::memory_order_relaxed));
  *position = static_cast<int>(raw + preset);  // wraps modulo 2^32
  return index_latch_status(slot, ch);
}

int zuk_Vorell_ResetEncoder(int slot, int ch) {
  if (!valid(slot, ch)) return Rejected;
  return ResetEncoder(slot, ch);
}

int zuk_Vorell_SetPresetValue(int slot, int ch, int value) {
  if (!valid(slot, ch)) return Rejected;
  if (is_vorell(slot)) {
    slot_entry(slot).channel[ch].preset_offset.store(value, std::memory_order_relaxed);
  } else {
    lookup_base(slot);
    const auto bits = static_cast<std::uint32_t>(value);
    for (std::uint32_t byte = 0; byte < 4; ++byte) {
      out(slot, reg::preset(ch) + byte, static_cast<std::uint8_t>(bits >> (8 * byte)));
    }
  }
  ResetEncoder(slot, ch);
  return Ok;
}

int zuk_Vorell_GetPresetValue(int slot, int ch, int *value) {
  if (!valid(slot, ch) || value == nullptr) return Rejected;
  if (is_vorell(slot)) {
    *value = slot_entry(slot).channel[ch].preset_offset.load(std::memory_order_relaxed);
    return Ok;
  }
  lookup_base(slot);
  *value = static_cast<int>(read32_msb_first(slot, reg::preset(ch)));
  return Ok;
}

}  // extern "C"
