#include "commands.hpp"

#include <mosquitto.h>

#include <climits>
#include <initializer_list>
#include <set>
#include <utility>

#include "field_rules.hpp"
#include "zuk_Vorell_UWP_x64.h"

namespace quillon::agent {

namespace {

using nlohmann::json;

struct Bad {
  std::string field;
  std::string message;
};

const char *const kOperations[] = {"set",         "trigger",    "ext-signal", "reset",
                                   "clear-index", "clear-next", "apply"};

std::string operation_list() {
  std::string list;
  for (const char *op : kOperations) list += (list.empty() ? "" : ", ") + std::string(op);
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
    case json::value_t::number_float:
      return "a fraction";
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
    for (const char *field : allowed) known = known || name == field;
    if (!known) {
      std::string list;
      for (const char *field : allowed) list += (list.empty() ? "" : ", ") + std::string(field);
      throw Bad{name, "unknown field \"" + name + "\" for " + op + ": it takes " +
                          (list.empty() ? std::string("no other field") : list)};
    }
  }
}

// A whole-number field checked by the rule shared with quillon-cli.
std::optional<int> integer(const json &command, const char *name, const FieldRule &rule) {
  const auto found = command.find(name);
  if (found == command.end()) return std::nullopt;
  std::string text;
  if (found->is_number_integer()) {
    text = found->dump();
  } else if (found->is_number_float() && std::isfinite(found->get<double>()) &&
             found->get<double>() ==
                 static_cast<double>(static_cast<long long>(found->get<double>()))) {
    text = std::to_string(static_cast<long long>(found->get<double>()));  // 2.0
  } else {
    throw Bad{name,
              std::string(name) + " must be " + rule.allowed() + ", not " + type_name(*found)};
  }
  auto checked = rule.check(text);
  if (auto *error = std::get_if<FieldError>(&checked)) throw Bad{name, error->message};
  return std::get<int>(checked);
}

int required(const json &command, const char *name, const FieldRule &rule, const std::string &op) {
  auto value = integer(command, name, rule);
  if (!value) throw Bad{name, op + " needs " + name + ": " + rule.allowed()};
  return *value;
}

std::optional<bool> boolean(const json &command, const char *name) {
  const auto found = command.find(name);
  if (found == command.end()) return std::nullopt;
  if (!found->is_boolean()) {
    throw Bad{name, std::string(name) + " must be true or false, not " + type_name(*found)};
  }
  return found->get<bool>();
}

Action parse_action(const json &command, const std::string &op) {
  if (op == "set") {
    only_fields(command, op, {"channel", "mode", "xor", "preset", "filter", "ext_trig_mode"});
    SetAction set;
    set.channel = required(command, "channel", rules::channel(), op);
    set.mode = integer(command, "mode", rules::mode());
    set.xor_value = integer(command, "xor", rules::xor_value());
    set.preset = integer(command, "preset", rules::preset());
    set.filter = integer(command, "filter", rules::filter());
    set.ext_trig_mode = integer(command, "ext_trig_mode", rules::ext_trig_mode());
    if (!set.mode && !set.xor_value && !set.preset && !set.filter && !set.ext_trig_mode) {
      throw Bad{"", "set needs at least one of mode, xor, preset, filter, ext_trig_mode"};
    }
    return set;
  }
  if (op == "trigger") {
    only_fields(command, op, {"channel", "enable", "first", "distance", "selector"});
    TriggerAction trigger;
    trigger.channel = required(command, "channel", rules::channel(), op);
    trigger.enable = boolean(command, "enable");
    trigger.first = integer(command, "first", rules::first());
    trigger.distance = integer(command, "distance", rules::distance());
    trigger.selector = integer(command, "selector", rules::selector());
    if (!trigger.enable && !trigger.first && !trigger.distance && !trigger.selector) {
      throw Bad{"", "trigger needs at least one of enable, first, distance, selector"};
    }
    return trigger;
  }
  if (op == "ext-signal") {
    only_fields(command, op, {"signal"});
    return ExtSignalAction{required(command, "signal", rules::signal(), op)};
  }
  if (op == "reset" || op == "clear-index" || op == "clear-next") {
    only_fields(command, op, {"channel"});
    ChannelAction action;
    action.kind = op == "reset"         ? ChannelAction::Kind::Reset
                  : op == "clear-index" ? ChannelAction::Kind::ClearIndex
                                        : ChannelAction::Kind::ClearNext;
    action.channel = integer(command, "channel", rules::channel());
    return action;
  }
  // apply
  only_fields(command, op, {"profile"});
  const auto profile = command.find("profile");
  if (profile == command.end())
    throw Bad{"profile", "apply needs profile: a configuration profile object"};
  if (!profile->is_object()) {
    throw Bad{"profile",
              "profile must be a configuration profile object, not " + type_name(*profile)};
  }
  check_profile(*profile);
  return ApplyAction{*profile};
}

using Argument = std::pair<const char *, long long>;

std::string call_text(const char *function, std::initializer_list<Argument> arguments) {
  std::string text = std::string("zuk_Vorell_") + function + "(";
  bool first = true;
  for (const auto &[name, value] : arguments) {
    text += (first ? "" : ", ") + std::string(name) + " " + std::to_string(value);
    first = false;
  }
  return text + ")";
}

void check(int code, const char *function, std::initializer_list<Argument> arguments) {
  if (code != ZUK_OK) throw Refusal{call_text(function, arguments), code};
}

}  // namespace

std::string result_name(int code) {
  if (code == ZUK_REJECTED) return "Rejected";
  if (code == ZUK_FAILED) return "Failed";
  return "result " + std::to_string(code);
}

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
  if (op == command.end()) {
    return CommandError{"op", "op is required: one of " + operation_list(), id};
  }
  if (!op->is_string()) {
    return CommandError{
        "op", "op must be a string, one of " + operation_list() + ", not " + type_name(*op), id};
  }
  const std::string name = op->get<std::string>();
  bool known = false;
  for (const char *operation : kOperations) known = known || name == operation;
  if (!known) {
    return CommandError{"op", "unknown op \"" + name + "\": one of " + operation_list(), id};
  }
  try {
    return Command{id, name, parse_action(command, name)};
  } catch (const Bad &bad) {
    return CommandError{bad.field, bad.message, id};
  } catch (const FieldError &bad) {
    return CommandError{bad.field, bad.message, id};
  }
}

void execute(const SlotModule &module, const Action &action) {
  const int slot = module.slot;
  if (const auto *set = std::get_if<SetAction>(&action)) {
    const int ch = set->channel;
    // Generation-specific settings first, so that a module without them
    // refuses before anything changed; the inversion before the mode, as a
    // Vorell refuses inversions above 1.
    if (set->filter) {
      check(zuk_Vorell_SetLowPassFilter(slot, ch, *set->filter), "SetLowPassFilter",
            {{"slot", slot}, {"channel", ch}, {"level", *set->filter}});
    }
    if (set->ext_trig_mode) {
      check(zuk_Vorell_SetExTrigMode(slot, ch, static_cast<unsigned char>(*set->ext_trig_mode)),
            "SetExTrigMode", {{"slot", slot}, {"channel", ch}, {"mode", *set->ext_trig_mode}});
    }
    if (set->mode || set->xor_value) {
      // Reads both back into the driver, so that one keeps the other.
      int mode = 0;
      int inversion = 0;
      check(zuk_Vorell_GetMode(slot, ch, &mode), "GetMode", {{"slot", slot}, {"channel", ch}});
      check(zuk_Vorell_GetXOR(slot, ch, &inversion), "GetXOR", {{"slot", slot}, {"channel", ch}});
    }
    if (set->xor_value) {
      check(zuk_Vorell_SetXOR(slot, ch, *set->xor_value), "SetXOR",
            {{"slot", slot}, {"channel", ch}, {"value", *set->xor_value}});
    }
    if (set->mode) {
      check(zuk_Vorell_SetMode(slot, ch, *set->mode), "SetMode",
            {{"slot", slot}, {"channel", ch}, {"mode", *set->mode}});
    }
    if (set->preset) {
      check(zuk_Vorell_SetPresetValue(slot, ch, *set->preset), "SetPresetValue",
            {{"slot", slot}, {"channel", ch}, {"value", *set->preset}});
    }
  } else if (const auto *trigger = std::get_if<TriggerAction>(&action)) {
    const int ch = trigger->channel;
    if (trigger->enable) {
      check(zuk_Vorell_ConfigTriggerOut(slot, ch, *trigger->enable ? 1 : 0), "ConfigTriggerOut",
            {{"slot", slot}, {"channel", ch}, {"enable", *trigger->enable ? 1 : 0}});
    }
    if (trigger->first) {
      check(zuk_Vorell_SetFirstTrigPosition(slot, ch, *trigger->first), "SetFirstTrigPosition",
            {{"slot", slot}, {"channel", ch}, {"position", *trigger->first}});
    }
    if (trigger->selector || trigger->distance) {
      int selector = 0;
      int distance = 0;
      if (!trigger->selector || !trigger->distance) {
        check(zuk_Vorell_GetTrigDistance(slot, ch, &selector, &distance), "GetTrigDistance",
              {{"slot", slot}, {"channel", ch}});
      }
      selector = trigger->selector.value_or(selector);
      distance = trigger->distance.value_or(distance);
      check(zuk_Vorell_SetTrigDistance(slot, ch, selector, distance), "SetTrigDistance",
            {{"slot", slot}, {"channel", ch}, {"selector", selector}, {"distance", distance}});
    }
  } else if (const auto *signal = std::get_if<ExtSignalAction>(&action)) {
    check(zuk_Vorell_SetExSignal(slot, static_cast<unsigned char>(signal->signal)), "SetExSignal",
          {{"slot", slot}, {"signal", signal->signal}});
  } else if (const auto *channel_action = std::get_if<ChannelAction>(&action)) {
    for (int ch = 0; ch < 3; ++ch) {
      if (channel_action->channel && *channel_action->channel != ch) continue;
      switch (channel_action->kind) {
        case ChannelAction::Kind::Reset:
          check(zuk_Vorell_ResetEncoder(slot, ch), "ResetEncoder",
                {{"slot", slot}, {"channel", ch}});
          break;
        case ChannelAction::Kind::ClearIndex:
          check(zuk_Vorell_ClearLatchedIndex(slot, ch), "ClearLatchedIndex",
                {{"slot", slot}, {"channel", ch}});
          break;
        case ChannelAction::Kind::ClearNext:
          check(zuk_Vorell_ClearNextPosition(slot, ch), "ClearNextPosition",
                {{"slot", slot}, {"channel", ch}});
          break;
      }
    }
  } else if (const auto *apply = std::get_if<ApplyAction>(&action)) {
    apply_profile(module, apply->profile);
  }
}

}  // namespace quillon::agent
