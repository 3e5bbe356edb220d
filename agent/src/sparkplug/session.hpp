// The Sparkplug B side of quillon-agent without the network: topic names,
// the metrics of the node and of each slot's device, and the session rules.
//
// A Session is fed with what the agent knows (module present or gone, each
// reading, the settings, the agent's health) and answers with the messages
// to publish, in order, each payload already encoded:
//
//   - begin_connection() takes the next bdSeq (0..255, then 0) and gives
//     the NDEATH that becomes the connection's will;
//   - births() gives NBIRTH (seq 0, bdSeq, Node Control/Rebirth, the node's
//     metrics) and one DBIRTH per device that has a module, its first
//     reading and its settings; every metric there has a name and an alias;
//   - after the births, every change is reported by exception: NDATA and
//     DDATA hold only the metrics whose value changed, by alias, each with
//     the time of the reading it comes from; a module that goes gets DDEATH,
//     one that comes back DBIRTH;
//   - every message after NBIRTH carries the seq one more than the one
//     before it, 0..255 wrapping.
//
// Not thread-safe: the Node holds its lock around every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillon/change.hpp"
#include "quillon/fields.hpp"
#include "quillon/module.hpp"

namespace quillon::agent::sparkplug {

// Data type codes of Sparkplug B.
enum class DataType : std::uint32_t {
  Int32 = 3,
  Int64 = 4,
  UInt32 = 7,
  UInt64 = 8,
  Float = 9,
  Double = 10,
  Boolean = 11,
  String = 12,
  DateTime = 13,
};
const char *type_name(DataType type);

// A metric's value: null, a signed or unsigned integer, a float, a boolean
// or a string.
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, float, bool, std::string>;

struct MetricDef {
  std::string name;
  DataType type = DataType::Int32;
  std::string unit;  // the "engUnit" property; empty: none
  std::uint64_t alias = 0;
  // The setting a metric shows and writes (a row of the field table); null
  // for a reading or a property.
  const quillon::Field *setting = nullptr;
  int channel = -1;  // the channel a setting belongs to; -1 the slot
  bool writable() const { return setting != nullptr; }
};

// The agent's health figures, published as node metrics.
struct NodeHealth {
  std::optional<std::uint64_t> connected_since_ms;  // the JSON link's session, ms since the epoch
  std::uint64_t reconnects = 0;
  std::uint64_t event_queue = 0;
  std::uint64_t events_dropped = 0;
  std::uint64_t commands_done = 0;
  std::uint64_t commands_refused = 0;
  bool read_only = false;
  bool operator==(const NodeHealth &) const = default;
};

// One reading of a slot, as the agent takes it.
struct SlotReading {
  std::array<quillon::ChannelReading, 3> channels{};
  std::array<std::optional<quillon::LineLevels>, 3> lines{};
};

// A slot's settings as read back from the module.
using SlotSettings = quillon::SlotSettings;

struct Message {
  std::string topic;
  std::string payload;  // an encoded Payload
  int qos = 0;
  bool retain = false;
};

// The metrics of a slot's device for a module: the readings it has, the
// settings (writable), generation, firmware and present. Aliases are
// 1000 * (slot + 1) plus the metric's place.
std::vector<MetricDef> device_metrics(const quillon::SlotInfo &module);
// The node's metrics after bdSeq and Node Control/Rebirth (aliases 1 and 2).
std::vector<MetricDef> node_metrics();

std::uint64_t unix_ms(std::chrono::system_clock::time_point time);

// A command the node received, decoded.
struct Rebirth {};
struct DeviceWrite {
  int slot = 0;
  quillon::SlotChange change;
  std::vector<std::string> names;  // the metrics written
};
struct CommandProblem {
  std::string message;             // one line for the log
  int slot = -1;                   // a DCMD's slot, whose written metrics
  std::vector<std::string> names;  // are reported again unchanged
};
using Command = std::variant<Rebirth, DeviceWrite, CommandProblem>;

class Session {
 public:
  Session(std::string group, std::string node, std::string version);

  std::string topic(const std::string &type, const std::string &device = {}) const;
  static std::string device_name(int slot);
  // The slot of a device name "slot<N>", or nothing.
  static std::optional<int> device_slot(const std::string &device);

  // The NDEATH of the next connection (bdSeq one more than the last).
  Message begin_connection();
  // The NDEATH of the connection now (for a clean stop).
  Message death() const;
  std::uint64_t bd_seq() const { return bd_seq_; }
  // The connection is gone: nothing is born any more.
  void end_connection();
  // NBIRTH and the DBIRTH of each device ready for one.
  std::vector<Message> births(std::chrono::system_clock::time_point now);
  bool born() const { return born_; }

  // The feeds. Each returns what to publish now (nothing before births()).
  std::vector<Message> module_present(const quillon::SlotInfo &module, const SlotSettings &settings,
                                      std::chrono::system_clock::time_point time);
  std::vector<Message> module_gone(int slot, std::chrono::system_clock::time_point time);
  std::vector<Message> reading(int slot, const SlotReading &reading,
                               std::chrono::system_clock::time_point time);
  // `also`: metrics to report even when unchanged (those of a write).
  std::vector<Message> settings(int slot, const SlotSettings &settings,
                                std::chrono::system_clock::time_point time,
                                const std::vector<std::string> &also = {});
  std::vector<Message> health(const NodeHealth &health, std::chrono::system_clock::time_point time);
  // The named metrics of a device again, unchanged (after a refused write).
  std::vector<Message> report_again(int slot, const std::vector<std::string> &names,
                                    std::chrono::system_clock::time_point time);

  // An NCMD or DCMD; nothing for a topic that is neither of this node.
  std::optional<Command> decode_command(const std::string &topic, const std::string &payload) const;

  std::optional<quillon::SlotInfo> module(int slot) const;

 private:
  struct Device {
    std::optional<quillon::SlotInfo> module;
    std::vector<MetricDef> defs;
    std::vector<Value> current;
    std::vector<Value> reported;
    std::vector<std::uint64_t> stamps;
    bool have_reading = false;
    bool have_settings = false;
    bool born = false;
  };

  std::uint64_t next_seq();
  Message birth(int slot, Device &device, std::uint64_t now_ms);
  std::vector<Message> report(int slot, Device &device, std::uint64_t now_ms,
                              const std::vector<std::string> &also = {});
  std::vector<Message> maybe_birth(int slot, Device &device, std::uint64_t now_ms);
  static void set(Device &device, const std::string &name, Value value, std::uint64_t time);

  std::string group_;
  std::string node_;
  std::string version_;
  std::uint64_t bd_seq_ = 255;  // the first connection takes 0
  std::uint64_t seq_ = 0;
  bool born_ = false;
  std::vector<MetricDef> node_defs_;
  std::vector<Value> node_current_;
  std::vector<Value> node_reported_;
  std::vector<std::uint64_t> node_stamps_;
  std::map<int, Device> devices_;
};

}  // namespace quillon::agent::sparkplug
