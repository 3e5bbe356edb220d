// The samples of one capture as Quillon keeps them for plotting and export:
// positions over time, velocity over a smoothing window, and the thinning of
// millions of points to one minimum and maximum per pixel column.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quillon_capture.h"

namespace quillon::capture_view {

class CaptureSeries {
 public:
  void reset(unsigned rate, unsigned channels);
  void append(const quillon_capture_sample *samples, std::size_t count);

  unsigned rate() const { return rate_; }
  unsigned channels() const { return channels_; }
  bool has_channel(int channel) const { return (channels_ & (1U << channel)) != 0; }
  std::size_t size() const { return points_.size(); }
  // Seconds from deadline 0 to deadline k.
  double time_s(std::size_t k) const;
  // No reading: lost to a full buffer, or skipped.
  bool lost(std::size_t k) const;
  std::optional<double> position(std::size_t k, int channel) const;
  // Counts per second from sample k - window to sample k, over the times the
  // two reads were taken; none for the first samples and across a lost one.
  std::optional<double> velocity(std::size_t k, int channel, std::size_t window) const;
  // The sample as the capture library gave it (latches and levels aside).
  quillon_capture_sample sample(std::size_t k) const;

 private:
  struct Point {
    std::int64_t wake_ns;
    std::int64_t done_ns;
    std::int32_t position[QUILLON_CAPTURE_CHANNELS];
    std::uint32_t flags;
  };
  unsigned rate_ = 1;
  unsigned channels_ = 0;
  std::vector<Point> points_;
};

// Samples in a smoothing window of window_ms at the rate; at least one.
std::size_t window_samples(double window_ms, unsigned rate);

struct Column {
  double min = 0;
  double max = 0;
  bool any = false;
};

// Samples 0..n-1 spread evenly over `columns` columns (a capture's deadlines
// are evenly spaced): each column gets the smallest and largest value of its
// samples. value(k) returns std::optional<double>.
template <typename Value>
std::vector<Column> thin(std::size_t n, int columns, Value value) {
  std::vector<Column> result(static_cast<std::size_t>(std::max(columns, 0)));
  if (n == 0 || result.empty()) return result;
  const std::size_t count = result.size();
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t first = c * n / count;
    const std::size_t last = std::max((c + 1) * n / count, first + 1);
    Column &column = result[c];
    for (std::size_t k = first; k < last && k < n; ++k) {
      const std::optional<double> v = value(k);
      if (!v) continue;
      if (!column.any) {
        column.min = column.max = *v;
        column.any = true;
      } else {
        column.min = std::min(column.min, *v);
        column.max = std::max(column.max, *v);
      }
    }
  }
  return result;
}

}  // namespace quillon::capture_view
