#include "commands.hpp"

#include <mosquitto.h>

#include <initializer_list>
#include <regex>
#include <utility>

#include "quillon/fields.hpp"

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
    SetAction set;
    set.channel = required_field(command, field::kChannel);
    set.mode = optional_field(command, field::kMode);
    set.xor_value = optional_field(command, field::kXor);
    set.preset = optional_field(command, field::kPreset);
    set.filter = optional_field(command, field::kFilter);
    set.ext_trig_mode = optional_field(command, field::kExtTrigMode);
    set.index_latch_enable = optional_field(command, field::kIndexLatchEnable);
    if (!set.mode && !set.xor_value && !set.preset && !set.filter && !set.ext_trig_mode &&
        !set.index_latch_enable) {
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
    TriggerAction trigger;
    trigger.channel = required_field(command, field::kChannel);
    trigger.trigger_out = optional_field(command, field::kTriggerOut);
    trigger.first_trig_position = optional_field(command, field::kFirstTrigPosition);
    trigger.trig_distance = optional_field(command, field::kTrigDistance);
    trigger.distance_selector = optional_field(command, field::kDistanceSelector);
    if (!trigger.trigger_out && !trigger.first_trig_position && !trigger.trig_distance &&
        !trigger.distance_selector) {
      throw Bad{"",
                "trigger needs at least one of trigger_out, first_trig_position, "
                "trig_distance, distance_selector"};
    }
    return trigger;
  }
  if (op == "ext-signal") {
    only_fields(command, op, {"ext_signal"});
    return ExtSignalAction{required_field(command, field::kExtSignal)};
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
  return ApplyAction{*parsed};
}

std::string module_text(const quillon::SlotInfo &module) {
  return "slot " + std::to_string(module.slot) + " holds a " +
         quillon::generation_name(module.generation) + " with firmware " +
         quillon::firmware_text(module.firmware);
}

// A field the module does not have, by the shared table.
std::optional<CommandError> unavailable(const quillon::Field &rule, bool given,
                                        const quillon::SlotInfo &module, const json &id) {
  if (!given || quillon::available_on(rule, module.generation, module.firmware))
    return std::nullopt;
  return CommandError{std::string(rule.key),
                      std::string(rule.key) + ": " + std::string(quillon::availability_text(rule)) +
                          "; " + module_text(module),
                      id};
}

}  // namespace

std::variant<Command, CommandError> parse_command(std::string_view payload, std::size_t max_bytes) {
  if (payload.size() > max_bytes) {
    return CommandError{"",
                        "the command is " + std::to_string(payload.size()) +
                            " bytes, more than the limit of " + std::to_string(max_bytes),
                        nullptr};
  }
  if (mosquitto_validate_utf8(payload.data(), static_cast<int>(payload.size())) !=
      MOSQ_ERR_SUCCESS) {
    return CommandError{"", "the command is not valid UTF-8", nullptr};
  }
  const json command = json::parse(payload, nullptr, false);
  if (command.is_discarded()) return CommandError{"", "the command is not valid JSON", nullptr};
  if (!command.is_object()) {
    return CommandError{"", "the command must be a JSON object, not " + type_name(command),
                        nullptr};
  }
  json id = nullptr;
  if (const auto found = command.find("id"); found != command.end()) {
    if (!found->is_string() && !found->is_number()) {
      return CommandError{"id", "id must be a string or a number, not " + type_name(*found),
                          nullptr};
    }
    id = *found;
  }
  const auto op = command.find("op");
  if (op == command.end())
    return CommandError{"op", "op is required: one of " + operation_list(), id};
  if (!op->is_string()) {
    return CommandError{"op", "op must be one of " + operation_list() + ", not " + type_name(*op),
                        id};
  }
  const std::string name = op->get<std::string>();
  bool known = false;
  for (const char *operation : kOperations) known = known || name == operation;
  if (!known)
    return CommandError{"op", "unknown op \"" + name + "\": one of " + operation_list(), id};
  try {
    return Command{id, name, parse_action(command, name)};
  } catch (const Bad &bad) {
    return CommandError{bad.field, bad.message, id};
  }
}

std::optional<CommandError> check_for_module(const Command &command,
                                             const quillon::SlotInfo &module) {
  const json &id = command.id;
  if (const auto *set = std::get_if<SetAction>(&command.action)) {
    if (auto error = unavailable(field::kFilter, set->filter.has_value(), module, id)) return error;
    if (auto error = unavailable(field::kExtTrigMode, set->ext_trig_mode.has_value(), module, id)) {
      return error;
    }
    if (auto error = unavailable(field::kIndexLatchEnable, set->index_latch_enable.has_value(),
                                 module, id)) {
      return error;
    }
    if (set->xor_value) {
      const auto checked = quillon::check_xor(module.generation, *set->xor_value);
      if (!checked)
        return CommandError{
            "xor", checked.error() + " on a " + quillon::generation_name(module.generation), id};
    }
  } else if (const auto *trigger = std::get_if<TriggerAction>(&command.action)) {
    // The trigger unit and the external signal are the Marden's.
    if (module.generation != quillon::Generation::Marden) {
      return CommandError{"", "trigger: Marden only; " + module_text(module), id};
    }
    (void)trigger;
  } else if (std::holds_alternative<ExtSignalAction>(command.action)) {
    if (module.generation != quillon::Generation::Marden) {
      return CommandError{"", "ext-signal: Marden only; " + module_text(module), id};
    }
  } else if (const auto *apply = std::get_if<ApplyAction>(&command.action)) {
    if (auto why = quillon::mismatch(apply->profile, module)) {
      return CommandError{"profile", "profile: " + *why, id};
    }
  }
  return std::nullopt;
}

void execute(const quillon::SlotInfo &module, const Action &action) {
  const int slot = module.slot;
  if (const auto *set = std::get_if<SetAction>(&action)) {
    const int ch = set->channel;
    // Generation-specific settings first, the inversion before the mode (as
    // quillon-cli does).
    if (set->filter) quillon::set_filter(slot, ch, *set->filter);
    if (set->ext_trig_mode) quillon::set_ext_trig_mode(slot, ch, *set->ext_trig_mode);
    if (set->index_latch_enable)
      quillon::set_index_latch_enable(slot, ch, *set->index_latch_enable != 0);
    if (set->mode || set->xor_value) quillon::load_control_settings(slot, ch);
    if (set->xor_value) quillon::set_xor(slot, ch, *set->xor_value);
    if (set->mode) quillon::set_mode(slot, ch, *set->mode);
    if (set->preset) quillon::set_preset(slot, ch, *set->preset);
  } else if (const auto *trigger = std::get_if<TriggerAction>(&action)) {
    const int ch = trigger->channel;
    if (trigger->trigger_out) quillon::config_trigger_out(slot, ch, *trigger->trigger_out != 0);
    if (trigger->first_trig_position) {
      quillon::set_first_trig_position(slot, ch, *trigger->first_trig_position);
    }
    if (trigger->distance_selector || trigger->trig_distance) {
      quillon::set_trig_distance(slot, ch, trigger->distance_selector, trigger->trig_distance);
    }
  } else if (const auto *signal = std::get_if<ExtSignalAction>(&action)) {
    quillon::set_ext_signal(slot, signal->signal);
  } else if (const auto *channel_action = std::get_if<ChannelAction>(&action)) {
    for (int ch = 0; ch < 3; ++ch) {
      if (channel_action->channel && *channel_action->channel != ch) continue;
      switch (channel_action->kind) {
        case ChannelAction::Kind::Reset:
          quillon::reset_encoder(slot, ch);
          break;
        case ChannelAction::Kind::ClearIndex:
          quillon::clear_latched_index(slot, ch);
          break;
        case ChannelAction::Kind::ClearNext:
          quillon::clear_next_position(slot, ch);
          break;
      }
    }
  } else if (const auto *apply = std::get_if<ApplyAction>(&action)) {
    quillon::apply_profile(apply->profile, module);
  }
}

}  // namespace quillon::agent
