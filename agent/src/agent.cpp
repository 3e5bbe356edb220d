/*
 * Drives the module slots and their MQTT traffic from one loop. run() opens the slots, creates the
 * link and announces what it found, then alternates between cycle(), which reads the slots and
 * publishes states and events, and a wait that also carries out queued commands. command_arrived()
 * runs on the network thread and touches no module: it queues a command, or answers it as busy,
 * and handle() executes it later in the loop. The queue, the counters and a pending reload are
 * shared under mutex_; slots_ and kept_ have no lock and belong to the thread in run().
 */
#include "agent.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

#include "commands.hpp"
#include "outside_text.hpp"
#include "quillon/change.hpp"
#include "quillon/latch_events.hpp"
#include "quillon/utc_time.hpp"
#include "realtime.hpp"

namespace quillon::agent {

namespace {

// What a command's packet holds besides the command: the fixed header, the
// topic, a response topic, correlation data and the other properties.
constexpr std::size_t kCommandPacketHeadroom = std::size_t{16} * 1024;
// The largest packet MQTT can declare (the remaining length's four bytes).
constexpr std::size_t kMaxMqttPacket = 268'435'455 + 5;

using nlohmann::json;

// Two 32-bit draws, each padded to eight hex digits, make 16 characters; the 17th byte holds the
// terminating zero. The padding keeps the length fixed when a draw is small: 0x2a becomes
// 0000002a.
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
  // With the prefix quillon/a/, the topic quillon/a/slot/3/cmd gives "3". The size test demands at
  // least one character between head and tail, which also keeps the length passed to substr below
  // from wrapping under zero.
  if (topic.size() <= head.size() + tail.size() || topic.rfind(head, 0) != 0 ||
      topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  return topic.substr(head.size(), topic.size() - head.size() - tail.size());
}

// The slot number of a topic level "0" to "7".
std::optional<int> slot_number(const std::string &level) {
  // Exactly one digit is accepted, so "8", "07" and an empty level all give nothing.
  if (level.size() == 1 && level[0] >= '0' && level[0] <= '7') return level[0] - '0';
  return std::nullopt;
}

// Why a response topic is refused, or nothing: it must be a plain topic
// (no wildcard) outside the agent's own tree and the broker's $ topics.
std::optional<std::string> response_topic_problem(const std::string &topic) {
  if (mosquitto_pub_topic_check2(topic.c_str(), topic.size()) != MOSQ_ERR_SUCCESS ||
      mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    return "it is not a plain topic (wildcards + and # are not allowed)";
  }
  // The slash in the prefix test keeps the match to whole levels: quillon/x is refused, quillon2/x
  // is not. The bare root level has no slash and is compared separately.
  if (topic.rfind("quillon/", 0) == 0 || topic == "quillon") {
    return "it lies in the quillon/ tree, where only agents publish";
  }
  // front() needs a non-empty topic; both callers test for an empty response topic before they
  // call.
  if (topic.front() == '$') return "it is a broker topic ($...)";
  return std::nullopt;
}

// A profile as the plain JSON of replies and events (its keys in the
// profile's order on the config topic only).
json profile_json(const quillon::Profile &profile) {
  return json::parse(quillon::to_json(profile).dump());
}

// A reply names the command it answers: its id (null where it could not be
// read) and its op where it could be read.
void name_command(json &reply, const std::variant<Command, CommandError> &parsed) {
  if (const auto *request = std::get_if<Command>(&parsed)) {
    reply["id"] = request->id;
    reply["op"] = request->op;
    return;
  }
  const auto &error = std::get<CommandError>(parsed);
  reply["id"] = error.id;
  if (!error.op.empty()) reply["op"] = error.op;
}

}  // namespace

std::string utc_now() {
  return quillon::utc_now();
}

bool RealPacer::wait_until(TimePoint deadline) {
  std::unique_lock lock(mutex_);
  // The predicate makes a wake() that came before this call count: pending_ is then already true
  // and the wait ends at once. It also filters out spurious wake-ups.
  woken_.wait_until(lock, deadline, [this] { return pending_; });
  const bool woken = pending_;
  // Cleared under the same lock, so several wakes before one wait are merged into a single true.
  // The caller must therefore handle all waiting work when woken, not one item per wake.
  pending_ = false;
  return woken;
}

void RealPacer::wake() {
  {
    // The flag is set under the mutex so that it cannot change between the waiter's test of the
    // predicate and its going to sleep, where the notification would be lost.
    const std::lock_guard lock(mutex_);
    pending_ = true;
  }
  woken_.notify_all();
}

// Members are initialised in the order of their declaration, options_ before prefix_. The prefix
// is built from the member options_.id, because the parameter has been moved from by then.
Agent::Agent(Options options, Pacer &pacer, Log log)
    : options_(std::move(options)),
      pacer_(pacer),
      log_(std::move(log)),
      run_id_(new_run_id()),
      prefix_("quillon/" + options_.id + "/") {}

// Asks the loop to end but does not wait for it: run() must have returned before the object is
// destroyed.
Agent::~Agent() {
  stop();
}

std::string Agent::topic(const std::string &rest) const {
  return prefix_ + rest;
}

AgentStats Agent::stats() const {
  // The mutex is not recursive, so a caller must not hold it, which goes for users such as
  // publish_health() and module_lost() too. link_ is null until run() creates it, and the link
  // figures then keep their defaults.
  const std::lock_guard lock(mutex_);
  AgentStats stats = stats_;
  stats.commands_queued = commands_.size();
  if (link_) stats.link = link_->stats();
  return stats;
}

void Agent::stop() {
  // The flag is set before the wake, so that the loop finds it when the wait ends. Called before
  // run(), it stays set: run() does its setup, skips the loop and shuts down.
  stop_ = true;
  pacer_.wake();
}

void Agent::reload(Options options) {
  {
    const std::lock_guard lock(mutex_);
    // Only stored here; the loop applies it in take_reload(). A second reload before that replaces
    // the first.
    reloaded_ = std::move(options);
  }
  pacer_.wake();
}

void Agent::take_reload() {
  std::optional<Options> fresh;
  {
    const std::lock_guard lock(mutex_);
    // The swap empties reloaded_, so one reload is handled once, and the comparing and logging
    // below run without the lock.
    fresh.swap(reloaded_);
  }
  if (!fresh || !link_) return;
  std::string later;
  // Collects the names of changed options for one log line: a new id and rate give "--id, --rate".
  // These options are not copied into options_, so a later reload that still differs from the
  // running values names them again.
  const auto note = [&later](bool differs, const char *name) {
    if (!differs) return;
    later += later.empty() ? "" : ", ";
    later += name;
  };
  note(fresh->id != options_.id, "--id");
  note(fresh->slots != options_.slots, "--slots");
  note(fresh->rate != options_.rate, "--rate");
  note(fresh->read_only != options_.read_only, "--read-only");
  note(fresh->event_queue != options_.event_queue, "--event-queue");
  note(fresh->reconnect_max != options_.reconnect_max, "--reconnect-max");
  note(fresh->restore_settings != options_.restore_settings, "--restore-settings");
  note(fresh->state_file != options_.state_file, "--state-file");
  if (!later.empty()) log_("reload: " + later + " changed; that takes effect at the next start");
  if (fresh->broker == options_.broker) {
    log_("reload: the broker settings are unchanged; the connection stays");
    return;
  }
  // Only the broker part is taken over. The topic prefix, the slots and the reading period were
  // derived from the other options at the start and would no longer agree with them.
  options_.broker = fresh->broker;
  log_("reload: the broker settings changed; connecting to " + options_.broker.address.host + ":" +
       std::to_string(options_.broker.address.port) + " anew");
  link_->reconfigure(options_.broker);
  if (sparkplug_) sparkplug_->reconfigure(options_.broker);  // Sparkplug B
}

// The pointer leads into slots_, which grows only during the setup in run(), so it stays valid
// throughout the loop.
Agent::Slot *Agent::find_slot(int number) {
  for (Slot &slot : slots_) {
    if (slot.number == number) return &slot;
  }
  return nullptr;
}

void Agent::publish_info(const Slot &slot, const std::string &why) {
  json info{{"run", run_id_}, {"time", utc_now()}, {"slot", slot.number}};
  // Whether the slot is announced as present follows from slot.module alone, so a caller must set
  // or reset it first. The reason is used just for an absent module; without one, a default text
  // goes out.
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

void Agent::publish_event(int slot, const json &event) {
  // Incremented before use, so a slot's numbers start at 1 in each run. The counter is atomic
  // because the link's drop notice draws from it on another thread. The slot number indexes the
  // array directly and must be below kSlotCount.
  const std::uint64_t seq = ++event_seq_[static_cast<std::size_t>(slot)];
  json message{{"run", run_id_}, {"seq", seq}, {"time", utc_now()}, {"slot", slot}};
  // Fields of the event replace the ones set above: detect_events() passes its own time, and that
  // one is sent.
  message.update(event);
  link_->publish_event(slot, seq, message.dump());
  const std::lock_guard lock(mutex_);
  ++stats_.events;
}

std::optional<quillon::Profile> Agent::settings_read_back(const Slot &slot) {
  if (!slot.module) return std::nullopt;
  try {
    quillon::Profile settings = quillon::read_profile(*slot.module);
    link_->publish_retained(topic("slot/" + std::to_string(slot.number) + "/config"),
                            quillon::to_json(settings).dump());
    // This overwrites the settings kept so far, so a caller that wants to compare with them must
    // copy them first, as module_found() does. If the module cannot be read, the line is not
    // reached and the old ones stay.
    kept_[slot.number] = settings;
    save_kept();
    return settings;
  } catch (const quillon::Refusal &refusal) {
    log_("slot " + std::to_string(slot.number) +
         ": settings not read: " + quillon::describe(refusal));
  } catch (const std::runtime_error &error) {
    log_("slot " + std::to_string(slot.number) + ": settings not read: " + error.what());
  }
  return std::nullopt;
}

void Agent::save_kept() {
  // Without the option nothing is written to disk, but kept_ is still maintained in memory, so
  // that a loss of settings during this run can be noticed and announced.
  if (!options_.restore_settings) return;
  const std::string error = save_kept_settings(options_.state_file, kept_);
  if (!error.empty()) log_(error);
}

// Compares the settings kept before with those the module holds now. Equal or unknown ones need
// nothing; a different module or a change made elsewhere is accepted as the new state; a module
// back at its power-up settings has lost the kept ones, which are then applied again or reported
// in an event.
void Agent::module_found(Slot &slot) {
  const std::string name = "slot " + std::to_string(slot.number);
  const auto kept = kept_.find(slot.number);
  std::optional<quillon::Profile> before;
  // Copied before settings_read_back(), which replaces the entry in kept_ with what the module
  // holds now.
  if (kept != kept_.end()) before = kept->second;
  std::optional<quillon::Profile> now = settings_read_back(slot);
  if (!before || !now || *before == *now) return;
  // A different generation or firmware means that another module is in the slot, and settings kept
  // for the former one must not be written to it.
  if (before->generation != now->generation || before->firmware != now->firmware) {
    log_(name + ": another module than the one whose settings were kept (" +
         quillon::module_text(*slot.module) + "); its own settings are kept from now on");
    return;
  }
  // Settings that differ from the kept ones without being the power-up ones were set on purpose by
  // someone else. The read-back above has already kept them, so there is nothing more to do.
  if (!at_power_up(*now)) {
    log_(name +
         ": the settings differ from the kept ones (changed elsewhere); the module's are "
         "kept from now on");
    return;
  }
  if (!options_.restore_settings) {
    log_(name +
         ": the module is back at its power-up settings: the plant's settings were lost "
         "(--restore-settings would apply them again)");
    // The event carries both sets because the lost one is no longer in kept_: the read-back has
    // replaced it there, and the config topic shows the module's present settings too.
    publish_event(slot.number, json{{"kind", "settings_lost"},
                                    {"lost", profile_json(*before)},
                                    {"config", profile_json(*now)}});
    return;
  }
  try {
    quillon::apply_change(quillon::profile_change(*before), *slot.module);
  } catch (const quillon::Refusal &refusal) {
    log_(name + ": the kept settings could not be restored: " + quillon::describe(refusal));
    // Reads again after the failed attempt, so that the config topic and kept_ show what the
    // module holds now.
    settings_read_back(slot);
    publish_event(slot.number, json{{"kind", "settings_lost"},
                                    {"lost", profile_json(*before)},
                                    {"error", quillon::describe(refusal)}});
    return;
  } catch (const quillon::ChangeRefused &refused) {
    log_(name + ": the kept settings could not be restored: " + refused.problem.message);
    publish_event(slot.number, json{{"kind", "settings_lost"},
                                    {"lost", profile_json(*before)},
                                    {"error", refused.problem.message}});
    return;
  }
  // The read-back before the restore published and kept the power-up settings; this one puts the
  // restored ones in their place. If it fails, the event's config is null.
  const auto restored = settings_read_back(slot);
  log_(name +
       ": the module was back at its power-up settings; the kept settings were applied "
       "again");
  publish_event(slot.number, json{{"kind", "settings_restored"},
                                  {"config", restored ? profile_json(*restored) : json()}});
  // The restore itself changed the module. The next reading becomes the new reference, so that the
  // difference is not reported as latch events.
  slot.detector.rebase();
}

void Agent::module_lost(Slot &slot, const std::string &reason) {
  log_(reason);
  // Reset before publish_info(), which would otherwise announce the slot as present.
  slot.module.reset();
  slot.presence.reset();
  slot.detector.rebase();
  // Converts seconds into cycles: at 10 readings/s, a module lost in cycle 500 is probed again in
  // cycle 510.
  slot.next_probe = stats().cycles + static_cast<std::uint64_t>(options_.rate * kProbeSeconds);
  publish_info(slot, reason);
}

LinkSettings Agent::link_settings() const {
  LinkSettings settings;
  settings.broker = options_.broker;
  settings.client_id = "quillon-agent-" + options_.id;
  settings.status_topic = topic("status");
  settings.identity_topic = topic("health");
  // Spelled as dump() writes the member, without a space after the colon, so that it occurs
  // literally in this run's health messages.
  settings.identity_mark = "\"run\":\"" + run_id_ + "\"";
  settings.realtime = options_.realtime;
  // Also when read-only: every command gets an answer.
  settings.command_filter = topic("slot/+/cmd");
  // A command larger than the agent reads is dropped by the broker; one
  // up to that size still gets its error reply.
  settings.max_packet_bytes = static_cast<std::uint32_t>(
      std::min<std::size_t>(options_.max_command_bytes + kCommandPacketHeadroom, kMaxMqttPacket));
  settings.event_queue = options_.event_queue;
  settings.reconnect_min = options_.reconnect_min;
  settings.reconnect_max = options_.reconnect_max;
  settings.event_topic = [this](int slot) {
    return topic("slot/" + std::to_string(slot) + "/event");
  };
  // Called on the link's thread, so it uses just the atomic counter and values fixed since the
  // start. Example: events 5 to 7 of a slot were dropped and 9 was the last number given; the
  // notice then has seq 10, count 3, first_seq 5 and last_seq 7.
  settings.drop_notice = [this](int slot, std::uint64_t count, std::uint64_t first,
                                std::uint64_t last) {
    // The notice takes the slot's next sequence number, so that every
    // number is an event, a dropped event of a notice, or a notice.
    const std::uint64_t seq = ++event_seq_[static_cast<std::size_t>(slot)];
    return json{{"run", run_id_},    {"seq", seq},     {"time", utc_now()},  {"slot", slot},
                {"kind", "dropped"}, {"count", count}, {"first_seq", first}, {"last_seq", last}}
        .dump();
  };
  return settings;
}

void Agent::publish_health(bool force) {
  const AgentStats now = stats();
  json drops = json::array();
  for (const DropRange &range : now.link.drops) {
    drops.push_back({{"slot", range.slot},
                     {"count", range.count},
                     {"first_seq", range.first},
                     {"last_seq", range.last}});
  }
  // The first connect is not a reconnect: three connects give 2. With none yet, the test avoids
  // subtracting from an unsigned zero.
  json health{{"connected_since",
               now.link.connected_since.empty() ? json(nullptr) : json(now.link.connected_since)},
              {"reconnects", now.link.connects > 0 ? now.link.connects - 1 : 0},
              {"events_dropped", now.link.events_dropped},
              {"drops", drops},
              {"commands_done", now.commands_done},
              {"commands_refused", now.commands_refused},
              {"read_only", options_.read_only}};
  // The text for the comparison is taken before run, time and event_queue are added. The time
  // differs at each call and the queue length may, so with them nearly every message would look
  // like a change.
  const std::string unchanged = health.dump();
  const auto time = pacer_.now();
  // A change 0.4 s after the last message is held back, and last_health_ stays as it was; a later
  // call therefore still sees the difference and publishes once a full second has passed.
  const auto since = time - last_health_time_;
  // On change, at most once a second (events dropped at every reading
  // change it at every reading); every kHealthSeconds in any case.
  const bool due = since >= std::chrono::seconds(kHealthSeconds) ||
                   (unchanged != last_health_ && since >= std::chrono::seconds(1));
  if (!force && !due) return;
  last_health_ = unchanged;
  last_health_time_ = time;
  health["run"] = run_id_;
  health["time"] = utc_now();
  health["event_queue"] = now.link.events_queued;
  link_->publish_retained(topic("health"), health.dump());
}

int Agent::run() {
  if (options_.realtime) {
    std::string refused = lock_memory();
    const std::string thread = realtime_thread(pthread_self());
    // Joins the two refusals with "; " only when both exist. A refusal is logged and the agent
    // carries on without the real-time settings.
    refused += refused.empty() || thread.empty() ? thread : "; " + thread;
    log_(refused.empty() ? "--realtime: reading and network threads at SCHED_FIFO priority " +
                               std::to_string(kRealtimePriority) + ", memory locked"
                         : "--realtime: the system refused " + refused);
  }
  if (options_.restore_settings) {
    std::string problem;
    // Loaded before the slots are announced, because module_found() compares against kept_. A
    // problem with the file is logged and does not stop the start.
    kept_ = load_kept_settings(options_.state_file, problem);
    if (!problem.empty()) log_(problem);
  }
  // Slots named in the options are served even when no module answers: next_probe is 0, so the
  // first cycle probes them again. Without a list, only slots that answer now are served until the
  // next start.
  if (options_.slots) {
    for (const int number : *options_.slots)
      slots_.push_back(Slot{number, open_module(number), std::nullopt, {}});
  } else {
    for (int number = 0; number < quillon::kSlotCount; ++number) {
      if (auto module = open_module(number))
        slots_.push_back(Slot{number, module, std::nullopt, {}});
    }
    if (slots_.empty()) {
      // The one failure that ends the agent: said as every program says one.
      log_("error: no module answers in slots 0 to 7: nothing to publish");
      return kExitFailure;
    }
  }

  // Created before the slots are announced, since publish_info() and module_found() publish
  // through it. It is started further down, and not at all when the JSON topics are left out.
  link_ = std::make_unique<Link>(
      link_settings(), [this](IncomingCommand command) { command_arrived(std::move(command)); },
      log_);
  link_->publish_retained(topic("status"), "online");
  std::string served;
  for (Slot &slot : slots_) {
    publish_info(slot);
    if (slot.module) module_found(slot);
    served += served.empty() ? "" : ",";
    served += std::to_string(slot.number);
  }
  if (options_.sparkplug.enabled()) {  // Sparkplug B: its own connection
    // The write callback uses slots_ and kept_ without a lock, so it may run only on the reading
    // thread; the loop calls process_writes() for that.
    sparkplug_ = std::make_unique<sparkplug::Node>(
        sparkplug::node_settings(options_),
        [this](int number, const quillon::SlotChange &change) -> std::optional<std::string> {
          // A DCMD write counts in the health figures like a JSON command.
          const auto counted = [this](std::optional<std::string> refused) {
            const std::lock_guard lock(mutex_);
            // A value in refused is the reason for a refusal; nothing means that the write was
            // done.
            ++(refused ? stats_.commands_refused : stats_.commands_done);
            return refused;
          };
          Slot *slot = find_slot(number);
          if (slot == nullptr || !slot->module)
            return counted("no module answers in slot " + std::to_string(number));
          // As before a JSON command: the module must still be the one
          // opened (the next cycle handles its loss).
          if (const auto presence = slot->presence->check();
              presence.state != quillon::PresenceCheck::State::Present) {
            return counted(presence.reason);
          }
          auto refused = sparkplug::apply_write(*slot->module, change);
          slot->detector.rebase();  // as after a JSON command
          // Read back also after a refused write, so that the config topic and kept_ follow what
          // the module really holds.
          settings_read_back(*slot);
          return counted(std::move(refused));
        },
        [this] { pacer_.wake(); }, log_);
    for (const Slot &slot : slots_) {
      if (slot.module) sparkplug_->module_present(*slot.module);
    }
    sparkplug_->start();
  }
  if (options_.sparkplug.json) {  // Sparkplug B: --no-json leaves the JSON topics out
    publish_health(true);
    link_->start();
  }
  log_("run " + run_id_ + ": slots " + served + " at " + std::to_string(options_.rate) +
       " readings/s as quillon/" + options_.id + (options_.read_only ? " (read-only)" : "") +
       (options_.restore_settings ? "; settings kept in " + options_.state_file : ""));

  const auto period = std::chrono::duration_cast<Pacer::TimePoint::duration>(
      std::chrono::duration<double>(1.0 / options_.rate));
  auto next = pacer_.now();
  while (!stop_) {
    cycle();
    // The deadline advances by whole periods instead of being set from the present time, so the
    // duration of a cycle does not add up to a drift.
    next += period;
    // With a period of 100 ms, a cycle that took 250 ms moves the deadline to now: the next
    // reading follows at once, and the missed ones are dropped.
    if (const auto now = pacer_.now(); next < now) next = now;  // overrun: no catching up
    while (!stop_) {
      // A wake leads back to waiting for the same deadline, so commands do not shift the reading
      // times. The queue is also looked through once when the deadline has passed, before the next
      // cycle.
      const bool woken = pacer_.wait_until(next);
      take_reload();
      process_commands();
      if (sparkplug_) sparkplug_->process_writes();  // Sparkplug B
      if (!woken) break;
    }
  }
  if (sparkplug_) sparkplug_->stop(std::chrono::seconds(2));  // Sparkplug B: NDEATH
  link_->stop(std::chrono::seconds(2));
  if (!options_.sparkplug.json) {
    log_("stopped");
  } else {
    log_(link_->offline_published() ? "stopped; offline published"
                                    : "stopped; offline not published (no broker acknowledged it)");
  }
  return kExitOk;
}

void Agent::cycle() {
  std::uint64_t cycle_number = 0;
  {
    const std::lock_guard lock(mutex_);
    cycle_number = ++stats_.cycles;
  }
  for (Slot &slot : slots_) {
    // A module found by a probe further down gets its presence check here in the following cycle,
    // when it is also read for the first time.
    if (slot.module && !slot.presence) slot.presence.emplace(*slot.module);
    if (slot.module) {
      read_slot(slot);
    } else if (cycle_number >= slot.next_probe) {
      slot.module = open_module(slot.number);
      // Set before the result is looked at, so an empty slot is probed about once a second and not
      // in every cycle.
      slot.next_probe = cycle_number + static_cast<std::uint64_t>(options_.rate * kProbeSeconds);
      if (slot.module) {
        log_("slot " + std::to_string(slot.number) + ": a module answers");
        publish_info(slot);
        module_found(slot);
        if (sparkplug_) sparkplug_->module_present(*slot.module);  // Sparkplug B
      }
    }
  }
  if (options_.sparkplug.json) publish_health(false);
  if (sparkplug_) {  // Sparkplug B: the health figures as node metrics
    const AgentStats s = stats();
    const bool json = options_.sparkplug.json;
    // Without the JSON topics the link is never started, so its figures are given as zero here.
    sparkplug_->health({std::nullopt, json && s.link.connects > 0 ? s.link.connects - 1 : 0,
                        json ? s.link.events_queued : 0, json ? s.link.events_dropped : 0,
                        s.commands_done, s.commands_refused, options_.read_only});
  }
  link_->flush();
}

void Agent::read_slot(Slot &slot) {
  const auto taken = pacer_.now();
  std::optional<Reading> taken_reading;
  try {
    taken_reading = read_module(*slot.module);
  } catch (const quillon::Refusal &refusal) {
    // Does not return yet: the refusal may come from a module that has gone, which the check below
    // finds out.
    log_("slot " + std::to_string(slot.number) + ": " + quillon::describe(refusal));
  }
  // The check comes after the reading: a module that went or was powered up
  // while it was taken is seen here, and its reading is not published (nor
  // passed off as latch events).
  const quillon::PresenceCheck::Result presence = slot.presence->check();
  switch (presence.state) {
    case quillon::PresenceCheck::State::Present:
      break;
    case quillon::PresenceCheck::State::PoweredUp:
      // Must come before module_powered_up(), which opens the slot anew. The detector learns of
      // the reset from the presence state; if the reading failed, an empty one stands in for it.
      detect_events(slot, taken_reading ? taken_reading->channels : quillon::SlotReading{},
                    presence.state, utc_now());
      module_powered_up(slot, presence.reason);
      return;
    case quillon::PresenceCheck::State::NotAnswering:
    case quillon::PresenceCheck::State::Replaced:
      module_lost(slot, presence.reason);
      if (sparkplug_) sparkplug_->module_gone(slot.number);  // Sparkplug B
      return;
  }
  // The module is present but refused the reading. Nothing is published and state_seq does not
  // advance, so a failed reading leaves no gap in the sequence.
  if (!taken_reading) return;
  const Reading &reading = *taken_reading;
  // One time stamp for the state and the events found in it, so that a subscriber can match them.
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
  detect_events(slot, reading.channels, presence.state, time);
  const std::lock_guard lock(mutex_);
  ++stats_.readings;
}

void Agent::module_powered_up(Slot &slot, const std::string &reason) {
  log_(reason);
  // Opening again sets the module up, so that the next check finds it
  // present; then the module is handled as one that came back.
  slot.presence.reset();
  slot.module = open_module(slot.number);
  if (!slot.module) {
    module_lost(slot, "slot " + std::to_string(slot.number) +
                          ": no module answers when the slot is opened again");
    if (sparkplug_) sparkplug_->module_gone(slot.number);  // Sparkplug B
    return;
  }
  // The old check belonged to the module as it was opened before; the reopened one needs its own.
  slot.presence.emplace(*slot.module);
  publish_info(slot);
  module_found(slot);
  if (sparkplug_) sparkplug_->settings_changed(slot.number);  // Sparkplug B: what it now holds
}

void Agent::detect_events(Slot &slot, const quillon::SlotReading &now,
                          quillon::PresenceCheck::State presence, const std::string &time) {
  for (const quillon::LatchEvent &event : slot.detector.feed(now, presence)) {
    publish_event(slot.number, json{{"time", time},
                                    {"channel", event.channel},
                                    {"kind", std::string(quillon::latch_event_key(event.kind))},
                                    {"value", event.value}});
  }
}

void Agent::command_arrived(IncomingCommand command) {
  {
    const std::lock_guard lock(mutex_);
    if (commands_.size() < kCommandQueue) {
      commands_.push_back(std::move(command));
      // An empty topic marks the command as queued and skips the busy reply below. With
      // kCommandQueue commands waiting, the next one keeps its topic and is answered here.
      command = {};
    }
  }
  if (!command.topic.empty()) {
    // The queue is full: answer at once, from the network thread.
    const auto level = command_slot(command.topic, prefix_).value_or("unknown");
    const auto slot = slot_number(level);
    if (!command.response_topic.empty() && response_topic_problem(command.response_topic)) {
      log_("a command's response topic \"" + shown(command.response_topic) +
           "\" is refused; no reply (the agent is busy)");
    } else {
      json reply{{"id", nullptr},
                 {"ok", false},
                 {"slot", slot ? json(*slot) : json(nullptr)},
                 {"field", nullptr},
                 {"error", "busy: too many commands waiting, try again"},
                 {"time", utc_now()}};
      // Parsed just to put the id and op into the reply, so that the sender can tell which command
      // was turned away; nothing is carried out.
      name_command(reply, parse_command(command.payload, options_.max_command_bytes));
      link_->publish_reply(command.response_topic.empty() ? topic("slot/" + level + "/reply")
                                                          : command.response_topic,
                           reply.dump(), command.correlation);
    }
    const std::lock_guard lock(mutex_);
    ++stats_.commands_refused;
    return;
  }
  pacer_.wake();
}

void Agent::process_commands() {
  bool any = false;
  while (true) {
    IncomingCommand command;
    {
      // Held only while one command is taken out: handle() locks the mutex itself, and the network
      // thread can add commands meanwhile. Those are handled in the same pass.
      const std::lock_guard lock(mutex_);
      if (commands_.empty()) break;
      command = std::move(commands_.front());
      commands_.pop_front();
    }
    handle(command);
    any = true;
  }
  if (any) {
    publish_health(false);
    link_->flush();
  }
}

// Checks from the outside in: response topic, retain flag, syntax, read-only mode, slot, presence,
// and fit for the module; then it executes. The first failing check decides the answer. After a
// refused response topic no reply is sent at all, since there is nowhere acceptable to send it.
void Agent::handle(const IncomingCommand &command) {
  const std::string slot_text = command_slot(command.topic, prefix_).value_or("unknown");
  const std::optional<int> number = slot_number(slot_text);
  const std::string where = "slot " + shown(slot_text);
  if (!command.response_topic.empty()) {
    if (const auto problem = response_topic_problem(command.response_topic)) {
      log_(where + ": a command was refused and not answered: its response topic \"" +
           shown(command.response_topic) + "\" is refused: " + *problem);
      const std::lock_guard lock(mutex_);
      ++stats_.commands_refused;
      return;
    }
  }
  const std::string reply_topic = command.response_topic.empty()
                                      ? topic("slot/" + slot_text + "/reply")
                                      : command.response_topic;
  json reply{{"id", nullptr}, {"ok", false}};
  bool done = false;
  // The command is counted before its reply goes out: whoever has the reply
  // finds it in the health figures.
  const auto send = [&] {
    reply["time"] = utc_now();
    {
      const std::lock_guard lock(mutex_);
      ++(done ? stats_.commands_done : stats_.commands_refused);
    }
    link_->publish_reply(reply_topic, reply.dump(), command.correlation);
  };
  // An error reply: id, op where it was read, slot, field (null for the
  // command as a whole) and the text.
  const auto refuse = [&](const std::string &field, const std::string &message) {
    reply["slot"] = number ? json(*number) : json(nullptr);
    reply["field"] = field.empty() ? json(nullptr) : json(field);
    reply["error"] = message;
    send();
  };

  // Parsed before the retain flag is looked at, so that this refusal can name the command's id and
  // op too.
  auto parsed = parse_command(command.payload, options_.max_command_bytes);
  const Command *request = std::get_if<Command>(&parsed);
  name_command(reply, parsed);
  // A broker delivers a retained message again at each new subscription, so such a command would
  // be repeated after every reconnect.
  if (command.retained) {
    log_(where +
         ": a command published with the retain flag was refused: retained commands are "
         "never carried out");
    refuse("",
           "the command was published with the retain flag: retained commands are never "
           "carried out; publish it without (and clear the retained one with an empty "
           "retained message)");
    return;
  }
  if (request == nullptr) {
    const auto &error = std::get<CommandError>(parsed);
    refuse(error.field, error.message);
    return;
  }
  if (options_.read_only) {
    refuse("", "read-only: this agent takes no command (it runs with --read-only)");
    return;
  }

  // A level that is not 0 to 7 becomes -1, which leads to the refusal below with the level as it
  // was received.
  Slot *slot = find_slot(number.value_or(-1));
  if (slot == nullptr) {
    std::string served;
    for (const Slot &s : slots_) {
      served += served.empty() ? "" : ", ";
      served += std::to_string(s.number);
    }
    refuse("slot", "slot " + shown(slot_text) +
                       " (in the topic) is not served by this agent: it serves " + served);
    return;
  }
  if (slot->module) {
    // A module that a probe found in the last cycle has no check yet; cycle() would create it only
    // in the next one.
    if (!slot->presence) slot->presence.emplace(*slot->module);
    try {
      slot->presence->require();
    } catch (const quillon::ModuleGone &gone) {
      // A power-up does not end the command: after the reset event and the reopening, it goes on
      // with the reopened module if that one answers. No reading was taken here, so the detector
      // gets an empty one.
      if (gone.state() == quillon::PresenceCheck::State::PoweredUp) {
        detect_events(*slot, quillon::SlotReading{}, gone.state(), utc_now());
        module_powered_up(*slot, gone.what());
      } else {
        module_lost(*slot, gone.what());
      }
    }
  }
  // Tested again because both branches above can leave the slot without a module.
  if (!slot->module) {
    refuse("slot", "no module answers in slot " + std::to_string(*number));
    return;
  }
  if (auto error = check_for_module(*request, *slot->module)) {
    refuse(error->field, error->message);
    return;
  }
  try {
    execute(*slot->module, request->action);
    // Set only after execute() has returned. If it throws, done and ok stay false, and send()
    // counts the command as refused.
    done = true;
    reply["ok"] = true;
    reply["slot"] = *number;
  } catch (const quillon::Refusal &refusal) {
    reply["slot"] = *number;
    reply["field"] = nullptr;
    reply["error"] = quillon::describe(refusal) + "; " + quillon::module_text(*slot->module);
  } catch (const quillon::ChangeRefused &refused) {
    reply["slot"] = *number;
    reply["field"] = refused.problem.field.empty() ? json(nullptr) : json(refused.problem.field);
    reply["error"] = refused.problem.message;
  }
  // A command that cleared or re-armed something is no latch event: the next
  // reading becomes the new reference.
  slot->detector.rebase();
  if (sparkplug_) sparkplug_->settings_changed(*number);  // Sparkplug B
  // Done after a refusal as well, and before send(), so that the reply shows the settings as they
  // are after the attempt. If they cannot be read, the reply has no config.
  if (const auto settings = settings_read_back(*slot)) reply["config"] = profile_json(*settings);
  send();
}

}  // namespace quillon::agent
