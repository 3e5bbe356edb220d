#include "live/sample_store.hpp"

#include <algorithm>

namespace quillon::live {

namespace {

// Readings come at most this often; see LiveMonitor::kRates.
constexpr std::int64_t kHighestRate = 50;

}  // namespace

Sample MakeSample(std::int64_t time_ms, const Snapshot &reading) {
  Sample sample;
  sample.time_ms = time_ms;
  for (std::size_t c = 0; c < kChannels; ++c) {
    sample.position[c] = reading[c].position;
    sample.frequency[c] = reading[c].frequency;
  }
  return sample;
}

SampleStore::SampleStore(std::chrono::seconds window) : window_(kMinWindow) {
  set_window(window);
}

void SampleStore::set_window(std::chrono::seconds window) {
  window_ = std::clamp(window, kMinWindow, kMaxWindow);
  Trim();
}

std::size_t SampleStore::capacity() const {
  return static_cast<std::size_t>(window_.count() * kHighestRate * 2);
}

void SampleStore::append(const Sample &sample) {
  samples_.push_back(sample);
  Trim();
}

void SampleStore::Trim() {
  if (samples_.empty()) return;
  const std::int64_t oldest_kept =
      samples_.back().time_ms -
      std::chrono::duration_cast<std::chrono::milliseconds>(window_).count();
  while (samples_.front().time_ms < oldest_kept) samples_.pop_front();
  while (samples_.size() > capacity()) samples_.pop_front();
}

}  // namespace quillon::live
