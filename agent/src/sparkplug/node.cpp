/*
 * Runs the agent's Sparkplug B side between two threads that meet at mutex_. The agent's feeds let
 * session_ make messages, put them in out_ and wake the network thread, whose turn() hands them to
 * mosquitto through pump(). Commands travel the other way: handle_message() decodes them and
 * queues a write in writes_, then process_writes() carries it out on the agent's thread and
 * reports the result through out_. A connection starts with prepare() and connected() and ends
 * with closed(), which empties out_. Module access and publishing run outside the lock, so neither
 * thread holds up the other meanwhile.
 */
#include "sparkplug/node.hpp"

#include <mosquitto.h>

#include <nlohmann/json.hpp>

#include "outside_text.hpp"
#include "quillon/json_input.hpp"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "unknown"
#endif

namespace quillon::agent::sparkplug {

namespace {

using Clock = std::chrono::steady_clock;

// A primary host's state is one small object: {"online":true,"timestamp":…}.
constexpr quillon::JsonLimits kStateLimits{4096, 4};
// How much of why a state was refused goes into the log line.
constexpr std::size_t kStateErrorBytes = 300;

ConnectionSetup connection_setup(const NodeSettings &settings) {
  ConnectionSetup setup;
  // A broker drops the older of two connections with the same client id; the suffix sets this one
  // apart from a client named by the node id alone.
  setup.client_id = "quillon-agent-" + settings.node_id + "-sparkplug";
  setup.version = MqttVersion::V311;
  setup.log_prefix = "sparkplug: ";
  setup.reconnect_min = settings.reconnect_min;
  setup.reconnect_max = settings.reconnect_max;
  setup.keepalive = settings.keepalive;
  return setup;
}

}  // namespace

NodeSettings node_settings(const Options &options) {
  NodeSettings settings;
  settings.broker = options.broker;
  settings.group = options.sparkplug.group;
  settings.node_id = options.id;
  settings.primary_host = options.sparkplug.primary_host;
  settings.version = QUILLON_VERSION;
  settings.read_only = options.read_only;
  settings.reconnect_min = options.reconnect_min;
  settings.reconnect_max = options.reconnect_max;
  return settings;
}

SlotSettings read_settings(const quillon::SlotInfo &module) {
  return quillon::slot_settings(module.slot);
}

std::optional<std::string> apply_write(const quillon::SlotInfo &module,
                                       const quillon::SlotChange &change) {
  try {
    quillon::apply_change(change, module);
  } catch (const quillon::ChangeRefused &refused) {
    return refused.problem.message;
  } catch (const quillon::Refusal &refusal) {
    return quillon::describe(refusal) + "; " + quillon::module_text(module);
  }
  return std::nullopt;
}

// The members are read here, not the parameters, which have been moved from. This relies on
// settings_ and log_ being declared before connection_ and session_.
Node::Node(NodeSettings settings, Write write, std::function<void()> wake_agent, Log log)
    : settings_(std::move(settings)),
      write_(std::move(write)),
      wake_agent_(std::move(wake_agent)),
      log_(std::move(log)),
      connection_(settings_.broker, connection_setup(settings_), log_),
      session_(settings_.group, settings_.node_id, settings_.version) {}

// Destroying a joinable std::thread ends the program, so a node still running is stopped here.
// With 0 ms a connected node sends NDEATH but does not wait for the acknowledgement.
Node::~Node() {
  if (thread_.joinable()) stop(std::chrono::milliseconds(0));
}

void Node::start() {
  thread_ = std::thread([this] { run(); });
}

void Node::stop(std::chrono::milliseconds timeout) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    stop_deadline_ = Clock::now() + timeout;
  }
  // Must come after the lock is released: turn() takes mutex_ to see stopping_, so a join holding
  // it would never return.
  wake();
  if (thread_.joinable()) thread_.join();
}

void Node::reconfigure(const BrokerSettings &broker) {
  connection_.reconfigure(broker);
}

NodeStats Node::stats() const {
  const std::lock_guard lock(mutex_);
  NodeStats stats = stats_;
  stats.connected = connected_;
  stats.born = session_.born();
  stats.bd_seq = session_.bd_seq();
  return stats;
}

void Node::wake() const {
  connection_.wake();
}

// Keeps the order in which the session made the messages: Sparkplug B numbers them, and a host
// takes a gap in the sequence for a loss.
void Node::queue(std::vector<Message> messages) {
  for (Message &message : messages) out_.push_back(std::move(message));
}

// When the settings cannot be read, the module is still announced, with default-made settings.
void Node::module_present(const quillon::SlotInfo &module) {
  SlotSettings settings;
  try {
    settings = read_settings(module);
  } catch (const quillon::Refusal &refusal) {
    log_("sparkplug: slot " + std::to_string(module.slot) + ": " + quillon::describe(refusal));
  }
  {
    const std::lock_guard lock(mutex_);
    queue(session_.module_present(module, settings, std::chrono::system_clock::now()));
  }
  wake();
}

void Node::module_gone(int slot) {
  {
    const std::lock_guard lock(mutex_);
    queue(session_.module_gone(slot, std::chrono::system_clock::now()));
  }
  wake();
}

void Node::reading(int slot, const std::array<quillon::ChannelReading, 3> &channels,
                   const std::array<std::optional<quillon::LineLevels>, 3> &lines) {
  const auto now = std::chrono::system_clock::now();
  {
    const std::lock_guard lock(mutex_);
    queue(session_.reading(slot, SlotReading{channels, lines}, now));
  }
  wake();
}

// Copies the module under the lock, reads its settings without it and locks again to hand them
// over. If the read is refused, the session keeps the settings it had.
void Node::settings_changed(int slot) {
  std::optional<quillon::SlotInfo> module;
  {
    const std::lock_guard lock(mutex_);
    module = session_.module(slot);
  }
  if (!module) return;
  try {
    const SlotSettings settings = read_settings(*module);
    const std::lock_guard lock(mutex_);
    queue(session_.settings(slot, settings, std::chrono::system_clock::now()));
  } catch (const quillon::Refusal &refusal) {
    log_("sparkplug: slot " + std::to_string(slot) + ": " + quillon::describe(refusal));
  }
  wake();
}

void Node::health(const NodeHealth &health) {
  {
    const std::lock_guard lock(mutex_);
    queue(session_.health(health, std::chrono::system_clock::now()));
  }
  wake();
}

// Takes writes one by one until the queue is empty. The module is looked up now, not on arrival,
// because it may have gone while the write waited.
void Node::process_writes() {
  while (true) {
    DeviceWrite write;
    std::optional<quillon::SlotInfo> module;
    {
      const std::lock_guard lock(mutex_);
      if (writes_.empty()) return;
      write = std::move(writes_.front());
      writes_.pop_front();
      module = session_.module(write.slot);
    }
    std::string names;
    for (const std::string &name : write.names) names += (names.empty() ? "" : ", ") + name;
    const std::string what =
        "sparkplug: DCMD slot" + std::to_string(write.slot) + " (" + names + ")";
    if (!module) {
      log_(what + " refused: the module is gone");
      continue;
    }
    // Called without mutex_, which is not recursive, so the write function may itself call a feed
    // such as settings_changed().
    if (const auto refused = write_(write.slot, write.change)) {
      log_(what + " refused: " + *refused);
    } else {
      log_(what + " done");
    }
    // What the module holds now, the written metrics reported whether they
    // changed or not (a refused write shows the value kept).
    SlotSettings settings;
    try {
      settings = read_settings(*module);
    } catch (const quillon::Refusal &refusal) {
      log_("sparkplug: slot " + std::to_string(write.slot) + ": " + quillon::describe(refusal));
      continue;
    }
    {
      const std::lock_guard lock(mutex_);
      queue(session_.settings(write.slot, settings, std::chrono::system_clock::now(), write.names));
    }
    wake();
  }
}

// Runs before connecting, since the will travels in the CONNECT packet. The NDEATH flags belong to
// one connection and start afresh with it.
void Node::prepare(mosquitto *client) {
  death_mid_ = -1;
  death_sent_ = false;
  death_acked_ = false;
  Message will;
  {
    const std::lock_guard lock(mutex_);
    will = session_.begin_connection();
  }
  mosquitto_will_set(client, will.topic.c_str(), static_cast<int>(will.payload.size()),
                     will.payload.data(), will.qos, will.retain);
}

// Unsent messages belong to the session that ended and are dropped; the next one begins with
// births. Clearing host_offline_ keeps the next connection from leaving at once. host_timestamp_
// and writes_ stay, so an old STATE is still recognised and waiting writes are still carried out.
void Node::closed() {
  const std::lock_guard lock(mutex_);
  connected_ = false;
  host_offline_ = false;
  out_.clear();
  session_.end_connection();
}

std::string Node::connected(mosquitto *client) {
  std::vector<std::string> filters;
  std::uint64_t bd_seq = 0;
  {
    const std::lock_guard lock(mutex_);
    filters.push_back(session_.topic("NCMD"));
    filters.push_back(session_.topic("DCMD", "+"));
    if (!settings_.primary_host.empty())
      filters.push_back("spBv1.0/STATE/" + settings_.primary_host);
    connected_ = true;
    ++stats_.connects;
    bd_seq = session_.bd_seq();
    // Without a primary host the births go out at once; with one, when it
    // says it is online.
    if (settings_.primary_host.empty()) queue(session_.births(std::chrono::system_clock::now()));
  }
  // The births queued above leave only with a later pump(), so the subscriptions are requested
  // first and a command answering a birth is not missed.
  for (const std::string &filter : filters) mosquitto_subscribe(client, nullptr, filter.c_str(), 1);
  return " as edge node " + settings_.group + "/" + settings_.node_id + ", bdSeq " +
         std::to_string(bd_seq) +
         (settings_.primary_host.empty() ? ""
                                         : "; waiting for primary host " + settings_.primary_host);
}

void Node::published(int mid, int /*reason*/) {
  // death_mid_ is -1 until NDEATH is sent, which matches no message id.
  if (mid == death_mid_) death_acked_ = true;
}

void Node::received(const mosquitto_message &message, const mqtt5__property * /*properties*/) {
  std::string payload;
  if (message.payloadlen > 0) {
    payload.assign(static_cast<const char *>(message.payload),
                   static_cast<std::size_t>(message.payloadlen));
  }
  handle_message(message.topic, payload);
}

void Node::handle_message(const std::string &topic, const std::string &payload) {
  if (!settings_.primary_host.empty() && topic == "spBv1.0/STATE/" + settings_.primary_host) {
    // Read as any JSON from outside is: a key given twice ("online" once
    // true, once false) is refused, not taken with the last one winning.
    const quillon::JsonInput input =
        quillon::read_json_input(payload, kStateLimits, "the primary host's state");
    if (!input) {
      log_("sparkplug: " + topic + " refused: " + shown(input.error->message, kStateErrorBytes));
      return;
    }
    const nlohmann::json &state = input.document;
    if (!state.is_object() || !state.contains("online") || !state["online"].is_boolean() ||
        !state.contains("timestamp") || !state["timestamp"].is_number_unsigned()) {
      log_("sparkplug: " + topic +
           " refused: a primary host's state is an object with \"online\" (true or false) and "
           "\"timestamp\" (ms since the epoch)");
      return;
    }
    const std::lock_guard lock(mutex_);
    // A STATE older than one already taken is stale (a retained message
    // overtaken by the host's newer one): ignored.
    const auto timestamp = state["timestamp"].get<std::uint64_t>();
    // An equal timestamp is accepted, because after a reconnect the broker delivers the same
    // retained STATE again. With 2000 taken, 1000 is ignored and 2000 counts once more.
    if (timestamp < host_timestamp_) {
      log_("sparkplug: " + topic + " older than the last one: ignored");
      return;
    }
    host_timestamp_ = timestamp;
    if (state["online"].get<bool>()) {
      if (!session_.born()) {
        log_("sparkplug: primary host " + settings_.primary_host + " is online: births");
        queue(session_.births(std::chrono::system_clock::now()));
      }
    } else if (session_.born()) {
      log_("sparkplug: primary host " + settings_.primary_host +
           " is offline: NDEATH and disconnecting");
      // Only a mark: turn() sends NDEATH and leaves. If no births were sent, an offline host
      // changes nothing and the node goes on waiting.
      host_offline_ = true;
    }
    return;
  }
  std::optional<Command> command;
  {
    const std::lock_guard lock(mutex_);
    command = session_.decode_command(topic, payload);
    if (!command) return;
    if (std::holds_alternative<Rebirth>(*command)) {
      // Before the births a request is ignored, so it cannot bring them out while the primary host
      // is still awaited.
      if (session_.born()) {
        log_("sparkplug: rebirth asked: NBIRTH and every DBIRTH again");
        queue(session_.births(std::chrono::system_clock::now()));
      }
      return;
    }
    if (auto *problem = std::get_if<CommandProblem>(&*command)) {
      log_("sparkplug: " + problem->message);
      // A negative slot means the problem belongs to no device; otherwise the named metrics are
      // reported again, so the host sees the values kept.
      if (problem->slot >= 0)
        queue(
            session_.report_again(problem->slot, problem->names, std::chrono::system_clock::now()));
      return;
    }
    if (settings_.read_only) {
      auto &write = std::get<DeviceWrite>(*command);
      log_("sparkplug: DCMD slot" + std::to_string(write.slot) +
           " refused: the agent is read-only (--read-only)");
      queue(session_.report_again(write.slot, write.names, std::chrono::system_clock::now()));
      return;
    }
    // With 63 writes waiting one more is taken; with 64 it is dropped with a log line and no
    // metric report.
    if (writes_.size() >= kWriteQueue) {
      log_("sparkplug: DCMD refused: too many writes waiting");
      return;
    }
    writes_.push_back(std::get<DeviceWrite>(std::move(*command)));
  }
  wake_agent_();
}

// Takes the whole queue in one swap, so the feeds can go on while it is published. The count
// covers messages the library accepted, not those acknowledged; one it refuses is not tried again.
void Node::pump(mosquitto *client) {
  std::deque<Message> out;
  {
    const std::lock_guard lock(mutex_);
    if (!connected_) return;
    out.swap(out_);
  }
  std::uint64_t published = 0;
  for (const Message &message : out) {
    if (mosquitto_publish(client, nullptr, message.topic.c_str(),
                          static_cast<int>(message.payload.size()), message.payload.data(),
                          message.qos, message.retain) == MOSQ_ERR_SUCCESS) {
      ++published;
    }
  }
  const std::lock_guard lock(mutex_);
  stats_.published += published;
}

void Node::run() {
  connection_.run(*this);
}

BrokerConnection::Turn Node::turn(mosquitto *client, bool session) {
  bool stopping = false;
  bool host_offline = false;
  Clock::time_point deadline;
  {
    const std::lock_guard lock(mutex_);
    stopping = stopping_;
    deadline = stop_deadline_;
    host_offline = host_offline_;
  }
  if ((stopping || host_offline) && client != nullptr && session) {
    pump(client);  // what was handed over before the stop goes first
    if (!death_sent_) {
      Message death;
      {
        const std::lock_guard lock(mutex_);
        death = session_.death();
      }
      // Stores the message id in death_mid_, by which published() recognises the acknowledgement.
      mosquitto_publish(client, &death_mid_, death.topic.c_str(),
                        static_cast<int>(death.payload.size()), death.payload.data(), death.qos,
                        death.retain);
      death_sent_ = true;
    }
    // Each turn answers Closing until the acknowledgement comes. Only a stop has a deadline: after
    // stop(2000 ms) the wait ends at 2 s, while for an offline host the time does not count.
    if (!death_acked_ && !(stopping && Clock::now() >= deadline))
      return {BrokerConnection::Next::Closing, {}};
    // A stop wins over an offline host: Leave is answered only when no stop was asked for,
    // otherwise Finish.
    if (!stopping)
      return {BrokerConnection::Next::Leave, "disconnected: the primary host is offline"};
    log_(death_acked_ ? "sparkplug: NDEATH published, disconnected"
                      : "sparkplug: disconnected (NDEATH not acknowledged)");
    return {BrokerConnection::Next::Finish, {}};
  }
  // Without a session there is nobody to send NDEATH to, so the stop needs no wait.
  if (stopping) return {BrokerConnection::Next::Finish, {}};
  if (!death_sent_) pump(client);
  return {};
}

}  // namespace quillon::agent::sparkplug
