/*
 * Stores the samples of one capture and derives times, positions and velocities from them.
 * Deadlines are not stored but computed from the sample's index and the rate, so samples must be
 * appended in order and without gaps, after reset has set the rate. Values that cannot be given,
 * as for a lost sample, come back as nullopt.
 */
#include "capture_series.hpp"

#include <cmath>

namespace quillon::capture_view {

namespace {
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Whole seconds and the remainder are converted apart, so the product stays small for a large k
// and no rounding error builds up. Sample 2500 at 1000 Hz gives 2 s plus 500 * 1000000000 / 1000
// ns, which is 2.5 s.
std::int64_t deadline_ns(std::size_t k, unsigned rate) {
  const std::uint64_t index = k;
  return static_cast<std::int64_t>(index / rate * kNanosPerSecond +
                                   index % rate * kNanosPerSecond / rate);
}
}  // namespace

void CaptureSeries::reset(unsigned rate, unsigned channels) {
  // deadline_ns divides by the rate, so it must not be 0.
  rate_ = std::max(rate, 1U);
  channels_ = channels;
  points_.clear();
}

void CaptureSeries::append(const quillon_capture_sample *samples, std::size_t count) {
  points_.reserve(points_.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    const quillon_capture_sample &s = samples[i];
    Point point{s.wake_ns, s.done_ns, {s.position[0], s.position[1], s.position[2]}, s.flags};
    points_.push_back(point);
  }
}

double CaptureSeries::time_s(std::size_t k) const {
  return static_cast<double>(deadline_ns(k, rate_)) / 1e9;
}

bool CaptureSeries::lost(std::size_t k) const {
  return (points_[k].flags & (QUILLON_CAPTURE_OVERFLOW | QUILLON_CAPTURE_SKIPPED)) != 0;
}

std::optional<double> CaptureSeries::position(std::size_t k, int channel) const {
  if (k >= points_.size() || !has_channel(channel) || lost(k)) return std::nullopt;
  return static_cast<double>(points_[k].position[channel]);
}

std::optional<double> CaptureSeries::velocity(std::size_t k, int channel,
                                              std::size_t window) const {
  if (window == 0 || k < window || k >= points_.size() || !has_channel(channel)) {
    return std::nullopt;
  }
  const Point &now = points_[k];
  const Point &before = points_[k - window];
  if (lost(k) || lost(k - window)) return std::nullopt;
  // The middle of each read is when its position was taken.
  const double dt =
      static_cast<double>((now.wake_ns + now.done_ns) - (before.wake_ns + before.done_ns)) / 2e9;
  // Reads without a positive time between them give no velocity, which also keeps the division
  // below from being by zero.
  if (dt <= 0) return std::nullopt;
  // Positions wrap at 32 bits: the difference is taken modulo 2^32.
  const auto counts =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(now.position[channel]) -
                                static_cast<std::uint32_t>(before.position[channel]));
  // A step from 2147483647 to -2147483648 counts as +1. With 50 counts over 0.01 s the result is
  // 5000 counts/s.
  return static_cast<double>(counts) / dt;
}

quillon_capture_sample CaptureSeries::sample(std::size_t k) const {
  quillon_capture_sample s{};
  const Point &point = points_[k];
  s.index = k;
  s.deadline_ns = deadline_ns(k, rate_);
  s.wake_ns = point.wake_ns;
  s.done_ns = point.done_ns;
  s.flags = point.flags;
  for (int c = 0; c < QUILLON_CAPTURE_CHANNELS; ++c) s.position[c] = point.position[c];
  return s;
}

std::size_t window_samples(double window_ms, unsigned rate) {
  const double samples = std::round(window_ms * rate / 1000.0);
  // Written as a negation so that NaN also ends up as one sample. A window of 0.1 ms at 1000 Hz
  // rounds to 0 and becomes 1.
  if (!(samples >= 1)) return 1;
  return static_cast<std::size_t>(samples);
}

}  // namespace quillon::capture_view
