/*
 * Turns a JSON payload into a typed command and carries it out on a module, in three steps that
 * the caller runs in order. parse_command reads the text and checks each field without knowing the
 * module; check_for_module compares the result with the module in the slot; execute makes the
 * driver calls. Inside the parser the helpers throw Bad at the first fault, and parse_command
 * turns it into a CommandError carrying the id and op for the reply. No state is kept from one
 * command to the next.
 */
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

// Thrown by the parsing helpers to leave nested calls at the first fault; parse_command catches
// it, so it doesn't reach callers. An empty field means that no single field is to blame.
struct Bad {
  std::string field;
  std::string message;
};

// A name added here also needs a branch in parse_action, which treats a name it doesn't match
// earlier as apply.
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

// The default case takes in signed, unsigned and floating-point numbers, which nlohmann::json
// holds as separate types.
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
                 const std::vector<std::string_view> &allowed) {
  for (const auto &[name, value] : command.items()) {
    if (name == "op" || name == "id") continue;
    bool known = false;
    for (const std::string_view key : allowed) known = known || name == key;
    if (!known) {
      std::string list;
      for (const std::string_view key : allowed) {
        list += list.empty() ? "" : ", ";
        list += key;
      }
      std::string message = "unknown field \"";
      message += name;
      message += "\" for ";
      message += op;
      message += ": it takes ";
      message += list.empty() ? std::string("no other field") : list;
      // For example, a reset with a field "speed" gives: unknown field "speed" for reset: it takes
      // channel.
      throw Bad{name, message};
    }
  }
}

// A field checked by the rule quillon-cli uses for the same value.
std::optional<int> optional_field(const json &command, const quillon::Field &rule) {
  const std::string key(rule.key);
  const auto found = command.find(key);
  // Only an absent key counts as not given. An explicit null is found and goes through the rule's
  // check like other values.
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

// The operation that carries each group of settings.
struct SettingOperation {
  const char *op;
  quillon::SettingGroup group;
  bool channel;  // addressed to a channel
};
// The flag decides whether "channel" is required or refused: ext-signal acts on the slot, so a
// channel there is an unknown field.
constexpr SettingOperation kSettingOperations[] = {
    {"set", quillon::SettingGroup::Counter, true},
    {"trigger", quillon::SettingGroup::Trigger, true},
    {"ext-signal", quillon::SettingGroup::Slot, false},
};

// set, trigger and ext-signal: the fields are the settings the field table
// puts in the operation's group, under their keys.
ChangeAction parse_settings(const json &command, const SettingOperation &operation) {
  const std::vector<const quillon::Field *> fields = quillon::fields_of(operation.group);
  std::vector<std::string_view> allowed;
  if (operation.channel) allowed.push_back(field::kChannel.key);
  for (const quillon::Field *f : fields) allowed.push_back(f->key);
  // Unknown names are refused before values are checked, so a misspelt key is reported as such and
  // not as a missing setting.
  only_fields(command, operation.op, allowed);
  ChangeAction action;
  quillon::ChannelChange *channel = nullptr;
  // Stays null for ext-signal, which is why the loop below tests it before writing a channel
  // member.
  if (operation.channel) channel = &action.change.channel(required_field(command, field::kChannel));
  bool any = false;
  for (const quillon::Field *f : fields) {
    const std::optional<int> value = optional_field(command, *f);
    any = any || value.has_value();
    // An absent field is assigned as well, as an empty optional, so the change keeps "not given"
    // distinct from a value such as 0.
    if (f->channel_member != nullptr && channel != nullptr) channel->*f->channel_member = value;
    if (f->slot_member != nullptr) action.change.*f->slot_member = value;
  }
  // A command that sets nothing is an error. If the group has a single field, the error names it;
  // with several, the field is left empty and the message lists them.
  if (!any) {
    if (fields.size() == 1)
      throw Bad{std::string(fields[0]->key), quillon::required_message(*fields[0])};
    std::string list;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      list += (i == 0 ? "" : ", ") + std::string(fields[i]->key);
    }
    throw Bad{"", std::string(operation.op) + " needs at least one of " + list};
  }
  return action;
}

Action parse_action(const json &command, const std::string &op) {
  for (const SettingOperation &operation : kSettingOperations) {
    if (op == operation.op) return parse_settings(command, operation);
  }
  if (op == "reset" || op == "clear-index" || op == "clear-next") {
    only_fields(command, op, {"channel"});
    ChannelAction action;
    action.kind = op == "reset"         ? ChannelAction::Kind::Reset
                  : op == "clear-index" ? ChannelAction::Kind::ClearIndex
                                        : ChannelAction::Kind::ClearNext;
    // Without a channel this stays empty, which execute reads as every channel.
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
    // The lookahead accepts a path only when a space follows it, so a partly matched word is not
    // taken for one. "channels[1].mode must be" yields the field "profile.channels[1].mode"; an
    // error that doesn't match is put on "profile" as a whole. The expression is static so that it
    // is compiled once.
    static const std::regex path(
        R"(^(version|generation|firmware|ext_signal|channels)(\[[0-9]+\])?(\.[A-Za-z_]+)*(?= ))");
    std::smatch match;
    if (std::regex_search(error, match, path))
      throw Bad{"profile." + match.str(), "profile." + error};
    throw Bad{"profile", "profile: " + error};
  }
  // The profile is kept beside the change because check_for_module needs it for the mismatch test
  // and for naming fields.
  return ChangeAction{quillon::profile_change(*parsed), *parsed};
}

}  // namespace

std::variant<Command, CommandError> parse_command(std::string_view payload, std::size_t max_bytes) {
  // The command's id and op where they are plain top-level values read
  // before a fault, so that an error can name them.
  json seen_id = nullptr;
  std::string seen_op;
  // Called while the text is being read, so what it has stored survives a later syntax error. The
  // first usable id is kept.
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
    // An explicit null id is refused here, although a command without an id also ends up with
    // null.
    if (!found->is_string() && !found->is_number()) {
      // The op has not been looked up in the document yet, so the one noted during reading is
      // used.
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
  // Only Bad becomes a CommandError here; another exception type passes through to the caller.
  try {
    return Command{id, name, parse_action(command, name)};
  } catch (const Bad &bad) {
    return CommandError{bad.field, bad.message, id, name};
  }
}

std::optional<CommandError> check_for_module(const Command &command,
                                             const quillon::SlotInfo &module) {
  const auto *change = std::get_if<ChangeAction>(&command.action);
  // Channel actions carry no settings, so there is nothing to compare with the module.
  if (change == nullptr) return std::nullopt;
  // The profile as a whole is compared first, so a profile for another module is reported as that
  // and not as one unsuitable field.
  if (change->profile) {
    if (auto why = quillon::mismatch(*change->profile, module)) {
      return CommandError{"profile", "profile: " + *why, command.id, command.op};
    }
  }
  if (auto problem = quillon::check_change(change->change, module)) {
    std::string name = problem->field;
    if (change->profile && !name.empty()) {
      // Names the field by its place in the profile: field "mode" on channel 1 becomes
      // "profile.channels[1].mode", and a negative channel marks a slot setting, giving
      // "profile.mode". Other operations keep the bare key the sender used.
      name = problem->channel < 0
                 ? "profile." + name
                 : "profile.channels[" + std::to_string(problem->channel) + "]." + name;
    }
    return CommandError{name, problem->message, command.id, command.op};
  }
  return std::nullopt;
}

// Does no checking of its own against the command's rules, so it expects an action that has passed
// the two earlier steps.
void execute(const quillon::SlotInfo &module, const Action &action) {
  if (const auto *change = std::get_if<ChangeAction>(&action)) {
    quillon::apply_change(change->change, module);
    return;
  }
  const auto &channel_action = std::get<ChannelAction>(action);
  const int slot = module.slot;
  for (int ch = 0; ch < quillon::kChannelCount; ++ch) {
    // With channel 1 given, the other channels are skipped; with none given, each gets the call in
    // ascending order. If a call throws, the loop stops there and earlier channels have already
    // been acted on.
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
