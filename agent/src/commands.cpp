#include "commands.hpp"

#include <initializer_list>
#include <regex>
#include <utility>
#include <vector>

#include "quillon/driver_calls.hpp"
#include "quillon/fields.hpp"
#include "quillon/json_input.hpp"

namespace quillon::agent {

namespace {

using nlohmann::json;
namespace field = quillon::field;

struct Bad {
  std::string field;
  std::string message;
};

const char *const kOperations[] = {"set",         "trigger",    "ext-signal", "reset",
                                   "clear-index", "clear-next", "apply"};

std::string operation_list() {
  std::string list;
  for (const char *op : kOperations) {
    list += list.empty() ? "" : ", ";
    list += op;
  }
  return list;
}

std::string type_name(const json &value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// Only the fields the operation knows, besides "op" and "id".
void only_fields(const json &command, const std::string &op,
                 std::initializer_list<const char *> allowed) {
  for (const auto &[name, value] : command.items()) {
    if (name == "op" || name == "id") continue;
    bool known = false;
    for (const char *key : allowed) known = known || name == key;
    if (!known) {
      std::string list;
      for (const char *key : allowed) {
        list += list.empty() ? "" : ", ";
        list += key;
      }
      std::string message = "unknown field \"";
      message += name;
      message += "\" for ";
      message += op;
      message += ": it takes ";
      message += list.empty() ? std::string("no other field") : list;
      throw Bad{name, message};
    }
  }
}

// A field checked by the rule quillon-cli uses for the same value.
std::optional<int> optional_field(const json &command, const quillon::Field &rule) {
  const std::string key(rule.key);
  const auto found = command.find(key);
  if (found == command.end()) return std::nullopt;
  const auto checked = quillon::check(rule, *found, key);
  if (!checked) throw Bad{key, checked.error()};
  return *checked;
}

int required_field(const json &command, const quillon::Field &rule) {
  const auto value = optional_field(command, rule);
  if (!value) throw Bad{std::string(rule.key), quillon::required_message(rule)};
  return *value;
}

Action parse_action(const json &command, const std::string &op) {
  if (op == "set") {
    only_fields(
        command, op,
        {"channel", "mode", "xor", "preset", "filter", "ext_trig_mode", "index_latch_enable"});
    ChangeAction set;
    const int ch = required_field(command, field::kChannel);
    quillon::ChannelChange &change = set.change.channel(ch);
    change.mode = optional_field(command, field::kMode);
    change.xor_value = optional_field(command, field::kXor);
    change.preset = optional_field(command, field::kPreset);
    change.filter = optional_field(command, field::kFilter);
    change.ext_trig_mode = optional_field(command, field::kExtTrigMode);
    change.index_latch_enable = optional_field(command, field::kIndexLatchEnable);
    if (change.empty()) {
      throw Bad{"",
                "set needs at least one of mode, xor, preset, filter, ext_trig_mode, "
                "index_latch_enable"};
    }
    return set;
  }
  if (op == "trigger") {
    only_fields(
        command, op,
        {"channel", "trigger_out", "first_trig_position", "trig_distance", "distance_selector"});
    ChangeAction trigger;
    const int ch = required_field(command, field::kChannel);
    quillon::ChannelChange &change = trigger.change.channel(ch);
    change.trigger_out = optional_field(command, field::kTriggerOut);
    change.first_trig_position = optional_field(command, field::kFirstTrigPosition);
    change.trig_distance = optional_field(command, field::kTrigDistance);
    change.distance_selector = optional_field(command, field::kDistanceSelector);
    if (change.empty()) {
      throw Bad{"",
                "trigger needs at least one of trigger_out, first_trig_position, "
                "trig_distance, distance_selector"};
    }
    return trigger;
  }
  if (op == "ext-signal") {
    only_fields(command, op, {"ext_signal"});
    ChangeAction signal;
    signal.change.ext_signal = required_field(command, field::kExtSignal);
    return signal;
  }
  if (op == "reset" || op == "clear-index" || op == "clear-next") {
    only_fields(command, op, {"channel"});
    ChannelAction action;
    action.kind = op == "reset"         ? ChannelAction::Kind::Reset
                  : op == "clear-index" ? ChannelAction::Kind::ClearIndex
                                        : ChannelAction::Kind::ClearNext;
    action.channel = optional_field(command, field::kChannel);
    return action;
  }
  // apply
  only_fields(command, op, {"profile"});
  const auto profile = command.find("profile");
  if (profile == command.end()) {
    throw Bad{"profile", "profile is required: a configuration profile object"};
  }
  const auto parsed = quillon::profile_from_json(*profile);
  if (!parsed) {
    // The message starts with the JSON path of the bad value.
    const std::string &error = parsed.error();
    static const std::regex path(
        R"(^(version|generation|firmware|ext_signal|channels)(\[[0-9]+\])?(\.[A-Za-z_]+)*(?= ))");
    std::smatch match;
    if (std::regex_search(error, match, path))
      throw Bad{"profile." + match.str(), "profile." + error};
    throw Bad{"profile", "profile: " + error};
  }
  return ChangeAction{quillon::profile_change(*parsed), *parsed};
}

}  // namespace

std::variant<Command, CommandError> parse_command(std::string_view payload, std::size_t max_bytes) {
  // The command's id and op where they are plain top-level values read
  // before a fault, so that an error can name them.
  json seen_id = nullptr;
  std::string seen_op;
  const auto top_level = [&](const std::string &key, const json &value) {
    if (key == "id" && seen_id.is_null() && (value.is_string() || value.is_number())) {
      seen_id = value;
    }
    if (key == "op" && seen_op.empty() && value.is_string()) seen_op = value.get<std::string>();
  };
  const quillon::JsonInput input =
      quillon::read_json_input(payload, {max_bytes, kMaxCommandDepth}, "the command", top_level);
  if (!input) return CommandError{input.error->path, input.error->message, seen_id, seen_op};
  const json &command = input.document;
  if (!command.is_object()) {
    return CommandError{"", "the command must be a JSON object, not " + type_name(command), nullptr,
                        ""};
  }
  json id = nullptr;
  if (const auto found = command.find("id"); found != command.end()) {
    if (!found->is_string() && !found->is_number()) {
      return CommandError{"id", "id must be a string or a number, not " + type_name(*found),
                          nullptr, seen_op};
    }
    id = *found;
  }
  const auto op = command.find("op");
  if (op == command.end())
    return CommandError{"op", "op is required: one of " + operation_list(), id, ""};
  if (!op->is_string()) {
    return CommandError{"op", "op must be one of " + operation_list() + ", not " + type_name(*op),
                        id, ""};
  }
  const std::string name = op->get<std::string>();
  bool known = false;
  for (const char *operation : kOperations) known = known || name == operation;
  if (!known) {
    return CommandError{"op", "unknown op \"" + name + "\": one of " + operation_list(), id, name};
  }
  try {
    return Command{id, name, parse_action(command, name)};
  } catch (const Bad &bad) {
    return CommandError{bad.field, bad.message, id, name};
  }
}

std::optional<CommandError> check_for_module(const Command &command,
                                             const quillon::SlotInfo &module) {
  const auto *change = std::get_if<ChangeAction>(&command.action);
  if (change == nullptr) return std::nullopt;
  if (change->profile) {
    if (auto why = quillon::mismatch(*change->profile, module)) {
      return CommandError{"profile", "profile: " + *why, command.id, command.op};
    }
  }
  if (auto problem = quillon::check_change(change->change, module)) {
    std::string name = problem->field;
    if (change->profile && !name.empty()) {
      name = problem->channel < 0
                 ? "profile." + name
                 : "profile.channels[" + std::to_string(problem->channel) + "]." + name;
    }
    return CommandError{name, problem->message, command.id, command.op};
  }
  return std::nullopt;
}

void execute(const quillon::SlotInfo &module, const Action &action) {
  if (const auto *change = std::get_if<ChangeAction>(&action)) {
    quillon::apply_change(change->change, module);
    return;
  }
  const auto &channel_action = std::get<ChannelAction>(action);
  const int slot = module.slot;
  for (int ch = 0; ch < quillon::kChannelCount; ++ch) {
    if (channel_action.channel && *channel_action.channel != ch) continue;
    switch (channel_action.kind) {
      case ChannelAction::Kind::Reset:
        quillon::calls::reset_encoder(slot, ch);
        break;
      case ChannelAction::Kind::ClearIndex:
        quillon::calls::clear_latched_index(slot, ch);
        break;
      case ChannelAction::Kind::ClearNext:
        quillon::calls::clear_next_position(slot, ch);
        break;
    }
  }
}

}  // namespace quillon::agent
