/*
 * Applies the requested CPU pinning, memory locking and real-time priority to a thread and
 * composes one line saying what was granted. apply_scheduling makes its system calls through the
 * SchedulerCalls table, whose entries return 0 or an error number. A refusal does not stop the
 * remaining steps; it is turned into text and ends up in the notice.
 */
#include "scheduling.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <system_error>

namespace quillon::capture {

namespace {

int lock_all_memory() {
  return mlockall(MCL_CURRENT | MCL_FUTURE) == 0 ? 0 : errno;
}

int set_fifo_priority(pthread_t thread, int priority) {
  sched_param parameter{};
  parameter.sched_priority = priority;
  // The pthread calls return the error number themselves and do not report through errno, unlike
  // mlockall.
  return pthread_setschedparam(thread, SCHED_FIFO, &parameter);
}

int pin_to_cpu(pthread_t thread, int cpu) {
  // CPU_SET has no room for numbers outside the fixed-size set, so they are turned away first.
  if (cpu < 0 || cpu >= CPU_SETSIZE) return EINVAL;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cpu), &set);
  return pthread_setaffinity_np(thread, sizeof set, &set);
}

std::string refusal(const char *what, int error) {
  return std::string(what) + ": " + std::generic_category().message(error);
}

}  // namespace

SchedulerCalls SchedulerCalls::system() {
  return {&lock_all_memory, &set_fifo_priority, &pin_to_cpu};
}

std::string normal_scheduling_meaning(unsigned rate) {
  // Exactly 1000 still gets the milder text; the warning starts at 1001.
  if (rate > kNormalSchedulingRateLimit) {
    return "normal scheduling: expect skipped rows under load above 1 kHz";
  }
  return "normal scheduling: rows may be skipped when the machine is very busy";
}

SchedulingOutcome apply_scheduling(const SchedulerCalls &calls, pthread_t thread,
                                   const SchedulingRequest &request) {
  SchedulingOutcome outcome;
  if (!request.realtime && !request.cpu) return outcome;
  std::string pinned;
  std::string pin_refused;
  if (request.cpu) {
    const std::string cpu = "CPU " + std::to_string(*request.cpu);
    if (const int error = calls.pin(thread, *request.cpu); error == 0) {
      outcome.pinned = true;
      pinned = ", sampling thread on " + cpu;
    } else {
      pin_refused = refusal(cpu.c_str(), error);
    }
  }
  // Zero stands for both granted and not asked for, which is why the outcome below also tests
  // request.realtime.
  int memory = 0;
  int fifo = 0;
  if (request.realtime) {
    memory = calls.lock_memory();
    fifo = calls.set_fifo(thread, kRealtimePriority);
  }
  outcome.memory_locked = request.realtime && memory == 0;
  outcome.realtime = request.realtime && fifo == 0;
  const std::string fifo_text = "SCHED_FIFO priority " + std::to_string(kRealtimePriority);
  std::string refused;
  // Joins the reasons with "; " and ignores an empty one, so pin_refused can be passed
  // unconditionally.
  const auto add = [&refused](const std::string &reason) {
    if (!reason.empty()) refused += (refused.empty() ? "" : "; ") + reason;
  };
  if (memory != 0) add(refusal("mlockall", memory));
  if (fifo != 0) add(refusal(fifo_text.c_str(), fifo));
  add(pin_refused);
  // The priority alone decides whether this counts as real time. If only mlockall is refused, the
  // notice says "memory not locked" and gives the reason in brackets.
  if (outcome.realtime) {
    outcome.notice = "real-time scheduling: " + fifo_text +
                     (outcome.memory_locked ? ", memory locked" : ", memory not locked") + pinned;
    if (!refused.empty()) outcome.notice += " (refused by the system: " + refused + ")";
  } else if (request.realtime) {
    // The priority was refused on this path, so the reasons in brackets are never empty.
    outcome.notice = "real-time scheduling refused by the system (" + refused +
                     "): capturing with " + normal_scheduling_meaning(request.rate) + pinned;
  } else {
    outcome.notice = "capturing with " + normal_scheduling_meaning(request.rate) + pinned;
    if (!refused.empty()) outcome.notice += " (refused by the system: " + refused + ")";
  }
  return outcome;
}

}  // namespace quillon::capture
