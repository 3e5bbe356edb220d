#include "live/live_events.hpp"

namespace quillon::live {

namespace {

bool Changed(const std::optional<std::int32_t> &before, const std::optional<std::int32_t> &now) {
  return before.has_value() && now.has_value() && *before != *now;
}

}  // namespace

QString EventKindText(EventKind kind) {
  switch (kind) {
    case EventKind::IndexLatched:
      return QStringLiteral("index latched");
    case EventKind::ExTrigLatched:
      return QStringLiteral("external trigger latched");
    case EventKind::NextMoved:
      return QStringLiteral("next position moved");
    case EventKind::IndexFlagSet:
      return QStringLiteral("index flag set");
  }
  return {};
}

QString SecondsText(std::int64_t time_ms) {
  const QLatin1Char zero('0');
  const std::int64_t magnitude = time_ms < 0 ? -time_ms : time_ms;
  return QStringLiteral("%1%2.%3")
      .arg(time_ms < 0 ? QStringLiteral("-") : QString())
      .arg(magnitude / 1000)
      .arg(magnitude % 1000, 3, 10, zero);
}

void EventDetector::feed(std::int64_t time_ms, const Snapshot &reading,
                         std::vector<LiveEvent> &events) {
  if (previous_) {
    for (int c = 0; c < kChannels; ++c) {
      const ChannelReading &before = (*previous_)[static_cast<std::size_t>(c)];
      const ChannelReading &now = reading[static_cast<std::size_t>(c)];
      if (Changed(before.index_latched, now.index_latched)) {
        events.push_back({time_ms, c, EventKind::IndexLatched, *now.index_latched});
      }
      if (Changed(before.ex_trig_latched, now.ex_trig_latched)) {
        events.push_back({time_ms, c, EventKind::ExTrigLatched, *now.ex_trig_latched});
      }
      if (Changed(before.next_position, now.next_position)) {
        events.push_back({time_ms, c, EventKind::NextMoved, *now.next_position});
      }
      if ((before.latch_status & kIndexLatchedFlag) == 0 &&
          (now.latch_status & kIndexLatchedFlag) != 0) {
        events.push_back({time_ms, c, EventKind::IndexFlagSet, now.position});
      }
    }
  }
  previous_ = reading;
}

}  // namespace quillon::live
