#include "broker_connection.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "network_step.hpp"
#include "tls_probe.hpp"

namespace quillon::agent {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may take from the first packet to the broker's
// CONNACK before it counts as failed.
constexpr std::chrono::seconds kConnectTimeout{10};
// The longest a network pass waits for the socket or a wake-up.
constexpr int kPassMilliseconds = 500;
// A port no connect goes to: the CONNECT properties are set without one.
constexpr int kNoPort = -1;

ConnectionSetup checked(ConnectionSetup setup) {
  setup.reconnect_min = std::min(setup.reconnect_min, setup.reconnect_max);
  return setup;
}

void drain(int fd) {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto got = read(fd, &count, sizeof count);
}

}  // namespace

void BrokerConnection::Owner::published(int /*mid*/, int /*reason*/) {}
void BrokerConnection::Owner::received(const mosquitto_message & /*message*/,
                                       const mqtt5__property * /*properties*/) {}
void BrokerConnection::Owner::subscribed(int /*count*/, const int * /*granted*/) {}

BrokerConnection::BrokerConnection(BrokerSettings settings, ConnectionSetup setup,
                                   std::function<void(const std::string &)> log)
    : setup_(checked(std::move(setup))), log_(std::move(log)), settings_(std::move(settings)) {
  mosquitto_lib_init();
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  backoff_ = setup_.reconnect_min;
}

BrokerConnection::~BrokerConnection() {
  if (client_ != nullptr) mosquitto_destroy(client_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::string BrokerConnection::broker_text() const {
  return "broker " + settings_.address.host + ":" + std::to_string(settings_.address.port);
}

void BrokerConnection::reconfigure(BrokerSettings settings) {
  {
    const std::lock_guard lock(mutex_);
    pending_ = std::move(settings);
  }
  wake();
}

void BrokerConnection::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
}

void BrokerConnection::run(Owner &owner) {
  owner_ = &owner;
  backoff_ = setup_.reconnect_min;
  while (true) {
    const Turn turn = owner.turn(client_, session_);
    if (turn.next == Next::Finish) {
      if (client_ != nullptr) {
        if (session_) disconnect_cleanly();
        drop_client();
      }
      return;
    }
    if (turn.next == Next::Leave) {
      disconnect_cleanly();
      backoff_ = setup_.reconnect_min;
      close(turn.why);
      continue;
    }
    if (turn.next == Next::Run) take_new_settings();
    if (client_ == nullptr) {
      if (turn.next != Next::Run) return;  // nothing left to close
      if (Clock::now() < retry_at_) {
        wait_for_retry();
        continue;
      }
      if (!open()) {
        close(last_error_);
        continue;
      }
    }
    step();
  }
}

void BrokerConnection::wait_for_retry() {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - Clock::now());
  pollfd wake{wake_fd_, POLLIN, 0};
  if (poll(&wake, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) > 0)
    drain(wake_fd_);
}

void BrokerConnection::take_new_settings() {
  std::optional<BrokerSettings> fresh;
  {
    const std::lock_guard lock(mutex_);
    fresh.swap(pending_);
  }
  if (!fresh || *fresh == settings_) return;
  const std::string old = broker_text();
  if (client_ != nullptr) {
    // The old session ends with its last will. An MQTT 5 client says so in
    // its DISCONNECT; without one (MQTT 3.1.1) the socket just closes, which
    // has the broker publish the will as well.
    if (session_ && setup_.version == MqttVersion::V5) {
      mosquitto_disconnect_v5(client_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
      mosquitto_loop_write(client_, 1);
    }
    drop_client();
  }
  settings_ = std::move(*fresh);
  log_(setup_.log_prefix + old + ": left for the new settings; connecting to " + broker_text());
  taken_over_ = false;
  backoff_ = setup_.reconnect_min;
  retry_at_ = Clock::now();
  last_error_.clear();
}

bool BrokerConnection::open() {
  last_error_.clear();
  client_ = mosquitto_new(setup_.client_id.c_str(), true, this);
  if (client_ == nullptr) {
    last_error_ = "cannot create a client: " + mqtt_error_text(MOSQ_ERR_ERRNO);
    return false;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION,
                       setup_.version == MqttVersion::V5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  // Small messages go out at once: with Nagle's algorithm a message could
  // wait for the acknowledgement of the one before (up to the peer's
  // delayed ACK).
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(client_, &BrokerConnection::on_connect);
  mosquitto_disconnect_v5_callback_set(client_, &BrokerConnection::on_disconnect);
  mosquitto_publish_v5_callback_set(client_, &BrokerConnection::on_publish);
  mosquitto_message_v5_callback_set(client_, &BrokerConnection::on_message);
  mosquitto_subscribe_v5_callback_set(client_, &BrokerConnection::on_subscribe);
  owner_->prepare(client_);
  if (!settings_.username.empty()) {
    mosquitto_username_pw_set(client_, settings_.username.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  }
  if (settings_.address.tls) {
    const auto text = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    const int rc = mosquitto_tls_set(client_, text(settings_.cafile), text(settings_.capath),
                                     text(settings_.cert), text(settings_.key), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      last_error_ = "TLS set-up failed: " + mqtt_error_text(rc);
      return false;
    }
    // Peer verification: the broker's certificate must chain to the CA and
    // name the host connected to.
    mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
    mosquitto_tls_insecure_set(client_, false);
  }
  if (setup_.version == MqttVersion::V5 && setup_.max_packet_bytes != 0) declare_max_packet();
  connect_started_ = Clock::now();
  const int rc = [&] {
    const auto turn = connect_turn();
    return mosquitto_connect_async(client_, settings_.address.host.c_str(), settings_.address.port,
                                   static_cast<int>(setup_.keepalive.count()));
  }();
  if (rc == MOSQ_ERR_EAI) {
    last_error_ = "the host name \"" + settings_.address.host + "\" cannot be resolved";
    return false;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    last_error_ = mqtt_error_text(rc);
    return false;
  }
  return true;
}

void BrokerConnection::declare_max_packet() {
  // libmosquitto has no asynchronous connect that takes CONNECT properties.
  // Its synchronous one keeps them with the client, for this and every later
  // connect, before it looks at the address; with no port it stops there and
  // the asynchronous connect sends them.
  mosquitto_property *properties = nullptr;
  mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, setup_.max_packet_bytes);
  mosquitto_connect_bind_v5(client_, settings_.address.host.c_str(), kNoPort,
                            static_cast<int>(setup_.keepalive.count()), nullptr, properties);
  mosquitto_property_free_all(&properties);
}

void BrokerConnection::step() {
  const NetworkStep step = network_step(client_, wake_fd_, kPassMilliseconds);
  if (step.poll_error != 0) {
    close("poll failed: " + std::generic_category().message(step.poll_error));
    return;
  }
  const int rc = step.rc;
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string why = last_error_.empty() ? mqtt_error_text(rc) : last_error_;
    // A connection the broker refused (a wrong password) is lost the same
    // way as a failed handshake; the refusal says more.
    const bool refused = !session_ && rc == MOSQ_ERR_CONN_LOST && !last_error_.empty();
    if (!refused &&
        (rc == MOSQ_ERR_TLS || (!session_ && settings_.address.tls && rc == MOSQ_ERR_CONN_LOST))) {
      why = "TLS failed: " + tls_problem(settings_.address.host, settings_.address.port,
                                         settings_.cafile, settings_.capath);
    }
    close(session_ ? "connection lost: " + why : why);
    return;
  }
  if (!session_ && Clock::now() - connect_started_ > kConnectTimeout)
    close(last_error_.empty() ? "no answer to CONNECT" : last_error_);
}

void BrokerConnection::disconnect_cleanly() {
  if (client_ == nullptr) return;
  mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  mosquitto_loop_write(client_, 1);
}

void BrokerConnection::drop_client() {
  if (client_ != nullptr) {
    mosquitto_destroy(client_);
    client_ = nullptr;
  }
  session_ = false;
  owner_->closed();
}

void BrokerConnection::close(const std::string &why) {
  drop_client();
  if (taken_over_) {
    // Another agent with the same id: trying again at once would only take
    // the session back and forth.
    backoff_ = setup_.reconnect_max;
    taken_over_ = false;
  }
  log_(setup_.log_prefix + broker_text() + ": " + why + "; next attempt in " +
       std::to_string(backoff_.count()) + " ms");
  retry_at_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, setup_.reconnect_max);
}

std::string BrokerConnection::taken_over_text() const {
  return "another client with the client id \"" + setup_.client_id +
         "\" took the session over: is a second agent running with the same --id?";
}

void BrokerConnection::on_connect(mosquitto *client, void *self_ptr, int rc, int,
                                  const mqtt5__property *) {
  auto *self = static_cast<BrokerConnection *>(self_ptr);
  if (rc != 0) {
    self->last_error_ = std::string("connection refused: ") +
                        (self->setup_.version == MqttVersion::V5 ? mosquitto_reason_string(rc)
                                                                 : mosquitto_connack_string(rc));
    return;  // the broker closes the connection; the loop sees it
  }
  self->session_ = true;
  self->backoff_ = self->setup_.reconnect_min;
  self->last_error_.clear();
  const std::string more = self->owner_->connected(client);
  self->log_(self->setup_.log_prefix + "connected to " + self->settings_.address.host + ":" +
             std::to_string(self->settings_.address.port) + more);
}

void BrokerConnection::on_disconnect(mosquitto *, void *self_ptr, int rc, const mqtt5__property *) {
  auto *self = static_cast<BrokerConnection *>(self_ptr);
  if (self->setup_.version == MqttVersion::V5 && rc == MQTT_RC_SESSION_TAKEN_OVER)
    self->taken_over_ = true;
  if (self->taken_over_) {
    self->last_error_ = self->taken_over_text();
    return;
  }
  if (rc != 0 && self->last_error_.empty()) {
    self->last_error_ = self->setup_.version == MqttVersion::V5
                            ? std::string("disconnected: ") + mosquitto_reason_string(rc)
                            : std::string("disconnected");
  }
}

void BrokerConnection::on_publish(mosquitto *, void *self_ptr, int mid, int reason,
                                  const mqtt5__property *) {
  static_cast<BrokerConnection *>(self_ptr)->owner_->published(mid, reason);
}

void BrokerConnection::on_message(mosquitto *, void *self_ptr, const mosquitto_message *message,
                                  const mqtt5__property *properties) {
  static_cast<BrokerConnection *>(self_ptr)->owner_->received(*message, properties);
}

void BrokerConnection::on_subscribe(mosquitto *, void *self_ptr, int, int count, const int *granted,
                                    const mqtt5__property *) {
  static_cast<BrokerConnection *>(self_ptr)->owner_->subscribed(count, granted);
}

}  // namespace quillon::agent
