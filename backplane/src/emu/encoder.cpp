/*
 * Models a shaft that turns at constant speed from an anchor, a time and the position held then.
 * Nothing is stepped: a position is computed from the anchor on demand, and line levels and index
 * marks follow from the position alone. A change of speed or position sets a new anchor.
 */
#include "zuksdk/emu/encoder.hpp"

#include <algorithm>
#include <stdexcept>

namespace zuksdk::emu {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds towards plus infinity for a positive b: ceil_div(-5, 4) is -floor_div(5, 4) = -1.
constexpr std::int64_t ceil_div(std::int64_t a, std::int64_t b) {
  return -floor_div(-a, b);
}

// A multiple of 4 puts the index, at count 0 of each revolution, in phase 0 every time.
void check_counts_per_revolution(std::int64_t counts) {
  if (counts <= 0 || counts % 4 != 0) {
    throw std::invalid_argument("counts per revolution must be a positive multiple of 4");
  }
}
}  // namespace

SimulatedEncoder::SimulatedEncoder(Nanoseconds now, std::int64_t counts_per_revolution)
    : anchor_time_(now), counts_per_revolution_(counts_per_revolution) {
  check_counts_per_revolution(counts_per_revolution);
}

std::int64_t SimulatedEncoder::position_at(Nanoseconds t) const {
  // Before the anchor the shaft stands where the anchor put it.
  const std::int64_t elapsed = std::max<std::int64_t>(0, (t - anchor_time_).count());
  // Split into whole seconds and the rest so that speed * time cannot
  // overflow for any speed up to kMaxSpeed.
  const std::int64_t seconds = elapsed / kNanosPerSecond;
  // At -300 counts per second, 1.5 s gives -300 + floor(-150) = -450 counts from the anchor.
  const std::int64_t rest = elapsed % kNanosPerSecond;
  return anchor_position_ + speed_ * seconds + floor_div(speed_ * rest, kNanosPerSecond);
}

// The position has to be taken while the old speed and anchor still hold; otherwise the shaft
// would jump.
void SimulatedEncoder::set_speed(Nanoseconds now, std::int64_t counts_per_second) {
  anchor_position_ = position_at(now);
  anchor_time_ = now;
  speed_ = std::clamp(counts_per_second, -kMaxSpeed, kMaxSpeed);
}

void SimulatedEncoder::set_position(Nanoseconds now, std::int64_t position) {
  anchor_position_ = position;
  anchor_time_ = now;
}

void SimulatedEncoder::set_counts_per_revolution(std::int64_t counts) {
  check_counts_per_revolution(counts);
  counts_per_revolution_ = counts;
}

// Works for negative positions too: -1 gives phase 3, so A is low and B is high.
SimulatedEncoder::Lines SimulatedEncoder::lines_at(std::int64_t position) const {
  const std::int64_t phase = position - floor_div(position, 4) * 4;  // 0..3
  const std::int64_t in_revolution =
      position - floor_div(position, counts_per_revolution_) * counts_per_revolution_;
  return {phase == 1 || phase == 2, phase >= 2, in_revolution == 0};
}

// The start is excluded and the end included, so a mark where one move ends is not reported again
// by the next. With 1000 counts per revolution, 900 to 2100 gives 2000 and 1000 to 1500 gives
// nothing.
std::optional<std::int64_t> SimulatedEncoder::last_index_mark(std::int64_t from,
                                                              std::int64_t to) const {
  const std::int64_t cpr = counts_per_revolution_;
  if (to > from) {
    const std::int64_t mark = floor_div(to, cpr) * cpr;  // highest mark <= to
    if (mark > from) return mark;
  } else if (to < from) {
    const std::int64_t mark = ceil_div(to, cpr) * cpr;  // lowest mark >= to
    if (mark < from) return mark;
  }
  return std::nullopt;
}

}  // namespace zuksdk::emu
