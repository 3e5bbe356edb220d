/*
 * Turns successive readings of a slot into events: a latched or next position that moved, an index
 * flag that came up, a module that restarted. LatchEventDetector::feed keeps the last reading
 * taken while the module was present in reference_ and has latch_events compare the new one with
 * it, so readings must arrive in the order they were taken.
 */
#include "quillon/latch_events.hpp"

namespace quillon {

namespace {

// A value missing on either side is no change: nullopt to 5 gives no event, 5 to 9 does.
bool changed(const std::optional<int> &before, const std::optional<int> &after) {
  return before.has_value() && after.has_value() && *before != *after;
}

}  // namespace

// The views point at string literals, so they stay valid; a value outside the enum gives an empty
// view.
std::string_view latch_event_key(LatchEventKind kind) {
  switch (kind) {
    case LatchEventKind::IndexLatched:
      return "index_latched";
    case LatchEventKind::ExtTrigLatched:
      return "ext_trig_latched";
    case LatchEventKind::NextMoved:
      return "next_moved";
    case LatchEventKind::IndexFlagSet:
      return "index_flag";
    case LatchEventKind::ModuleReset:
      return "module_reset";
  }
  return {};
}

std::string_view latch_event_words(LatchEventKind kind) {
  switch (kind) {
    case LatchEventKind::IndexLatched:
      return "index latched";
    case LatchEventKind::ExtTrigLatched:
      return "external trigger latched";
    case LatchEventKind::NextMoved:
      return "next position moved";
    case LatchEventKind::IndexFlagSet:
      return "index flag set";
    case LatchEventKind::ModuleReset:
      return "module reset (powered up)";
  }
  return {};
}

std::vector<LatchEvent> latch_events(const SlotReading &before, const SlotReading &after) {
  std::vector<LatchEvent> events;
  for (int c = 0; c < kChannelCount; ++c) {
    const ChannelReading &was = before[static_cast<std::size_t>(c)];
    const ChannelReading &now = after[static_cast<std::size_t>(c)];
    if (changed(was.index_latched_position, now.index_latched_position)) {
      events.push_back({c, LatchEventKind::IndexLatched, *now.index_latched_position});
    }
    if (changed(was.ext_trig_latched_position, now.ext_trig_latched_position)) {
      events.push_back({c, LatchEventKind::ExtTrigLatched, *now.ext_trig_latched_position});
    }
    if (changed(was.next_position, now.next_position)) {
      events.push_back({c, LatchEventKind::NextMoved, *now.next_position});
    }
    // Only the step from clear to set counts, so a flag that stays set is reported once. The event
    // carries the current count, not a latched position.
    if ((was.status & kStatusLatched) == 0 && (now.status & kStatusLatched) != 0) {
      events.push_back({c, LatchEventKind::IndexFlagSet, now.position});
    }
  }
  return events;
}

std::vector<LatchEvent> LatchEventDetector::feed(const SlotReading &reading,
                                                 PresenceCheck::State presence) {
  switch (presence) {
    case PresenceCheck::State::Present: {
      // The first reading after a reset of reference_ yields no events and only becomes the
      // reference.
      std::vector<LatchEvent> events;
      if (reference_) events = latch_events(*reference_, reading);
      reference_ = reading;
      return events;
    }
    case PresenceCheck::State::PoweredUp:
      // Counts from before the restart must not be compared with later ones.
      reference_.reset();
      return {{kSlotWideChannel, LatchEventKind::ModuleReset, 0}};
    case PresenceCheck::State::NotAnswering:
    case PresenceCheck::State::Replaced:
      break;
  }
  reference_.reset();
  return {};
}

}  // namespace quillon
