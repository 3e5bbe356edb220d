// The trend samples of live monitoring, kept for the plot window only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "live/live_reading.hpp"

namespace quillon::live {

struct Sample {
  std::int64_t time_ms = 0;  // since live monitoring started
  std::array<std::int32_t, kChannels> position{};
  std::array<std::optional<float>, kChannels> frequency{};
};

Sample MakeSample(std::int64_t time_ms, const Snapshot &reading);

class SampleStore {
 public:
  static constexpr std::chrono::seconds kMinWindow{10};
  static constexpr std::chrono::seconds kMaxWindow{60};

  explicit SampleStore(std::chrono::seconds window = std::chrono::seconds(30));

  // Clamped to kMinWindow..kMaxWindow; drops what falls out at once.
  void set_window(std::chrono::seconds window);
  std::chrono::seconds window() const { return window_; }

  // Adds the newest sample and drops those older than the window before it.
  // However the times come, the store never holds more than capacity().
  void append(const Sample &sample);
  void clear() { samples_.clear(); }

  const std::deque<Sample> &samples() const { return samples_; }
  std::size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  // Room for the window at twice the highest reading rate.
  std::size_t capacity() const;

 private:
  void Trim();

  std::chrono::seconds window_;
  std::deque<Sample> samples_;
};

}  // namespace quillon::live
