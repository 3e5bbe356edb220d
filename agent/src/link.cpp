/*
 * Moves data between the agent's threads and an MQTT 5 broker. The publish methods only store
 * their data under mutex_; the network thread takes it out in pump, which turn calls, and hands
 * incoming commands to the handler. Acknowledgements return through published, which matches them
 * by message id and frees the event queue. When a connection ends, closed forgets those ids and
 * connected marks the retained topics for sending, so the next pump repeats what is due. stop only
 * sets a flag and a deadline, which turn follows until the thread can be joined.
 */
#include "link.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "outside_text.hpp"
#include "quillon/utc_time.hpp"
#include "realtime.hpp"

namespace quillon::agent {

namespace {

using Clock = std::chrono::steady_clock;

// An array rather than a pointer, so that sizeof kOffline - 1 is the payload length, 7 bytes
// without the terminator.
constexpr char kOffline[] = "offline";

ConnectionSetup connection_setup(const LinkSettings &settings) {
  ConnectionSetup setup;
  setup.client_id = settings.client_id;
  // Message expiry, response topics, correlation data and the reason codes read below exist only
  // in version 5.
  setup.version = MqttVersion::V5;
  setup.reconnect_min = settings.reconnect_min;
  setup.reconnect_max = settings.reconnect_max;
  setup.keepalive = settings.keepalive;
  setup.max_packet_bytes = settings.max_packet_bytes;
  return setup;
}

// Payload format (UTF-8) and content type; a message expiry when given.
mosquitto_property *payload_properties(const char *content_type, std::uint32_t expiry = 0) {
  // libmosquitto allocates the list and the caller owns it: it must be freed with
  // mosquitto_property_free_all unless a call takes it over, as a successful will does. An expiry
  // of 0 leaves the property out, so the message does not expire.
  mosquitto_property *properties = nullptr;
  mosquitto_property_add_byte(&properties, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
  mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, content_type);
  if (expiry != 0) {
    mosquitto_property_add_int32(&properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, expiry);
  }
  return properties;
}

}  // namespace

// connection_ is built from settings_ and log_, so both must stay declared before it in the class.
// The three property lists are built once and reused for many publishes, which do not take
// ownership of them.
Link::Link(LinkSettings settings, CommandHandler on_command, Log log)
    : settings_(std::move(settings)),
      on_command_(std::move(on_command)),
      log_(std::move(log)),
      connection_(settings_.broker, connection_setup(settings_), log_) {
  json_properties_ = payload_properties("application/json");
  text_properties_ = payload_properties("text/plain");
  state_properties_ = payload_properties("application/json", kStateExpirySeconds);
}

Link::~Link() {
  // With no time allowed, the deadline has passed at once and turn finishes without sending the
  // queued events. The thread must have ended before the lists it publishes with are freed.
  if (thread_.joinable()) stop(std::chrono::milliseconds(0));
  mosquitto_property_free_all(&json_properties_);
  mosquitto_property_free_all(&text_properties_);
  mosquitto_property_free_all(&state_properties_);
}

void Link::reconfigure(const BrokerSettings &broker) {
  connection_.reconfigure(broker);
}

bool Link::offline_published() const {
  const std::lock_guard lock(mutex_);
  return offline_ok_;
}

void Link::start() {
  thread_ = std::thread([this] { run(); });
  // The thread is already running here; if the system refuses the scheduling, that is logged and
  // the link goes on without it.
  if (settings_.realtime) {
    if (const std::string refused = realtime_thread(thread_.native_handle()); !refused.empty())
      log_("--realtime: the network thread: " + refused);
  }
}

// Replaces a state of the same slot that was not sent yet. Like publish_event, it does not wake
// the network thread, so a caller can hand over several items and then call flush once.
void Link::publish_state(int slot, const std::string &topic, std::string payload) {
  const std::lock_guard lock(mutex_);
  states_[slot] = {topic, std::move(payload)};
}

void Link::publish_event(int slot, std::uint64_t sequence, std::string payload) {
  const std::lock_guard lock(mutex_);
  // Waiting notices take free places before the new event does. Say events 41 to 43 of a slot were
  // dropped and one place is free: the notice for 41 to 43 takes it, and event 44 finds the queue
  // full again and starts a new range. With two places free, 44 follows its notice.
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
    // The same range goes to three places: the summary for the log, the statistics, and the event
    // queue as a notice.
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
    // slot and dropped refer into this element, so it is erased only after their last use. erase
    // returns the next element, which is why the loop has no step of its own.
    it = dropped_.erase(it);
  }
  // Called even when no notice was added: pump comes through here too, so a line held back by the
  // time limit is still logged later without a new drop.
  log_drops(false);
}

void Link::log_drops(bool now) {
  if (unlogged_drops_.empty()) return;
  const auto time = Clock::now();
  // Held-back counts stay in unlogged_drops_ and keep adding up. Ranges 41 to 43 and 49 to 50
  // become one line: 5 events in 2 ranges between seq 41 and 50.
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
    // When full, the oldest waiting reply gives way to the new one.
    if (replies_.size() >= kReplyQueue) replies_.pop_front();
    replies_.push_back({std::move(topic), std::move(payload), std::move(correlation)});
  }
  wake();
}

void Link::flush() {
  wake();
}

void Link::wake() const {
  connection_.wake();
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
    // Replaces any earlier status, so that a reconnection during the stop cannot announce it
    // again. pump holds this entry back, and turn sends it after the events.
    retained_[settings_.status_topic] = {kOffline, true};
  }
  wake();
  // Joined without mutex_ held, since the network thread needs it to finish.
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mutex_);
  log_drops(true);
}

void Link::prepare(mosquitto *client) {
  // With a send window of 100 this allows 116, so a full window of events leaves 16 places for
  // retained topics and replies.
  mosquitto_max_inflight_messages_set(client, static_cast<unsigned>(kSendWindow + 16));
  mosquitto_property *will_properties = payload_properties("text/plain");
  // On success libmosquitto owns the properties and frees them with the client; only after a
  // failure are they freed here.
  if (mosquitto_will_set_v5(client, settings_.status_topic.c_str(), sizeof kOffline - 1, kOffline,
                            1, true, will_properties) != MOSQ_ERR_SUCCESS) {
    mosquitto_property_free_all(&will_properties);
  }
}

void Link::closed() {
  // Message ids are valid for one connection only. Kept ones could match an unrelated
  // acknowledgement on the next, so they are all dropped here.
  offline_mid_ = -1;
  in_flight_topics_.clear();
  refused_topics_.clear();
  const std::lock_guard lock(mutex_);
  stats_.connected = false;
  stats_.connected_since.clear();
  for (Event &event : events_) event.mid = 0;  // sent again on the next connection
}

void Link::refused(const std::string &topic, int reason, const char *what) {
  // insert reports whether the topic is new, so repeated refusals of a topic are logged once until
  // closed clears the set.
  if (!refused_topics_.insert(topic).second) return;
  log_(connection_.broker_text() + ": the broker refused " + what + " " + shown(topic) + ": " +
       mosquitto_reason_string(reason) + " (reason 0x" +
       [&] {
         char hex[8];
         std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(reason));
         return std::string(hex);
       }() +
       ")");
}

void Link::subscribed(int count, const int *granted) {
  for (int i = 0; i < count; ++i) {
    // In MQTT 5, codes from 0x80 up are failures; 0 to 2 are the granted QoS.
    if (granted[i] >= 0x80) refused(settings_.command_filter, granted[i], "the subscription to");
  }
}

std::string Link::connected(mosquitto *client) {
  if (!settings_.command_filter.empty()) {
    // Retain as published: a command that was published with the retain
    // flag arrives with it, also while the agent is subscribed.
    mosquitto_subscribe_v5(client, nullptr, settings_.command_filter.c_str(), 1,
                           MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
  }
  if (!settings_.identity_topic.empty()) {
    // Subscribed before pump republishes the topic, so the broker answers with the payload stored
    // before this connection. Without retain as published, the retain flag marks that stored copy,
    // while later live publishes arrive without it; received relies on the difference.
    mosquitto_subscribe_v5(client, nullptr, settings_.identity_topic.c_str(), 0, 0, nullptr);
  }
  const std::lock_guard lock(mutex_);
  stats_.connected = true;
  stats_.connected_since = quillon::utc_now();
  ++stats_.connects;
  for (auto &[topic, retained] : retained_) retained.dirty = true;
  return {};
}

void Link::published(int mid, int reason) {
  if (mid == offline_mid_) {
    // A refusal also counts as an answer and ends the wait in turn; offline_ok_ records whether it
    // was accepted.
    offline_acked_ = true;
    const std::lock_guard lock(mutex_);
    offline_ok_ = reason < 0x80;
  }
  if (const auto found = in_flight_topics_.find(mid); found != in_flight_topics_.end()) {
    if (reason >= 0x80) refused(found->second, reason, "a publish to");
    // This stays set across reconnections. Until it is set, a foreign payload on the topic may
    // simply be left from an earlier run and proves no takeover.
    if (reason < 0x80 && found->second == settings_.identity_topic) identity_acked_ = true;
    in_flight_topics_.erase(found);
    return;
  }
  const std::lock_guard lock(mutex_);
  for (Event &event : events_) {
    if (event.mid == mid && !event.acked) {
      if (reason >= 0x80) refused(settings_.event_topic(event.slot), reason, "a publish to");
      // A refused event is marked too, so it leaves the queue and is not sent again. Events are
      // removed only from the front: if the second of three is acknowledged first, it waits, and
      // leaves together with the first.
      event.acked = true;
      ++stats_.events_acked;
      break;
    }
  }
  while (!events_.empty() && events_.front().acked) events_.pop_front();
}

void Link::received(const mosquitto_message &message, const mosquitto_property *properties) {
  if (message.topic == settings_.identity_topic) {
    const std::string_view payload(static_cast<const char *>(message.payload),
                                   static_cast<std::size_t>(std::max(message.payloadlen, 0)));
    if (message.retain && identity_acked_ && !connection_.taken_over() &&
        payload.find(settings_.identity_mark) == std::string_view::npos) {
      connection_.note_taken_over();
      log_(connection_.broker_text() + ": another client with the client id \"" +
           settings_.client_id + "\" published " + message.topic +
           " since the last connection: it took the session over: is a second agent "
           "running with the same --id? Waiting the longest back-off between attempts");
    }
    return;
  }
  // An empty retained message is how a retained command is cleared: the
  // broker passes it on to the subscribers as well. It is no command.
  if (message.retain && message.payloadlen == 0) return;
  IncomingCommand command;
  command.topic = message.topic;
  command.retained = message.retain;
  if (message.payloadlen > 0) {
    command.payload.assign(static_cast<const char *>(message.payload),
                           static_cast<std::size_t>(message.payloadlen));
  }
  char *response = nullptr;
  // The call returns null when the property is absent, and response_topic then stays empty.
  // Otherwise it hands over an allocated copy that must be freed here.
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response, false) !=
      nullptr) {
    command.response_topic = response;
    free(response);  // NOLINT(cppcoreguidelines-no-malloc): libmosquitto allocates with malloc
  }
  void *correlation = nullptr;
  std::uint16_t length = 0;
  if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                     false) != nullptr) {
    // Assigned by length, because correlation data is binary and may contain zero bytes.
    command.correlation.assign(static_cast<const char *>(correlation), length);
    free(correlation);  // NOLINT(cppcoreguidelines-no-malloc)
  }
  // Runs on the network thread without mutex_ held, so the handler may call publish_reply, but
  // nothing is sent until it returns.
  on_command_(std::move(command));
}

void Link::pump(mosquitto *client, bool session) {
  std::vector<std::pair<std::string, std::string>> states;
  std::vector<std::pair<std::string, std::string>> retained;
  std::vector<Reply> replies;
  std::vector<std::pair<std::size_t, std::string>> events;  // index, topic
  {
    const std::lock_guard lock(mutex_);
    // Taken out even without a session, which is how states are dropped while the broker is away;
    // everything else stays queued.
    for (auto &[slot, state] : states_) states.push_back(std::move(state));
    states_.clear();
    if (!session) return;
    for (auto &[topic, value] : retained_) {
      if (value.dirty && !(stopping_ && topic == settings_.status_topic)) {
        retained.emplace_back(topic, value.payload);
        // Cleared under the lock, before sending: a payload stored during the send sets it again
        // and goes out in the next pump.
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
            client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true,
            topic == settings_.status_topic ? text_properties_ : json_properties_) ==
        MOSQ_ERR_SUCCESS) {
      in_flight_topics_[mid] = topic;
    }
  }
  for (const auto &[topic, payload] : states) {
    if (mosquitto_publish_v5(client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, false, state_properties_) == MOSQ_ERR_SUCCESS) {
      const std::lock_guard lock(mutex_);
      ++stats_.states_sent;
    }
  }
  for (const Reply &reply : replies) {
    // Each reply needs its own list because the correlation data differs; publishing does not take
    // it over, so it is freed after the call.
    mosquitto_property *properties = payload_properties("application/json");
    if (!reply.correlation.empty()) {
      mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA,
                                    reply.correlation.data(),
                                    static_cast<std::uint16_t>(reply.correlation.size()));
    }
    int mid = 0;
    if (mosquitto_publish_v5(client, &mid, reply.topic.c_str(),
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
    // A nonzero id means sent on this connection but not acknowledged. With 100 such events the
    // next one waits, and each acknowledgement makes room for one more.
    if (event.mid != 0) {
      ++in_flight;
      continue;
    }
    if (in_flight >= kSendWindow) break;
    const std::string topic = settings_.event_topic(event.slot);
    int mid = 0;
    if (mosquitto_publish_v5(client, &mid, topic.c_str(), static_cast<int>(event.payload.size()),
                             event.payload.data(), 1, false,
                             json_properties_) != MOSQ_ERR_SUCCESS) {
      // The event keeps id 0 and is tried again in the next pump. Stopping here rather than
      // skipping it keeps the events in order.
      break;
    }
    event.mid = mid;
    ++in_flight;
  }
}

void Link::run() {
  connection_.run(*this);
}

// While running, each turn is one pump. Once stopping, turns go on as Closing until the offline
// publish is answered, the deadline passes or the session is gone, and then finish.
BrokerConnection::Turn Link::turn(mosquitto *client, bool session) {
  bool stopping = false;
  bool events_pending = false;
  Clock::time_point deadline;
  {
    const std::lock_guard lock(mutex_);
    stopping = stopping_;
    deadline = stop_deadline_;
    events_pending = !events_.empty();
  }
  if (!stopping) {
    pump(client, session);
    return {};
  }
  // The queued events go first, then offline on the status topic; the
  // session ends once the broker acknowledged it, or at the deadline.
  if (client == nullptr || !session || Clock::now() >= deadline || offline_acked_)
    return {BrokerConnection::Next::Finish, {}};
  // events_pending was read at the start of this turn, so offline goes out only once the queue was
  // seen empty, and offline_sent_ keeps it to one attempt.
  if (!events_pending && !offline_sent_) {
    mosquitto_publish_v5(client, &offline_mid_, settings_.status_topic.c_str(), sizeof kOffline - 1,
                         kOffline, 1, true, text_properties_);
    offline_sent_ = true;
  }
  pump(client, session);
  return {BrokerConnection::Next::Closing, {}};
}

}  // namespace quillon::agent
