// Commands on slot/<n>/cmd: JSON objects with the operations of quillon-cli.
// A command is parsed and every field checked (by the field rules quillon-cli
// uses) before any driver call; a bad one becomes an error naming the field.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillon/module.hpp"
#include "quillon/profile.hpp"

namespace quillon::agent {

struct SetAction {
  int channel = 0;
  std::optional<int> mode;
  std::optional<int> xor_value;
  std::optional<int> preset;
  std::optional<int> filter;
  std::optional<int> ext_trig_mode;
  std::optional<int> index_latch_enable;
};

struct TriggerAction {
  int channel = 0;
  std::optional<int> trigger_out;
  std::optional<int> first_trig_position;
  std::optional<int> trig_distance;
  std::optional<int> distance_selector;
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
  quillon::Profile profile;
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

// What the module in the slot does not have: a field of the other
// generation, an inversion above 1 on a Vorell, a profile made for another
// module.
std::optional<CommandError> check_for_module(const Command &command,
                                             const quillon::SlotInfo &module);

// Carries out a checked command on the module; throws quillon::Refusal.
void execute(const quillon::SlotInfo &module, const Action &action);

}  // namespace quillon::agent
