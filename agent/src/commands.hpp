// Commands on slot/<n>/cmd: JSON objects with the operations of quillon-cli.
// A command is parsed and every field checked (by the field rules quillon-cli
// uses) before any driver call; a bad one becomes an error naming the field.
//
// set, trigger, ext-signal and apply become the shared SlotChange, checked
// against the module with check_change and made with apply_change, so that
// an agent command leaves a module as quillon-cli and a profile would.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillon/change.hpp"
#include "quillon/module.hpp"
#include "quillon/profile.hpp"

namespace quillon::agent {

// A command is at most this deep: the command object, a profile, its
// channel array and a channel's object are four levels.
inline constexpr std::size_t kMaxCommandDepth = 8;

// set, trigger, ext-signal, apply: a change of the slot's settings. An
// apply also keeps its profile, to say why it does not fit a module.
struct ChangeAction {
  quillon::SlotChange change;
  std::optional<quillon::Profile> profile;
};

// reset, clear-index, clear-next: one channel, or all three.
struct ChannelAction {
  enum class Kind { Reset, ClearIndex, ClearNext };
  Kind kind = Kind::Reset;
  std::optional<int> channel;
};

using Action = std::variant<ChangeAction, ChannelAction>;

struct Command {
  nlohmann::json id;  // echoed in the reply; null when not given
  std::string op;
  Action action;
};

struct CommandError {
  std::string field;    // the field at fault; empty for the payload as a whole
  std::string message;  // one line
  nlohmann::json id;    // the command's id where it could be read, else null
  std::string op;       // the command's op where it could be read, else empty
};

// Checks size, UTF-8, JSON (duplicate keys, nesting, numbers beyond a
// double: quillon::read_json_input, with the byte limit given and
// kMaxCommandDepth), the operation and every field.
std::variant<Command, CommandError> parse_command(std::string_view payload, std::size_t max_bytes);

// What the module in the slot does not have: a field of the other
// generation, an inversion above 1 on a Vorell, a profile made for another
// module. Calls no driver function.
std::optional<CommandError> check_for_module(const Command &command,
                                             const quillon::SlotInfo &module);

// Carries out a checked command on the module; throws quillon::Refusal (or
// quillon::ChangeRefused).
void execute(const quillon::SlotInfo &module, const Action &action);

}  // namespace quillon::agent
