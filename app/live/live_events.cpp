/*
 * Turns event kinds and millisecond times into display text, and stamps what the shared detector
 * finds with the time of the reading that showed it.
 */
#include "live/live_events.hpp"

namespace quillon::live {

QString EventKindText(EventKind kind) {
  const std::string_view words = latch_event_words(kind);
  return QString::fromLatin1(words.data(), static_cast<qsizetype>(words.size()));
}

QString SecondsText(std::int64_t time_ms) {
  const QLatin1Char zero('0');
  const std::int64_t magnitude = time_ms < 0 ? -time_ms : time_ms;
  // The sign is set by hand because -50 / 1000 is 0 and would lose it: -50 gives "-0.050".
  return QStringLiteral("%1%2.%3")
      .arg(time_ms < 0 ? QStringLiteral("-") : QString())
      .arg(magnitude / 1000)
      .arg(magnitude % 1000, 3, 10, zero);
}

void EventDetector::feed(std::int64_t time_ms, const SlotReading &reading,
                         std::vector<LiveEvent> &events, PresenceCheck::State presence) {
  for (const LatchEvent &event : detector_.feed(reading, presence)) {
    events.push_back({time_ms, event.channel, event.kind, event.value});
  }
}

}  // namespace quillon::live
