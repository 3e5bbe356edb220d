#include "sparkplug/node.hpp"

#include <mosquitto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "network_step.hpp"
#include "tls_probe.hpp"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "unknown"
#endif

namespace quillon::agent::sparkplug {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kConnectTimeout{10};

std::string error_text(int rc) {
  return mqtt_error_text(rc);
}

// Login and TLS as the agent's JSON link has them: the broker's certificate
// must chain to the CA and name the host.
std::optional<std::string> configure(mosquitto *client, const NodeSettings &settings) {
  if (!settings.username.empty()) {
    mosquitto_username_pw_set(client, settings.username.c_str(),
                              settings.password.empty() ? nullptr : settings.password.c_str());
  }
  if (!settings.broker.tls) return std::nullopt;
  const auto text = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
  const int rc = mosquitto_tls_set(client, text(settings.cafile), text(settings.capath),
                                   text(settings.cert), text(settings.key), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return "TLS set-up failed: " + error_text(rc);
  mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
  mosquitto_tls_insecure_set(client, false);
  return std::nullopt;
}

}  // namespace

NodeSettings node_settings(const Options &options) {
  NodeSettings settings;
  settings.broker = options.broker;
  settings.username = options.username;
  settings.password = options.password;
  settings.cafile = options.cafile;
  settings.capath = options.capath;
  settings.cert = options.cert;
  settings.key = options.key;
  settings.group = options.sparkplug.group;
  settings.node_id = options.id;
  settings.primary_host = options.sparkplug.primary_host;
  settings.version = QUILLON_VERSION;
  settings.read_only = options.read_only;
  settings.reconnect_min = std::min(options.reconnect_min, options.reconnect_max);
  settings.reconnect_max = options.reconnect_max;
  return settings;
}

SlotSettings read_settings(const quillon::SlotInfo &module) {
  SlotSettings settings;
  for (int ch = 0; ch < quillon::kChannelCount; ++ch)
    settings.channels[static_cast<std::size_t>(ch)] = quillon::channel_settings(module.slot, ch);
  settings.ext_signal = quillon::ext_signal(module.slot);
  return settings;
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

Node::Node(NodeSettings settings, Write write, std::function<void()> wake_agent, Log log)
    : settings_(std::move(settings)),
      write_(std::move(write)),
      wake_agent_(std::move(wake_agent)),
      log_(std::move(log)),
      session_(settings_.group, settings_.node_id, settings_.version) {
  mosquitto_lib_init();
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  backoff_ = settings_.reconnect_min;
}

Node::~Node() {
  if (thread_.joinable()) stop(std::chrono::milliseconds(0));
  if (wake_fd_ >= 0) close(wake_fd_);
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
  changed_.notify_all();
  wake();
  if (thread_.joinable()) thread_.join();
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
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
}

void Node::queue(std::vector<Message> messages) {
  for (Message &message : messages) out_.push_back(std::move(message));
}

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

bool Node::open_connection() {
  last_error_.clear();
  death_mid_ = -1;
  death_acked_ = false;
  Message will;
  {
    const std::lock_guard lock(mutex_);
    will = session_.begin_connection();
  }
  const std::string id = "quillon-agent-" + settings_.node_id + "-sparkplug";
  client_ = mosquitto_new(id.c_str(), true, this);
  if (client_ == nullptr) {
    last_error_ = "cannot create a client: " + error_text(MOSQ_ERR_ERRNO);
    return false;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);  // small messages go out at once
  mosquitto_connect_callback_set(client_, &Node::on_connect);
  mosquitto_disconnect_callback_set(client_, &Node::on_disconnect);
  mosquitto_publish_callback_set(client_, &Node::on_publish);
  mosquitto_message_callback_set(client_, &Node::on_message);
  mosquitto_will_set(client_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                     will.payload.data(), will.qos, will.retain);
  if (auto problem = configure(client_, settings_)) {
    last_error_ = *problem;
    return false;
  }
  connect_started_ = Clock::now();
  const int rc = [&] {
    const auto turn = connect_turn();
    return mosquitto_connect_async(client_, settings_.broker.host.c_str(), settings_.broker.port,
                                   static_cast<int>(settings_.keepalive.count()));
  }();
  if (rc != MOSQ_ERR_SUCCESS) {
    last_error_ = error_text(rc);
    return false;
  }
  return true;
}

void Node::close_connection(const std::string &why) {
  if (client_ != nullptr) {
    mosquitto_destroy(client_);
    client_ = nullptr;
  }
  bool was_up = false;
  {
    const std::lock_guard lock(mutex_);
    was_up = connected_;
    connected_ = false;
    host_offline_ = false;
    out_.clear();
    session_.end_connection();
  }
  if (was_up || why != last_error_) {
    log_("sparkplug: broker " + settings_.broker.host + ":" +
         std::to_string(settings_.broker.port) + ": " + why + "; next attempt in " +
         std::to_string(backoff_.count()) + " ms");
  }
  last_error_ = why;
  retry_at_ = Clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, settings_.reconnect_max);
}

void Node::on_connect(mosquitto *client, void *self_ptr, int rc) {
  auto *self = static_cast<Node *>(self_ptr);
  if (rc != 0) {
    self->last_error_ = std::string("connection refused: ") + mosquitto_connack_string(rc);
    return;
  }
  self->backoff_ = self->settings_.reconnect_min;
  self->last_error_.clear();
  std::vector<std::string> filters;
  std::uint64_t bd_seq = 0;
  {
    const std::lock_guard lock(self->mutex_);
    filters.push_back(self->session_.topic("NCMD"));
    filters.push_back(self->session_.topic("DCMD", "+"));
    if (!self->settings_.primary_host.empty())
      filters.push_back("spBv1.0/STATE/" + self->settings_.primary_host);
    self->connected_ = true;
    ++self->stats_.connects;
    bd_seq = self->session_.bd_seq();
    // Without a primary host the births go out at once; with one, when it
    // says it is online.
    if (self->settings_.primary_host.empty())
      self->queue(self->session_.births(std::chrono::system_clock::now()));
  }
  for (const std::string &filter : filters) mosquitto_subscribe(client, nullptr, filter.c_str(), 1);
  self->log_("sparkplug: connected to " + self->settings_.broker.host + ":" +
             std::to_string(self->settings_.broker.port) + " as edge node " +
             self->settings_.group + "/" + self->settings_.node_id + ", bdSeq " +
             std::to_string(bd_seq) +
             (self->settings_.primary_host.empty()
                  ? ""
                  : "; waiting for primary host " + self->settings_.primary_host));
}

void Node::on_disconnect(mosquitto *, void *self_ptr, int rc) {
  auto *self = static_cast<Node *>(self_ptr);
  if (rc != 0 && self->last_error_.empty()) self->last_error_ = "disconnected";
}

void Node::on_publish(mosquitto *, void *self_ptr, int mid) {
  auto *self = static_cast<Node *>(self_ptr);
  if (mid == self->death_mid_) self->death_acked_ = true;
}

void Node::on_message(mosquitto *, void *self_ptr, const mosquitto_message *message) {
  auto *self = static_cast<Node *>(self_ptr);
  std::string payload;
  if (message->payloadlen > 0) {
    payload.assign(static_cast<const char *>(message->payload),
                   static_cast<std::size_t>(message->payloadlen));
  }
  self->handle_message(message->topic, payload);
}

void Node::handle_message(const std::string &topic, const std::string &payload) {
  if (!settings_.primary_host.empty() && topic == "spBv1.0/STATE/" + settings_.primary_host) {
    const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
    if (!state.is_object() || !state.contains("online") || !state["online"].is_boolean()) {
      log_("sparkplug: " + topic + " is not a primary host's state: ignored");
      return;
    }
    const std::lock_guard lock(mutex_);
    // A STATE older than one already taken is stale (a retained message
    // overtaken by the host's newer one): ignored.
    if (state.contains("timestamp") && state["timestamp"].is_number_unsigned()) {
      const auto timestamp = state["timestamp"].get<std::uint64_t>();
      if (timestamp < host_timestamp_) {
        log_("sparkplug: " + topic + " older than the last one: ignored");
        return;
      }
      host_timestamp_ = timestamp;
    }
    if (state["online"].get<bool>()) {
      if (!session_.born()) {
        log_("sparkplug: primary host " + settings_.primary_host + " is online: births");
        queue(session_.births(std::chrono::system_clock::now()));
      }
    } else if (session_.born()) {
      log_("sparkplug: primary host " + settings_.primary_host +
           " is offline: NDEATH and disconnecting");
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
      if (session_.born()) {
        log_("sparkplug: rebirth asked: NBIRTH and every DBIRTH again");
        queue(session_.births(std::chrono::system_clock::now()));
      }
      return;
    }
    if (auto *problem = std::get_if<CommandProblem>(&*command)) {
      log_("sparkplug: " + problem->message);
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
    if (writes_.size() >= kWriteQueue) {
      log_("sparkplug: DCMD refused: too many writes waiting");
      return;
    }
    writes_.push_back(std::get<DeviceWrite>(std::move(*command)));
  }
  wake_agent_();
}

void Node::pump() {
  std::deque<Message> out;
  {
    const std::lock_guard lock(mutex_);
    if (!connected_) return;
    out.swap(out_);
  }
  std::uint64_t published = 0;
  for (const Message &message : out) {
    if (mosquitto_publish(client_, nullptr, message.topic.c_str(),
                          static_cast<int>(message.payload.size()), message.payload.data(),
                          message.qos, message.retain) == MOSQ_ERR_SUCCESS) {
      ++published;
    }
  }
  const std::lock_guard lock(mutex_);
  stats_.published += published;
}

void Node::run() {
  backoff_ = settings_.reconnect_min;
  bool death_sent = false;
  while (true) {
    bool stopping = false;
    bool host_offline = false;
    bool connected = false;
    Clock::time_point deadline;
    {
      const std::lock_guard lock(mutex_);
      stopping = stopping_;
      deadline = stop_deadline_;
      host_offline = host_offline_;
      connected = connected_;
    }
    if ((stopping || host_offline) && client_ != nullptr && connected) {
      pump();  // what was handed over before the stop goes first
      if (!death_sent) {
        Message death;
        {
          const std::lock_guard lock(mutex_);
          death = session_.death();
        }
        mosquitto_publish(client_, &death_mid_, death.topic.c_str(),
                          static_cast<int>(death.payload.size()), death.payload.data(), death.qos,
                          death.retain);
        death_sent = true;
      }
      const bool give_up = stopping && Clock::now() >= deadline;
      if (death_acked_ || give_up) {
        mosquitto_disconnect(client_);
        mosquitto_loop_write(client_, 1);
        if (stopping) {
          log_(death_acked_ ? "sparkplug: NDEATH published, disconnected"
                            : "sparkplug: disconnected (NDEATH not acknowledged)");
          mosquitto_destroy(client_);
          client_ = nullptr;
          break;
        }
        death_sent = false;
        backoff_ = settings_.reconnect_min;
        close_connection("disconnected: the primary host is offline");
        continue;
      }
    } else if (stopping) {
      if (client_ != nullptr) mosquitto_destroy(client_);
      client_ = nullptr;
      break;
    }
    if (client_ == nullptr) {
      if (Clock::now() < retry_at_) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, retry_at_, [this] { return stopping_; });
        continue;
      }
      death_sent = false;
      if (!open_connection()) {
        close_connection(last_error_);
        continue;
      }
    }
    if (!death_sent) pump();

    const NetworkStep step = network_step(client_, wake_fd_, 200);
    if (step.poll_error != 0) {
      close_connection("poll failed: " + std::generic_category().message(step.poll_error));
      continue;
    }
    const int rc = step.rc;
    if (rc != MOSQ_ERR_SUCCESS) {
      const bool was_connected = stats().connected;
      std::string why = last_error_.empty() ? error_text(rc) : last_error_;
      if (rc == MOSQ_ERR_TLS ||
          (!was_connected && settings_.broker.tls && rc == MOSQ_ERR_CONN_LOST)) {
        why = "TLS failed: " + tls_problem(settings_.broker.host, settings_.broker.port,
                                           settings_.cafile, settings_.capath);
      }
      close_connection(was_connected ? "connection lost: " + why : why);
      continue;
    }
    if (!stats().connected && Clock::now() - connect_started_ > kConnectTimeout)
      close_connection(last_error_.empty() ? "no answer to CONNECT" : last_error_);
  }
}

}  // namespace quillon::agent::sparkplug
