// The network side of one MQTT connection of the agent (broker_connection.hpp;
// the JSON link's and the Sparkplug B node's): each runs its client in a
// thread of its own and wakes it through an eventfd when there is something
// to send.
#pragma once

#include <mosquitto.h>

#include <mutex>
#include <string>

namespace quillon::agent {

// The outcome of one pass: `poll_error` is the errno of a failed poll (0 when
// poll worked); `rc` is the client library's result of reading, writing and
// its keep-alive housekeeping.
struct NetworkStep {
  int poll_error = 0;
  int rc = MOSQ_ERR_SUCCESS;
};

// Waits up to `timeout_ms` for the client's socket or for `wake_fd`, drains
// the wake-up, then reads what came, writes what waits and keeps the
// connection alive.
NetworkStep network_step(mosquitto *client, int wake_fd, int timeout_ms);

// Held while a connection is started. The client library sets up its TLS
// globals at the first TLS connection of the process without a lock of its
// own, so two connections started at once in two threads (the JSON link's
// and the Sparkplug B node's) would both set them up, one copy lost.
std::unique_lock<std::mutex> connect_turn();

// The client library's error in words ("Connection refused"); for
// MOSQ_ERR_ERRNO, the system's words for errno.
std::string mqtt_error_text(int rc);

}  // namespace quillon::agent
