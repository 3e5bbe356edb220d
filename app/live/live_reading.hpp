// One reading of the three channels as live monitoring takes it: what the
// read-all command shows, plus the index-latch status that the position read
// reports on a Vorell and, where the module has it, the input frequency.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace quillon::live {

inline constexpr int kChannels = 3;

struct ChannelReading {
  std::int32_t position = 0;
  // What the position read reports besides the position: on a Vorell of
  // firmware level 4 or more bit 0 is the latch-enable bit and bit 1 the
  // latched index flag; 0 elsewhere.
  std::int32_t latch_status = 0;
  std::int32_t index_line = 0;
  // Empty where the module refused the reading (a Vorell has none of these).
  std::optional<std::int32_t> index_latched;
  std::optional<std::int32_t> ex_trig_latched;
  std::optional<std::int32_t> next_position;
  // Input frequency in hertz, on a Vorell of firmware level 3 or more.
  std::optional<float> frequency;
};

using Snapshot = std::array<ChannelReading, kChannels>;

// Bit of ChannelReading::latch_status that is set while the index is latched.
inline constexpr std::int32_t kIndexLatchedFlag = 0x2;

// Reads the three channels of the slot through the driver, in the order of
// the read-all command (position, index line, index-latched position,
// external-trigger latched position, next position), and the frequency of
// each channel after that when read_frequency is set.
Snapshot ReadSnapshot(int slot, bool read_frequency);

}  // namespace quillon::live
