// Latch events of live monitoring: module_access's detector run on each
// live reading against the one before it, with the time of the reading.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "live/live_reading.hpp"
#include "quillon/latch_events.hpp"

namespace quillon::live {

using EventKind = LatchEventKind;
inline constexpr int kEventKinds = kLatchEventKinds;

struct LiveEvent {
  std::int64_t time_ms = 0;  // since live monitoring started
  int channel = 0;
  EventKind kind = EventKind::IndexLatched;
  // The new latched or next position; for an index flag, the channel's
  // position in the reading that showed the flag.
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
  // value the module refused in either reading is not compared.
  void feed(std::int64_t time_ms, const SlotReading &reading, std::vector<LiveEvent> &events);
  // The next reading becomes the new reference, without events: for when
  // the operator cleared or re-armed something on purpose.
  void reset() { previous_.reset(); }

 private:
  std::optional<SlotReading> previous_;
};

}  // namespace quillon::live
