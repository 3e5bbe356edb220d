// Input frequency (Vorell) and input low-pass filter (Marden).
#include <limits>

#include "driver_core.hpp"

using namespace zuk;

namespace {
// Filter code of each level: level 0 sets no bit, level n sets bit n - 1.
constexpr std::uint8_t FilterCodes[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
constexpr int kFilterLevels = sizeof FilterCodes / sizeof FilterCodes[0];

// The module counts the input period against a 100 MHz time base.
constexpr float kTimeBaseHz = 1.0e8F;

}  // namespace

extern "C" {

int zuk_Vorell_ReadFreq(int slot, int ch, float *frequency) {
  if (!valid(slot, ch) || frequency == nullptr) return Rejected;
  lookup_base(slot);
  DriverLockGuard lock;
  if (!is_vorell(slot)) return Rejected;
  if (in(slot, reg::kVorellFirmware) < kFrequencyFirmware) return Rejected;
  std::uint32_t period = 0;
  for (std::uint32_t byte = 0; byte < 4; ++byte) {  // least significant first, no latch
    period |= static_cast<std::uint32_t>(in(slot, reg::period(ch) + byte)) << (8 * byte);
  }
  // A zero period gives +infinity, as the IEEE division would.
  *frequency = period == 0 ? std::numeric_limits<float>::infinity()
                           : kTimeBaseHz / static_cast<float>(period);
  return Ok;
}

int zuk_Vorell_SetLowPassFilter(int slot, int ch, int level) {
  if (!valid(slot, ch) || level < 0) return Rejected;
  lookup_base(slot);
  if (!is_marden(slot)) return Rejected;
  out(slot, reg::filter(ch), FilterCodes[level % kFilterLevels]);
  return Ok;
}

int zuk_Vorell_GetLowPassFilter(int slot, int ch, int *level) {
  if (!valid(slot, ch) || level == nullptr) return Rejected;
  lookup_base(slot);
  if (!is_marden(slot)) return Rejected;
  const std::uint8_t code = in(slot, reg::filter(ch));
  for (int n = 0; n < kFilterLevels; ++n) {
    if (FilterCodes[n] == code) {
      *level = n;
      break;
    }
  }
  return Ok;  // a code with several bits set leaves level as it was
}

}  // extern "C"
