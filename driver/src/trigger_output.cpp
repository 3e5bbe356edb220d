// Trigger output of a Marden: first trigger position, 24-bit distance with
// its selector, output enable. Every change re-arms the trigger unit.
#include "driver_core.hpp"

using namespace zuk;

namespace {
constexpr std::uint8_t kSelectorBits = 0x07;  // one selector bit per channel
}  // namespace

extern "C" {

int zuk_Vorell_SetFirstTrigPosition(int slot, int ch, int position) {
  if (!valid(slot, ch)) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  const auto bits = static_cast<std::uint32_t>(position);
  // For example, position 0x12345678 puts 0x12 at offset 3 and ends with 0x78 at offset 0. A
  // negative position is stored as its two's complement bits.
  for (int byte = 3; byte >= 0; --byte) {  // most significant first
    out(slot, reg::first_trig(ch) + static_cast<std::uint32_t>(byte),
        static_cast<std::uint8_t>(bits >> (8 * byte)));
  }
  // With the output disabled this writes nothing; the pulse then comes from ConfigTriggerOut when
  // it enables the output.
  ClearNextPosition(slot, ch);
  return Ok;
}

int zuk_Vorell_GetFirstTrigPosition(int slot, int ch, int *position) {
  if (!valid(slot, ch) || position == nullptr) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  *position = static_cast<int>(read32_msb_first(slot, reg::first_trig(ch)));
  return Ok;
}

// Only the low 24 bits of distance reach the module, and the top byte is dropped without an error:
// 0x01000002 is stored as 2. The selector is examined after the distance bytes have gone out.
int zuk_Vorell_SetTrigDistance(int slot, int ch, int selector, int distance) {
  if (!valid(slot, ch)) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  const auto bits = static_cast<std::uint32_t>(distance);
  for (int byte = 2; byte >= 0; --byte) {  // 24 bits, most significant first
    out(slot, reg::trig_distance(ch) + static_cast<std::uint32_t>(byte),
        static_cast<std::uint8_t>(bits >> (8 * byte)));
  }
  std::uint8_t v = in(slot, reg::kDistanceSelector);
  if (selector == 0) {
    // Besides clearing this channel's bit, the mask writes bits 3 to 7 as 0, whereas selector 1
    // writes them back as read.
    v = static_cast<std::uint8_t>(v & kSelectorBits & ~ChannelMask[ch]);
  } else if (selector == 1) {
    v = static_cast<std::uint8_t>(v | ChannelMask[ch]);
  } else {
    // Returning here also skips the selector write and the re-arm.
    return Failed;  // the distance stays written
  }
  out(slot, reg::kDistanceSelector, v);
  ClearNextPosition(slot, ch);
  return Ok;
}

// The three bytes are assembled without sign extension, so the result lies between 0 and 16777215;
// a distance set as -1 reads back as 16777215.
int zuk_Vorell_GetTrigDistance(int slot, int ch, int *selector, int *distance) {
  if (!valid(slot, ch) || selector == nullptr || distance == nullptr) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  std::uint32_t value = 0;
  for (int byte = 2; byte >= 0; --byte) {
    value |= static_cast<std::uint32_t>(
                 in(slot, reg::trig_distance(ch) + static_cast<std::uint32_t>(byte)))
             << (8 * byte);
  }
  const std::uint8_t selectors = in(slot, reg::kDistanceSelector);
  *selector = (selectors & ChannelMask[ch]) != 0 ? 1 : 0;
  *distance = static_cast<int>(value);
  return Ok;
}

int zuk_Vorell_ConfigTriggerOut(int slot, int ch, unsigned char enable) {
  if (!valid(slot, ch)) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  // Written without reading first; only bit 0 of enable reaches the register.
  out(slot, reg::trig_out_control(ch), static_cast<std::uint8_t>(enable | trigout::kFixedBits));
  // ClearNextPosition reads the register just written and pulses only if its enable bit reads as
  // 1. Disabling needs no pulse.
  if (enable != 0) ClearNextPosition(slot, ch);
  return Ok;
}

int zuk_Vorell_GetTriggerOutConfig(int slot, int ch, unsigned char *enable) {
  if (!valid(slot, ch) || enable == nullptr) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  *enable = in(slot, reg::trig_out_control(ch)) & trigout::kEnable;
  return Ok;
}

}  // extern "C"
