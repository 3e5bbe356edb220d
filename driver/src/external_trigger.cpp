// External-trigger latch (mode and signal selection in register 32, latched
// positions) and the trigger unit's next position. Marden only.
#include "driver_core.hpp"

namespace zuk {

// Writes the control register twice, first with the enable bit cleared and then with the value
// just read, so the other bits keep their state. While the output is disabled nothing is written
// and the result is still Ok. The channel is not checked here, so callers must have validated it;
// the trigger-output setters call this after their own register writes.
int ClearNextPosition(int slot, int ch) {
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  const std::uint8_t v = in(slot, reg::trig_out_control(ch));
  if ((v & trigout::kEnable) != 0) {  // re-arm pulse: enable bit 0, then 1 again
    out(slot, reg::trig_out_control(ch), static_cast<std::uint8_t>(v & ~trigout::kEnable));
    out(slot, reg::trig_out_control(ch), v);
  }
  return Ok;
}

}  // namespace zuk

using namespace zuk;

namespace {
constexpr unsigned char kMaxExTrigMode = 2;
constexpr unsigned char kMaxExSignal = 1;
}  // namespace

extern "C" {

// One register serves all channels, so the mode is set by read-modify-write and the other
// channels' own bits are written back as read. kBit3 is not tied to ch: setting mode 0 or 1 on any
// channel clears it.
int zuk_Vorell_SetExTrigMode(int slot, int ch, unsigned char mode) {
  if (!valid(slot, ch)) return Rejected;
  if (!is_marden(slot)) return Rejected;
  if (mode > kMaxExTrigMode) return Rejected;
  lookup_base(slot);
  std::uint8_t v = in(slot, reg::kExTrigControl);
  const std::uint8_t channel_bit = ChannelMask[ch];
  const std::uint8_t mode2_bit = extrig::mode2_bit(ch);
  switch (mode) {
    case 0:
      // The channel's mode 2 bit stays as it was. GetExTrigMode tests the channel bit first, so it
      // reports 0 either way.
      v = static_cast<std::uint8_t>(v & ~(channel_bit | extrig::kBit3));
      break;
    case 1:
      v = static_cast<std::uint8_t>((v & ~(mode2_bit | extrig::kBit3)) | channel_bit);
      break;
    default:
      // Only mode 2 arrives here, because larger values were rejected above.
      v = static_cast<std::uint8_t>(v | channel_bit | mode2_bit);
      break;
  }
  out(slot, reg::kExTrigControl, v);
  (void)in(slot, reg::kExTrigControl);
  return Ok;
}

int zuk_Vorell_GetExTrigMode(int slot, int ch, unsigned char *mode) {
  if (!valid(slot, ch) || mode == nullptr) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  const std::uint8_t v = in(slot, reg::kExTrigControl);
  if ((v & ChannelMask[ch]) == 0) {
    *mode = 0;
  } else {
    *mode = (v & extrig::mode2_bit(ch)) != 0 ? 2 : 1;
  }
  return Ok;
}

// The signal choice is a single bit for the whole slot, hence no channel argument; the mode bits
// beside it are preserved.
int zuk_Vorell_SetExSignal(int slot, unsigned char signal) {
  if (!valid_slot(slot)) return Rejected;
  if (!is_marden(slot)) return Rejected;
  if (signal > kMaxExSignal) return Rejected;
  lookup_base(slot);
  const std::uint8_t v = in(slot, reg::kExTrigControl);
  out(slot, reg::kExTrigControl,
      signal == 1 ? static_cast<std::uint8_t>(v | extrig::kSignalSelect)
                  : static_cast<std::uint8_t>(v & ~extrig::kSignalSelect));
  return Ok;
}

int zuk_Vorell_GetExSignal(int slot, unsigned char *signal) {
  if (!valid_slot(slot) || signal == nullptr) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  *signal = (in(slot, reg::kExTrigControl) & extrig::kSignalSelect) != 0 ? 1 : 0;
  return Ok;
}

int zuk_Vorell_ReadExTrigLatchedPosition(int slot, int ch, int *position) {
  if (!valid(slot, ch) || position == nullptr) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  // Held from the latch write through the last byte read, so that another program taking the lock
  // cannot latch again in between and mix two captures.
  DriverLockGuard lock;
  out(slot, reg::ex_trig_latch(ch), 0);  // makes the captured value readable
  *position = static_cast<int>(read32_msb_first(slot, reg::ex_trig_latch(ch)));
  return Ok;
}

int zuk_Vorell_ReadNextPosition(int slot, int ch, int *position) {
  if (!valid(slot, ch) || position == nullptr) return Rejected;
  if (!is_marden(slot)) return Rejected;
  lookup_base(slot);
  DriverLockGuard lock;
  *position = static_cast<int>(read32_msb_first(slot, reg::next_position(ch)));
  return Ok;
}

int zuk_Vorell_ClearNextPosition(int slot, int ch) {
  if (!valid(slot, ch)) return Rejected;
  return ClearNextPosition(slot, ch);
}

}  // extern "C"
