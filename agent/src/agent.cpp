#include "agent.hpp"

#include <cstdio>
#include <ctime>
#include <random>

#include "commands.hpp"
#include "quillon/utc_time.hpp"

namespace quillon::agent {

namespace {

using nlohmann::json;

std::string new_run_id() {
  std::random_device random;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

// The slot level of quillon/<id>/slot/<n>/cmd, or nothing.
std::optional<std::string> command_slot(const std::string &topic, const std::string &prefix) {
  const std::string head = prefix + "slot/";
  const std::string tail = "/cmd";
  if (topic.size() <= head.size() + tail.size() || topic.rfind(head, 0) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  return topic.substr(head.size(), topic.size() - head.size() - tail.size());
}

}  // namespace

std::string utc_now() {
  return quillon::utc_now();
}

bool RealPacer::wait_until(TimePoint deadline) {
  std::unique_lock lock(mutex_);
  woken_.wait_until(lock, deadline, [this] { return pending_; });
  const bool woken = pending_;
  pending_ = false;
  return woken;
}

void RealPacer::wake() {
  {
    const std::lock_guard lock(mutex_);
    pending_ = true;
  }
  woken_.notify_all();
}

Agent::Agent(Options options, Pacer &pacer, Log log)
    : options_(std::move(options)),
      pacer_(pacer),
      log_(std::move(log)),
      run_id_(new_run_id()),
      prefix_("quillon/" + options_.id + "/") {}

Agent::~Agent() {
  stop();
}

std::string Agent::topic(const std::string &rest) const {
  return prefix_ + rest;
}

AgentStats Agent::stats() const {
  const std::lock_guard lock(mutex_);
  AgentStats stats = stats_;
  stats.commands_queued = commands_.size();
  if (link_) stats.link = link_->stats();
  return stats;
}

void Agent::stop() {
  stop_ = true;
  pacer_.wake();
}

Agent::Slot *Agent::find_slot(int number) {
  for (Slot &slot : slots_) {
    if (slot.number == number) return &slot;
  }
  return nullptr;
}

void Agent::publish_info(const Slot &slot, const std::string &why) {
  json info{{"run", run_id_}, {"time", utc_now()}, {"slot", slot.number}};
  if (slot.module) {
    info["present"] = true;
    info["generation"] = quillon::generation_name(slot.module->generation);
    info["firmware"] = slot.module->firmware;
  } else {
    info["present"] = false;
    info["reason"] = why.empty() ? "no module answers" : why;
  }
  link_->publish_retained(topic("slot/" + std::to_string(slot.number) + "/info"), info.dump());
}

void Agent::publish_config(const Slot &slot) {
  if (!slot.module) return;
  json config = settings_json(*slot.module);
  config["time"] = utc_now();
  link_->publish_retained(topic("slot/" + std::to_string(slot.number) + "/config"), config.dump());
}

int Agent::run() {
  if (options_.slots) {
    for (const int number : *options_.slots)
      slots_.push_back(Slot{number, open_module(number), std::nullopt, std::nullopt});
  } else {
    for (int number = 0; number < 8; ++number) {
      if (auto module = open_module(number))
        slots_.push_back(Slot{number, module, std::nullopt, std::nullopt});
    }
    if (slots_.empty()) {
      log_("no module answers in slots 0 to 7: nothing to publish");
      return kExitFailure;
    }
  }

  LinkSettings settings;
  settings.broker = options_.broker;
  settings.client_id = "quillon-agent-" + options_.id;
  settings.username = options_.username;
  settings.password = options_.password;
  settings.cafile = options_.cafile;
  settings.capath = options_.capath;
  settings.cert = options_.cert;
  settings.key = options_.key;
  settings.status_topic = topic("status");
  if (!options_.read_only) settings.command_filter = topic("slot/+/cmd");
  settings.event_queue = options_.event_queue;
  settings.reconnect_min = std::min(options_.reconnect_min, options_.reconnect_max);
  settings.reconnect_max = options_.reconnect_max;
  settings.event_topic = [this](int slot) {
    return topic("slot/" + std::to_string(slot) + "/event");
  };
  settings.drop_notice = [this](int slot, std::uint64_t count, std::uint64_t first,
                                std::uint64_t last) {
    return json{{"run", run_id_}, {"time", utc_now()},  {"slot", slot},    {"kind", "dropped"},
                {"count", count}, {"first_seq", first}, {"last_seq", last}}
        .dump();
  };
  link_ = std::make_unique<Link>(
      settings, [this](IncomingCommand command) { command_arrived(std::move(command)); }, log_);
  link_->publish_retained(topic("status"), "online");
  std::string served;
  for (const Slot &slot : slots_) {
    publish_info(slot);
    publish_config(slot);
    served += served.empty() ? "" : ",";
    served += std::to_string(slot.number);
  }
  if (options_.sparkplug.enabled()) {  // Sparkplug B: its own connection
    sparkplug_ = std::make_unique<sparkplug::Node>(
        sparkplug::node_settings(options_),
        [this](int number, const quillon::SlotChange &change) -> std::optional<std::string> {
          Slot *slot = find_slot(number);
          if (slot == nullptr || !slot->module)
            return "no module answers in slot " + std::to_string(number);
          auto refused = sparkplug::apply_write(*slot->module, change);
          slot->previous.reset();  // as after a JSON command
          publish_config(*slot);
          return refused;
        },
        [this] { pacer_.wake(); }, log_);
    for (const Slot &slot : slots_) {
      if (slot.module) sparkplug_->module_present(*slot.module);
    }
    sparkplug_->start();
  }
  if (options_.sparkplug.json) link_->start();  // Sparkplug B: --no-json
  log_("run " + run_id_ + ": slots " + served + " at " + std::to_string(options_.rate) +
       " readings/s as quillon/" + options_.id + (options_.read_only ? " (read-only)" : ""));

  const auto period = std::chrono::duration_cast<Pacer::TimePoint::duration>(
      std::chrono::duration<double>(1.0 / options_.rate));
  auto next = pacer_.now();
  while (!stop_) {
    cycle();
    next += period;
    if (const auto now = pacer_.now(); next < now) next = now;  // overrun: no catching up
    while (!stop_) {
      const bool woken = pacer_.wait_until(next);
      process_commands();
      if (sparkplug_) sparkplug_->process_writes();  // Sparkplug B
      if (!woken) break;
    }
  }
  if (sparkplug_) sparkplug_->stop(std::chrono::seconds(2));  // Sparkplug B: NDEATH
  link_->stop(std::chrono::seconds(2));
  log_("stopped; offline published");
  return kExitOk;
}

void Agent::cycle() {
  std::uint64_t cycle_number = 0;
  {
    const std::lock_guard lock(mutex_);
    cycle_number = ++stats_.cycles;
  }
  for (Slot &slot : slots_) {
    if (slot.module && !slot.presence) slot.presence.emplace(*slot.module);
    if (slot.module) {
      const quillon::PresenceCheck::Result presence = slot.presence->check();
      if (presence.state != quillon::PresenceCheck::State::Present) {
        log_(presence.reason);
        slot.module.reset();
        slot.presence.reset();
        slot.previous.reset();
        slot.next_probe = cycle_number + static_cast<std::uint64_t>(options_.rate * kProbeSeconds);
        publish_info(slot, presence.reason);
        if (sparkplug_) sparkplug_->module_gone(slot.number);  // Sparkplug B
        continue;
      }
      read_slot(slot);
    } else if (cycle_number >= slot.next_probe) {
      slot.module = open_module(slot.number);
      slot.next_probe = cycle_number + static_cast<std::uint64_t>(options_.rate * kProbeSeconds);
      if (slot.module) {
        log_("slot " + std::to_string(slot.number) + ": a module answers");
        publish_info(slot);
        publish_config(slot);
        if (sparkplug_) sparkplug_->module_present(*slot.module);  // Sparkplug B
      }
    }
  }
  if (sparkplug_) {  // Sparkplug B: the health figures as node metrics
    const AgentStats s = stats();
    const bool json = options_.sparkplug.json;
    sparkplug_->health({std::nullopt, json && s.link.connects > 0 ? s.link.connects - 1 : 0,
                        json ? s.link.events_queued : 0, json ? s.link.events_dropped : 0,
                        s.commands_done, s.commands_refused, options_.read_only});
  }
  link_->flush();
}

void Agent::read_slot(Slot &slot) {
  const auto taken = pacer_.now();
  Reading reading;
  try {
    reading = read_module(*slot.module);
  } catch (const quillon::Refusal &refusal) {
    log_("slot " + std::to_string(slot.number) + ": " + quillon::describe(refusal));
    return;
  }
  const std::string time = utc_now();
  ++slot.state_seq;
  const json state{{"run", run_id_},
                   {"seq", slot.state_seq},
                   {"time", time},
                   {"slot", slot.number},
                   {"channels", reading_json(reading)}};
  link_->publish_state(slot.number, topic("slot/" + std::to_string(slot.number) + "/state"),
                       state.dump());
  if (on_reading) on_reading(slot.number, slot.state_seq, taken);
  if (sparkplug_) sparkplug_->reading(slot.number, reading.channels, reading.lines);  // Sparkplug B
  detect_events(slot, reading, time);
  slot.previous = reading;
  const std::lock_guard lock(mutex_);
  ++stats_.readings;
}

void Agent::detect_events(Slot &slot, const Reading &now, const std::string &time) {
  if (!slot.previous) return;
  std::uint64_t found = 0;
  const auto emit = [&](std::size_t ch, const char *kind, std::int32_t value) {
    ++slot.event_seq;
    ++found;
    const json event{{"run", run_id_},      {"seq", slot.event_seq}, {"time", time},
                     {"slot", slot.number}, {"channel", ch},         {"kind", kind},
                     {"value", value}};
    link_->publish_event(slot.number, slot.event_seq, event.dump());
  };
  const auto changed = [](const std::optional<int> &before, const std::optional<int> &after) {
    return before && after && *before != *after;
  };
  for (std::size_t ch = 0; ch < now.channels.size(); ++ch) {
    const quillon::ChannelReading &before = slot.previous->channels[ch];
    const quillon::ChannelReading &after = now.channels[ch];
    if (changed(before.index_latched_position, after.index_latched_position)) {
      emit(ch, "index_latched", *after.index_latched_position);
    }
    if (changed(before.ext_trig_latched_position, after.ext_trig_latched_position)) {
      emit(ch, "ext_trig_latched", *after.ext_trig_latched_position);
    }
    if (changed(before.next_position, after.next_position))
      emit(ch, "next_moved", *after.next_position);
    if (before.latched && after.latched && *before.latched == 0 && *after.latched == 1) {
      emit(ch, "index_flag", after.position);
    }
  }
  if (found != 0) {
    const std::lock_guard lock(mutex_);
    stats_.events += found;
  }
}

void Agent::command_arrived(IncomingCommand command) {
  {
    const std::lock_guard lock(mutex_);
    if (commands_.size() < kCommandQueue) {
      commands_.push_back(std::move(command));
      command = {};
    }
  }
  if (!command.topic.empty()) {
    // The queue is full: answer at once, from the network thread.
    json reply{{"ok", false},
               {"error", "busy: too many commands waiting, try again"},
               {"time", utc_now()}};
    const auto slot = command_slot(command.topic, prefix_).value_or("unknown");
    link_->publish_reply(
        command.response_topic.empty() ? topic("slot/" + slot + "/reply") : command.response_topic,
        reply.dump(), command.correlation);
    const std::lock_guard lock(mutex_);
    ++stats_.commands_refused;
    return;
  }
  pacer_.wake();
}

void Agent::process_commands() {
  while (true) {
    IncomingCommand command;
    {
      const std::lock_guard lock(mutex_);
      if (commands_.empty()) return;
      command = std::move(commands_.front());
      commands_.pop_front();
    }
    handle(command);
  }
}

void Agent::handle(const IncomingCommand &command) {
  const std::string slot_text = command_slot(command.topic, prefix_).value_or("unknown");
  const std::string reply_topic = command.response_topic.empty()
                                      ? topic("slot/" + slot_text + "/reply")
                                      : command.response_topic;
  json reply{{"id", nullptr}, {"ok", false}};
  bool done = false;
  const auto send = [&] {
    reply["time"] = utc_now();
    link_->publish_reply(reply_topic, reply.dump(), command.correlation);
    const std::lock_guard lock(mutex_);
    ++(done ? stats_.commands_done : stats_.commands_refused);
  };

  auto parsed = parse_command(command.payload, options_.max_command_bytes);
  if (auto *error = std::get_if<CommandError>(&parsed)) {
    reply["id"] = error->id;
    reply["error"] = error->message;
    if (!error->field.empty()) reply["field"] = error->field;
    send();
    return;
  }
  const Command &request = std::get<Command>(parsed);
  reply["id"] = request.id;
  reply["op"] = request.op;

  Slot *slot = nullptr;
  int number = -1;
  if (slot_text.size() == 1 && slot_text[0] >= '0' && slot_text[0] <= '7')
    number = slot_text[0] - '0';
  slot = find_slot(number);
  if (slot == nullptr) {
    std::string served;
    for (const Slot &s : slots_) {
      served += served.empty() ? "" : ", ";
      served += std::to_string(s.number);
    }
    reply["field"] = "slot";
    reply["error"] =
        "slot " + slot_text + " (in the topic) is not served by this agent: it serves " + served;
    send();
    return;
  }
  reply["slot"] = number;
  if (!slot->module) {
    reply["field"] = "slot";
    reply["error"] = "no module answers in slot " + std::to_string(number);
    send();
    return;
  }
  if (auto error = check_for_module(request, *slot->module)) {
    if (!error->field.empty()) reply["field"] = error->field;
    reply["error"] = error->message;
    send();
    return;
  }
  try {
    execute(*slot->module, request.action);
    done = true;
    reply["ok"] = true;
  } catch (const quillon::Refusal &refusal) {
    reply["error"] = quillon::describe(refusal) + "; slot " + std::to_string(number) + " holds a " +
                     quillon::generation_name(slot->module->generation) + " with firmware " +
                     quillon::firmware_text(slot->module->firmware);
  }
  // A command that cleared or re-armed something is no latch event: the next
  // reading becomes the new reference.
  slot->previous.reset();
  if (sparkplug_) sparkplug_->settings_changed(number);  // Sparkplug B
  json config = settings_json(*slot->module);
  config["time"] = utc_now();
  link_->publish_retained(topic("slot/" + std::to_string(number) + "/config"), config.dump());
  reply["config"] = config;
  send();
}

}  // namespace quillon::agent
