// Latch events of live monitoring: module_access's one detector fed with
// each live reading and the presence check after it, with the time of the
// reading.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "live/live_reading.hpp"
#include "quillon/latch_events.hpp"
#include "quillon/presence.hpp"

namespace quillon::live {

using EventKind = LatchEventKind;
inline constexpr int kEventKinds = kLatchEventKinds;

struct LiveEvent {
  std::int64_t time_ms = 0;  // since live monitoring started
  int channel = 0;
  EventKind kind = EventKind::IndexLatched;
  // The new latched or next position; for an index flag, the channel's
  // position in the reading that showed the flag; 0 for a module reset
  // (which concerns the slot and is carried on channel 0).
  std::int32_t value = 0;
};

// Lower-case name of a kind, as the log and the exported file show it (the
// operator's words of module_access).
QString EventKindText(EventKind kind);

// A time since live monitoring started in seconds with its milliseconds, as
// the event log and the exported file show it: "12.345".
QString SecondsText(std::int64_t time_ms);

class EventDetector {
 public:
  // Compares the reading with the previous one and appends what changed to
  // `events`, channel by channel in the order of EventKind. The first
  // reading after construction or reset() only becomes the reference. A
  // value the module refused in either reading is not compared. `presence`
  // is the state of a presence check made after the reading: a module
  // powered up gives one module reset event and no latch event, and the
  // reading after it only becomes the reference (LatchEventDetector).
  void feed(std::int64_t time_ms, const SlotReading &reading, std::vector<LiveEvent> &events,
            PresenceCheck::State presence = PresenceCheck::State::Present);
  // The next reading becomes the new reference, without events: for when
  // the operator cleared or re-armed something on purpose.
  void reset() { detector_.rebase(); }

 private:
  LatchEventDetector detector_;
};

}  // namespace quillon::live
