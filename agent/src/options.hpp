// Options of quillon-agent, from the command line and from the config file
// given by --config (the same keys, TOML or INI syntax). Every value is
// checked here, before the agent touches a module or the network.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "broker_settings.hpp"
#include "sparkplug/cli_options.hpp"  // Sparkplug B

namespace quillon::agent {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // no module to serve
inline constexpr int kExitUsage = 2;    // a bad option; nothing was started

struct Options {
  BrokerSettings broker;                  // mqtt://localhost:1883 by default
  std::string id;                         // controller id, one topic level
  std::optional<std::vector<int>> slots;  // every answering slot when absent
  int rate = 10;                          // readings per second, 1 to 50
  bool read_only = false;
  std::size_t event_queue = 10000;  // events held while the broker is away
  std::chrono::milliseconds reconnect_min{500};
  std::chrono::milliseconds reconnect_max{30000};
  std::size_t max_command_bytes = 4096;
  // Give a module that comes back at its power-up settings the settings kept
  // in the state file.
  bool restore_settings = false;
  // SCHED_FIFO for the reading and network threads, and locked memory.
  bool realtime = false;
  std::string state_file;                 // default /var/lib/quillon-agent/<id>.json
  sparkplug::SparkplugOptions sparkplug;  // Sparkplug B; also --json
};

// Where the settings are kept by default.
std::string default_state_file(const std::string &id);

struct HelpText {
  std::string text;
};
// --version: the program's and the driver library's versions.
struct VersionText {
  std::string text;
};
struct UsageError {
  std::string message;  // one line, never holds the password
};
using ParseResult = std::variant<Options, HelpText, VersionText, UsageError>;

// args excludes the program name. `hostname` is the default controller id.
ParseResult parse_options(const std::vector<std::string> &args, const std::string &hostname);

// mqtt://host[:port] or mqtts://host[:port]; an error message otherwise.
std::variant<BrokerAddress, std::string> parse_broker(const std::string &url);

// "0,2,5" or "0-3" or a mix; an error message otherwise.
std::variant<std::vector<int>, std::string> parse_slots(const std::string &text);

// A controller id is one MQTT topic level: 1 to 64 characters of letters,
// digits, '-', '_' and '.'. An error message, or nothing when it is valid.
std::optional<std::string> check_id(const std::string &id);

}  // namespace quillon::agent
