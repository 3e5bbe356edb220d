// quillon-agent's core: reads the served slots at the rate, publishes their
// states, finds latch events by comparing each reading with the one before,
// reports modules that stop answering or come back, and carries out the
// commands that arrive from the broker, all on one thread, so that a command
// never runs between two driver calls of a reading.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link.hpp"
#include "options.hpp"
#include "quillon/presence.hpp"
#include "quillon/profile.hpp"
#include "slot_access.hpp"
#include "sparkplug/node.hpp"  // Sparkplug B
#include "state_file.hpp"

namespace fuzzing {
struct AgentCommandProbe;
}  // namespace fuzzing

namespace quillon::agent {

// How the reading thread tells the time and waits for the next reading.
class Pacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Pacer() = default;
  virtual TimePoint now() = 0;
  // Waits until the deadline or until wake(); true when woken.
  virtual bool wait_until(TimePoint deadline) = 0;
  virtual void wake() = 0;
};

// The real clock.
class RealPacer final : public Pacer {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool wait_until(TimePoint deadline) override;
  void wake() override;

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;
};

struct AgentStats {
  std::uint64_t cycles = 0;
  std::uint64_t readings = 0;  // slot readings (one slot, three channels)
  std::uint64_t events = 0;
  std::uint64_t commands_done = 0;
  std::uint64_t commands_refused = 0;  // bad commands and driver refusals
  std::size_t commands_queued = 0;
  LinkStats link;
};

class Agent {
 public:
  using Log = std::function<void(const std::string &)>;

  Agent(Options options, Pacer &pacer, Log log);
  ~Agent();
  Agent(const Agent &) = delete;
  Agent &operator=(const Agent &) = delete;

  // Runs until stop(); returns the exit code (kExitFailure when no slot was
  // given and no module answers).
  int run();
  // From any thread, also before run() has started.
  void stop();
  // From any thread: options read anew (SIGHUP). New broker settings
  // (address, account, TLS) take effect at once: the JSON link and the
  // Sparkplug B node connect anew. The rest at the next start, as the log
  // says.
  void reload(Options options);

  const std::string &run_id() const { return run_id_; }
  std::string topic(const std::string &rest) const;
  AgentStats stats() const;

  static constexpr std::size_t kCommandQueue = 64;
  // Cycles between two probes of a slot whose module does not answer.
  static constexpr int kProbeSeconds = 1;
  // Seconds between two health messages when nothing changed (on a change:
  // one second at least).
  static constexpr int kHealthSeconds = 10;

  // Called after each reading with the slot, its state sequence number and
  // the steady time the reading was taken (for the latency benchmark).
  std::function<void(int slot, std::uint64_t seq, Pacer::TimePoint taken)> on_reading;

 private:
  // The command path's fuzz target opens the slots and hands commands to
  // handle() as run() and process_commands() do, without a broker.
  friend struct ::fuzzing::AgentCommandProbe;

  struct Slot {
    int number = 0;
    std::optional<SlotModule> module;
    std::optional<quillon::PresenceCheck> presence;  // while module is set
    quillon::LatchEventDetector detector;            // latch events and module resets
    std::uint64_t state_seq = 0;
    std::uint64_t next_probe = 0;  // cycle of the next probe while absent
  };

  void command_arrived(IncomingCommand command);
  void process_commands();
  void handle(const IncomingCommand &command);
  void take_reload();
  void cycle();
  void read_slot(Slot &slot);
  void detect_events(Slot &slot, const quillon::SlotReading &now,
                     quillon::PresenceCheck::State presence, const std::string &time);
  // The module was powered up since it was opened: the reset event, then the
  // slot opened again (setting the module up) and the path of a module that
  // comes back (module_found).
  void module_powered_up(Slot &slot, const std::string &reason);
  void publish_event(int slot, const nlohmann::json &event);
  void publish_info(const Slot &slot, const std::string &why = {});
  // Reads the slot's settings back, keeps them and publishes them as its
  // config; the settings, or nothing when they cannot be read.
  std::optional<quillon::Profile> settings_read_back(const Slot &slot);
  // A module found at start or found again: its settings against the kept
  // ones (restored, or announced as lost, after a power cycle).
  void module_found(Slot &slot);
  void module_lost(Slot &slot, const std::string &reason);
  void save_kept();
  void publish_health(bool force);
  LinkSettings link_settings() const;
  Slot *find_slot(int number);

  Options options_;
  Pacer &pacer_;
  Log log_;
  std::string run_id_;
  std::string prefix_;  // quillon/<id>/
  std::unique_ptr<Link> link_;
  std::unique_ptr<sparkplug::Node> sparkplug_;  // Sparkplug B, with --sparkplug-group
  std::vector<Slot> slots_;

  mutable std::mutex mutex_;  // guards commands_ and the counters below
  std::deque<IncomingCommand> commands_;
  std::optional<Options> reloaded_;
  std::atomic<bool> stop_{false};
  AgentStats stats_;

  // Event sequence numbers per slot; the link takes one for a notice of
  // dropped events, from its own thread.
  mutable std::array<std::atomic<std::uint64_t>, quillon::kSlotCount> event_seq_{};
  KeptSettings kept_;  // reading thread only
  std::string last_health_;
  Pacer::TimePoint last_health_time_{};
};

// ISO 8601 UTC with milliseconds and Z.
std::string utc_now();

}  // namespace quillon::agent
