// How the sampling thread is scheduled: normal scheduling, or real time
// (memory locked, SCHED_FIFO at kRealtimePriority) and optionally pinned to
// one CPU, and the one line that says what it got and what that means at
// the capture's rate. The system calls are a table, so that tests can play
// a system that refuses them.
#pragma once

#include <pthread.h>

#include <optional>
#include <string>

namespace quillon::capture {

// SCHED_FIFO priority of the sampling thread under --realtime: above the
// kernel's threaded interrupt handlers (50) and below its own watchdogs (99),
// as cyclictest is usually run.
inline constexpr int kRealtimePriority = 80;

// Above this rate a capture under normal scheduling skips rows when the
// machine is busy: a period is shorter than a time slice of another task.
inline constexpr unsigned kNormalSchedulingRateLimit = 1000;

// The calls that change scheduling; each returns 0 or an errno value.
struct SchedulerCalls {
  int (*lock_memory)();
  int (*set_fifo)(pthread_t thread, int priority);
  int (*pin)(pthread_t thread, int cpu);
  // The calls of this system.
  static SchedulerCalls system();
};

struct SchedulingRequest {
  bool realtime = false;
  std::optional<int> cpu;  // pin the sampling thread to this CPU
  unsigned rate = 1;
};

struct SchedulingOutcome {
  bool realtime = false;       // SCHED_FIFO granted
  bool memory_locked = false;  // mlockall granted
  bool pinned = false;
  // One line for the operator: what the thread runs with, and, when
  // real time was asked for and refused, why and what that means at the
  // rate; "" when nothing was asked for.
  std::string notice;
};

// Memory is locked for the whole process, so call it before the threads
// allocate; the rest applies to `thread` (the sampling thread).
SchedulingOutcome apply_scheduling(const SchedulerCalls &calls, pthread_t thread,
                                   const SchedulingRequest &request);

// What normal scheduling means at the rate, in a few words.
std::string normal_scheduling_meaning(unsigned rate);

}  // namespace quillon::capture
