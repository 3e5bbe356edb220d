// A simulated incremental encoder: the shaft that feeds one counter channel.
//
// Position is measured in quadrature edges ("counts"): four per cycle of the
// A and B lines. The shaft turns at a constant speed (counts per second; the
// sign is the direction) from an anchor (position, time) that is moved
// whenever the speed or the position is set, so the position at any time t is
//
//     anchor_position + floor(speed * (t - anchor_time) / 1 s).
//
// Line levels follow from the position p. With q = p mod 4 (0..3):
//
//     q   : 0  1  2  3
//     A   : 0  1  1  0        A leads B when p increases
//     B   : 0  0  1  1
//
// Z, the index line, is high for the single quadrature state p mod
// counts_per_revolution == 0 (gated with A = B = 0): one index mark per
// revolution. The shaft "passes its index" when it enters that state, from
// either side.
//
// The encoder has no lock; the module that owns it serialises all use. It is
// plain, trivially copyable state, so it can live in shared memory.
#pragma once

#include <cstdint>
#include <optional>

#include "zuksdk/emu/clock.hpp"

namespace zuksdk::emu {

class ZUKSDK_CXX_API SimulatedEncoder {
 public:
  struct Lines {
    bool a;
    bool b;
    bool z;
  };

  static constexpr std::int64_t kDefaultCountsPerRevolution = 4000;
  // Speeds are limited to this many counts per second in either direction.
  static constexpr std::int64_t kMaxSpeed = 1'000'000'000;

  // Standing at position 0 (on the index mark) at time `now` (default 0).
  SimulatedEncoder() : SimulatedEncoder(Nanoseconds(0)) {}
  explicit SimulatedEncoder(Nanoseconds now,
                            std::int64_t counts_per_revolution = kDefaultCountsPerRevolution);

  std::int64_t position_at(Nanoseconds t) const;
  std::int64_t speed() const { return speed_; }
  std::int64_t counts_per_revolution() const { return counts_per_revolution_; }

  // Both keep the position the shaft has at `now` continuous (set_speed) or
  // put it at `position` (set_position) and move the anchor to `now`.
  // set_speed clamps to +-kMaxSpeed.
  void set_speed(Nanoseconds now, std::int64_t counts_per_second);
  void set_position(Nanoseconds now, std::int64_t position);
  // Throws std::invalid_argument unless it is a positive multiple of 4.
  void set_counts_per_revolution(std::int64_t counts);

  Lines lines_at(std::int64_t position) const;

  // Counts per revolution beyond this are refused.
  static constexpr std::int64_t kLargestCountsPerRevolution = std::int64_t{1} << 40;

  // For state of untrusted origin: true when the anchor lies within
  // +-position_limit and 0..time_limit, the speed within +-kMaxSpeed and the
  // counts per revolution are a positive multiple of 4 up to
  // kLargestCountsPerRevolution: the range everything here is defined on.
  bool in_range(std::int64_t position_limit, std::int64_t time_limit) const {
    return anchor_position_ >= -position_limit && anchor_position_ <= position_limit &&
           anchor_time_.count() >= 0 && anchor_time_.count() <= time_limit &&
           speed_ >= -kMaxSpeed && speed_ <= kMaxSpeed && counts_per_revolution_ > 0 &&
           counts_per_revolution_ % 4 == 0 && counts_per_revolution_ <= kLargestCountsPerRevolution;
  }

  // Where the shaft last entered its index state while moving from `from` to
  // `to` (a multiple of counts_per_revolution), or nothing. Standing on the
  // mark at `from` does not count as entering it.
  std::optional<std::int64_t> last_index_mark(std::int64_t from, std::int64_t to) const;

 private:
  std::int64_t anchor_position_ = 0;
  Nanoseconds anchor_time_;
  std::int64_t speed_ = 0;
  std::int64_t counts_per_revolution_;
};

// Floor division for a positive divisor.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace zuksdk::emu
