// Time source of the module emulators.
//
// An emulated module computes its state from the time of each access: how
// far each encoder has turned, which index marks and external trigger pulses
// went by. By default that time is the real steady clock, so counters move
// while an operator watches. Tests give a module a ManualClock instead and
// move time on by hand; nothing then happens between two calls of advance().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "zuksdk/device.hpp"

namespace zuksdk::emu {

using Nanoseconds = std::chrono::nanoseconds;

class ZUKSDK_CXX_API Clock {
 public:
  virtual ~Clock();
  // Time since an arbitrary epoch; never goes backwards for a steady clock.
  virtual Nanoseconds now() const = 0;
};

// The real, monotonic time of the process.
class ZUKSDK_CXX_API SteadyClock final : public Clock {
 public:
  Nanoseconds now() const override;
  // One instance shared by every module that is not given a clock.
  static std::shared_ptr<SteadyClock> shared();
};

// Time that moves only when advance() or set() is called. Starts at 0.
// Safe to use from several threads. Modules sharing one ManualClock see the
// same time.
class ZUKSDK_CXX_API ManualClock final : public Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(Nanoseconds start) : now_(start.count()) {}

  Nanoseconds now() const override { return Nanoseconds(now_.load(std::memory_order_acquire)); }
  void advance(Nanoseconds by) { now_.fetch_add(by.count(), std::memory_order_acq_rel); }
  // Setting a time earlier than one a module has already seen is ignored by
  // that module until the clock passes it again.
  void set(Nanoseconds to) { now_.store(to.count(), std::memory_order_release); }

 private:
  std::atomic<std::int64_t> now_{0};
};

}  // namespace zuksdk::emu
