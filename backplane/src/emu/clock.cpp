/*
 * Gives emulated modules their time in nanoseconds from the steady clock, through one instance
 * that callers of shared() have in common.
 */
#include "zuksdk/emu/clock.hpp"

namespace zuksdk::emu {

Clock::~Clock() = default;

Nanoseconds SteadyClock::now() const {
  return std::chrono::duration_cast<Nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

std::shared_ptr<SteadyClock> SteadyClock::shared() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace zuksdk::emu
