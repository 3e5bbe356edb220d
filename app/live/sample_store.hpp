// The trend samples of live monitoring: the newest kRetention of them,
// whatever span the plot shows, so that a change of the plot window loses
// nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "live/live_events.hpp"
#include "live/live_reading.hpp"

namespace quillon::live {

struct Sample {
  std::int64_t time_ms = 0;  // since live monitoring started
  std::array<std::int32_t, kChannels> position{};
  std::array<std::optional<float>, kChannels> frequency{};
};

Sample MakeSample(std::int64_t time_ms, const SlotReading &reading);

class SampleStore {
 public:
  // The longest plot window: what the store keeps behind its newest sample.
  static constexpr std::chrono::seconds kRetention{60};

  // Adds the newest sample and drops those more than kRetention older. However
  // the times come, the store never holds more than capacity().
  void append(const Sample &sample);
  void clear() { samples_.clear(); }

  const std::deque<Sample> &samples() const { return samples_; }
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  // Index of the first sample at or after time_ms (size() when none is).
  std::size_t first_from(std::int64_t time_ms) const;
  // Room for kRetention at twice the highest reading rate.
  static constexpr std::size_t capacity() { return kRetention.count() * 50 * 2; }

 private:
  std::deque<Sample> samples_;
};

// The latch events the plot marks: every event of the newest kRetention of
// the record, whatever channel it came from. Kept apart from the event log,
// which keeps each channel's events from the start of Live up to a bound of
// their own, so that the plot holds exactly the marks of its minute.
class MarkStore {
 public:
  // Adds the events of the newest reading (taken at newest_ms) and drops
  // those more than kRetention older. Never holds more than capacity().
  void append(const std::vector<LiveEvent> &events, std::int64_t newest_ms);
  void clear();

  const std::deque<LiveEvent> &events() const { return events_; }
  // Events added since the last clear(), dropped ones included.
  std::uint64_t added() const { return added_; }
  // One event of each kind on each channel at every sample of the store.
  static constexpr std::size_t capacity() {
    return SampleStore::capacity() * kChannels * kEventKinds;
  }

 private:
  std::deque<LiveEvent> events_;
  std::uint64_t added_ = 0;
};

}  // namespace quillon::live
