// Latch events: what changed between two readings of a slot's channels.
// Live monitoring, quillon-agent and the capture library all find them here.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "quillon/module.hpp"

namespace quillon {

enum class LatchEventKind {
  IndexLatched,    // the index-latched position changed
  ExtTrigLatched,  // the external-trigger latched position changed
  NextMoved,       // the trigger unit's next position moved
  IndexFlagSet,    // a Vorell's latched index flag went from 0 to 1
};
inline constexpr int kLatchEventKinds = 4;

// "index_latched", "ext_trig_latched", "next_moved", "index_flag": the
// names in JSON and CSV.
std::string_view latch_event_key(LatchEventKind kind);
// "index latched", "external trigger latched", "next position moved",
// "index flag set": the operator's words.
std::string_view latch_event_words(LatchEventKind kind);

struct LatchEvent {
  int channel = 0;
  LatchEventKind kind = LatchEventKind::IndexLatched;
  // The new latched or next position; for an index flag, the channel's
  // position in the reading that showed the flag.
  int value = 0;
  bool operator==(const LatchEvent &) const = default;
};

using SlotReading = std::array<ChannelReading, kChannelCount>;

// The events between two readings, channel by channel, in the order of
// LatchEventKind. A value missing from either reading is not compared. The
// index flag is bit 1 of the position read's status.
std::vector<LatchEvent> latch_events(const SlotReading &before, const SlotReading &after);

}  // namespace quillon
