/*
 * Asks the system for FIFO scheduling and for locked memory, and returns a refusal as text rather
 * than throwing.
 */
#include "realtime.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <system_error>

namespace quillon::agent {

std::string realtime_thread(pthread_t thread) {
  sched_param parameter{};
  parameter.sched_priority = kRealtimePriority;
  // The error number is the return value here; errno, which lock_memory() reads, is not used.
  if (const int error = pthread_setschedparam(thread, SCHED_FIFO, &parameter); error != 0) {
    return "SCHED_FIFO priority " + std::to_string(kRealtimePriority) + ": " +
           std::generic_category().message(error);
  }
  return {};
}

std::string lock_memory() {
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    return "mlockall: " + std::generic_category().message(errno);
  }
  return {};
}

}  // namespace quillon::agent
