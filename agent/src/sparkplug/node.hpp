// quillon-agent as a Sparkplug B edge node: its own MQTT 3.1.1 connection
// (broker_connection.hpp; its will is the node's NDEATH, so it cannot share
// the JSON link's), on its own network thread, with the agent's broker
// settings, which a SIGHUP may change as it changes the JSON link's.
//
// The agent feeds it from its reading thread: a module present or gone,
// each reading, settings changed by a JSON command, the health figures. A
// DCMD write is queued and carried out on the agent's thread when the agent
// calls process_writes(): the node hands the change to the agent's write
// function (which checks and applies it the way a JSON command is), reads
// the settings back and reports the metrics written, changed or not.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_connection.hpp"
#include "options.hpp"
#include "quillon/change.hpp"
#include "quillon/module.hpp"
#include "sparkplug/session.hpp"

struct mosquitto;
struct mosquitto_message;

namespace fuzzing {
struct SparkplugProbe;
}  // namespace fuzzing

namespace quillon::agent::sparkplug {

struct NodeSettings {
  BrokerSettings broker;
  std::string group;
  std::string node_id;
  std::string primary_host;  // empty: births at once after connecting
  std::string version;
  bool read_only = false;  // DCMD writes refused
  std::chrono::milliseconds reconnect_min{500};
  std::chrono::milliseconds reconnect_max{30000};
  std::chrono::seconds keepalive{15};
};

// The node's settings from the agent's options.
NodeSettings node_settings(const Options &options);

// The settings of a slot as read back from the module (driver calls on the
// caller's thread). Throws quillon::Refusal.
SlotSettings read_settings(const quillon::SlotInfo &module);

// Checks and applies a change the way every program does: nothing, or why
// it was refused (one line).
std::optional<std::string> apply_write(const quillon::SlotInfo &module,
                                       const quillon::SlotChange &change);

struct NodeStats {
  bool connected = false;
  bool born = false;
  std::uint64_t connects = 0;
  std::uint64_t bd_seq = 0;
  std::uint64_t published = 0;
};

class Node final : private BrokerConnection::Owner {
 public:
  // Makes a DCMD's change on the slot's module: nothing, or the refusal.
  using Write = std::function<std::optional<std::string>(int slot, const quillon::SlotChange &)>;
  using Log = std::function<void(const std::string &)>;

  Node(NodeSettings settings, Write write, std::function<void()> wake_agent, Log log);
  ~Node();
  Node(const Node &) = delete;
  Node &operator=(const Node &) = delete;

  void start();
  // Publishes NDEATH (waiting for the broker's acknowledgement at most
  // `timeout`) and disconnects cleanly.
  void stop(std::chrono::milliseconds timeout);
  // Connects again with these broker settings: the old session ends with
  // its will (NDEATH), the next one is born anew.
  void reconfigure(const BrokerSettings &broker);

  // The feeds, from the agent's reading thread. module_present and
  // settings_changed read the settings from the module.
  void module_present(const quillon::SlotInfo &module);
  void module_gone(int slot);
  void reading(int slot, const std::array<quillon::ChannelReading, 3> &channels,
               const std::array<std::optional<quillon::LineLevels>, 3> &lines);
  void settings_changed(int slot);
  void health(const NodeHealth &health);
  // Carries out the DCMD writes that arrived, on the caller's thread.
  void process_writes();

  NodeStats stats() const;

  static constexpr std::size_t kWriteQueue = 64;

 private:
  // The fuzz target of NCMD, DCMD and STATE hands payloads to
  // handle_message() as received() does, without a broker.
  friend struct ::fuzzing::SparkplugProbe;

  void queue(std::vector<Message> messages);  // with mutex_ held
  void run();
  void pump(mosquitto *client);
  void wake() const;
  void handle_message(const std::string &topic, const std::string &payload);

  // The connection's calls, on the network thread.
  BrokerConnection::Turn turn(mosquitto *client, bool session) override;
  void prepare(mosquitto *client) override;
  std::string connected(mosquitto *client) override;
  void closed() override;
  void published(int mid, int reason) override;
  void received(const mosquitto_message &message, const mqtt5__property *properties) override;

  // Its broker settings are those of the start; the connection holds the
  // current ones.
  const NodeSettings settings_;
  Write write_;
  std::function<void()> wake_agent_;
  Log log_;
  BrokerConnection connection_;

  mutable std::mutex mutex_;  // guards everything below it
  Session session_;
  std::deque<Message> out_;
  std::deque<DeviceWrite> writes_;
  bool connected_ = false;
  bool host_offline_ = false;         // the primary host said offline: disconnect
  std::uint64_t host_timestamp_ = 0;  // of the newest STATE taken
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;
  NodeStats stats_;

  // Network thread only.
  int death_mid_ = -1;
  bool death_sent_ = false;
  bool death_acked_ = false;
  std::thread thread_;
};

}  // namespace quillon::agent::sparkplug
