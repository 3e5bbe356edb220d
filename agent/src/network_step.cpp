/*
 * Makes one poll-driven pass for a mosquitto client: wait, drain the wake-up, read, write, then
 * housekeeping. The first library call that fails ends the pass, and its code goes back to the
 * caller.
 */
#include "network_step.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace quillon::agent {

NetworkStep network_step(mosquitto *client, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{mosquitto_socket(client), static_cast<short>(POLLIN), 0}, {wake_fd, POLLIN, 0}};
  if (mosquitto_want_write(client)) fds[0].events |= POLLOUT;
  if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return {errno, MOSQ_ERR_SUCCESS};
  if ((fds[1].revents & POLLIN) != 0) {
    // Eight bytes, because an eventfd read into a smaller buffer fails with EINVAL.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto got = read(wake_fd, &count, sizeof count);
  }
  NetworkStep step;
  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
    step.rc = mosquitto_loop_read(client, 1);
  if (step.rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT) != 0) {
    step.rc = mosquitto_loop_write(client, 1);
  }
  if (step.rc == MOSQ_ERR_SUCCESS) step.rc = mosquitto_loop_misc(client);
  return step;
}

std::unique_lock<std::mutex> connect_turn() {
  static std::mutex turn;
  return std::unique_lock(turn);
}

std::string mqtt_error_text(int rc) {
  // errno must still be the failed call's own, so call this before anything that can change it.
  if (rc == MOSQ_ERR_ERRNO) return std::generic_category().message(errno);
  return mosquitto_strerror(rc);
}

}  // namespace quillon::agent
