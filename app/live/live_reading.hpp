// One reading of the three channels as live monitoring takes it: what the
// read-all command shows, plus the status that the position read reports
// (on a Vorell the index-latch bits, kStatusLatchEnabled and kStatusLatched)
// and, where the module has it, the input frequency. The reading type is
// module_access's (SlotReading), shared with every program; the page's
// LiveReading takes it.
#pragma once

#include "quillon/latch_events.hpp"
#include "quillon/module.hpp"

namespace quillon::live {

inline constexpr int kChannels = kChannelCount;

}  // namespace quillon::live
