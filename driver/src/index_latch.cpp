// Index latch. A Vorell (firmware 4 on) has an enable bit and a latched flag
// per channel in one register, cleared through a strobe register; a Marden
// latches the position itself, cleared by a write of 0 to its lowest byte.
#include "driver_core.hpp"

using namespace zuk;

namespace {
bool index_latch_firmware(int slot) {
  return in(slot, reg::kVorellFirmware) >= kIndexLatchFirmware;
}

// Clears a channel's latched flag: the channel's bit, then 0.
void strobe_clear(int slot, int ch) {
  out(slot, reg::kIndexLatchClear, ChannelMask[ch]);
  out(slot, reg::kIndexLatchClear, 0);
}

constexpr std::uint8_t kEnableBits = 0x07;
}  // namespace

extern "C" {

int zuk_Vorell_SetIndexLatchStatus(int slot, int ch, int enable) {
  if (!valid(slot, ch)) return Rejected;
  lookup_base(slot);
  if (!is_vorell(slot)) return Failed;
  if (!index_latch_firmware(slot)) return Rejected;
  std::uint8_t v = in(slot, reg::kIndexLatchControl);
  // Other channels keep their enable bits; bits 3-7 (the flags) are written as 0.
  v = enable != 0 ? static_cast<std::uint8_t>((v & kEnableBits) | ChannelMask[ch])
                  : static_cast<std::uint8_t>(v & ~ChannelMask[ch] & kEnableBits);
  out(slot, reg::kIndexLatchControl, v);
  strobe_clear(slot, ch);
  return Ok;
}

int zuk_Vorell_GetIndexLatchStatus(int slot, int ch, int *latched, int *enabled) {
  if (!valid(slot, ch) || latched == nullptr || enabled == nullptr) return Rejected;
  lookup_base(slot);
  DriverLockGuard lock;
  if (!is_vorell(slot)) return Failed;
  if (!index_latch_firmware(slot)) return Rejected;
  const std::uint8_t v = in(slot, reg::kIndexLatchControl);
  *latched = (v & latched_flag(ch)) != 0 ? 1 : 0;
  *enabled = (v & ChannelMask[ch]) != 0 ? 1 : 0;
  return Ok;
}

int zuk_Vorell_ClearLatchedIndex(int slot, int ch) {
  if (!valid(slot, ch)) return Rejected;
  // Uses the base offset stored by an earlier call; a slot that nothing has
  // looked up yet would otherwise be addressed at offset 0.
  if (!slot_entry(slot).base_known.load(std::memory_order_relaxed)) lookup_base(slot);
  if (is_vorell(slot)) {
    if (!index_latch_firmware(slot)) return Rejected;
    (void)in(slot, reg::kIndexLatchControl);
    strobe_clear(slot, ch);
    (void)in(slot, reg::kIndexLatchControl);
    std::uint32_t discarded = 0;
    LatchAndReadCounter(slot, ch, &discarded);
    return Ok;
  }
  out(slot, reg::index_latch(ch), 0);
  return Ok;
}

int zuk_Vorell_ReadIndexLatchedPosition(int slot, int ch, int *position) {
  if (!valid(slot, ch) || position == nullptr) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  DriverLockGuard lock;
  *position = static_cast<int>(read32_msb_first(slot, reg::index_latch(ch)));
  return Ok;
}

}  // extern "C"
