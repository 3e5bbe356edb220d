/*
 * Keeps samples and event marks to a sliding window by trimming the front after each append. Times
 * should not go back: trimming stops at the first entry young enough, and first_from is a binary
 * search.
 */
#include "live/sample_store.hpp"

#include <algorithm>

namespace quillon::live {

Sample MakeSample(std::int64_t time_ms, const SlotReading &reading) {
  Sample sample;
  sample.time_ms = time_ms;
  for (std::size_t c = 0; c < kChannels; ++c) {
    sample.position[c] = reading[c].position;
    sample.frequency[c] = reading[c].frequency_hz;
  }
  return sample;
}

void SampleStore::append(const Sample &sample) {
  samples_.push_back(sample);
  // The sample just added is never older than this limit, so the first loop stops before the deque
  // is empty.
  const std::int64_t oldest_kept =
      sample.time_ms - std::chrono::duration_cast<std::chrono::milliseconds>(kRetention).count();
  while (samples_.front().time_ms < oldest_kept) samples_.pop_front();
  while (samples_.size() > capacity()) samples_.pop_front();
}

std::size_t SampleStore::first_from(std::int64_t time_ms) const {
  const auto found = std::lower_bound(
      samples_.begin(), samples_.end(), time_ms,
      [](const Sample &sample, std::int64_t time) { return sample.time_ms < time; });
  // With samples at 0, 20 and 40, time 21 gives index 2.
  return static_cast<std::size_t>(found - samples_.begin());
}

void MarkStore::append(const std::vector<LiveEvent> &events, std::int64_t newest_ms) {
  events_.insert(events_.end(), events.begin(), events.end());
  added_ += events.size();
  // Counted from the reading's time, so old marks go even when it brought no events.
  const std::int64_t oldest_kept =
      newest_ms -
      std::chrono::duration_cast<std::chrono::milliseconds>(SampleStore::kRetention).count();
  while (!events_.empty() && events_.front().time_ms < oldest_kept) events_.pop_front();
  while (events_.size() > capacity()) events_.pop_front();
}

void MarkStore::clear() {
  events_.clear();
  added_ = 0;
}

}  // namespace quillon::live
