// --realtime: real-time scheduling for the agent's reading and network
// threads, and memory locked against paging, as quillon-cli capture offers
// for its sampling thread. Each returns what the system refused, or empty.
#pragma once

#include <pthread.h>

#include <string>

namespace quillon::agent {

// Below the capture's sampling thread (80): the agent is the less urgent.
inline constexpr int kRealtimePriority = 50;

std::string realtime_thread(pthread_t thread);
std::string lock_memory();

}  // namespace quillon::agent
