// Latch events: what changed between two readings of a slot's channels,
// and a module reset when the module was powered up between them. Live
// monitoring, quillon-agent and the capture library all find them here,
// through LatchEventDetector.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "quillon/module.hpp"
#include "quillon/presence.hpp"

namespace quillon {

enum class LatchEventKind {
  IndexLatched,    // the index-latched position changed
  ExtTrigLatched,  // the external-trigger latched position changed
  NextMoved,       // the trigger unit's next position moved
  IndexFlagSet,    // a Vorell's latched index flag went from 0 to 1
  ModuleReset,     // the module was powered up: one event for the whole slot
};
inline constexpr int kLatchEventKinds = 5;

// "index_latched", "ext_trig_latched", "next_moved", "index_flag",
// "module_reset": the names in JSON and CSV.
std::string_view latch_event_key(LatchEventKind kind);
// "index latched", "external trigger latched", "next position moved",
// "index flag set", "module reset (powered up)": the operator's words.
std::string_view latch_event_words(LatchEventKind kind);

// A module reset concerns the whole slot, not a channel. It is carried on
// channel 0 with the value 0, so that whatever files events by channel
// (logs, plot marks, CSV, JSON) has a place for it; its kind is what tells
// it apart from channel 0's own events.
inline constexpr int kSlotWideChannel = 0;

struct LatchEvent {
  int channel = 0;
  LatchEventKind kind = LatchEventKind::IndexLatched;
  // The new latched or next position; for an index flag, the channel's
  // position in the reading that showed the flag; 0 for a module reset.
  int value = 0;
  bool operator==(const LatchEvent &) const = default;
};

using SlotReading = std::array<ChannelReading, kChannelCount>;

// The events between two readings, channel by channel, in the order of
// LatchEventKind. A value missing from either reading is not compared. The
// index flag is bit 1 of the position read's status.
std::vector<LatchEvent> latch_events(const SlotReading &before, const SlotReading &after);

// The one event detector of every program that watches a slot. Each reading
// is fed with the state of a presence check made right AFTER it: a power
// cycle that falls between the check and the reading is then caught by that
// check rather than passed off as latch events (latched positions dropping
// to 0).
//
//   Present      the events since the reference reading (none for the first
//                reading), and the reading becomes the reference;
//   PoweredUp    one ModuleReset event and no latch event; the reference is
//                dropped, as the reading may be from before or after the
//                power-up. The program then opens the slot again (which sets
//                the module up) and the next reading fed becomes the
//                reference;
//   NotAnswering, Replaced
//                no event, and the reference is dropped: the program deals
//                with a gone module its own way.
class LatchEventDetector {
 public:
  std::vector<LatchEvent> feed(const SlotReading &reading,
                               PresenceCheck::State presence = PresenceCheck::State::Present);
  // The next reading only becomes the reference, without events: for when
  // latches were cleared or re-armed on purpose.
  void rebase() { reference_.reset(); }
  const std::optional<SlotReading> &reference() const { return reference_; }

 private:
  std::optional<SlotReading> reference_;
};

}  // namespace quillon
