#include "link.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "network_step.hpp"
#include "quillon/utc_time.hpp"
#include "realtime.hpp"
#include "tls_probe.hpp"

namespace quillon::agent {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may take from the first packet to the broker's
// CONNACK before it counts as failed.
constexpr std::chrono::seconds kConnectTimeout{10};

std::string errno_text(int number) {
  return std::generic_category().message(number);
}

std::string error_text(int rc) {
  return mqtt_error_text(rc);
}

// Payload format (UTF-8) and content type; a message expiry when given.
mosquitto_property *payload_properties(const char *content_type, std::uint32_t expiry = 0) {
  mosquitto_property *properties = nullptr;
  mosquitto_property_add_byte(&properties, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
  mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, content_type);
  if (expiry != 0) {
    mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry);
  }
  return properties;
}

bool same_connection(const LinkSettings &a, const LinkSettings &b) {
  return a.broker.tls == b.broker.tls && a.broker.host == b.broker.host &&
         a.broker.port == b.broker.port && a.username == b.username && a.password == b.password &&
         a.cafile == b.cafile && a.capath == b.capath && a.cert == b.cert && a.key == b.key;
}

}  // namespace

Link::Link(LinkSettings settings, CommandHandler on_command, Log log)
    : settings_(std::move(settings)), on_command_(std::move(on_command)), log_(std::move(log)) {
  mosquitto_lib_init();
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  backoff_ = settings_.reconnect_min;
  json_properties_ = payload_properties("application/json");
  text_properties_ = payload_properties("text/plain");
  state_properties_ = payload_properties("application/json", kStateExpirySeconds);
}

Link::~Link() {
  if (thread_.joinable()) stop(std::chrono::milliseconds(0));
  if (wake_fd_ >= 0) close(wake_fd_);
  mosquitto_property_free_all(&json_properties_);
  mosquitto_property_free_all(&text_properties_);
  mosquitto_property_free_all(&state_properties_);
}

std::string Link::broker_text() const {
  return "broker " + settings_.broker.host + ":" + std::to_string(settings_.broker.port);
}

void Link::reconfigure(const LinkSettings &settings) {
  {
    const std::lock_guard lock(mutex_);
    pending_ = settings;
  }
  changed_.notify_all();
  wake();
}

bool Link::offline_published() const {
  const std::lock_guard lock(mutex_);
  return offline_ok_;
}

void Link::start() {
  thread_ = std::thread([this] { run(); });
  if (settings_.realtime) {
    if (const std::string refused = realtime_thread(thread_.native_handle()); !refused.empty())
      log_("--realtime: the network thread: " + refused);
  }
}

void Link::publish_state(int slot, const std::string &topic, std::string payload) {
  const std::lock_guard lock(mutex_);
  states_[slot] = {topic, std::move(payload)};
}

void Link::publish_event(int slot, std::uint64_t sequence, std::string payload) {
  const std::lock_guard lock(mutex_);
  add_drop_notices();
  if (events_.size() >= settings_.event_queue || dropped_.count(slot) != 0) {
    // Full, or this slot's earlier events were dropped and their notice is
    // still waiting for room: keep the order, count this one too.
    Dropped &dropped = dropped_[slot];
    if (dropped.count == 0) dropped.first = sequence;
    dropped.last = sequence;
    ++dropped.count;
    ++stats_.events_dropped;
    return;
  }
  events_.push_back({slot, sequence, std::move(payload)});
  stats_.events_queue_peak = std::max(stats_.events_queue_peak, events_.size());
}

void Link::add_drop_notices() {
  for (auto it = dropped_.begin();
       it != dropped_.end() && events_.size() < settings_.event_queue;) {
    const auto &[slot, dropped] = *it;
    Unlogged &unlogged = unlogged_drops_[slot];
    if (unlogged.ranges == 0) unlogged.first = dropped.first;
    unlogged.last = dropped.last;
    unlogged.count += dropped.count;
    ++unlogged.ranges;
    stats_.drops.push_back({slot, dropped.count, dropped.first, dropped.last});
    if (stats_.drops.size() > kMaxDropRanges) stats_.drops.erase(stats_.drops.begin());
    events_.push_back({slot, dropped.first,
                       settings_.drop_notice(slot, dropped.count, dropped.first, dropped.last)});
    stats_.events_queue_peak = std::max(stats_.events_queue_peak, events_.size());
    it = dropped_.erase(it);
  }
  log_drops(false);
}

void Link::log_drops(bool now) {
  if (unlogged_drops_.empty()) return;
  const auto time = Clock::now();
  if (!now && time - last_drop_log_ < std::chrono::seconds(kDropLogSeconds)) return;
  last_drop_log_ = time;
  for (const auto &[slot, unlogged] : unlogged_drops_) {
    std::string line = "slot " + std::to_string(slot) + ": " + std::to_string(unlogged.count) +
                       " latch events dropped ";
    line += unlogged.ranges == 1
                ? "(seq " + std::to_string(unlogged.first) + " to " +
                      std::to_string(unlogged.last) + ")"
                : "in " + std::to_string(unlogged.ranges) + " ranges between seq " +
                      std::to_string(unlogged.first) + " and " + std::to_string(unlogged.last) +
                      " (each named by its dropped notice)";
    line += ": the event queue of " + std::to_string(settings_.event_queue) + " was full";
    log_(line);
  }
  unlogged_drops_.clear();
}

void Link::publish_retained(const std::string &topic, std::string payload) {
  {
    const std::lock_guard lock(mutex_);
    retained_[topic] = {std::move(payload), true};
  }
  wake();
}

void Link::publish_reply(std::string topic, std::string payload, std::string correlation) {
  {
    const std::lock_guard lock(mutex_);
    if (replies_.size() >= kReplyQueue) replies_.pop_front();
    replies_.push_back({std::move(topic), std::move(payload), std::move(correlation)});
  }
  wake();
}

void Link::flush() {
  wake();
}

void Link::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
}

LinkStats Link::stats() const {
  const std::lock_guard lock(mutex_);
  LinkStats stats = stats_;
  stats.events_queued = events_.size();
  stats.replies_queued = replies_.size();
  return stats;
}

void Link::stop(std::chrono::milliseconds timeout) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    stop_deadline_ = Clock::now() + timeout;
    retained_[settings_.status_topic] = {"offline", true};
  }
  changed_.notify_all();
  wake();
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mutex_);
  log_drops(true);
}

void Link::wait_for_retry() {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, retry_at_, [this] { return stopping_ || pending_.has_value(); });
}

bool Link::open_connection() {
  last_error_.clear();
  client_ = mosquitto_new(settings_.client_id.c_str(), true, this);
  if (client_ == nullptr) {
    last_error_ = "cannot create a client: " + error_text(MOSQ_ERR_ERRNO);
    return false;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Small messages go out at once: with Nagle's algorithm a state could wait
  // for the acknowledgement of the one before (up to the peer's delayed ACK).
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_max_inflight_messages_set(client_, static_cast<unsigned>(kSendWindow + 16));
  mosquitto_connect_v5_callback_set(client_, &Link::on_connect);
  mosquitto_disconnect_v5_callback_set(client_, &Link::on_disconnect);
  mosquitto_publish_v5_callback_set(client_, &Link::on_publish);
  mosquitto_message_v5_callback_set(client_, &Link::on_message);
  mosquitto_subscribe_v5_callback_set(client_, &Link::on_subscribe);
  if (!settings_.username.empty()) {
    mosquitto_username_pw_set(client_, settings_.username.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  }
  static const char kOffline[] = "offline";
  mosquitto_property *will_properties = payload_properties("text/plain");
  if (mosquitto_will_set_v5(client_, settings_.status_topic.c_str(), sizeof kOffline - 1, kOffline,
                            1, true, will_properties) != MOSQ_ERR_SUCCESS) {
    mosquitto_property_free_all(&will_properties);
  }
  if (settings_.broker.tls) {
    const int rc =
        mosquitto_tls_set(client_, settings_.cafile.empty() ? nullptr : settings_.cafile.c_str(),
                          settings_.capath.empty() ? nullptr : settings_.capath.c_str(),
                          settings_.cert.empty() ? nullptr : settings_.cert.c_str(),
                          settings_.key.empty() ? nullptr : settings_.key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      last_error_ = "TLS set-up failed: " + error_text(rc);
      return false;
    }
    // Peer verification: the broker's certificate must chain to the CA and
    // name the host connected to.
    mosquitto_tls_opts_set(client_, 1, nullptr, nullptr);
    mosquitto_tls_insecure_set(client_, false);
  }
  connect_started_ = Clock::now();
  const int rc = [&] {
    const auto turn = connect_turn();
    return mosquitto_connect_async(client_, settings_.broker.host.c_str(), settings_.broker.port,
                                   static_cast<int>(settings_.keepalive.count()));
  }();
  if (rc == MOSQ_ERR_EAI) {
    last_error_ = "the host name \"" + settings_.broker.host + "\" cannot be resolved";
    return false;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    last_error_ = error_text(rc);
    return false;
  }
  return true;
}

void Link::close_connection(const std::string &why) {
  if (client_ != nullptr) {
    mosquitto_destroy(client_);
    client_ = nullptr;
  }
  const bool was_up = session_;
  session_ = false;
  offline_mid_ = -1;
  in_flight_topics_.clear();
  refused_topics_.clear();
  {
    const std::lock_guard lock(mutex_);
    stats_.connected = false;
    stats_.connected_since.clear();
    for (Event &event : events_) event.mid = 0;  // sent again on the next connection
  }
  if (taken_over_) {
    // Another agent with the same id: trying again at once would only take
    // the session back and forth.
    backoff_ = settings_.reconnect_max;
    taken_over_ = false;
  }
  const auto delay = backoff_;
  if (!was_up || why != last_error_) {
    log_(broker_text() + ": " + why + "; next attempt in " + std::to_string(delay.count()) + " ms");
  }
  last_error_ = why;
  retry_at_ = Clock::now() + delay;
  backoff_ = std::min(backoff_ * 2, settings_.reconnect_max);
}

void Link::refused(const std::string &topic, int reason, const char *what) {
  if (!refused_topics_.insert(topic).second) return;
  log_(broker_text() + ": the broker refused " + what + " " + topic + ": " +
       mosquitto_reason_string(reason) + " (reason 0x" +
       [&] {
         char hex[8];
         std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(reason));
         return std::string(hex);
       }() +
       ")");
}

void Link::on_subscribe(mosquitto *, void *self_ptr, int, int count, const int *granted,
                        const mosquitto_property *) {
  auto *self = static_cast<Link *>(self_ptr);
  for (int i = 0; i < count; ++i) {
    if (granted[i] >= 0x80)
      self->refused(self->settings_.command_filter, granted[i], "the subscription to");
  }
}

void Link::on_connect(mosquitto *client, void *self_ptr, int rc, int, const mosquitto_property *) {
  auto *self = static_cast<Link *>(self_ptr);
  if (rc != 0) {
    self->last_error_ = std::string("connection refused: ") + mosquitto_reason_string(rc);
    return;  // the broker closes the connection; the loop sees it
  }
  self->session_ = true;
  self->backoff_ = self->settings_.reconnect_min;
  self->last_error_.clear();
  if (!self->settings_.command_filter.empty()) {
    // Retain as published: a command that was published with the retain
    // flag arrives with it, also while the agent is subscribed.
    mosquitto_subscribe_v5(client, nullptr, self->settings_.command_filter.c_str(), 1,
                           MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
  }
  if (!self->settings_.identity_topic.empty()) {
    mosquitto_subscribe_v5(client, nullptr, self->settings_.identity_topic.c_str(), 0, 0, nullptr);
  }
  {
    const std::lock_guard lock(self->mutex_);
    self->stats_.connected = true;
    self->stats_.connected_since = quillon::utc_now();
    ++self->stats_.connects;
    for (auto &[topic, retained] : self->retained_) retained.dirty = true;
  }
  self->log_("connected to " + self->settings_.broker.host + ":" +
             std::to_string(self->settings_.broker.port));
}

void Link::on_disconnect(mosquitto *, void *self_ptr, int rc, const mosquitto_property *) {
  auto *self = static_cast<Link *>(self_ptr);
  if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
    self->taken_over_ = true;
    self->last_error_ = "another client with the client id \"" + self->settings_.client_id +
                        "\" took the session over: is a second agent running with the same --id?";
    return;
  }
  if (self->taken_over_) {
    self->last_error_ = "another client with the client id \"" + self->settings_.client_id +
                        "\" took the session over: is a second agent running with the same --id?";
  }
  if (rc != 0 && self->last_error_.empty()) {
    self->last_error_ = std::string("disconnected: ") + mosquitto_reason_string(rc);
  }
}

void Link::on_publish(mosquitto *, void *self_ptr, int mid, int reason,
                      const mosquitto_property *) {
  auto *self = static_cast<Link *>(self_ptr);
  if (mid == self->offline_mid_) {
    self->offline_acked_ = true;
    const std::lock_guard lock(self->mutex_);
    self->offline_ok_ = reason < 0x80;
  }
  if (const auto found = self->in_flight_topics_.find(mid);
      found != self->in_flight_topics_.end()) {
    if (reason >= 0x80) self->refused(found->second, reason, "a publish to");
    if (reason < 0x80 && found->second == self->settings_.identity_topic)
      self->identity_acked_ = true;
    self->in_flight_topics_.erase(found);
    return;
  }
  const std::lock_guard lock(self->mutex_);
  for (Event &event : self->events_) {
    if (event.mid == mid && !event.acked) {
      if (reason >= 0x80) {
        self->refused(self->settings_.event_topic(event.slot), reason, "a publish to");
      }
      event.acked = true;
      ++self->stats_.events_acked;
      break;
    }
  }
  while (!self->events_.empty() && self->events_.front().acked) self->events_.pop_front();
}

void Link::on_message(mosquitto *, void *self_ptr, const mosquitto_message *message,
                      const mosquitto_property *properties) {
  auto *self = static_cast<Link *>(self_ptr);
  if (message->topic == self->settings_.identity_topic) {
    const std::string_view payload(static_cast<const char *>(message->payload),
                                   static_cast<std::size_t>(std::max(message->payloadlen, 0)));
    if (message->retain && self->identity_acked_ && !self->taken_over_ &&
        payload.find(self->settings_.identity_mark) == std::string_view::npos) {
      self->taken_over_ = true;
      self->log_(self->broker_text() + ": another client with the client id \"" +
                 self->settings_.client_id + "\" published " + message->topic +
                 " since the last connection: it took the session over: is a second agent "
                 "running with the same --id? Waiting the longest back-off between attempts");
    }
    return;
  }
  IncomingCommand command;
  command.topic = message->topic;
  command.retained = message->retain;
  if (message->payloadlen > 0) {
    command.payload.assign(static_cast<const char *>(message->payload),
                           static_cast<std::size_t>(message->payloadlen));
  }
  char *response = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response, false) !=
      nullptr) {
    command.response_topic = response;
    free(response);  // NOLINT(cppcoreguidelines-no-malloc): libmosquitto allocates with malloc
  }
  void *correlation = nullptr;
  std::uint16_t length = 0;
  if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                     false) != nullptr) {
    command.correlation.assign(static_cast<const char *>(correlation), length);
    free(correlation);  // NOLINT(cppcoreguidelines-no-malloc)
  }
  self->on_command_(std::move(command));
}

void Link::pump() {
  std::vector<std::pair<std::string, std::string>> states;
  std::vector<std::pair<std::string, std::string>> retained;
  std::vector<Reply> replies;
  std::vector<std::pair<std::size_t, std::string>> events;  // index, topic
  {
    const std::lock_guard lock(mutex_);
    for (auto &[slot, state] : states_) states.push_back(std::move(state));
    states_.clear();
    if (!session_) return;
    for (auto &[topic, value] : retained_) {
      if (value.dirty && !(stopping_ && topic == settings_.status_topic)) {
        retained.emplace_back(topic, value.payload);
        value.dirty = false;
      }
    }
    replies.assign(std::make_move_iterator(replies_.begin()),
                   std::make_move_iterator(replies_.end()));
    replies_.clear();
    add_drop_notices();
  }
  for (const auto &[topic, payload] : retained) {
    int mid = 0;
    if (mosquitto_publish_v5(
            client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true,
            topic == settings_.status_topic ? text_properties_ : json_properties_) ==
        MOSQ_ERR_SUCCESS) {
      in_flight_topics_[mid] = topic;
    }
  }
  for (const auto &[topic, payload] : states) {
    if (mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, false, state_properties_) == MOSQ_ERR_SUCCESS) {
      const std::lock_guard lock(mutex_);
      ++stats_.states_sent;
    }
  }
  for (const Reply &reply : replies) {
    mosquitto_property *properties = payload_properties("application/json");
    if (!reply.correlation.empty()) {
      mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                    reply.correlation.data(),
                                    static_cast<std::uint16_t>(reply.correlation.size()));
    }
    int mid = 0;
    if (mosquitto_publish_v5(client_, &mid, reply.topic.c_str(),
                             static_cast<int>(reply.payload.size()), reply.payload.data(), 1, false,
                             properties) == MOSQ_ERR_SUCCESS) {
      in_flight_topics_[mid] = reply.topic;
    }
    mosquitto_property_free_all(&properties);
    const std::lock_guard lock(mutex_);
    ++stats_.replies_sent;
  }
  // Events in queue order, at most kSendWindow unacknowledged at once.
  std::unique_lock lock(mutex_);
  std::size_t in_flight = 0;
  for (Event &event : events_) {
    if (event.acked) continue;
    if (event.mid != 0) {
      ++in_flight;
      continue;
    }
    if (in_flight >= kSendWindow) break;
    const std::string topic = settings_.event_topic(event.slot);
    int mid = 0;
    if (mosquitto_publish_v5(client_, &mid, topic.c_str(), static_cast<int>(event.payload.size()),
                             event.payload.data(), 1, false,
                             json_properties_) != MOSQ_ERR_SUCCESS) {
      break;
    }
    event.mid = mid;
    ++in_flight;
  }
}

void Link::run() {
  backoff_ = settings_.reconnect_min;
  bool offline_sent = false;
  while (true) {
    bool stopping = false;
    bool events_pending = false;
    Clock::time_point deadline;
    {
      const std::lock_guard lock(mutex_);
      stopping = stopping_;
      deadline = stop_deadline_;
      events_pending = !events_.empty();
    }
    if (stopping) {
      const bool timed_out = Clock::now() >= deadline;
      if (client_ == nullptr || !session_ || timed_out || offline_acked_) {
        if (client_ != nullptr && session_) {
          mosquitto_disconnect_v5(client_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
          mosquitto_loop_write(client_, 1);
        }
        if (client_ != nullptr) mosquitto_destroy(client_);
        client_ = nullptr;
        break;
      }
      if (!events_pending && !offline_sent) {
        static const char kOffline[] = "offline";
        mosquitto_publish_v5(client_, &offline_mid_, settings_.status_topic.c_str(),
                             sizeof kOffline - 1, kOffline, 1, true, text_properties_);
        offline_sent = true;
      }
    }
    std::optional<LinkSettings> pending;
    if (!stopping) {
      const std::lock_guard lock(mutex_);
      pending.swap(pending_);
    }
    if (pending) {
      const bool changed = !same_connection(*pending, settings_);
      if (changed && client_ != nullptr && session_) {
        // The old broker publishes the last will: offline there.
        mosquitto_disconnect_v5(client_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
        mosquitto_loop_write(client_, 1);
      }
      if (changed) {
        const std::string old = broker_text();
        settings_.broker = pending->broker;
        settings_.username = pending->username;
        settings_.password = pending->password;
        settings_.cafile = pending->cafile;
        settings_.capath = pending->capath;
        settings_.cert = pending->cert;
        settings_.key = pending->key;
        if (client_ != nullptr) close_connection("new settings: connecting again");
        log_(old + ": left for the new settings; connecting to " + broker_text());
        backoff_ = settings_.reconnect_min;
        retry_at_ = Clock::now();
        last_error_.clear();
      }
    }
    if (client_ == nullptr) {
      if (stopping) break;
      if (Clock::now() < retry_at_) {
        wait_for_retry();
        continue;
      }
      if (!open_connection()) {
        close_connection(last_error_);
        continue;
      }
    }
    pump();

    const NetworkStep step = network_step(client_, wake_fd_, 500);
    if (step.poll_error != 0) {
      close_connection("poll failed: " + errno_text(step.poll_error));
      continue;
    }
    const int rc = step.rc;
    if (rc != MOSQ_ERR_SUCCESS) {
      std::string why = last_error_.empty() ? error_text(rc) : last_error_;
      if (rc == MOSQ_ERR_TLS || (!session_ && settings_.broker.tls && rc == MOSQ_ERR_CONN_LOST)) {
        why = "TLS failed: " + tls_problem(settings_.broker.host, settings_.broker.port,
                                           settings_.cafile, settings_.capath);
      }
      if (!session_ && rc == MOSQ_ERR_CONN_LOST && !last_error_.empty()) why = last_error_;
      close_connection(session_ ? "connection lost: " + why : why);
      continue;
    }
    if (!session_ && Clock::now() - connect_started_ > kConnectTimeout) {
      close_connection(last_error_.empty() ? "no answer to CONNECT" : last_error_);
    }
  }
}

}  // namespace quillon::agent
