// Commands on slot/<n>/cmd: JSON objects with the operations of quillon-cli.
// A command is parsed and every field checked before any driver call; a bad
// one becomes an error that names the field.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "slot_access.hpp"

namespace quillon::agent {

struct SetAction {
  int channel = 0;
  std::optional<int> mode;
  std::optional<int> xor_value;
  std::optional<int> preset;
  std::optional<int> filter;
  std::optional<int> ext_trig_mode;
};

struct TriggerAction {
  int channel = 0;
  std::optional<bool> enable;
  std::optional<int> first;
  std::optional<int> distance;
  std::optional<int> selector;
};

struct ExtSignalAction {
  int signal = 0;
};

// reset, clear-index, clear-next: one channel, or all three.
struct ChannelAction {
  enum class Kind { Reset, ClearIndex, ClearNext };
  Kind kind = Kind::Reset;
  std::optional<int> channel;
};

struct ApplyAction {
  nlohmann::json profile;
};

using Action = std::variant<SetAction, TriggerAction, ExtSignalAction, ChannelAction, ApplyAction>;

struct Command {
  nlohmann::json id;  // echoed in the reply; null when not given
  std::string op;
  Action action;
};

struct CommandError {
  std::string field;  // the field at fault; empty for the payload as a whole
  std::string message;
  nlohmann::json id;  // the command's id where it could be read
};

// Checks size, UTF-8, JSON, the operation and every field.
std::variant<Command, CommandError> parse_command(std::string_view payload, std::size_t max_bytes);

// Carries out a checked command on the module; throws Refusal.
void execute(const SlotModule &module, const Action &action);

// "Rejected", "Failed" or "result N".
std::string result_name(int code);

}  // namespace quillon::agent
