// One reading of the three channels as live monitoring takes it: what the
// read-all command shows, plus the status that the position read reports
// (on a Vorell the index-latch bits) and, where the module has it, the input
// frequency. The reading type is module_access's, shared with every program.
#pragma once

#include "quillon/latch_events.hpp"
#include "quillon/module.hpp"

namespace quillon::live {

inline constexpr int kChannels = kChannelCount;

// Bit of ChannelReading::status that is set while the index is latched.
inline constexpr int kIndexLatchedFlag = 0x2;

// Reads the three channels of the slot through module_access's driver
// calls, in the order of the read-all command (position, index line,
// index-latched position, external-trigger latched position, next
// position), and the frequency of each channel after that when
// read_frequency is set. A reading the driver refuses stays empty; a
// refused position reads as 0.
SlotReading ReadSlot(int slot, bool read_frequency);

}  // namespace quillon::live
