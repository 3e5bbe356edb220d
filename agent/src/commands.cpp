#include "commands.hpp"

#include <initializer_list>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "quillon/driver_calls.hpp"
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

// The operation that carries each group of settings.
struct SettingOperation {
  const char *op;
  quillon::SettingGroup group;
  bool channel;  // addressed to a channel
};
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
  only_fields(command, operation.op, allowed);
  ChangeAction action;
  quillon::ChannelChange *channel = nullptr;
  if (operation.channel) channel = &action.change.channel(required_field(command, field::kChannel));
  bool any = false;
  for (const quillon::Field *f : fields) {
    const std::optional<int> value = optional_field(command, *f);
    any = any || value.has_value();
    if (f->channel_member != nullptr && channel != nullptr) channel->*f->channel_member = value;
    if (f->slot_member != nullptr) action.change.*f->slot_member = value;
  }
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

// The shape of a command before it is read as a document: duplicate keys
// and nesting, which the document would hide (the last of two equal keys
// wins there). Also keeps the command's id and op where they are plain
// top-level values, so that an error can name them.
class ShapeCheck final : public nlohmann::json_sax<json> {
 public:
  // NOLINTNEXTLINE(modernize-use-equals-default): may throw (a default would be noexcept)
  ShapeCheck() : id(nullptr) {}
  ShapeCheck(const ShapeCheck &) = delete;
  ShapeCheck &operator=(const ShapeCheck &) = delete;
  ShapeCheck(ShapeCheck &&) = delete;
  ShapeCheck &operator=(ShapeCheck &&) = delete;
  ~ShapeCheck() override = default;

  std::optional<CommandError> problem;
  json id;
  std::string op;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t &) override { return value(v); }
  bool string(string_t &v) override { return value(v); }
  bool binary(binary_t &) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t &name) override {
    Frame &frame = frames_.back();
    if (!frame.keys.insert(name).second) {
      const std::string where = member(frame.path, name);
      fail(where, "the key \"" + name + "\" appears twice" +
                      (frame.path.empty() ? std::string() : " in " + frame.path) +
                      ": give each key once");
      return false;
    }
    frame.key = name;
    return true;
  }
  bool parse_error(std::size_t position, const std::string &,
                   const nlohmann::detail::exception &) override {
    fail("", "the command is not valid JSON (at byte " + std::to_string(position) + ")");
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    std::string path;  // "" for the command itself
    std::set<std::string> keys;
    std::string key;  // the member being read
    std::size_t index = 0;
  };

  static std::string member(const std::string &parent, const std::string &key) {
    return parent.empty() ? key : parent + "." + key;
  }
  // The path of the value about to be read.
  std::string here() const {
    if (frames_.empty()) return {};
    const Frame &frame = frames_.back();
    if (frame.object) return member(frame.path, frame.key);
    return frame.path + "[" + std::to_string(frame.index) + "]";
  }
  void fail(const std::string &field, const std::string &message) {
    if (!problem) problem = CommandError{field, message, id, op};
  }
  void advance() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }
  bool value(const json &v) {
    if (frames_.size() == 1 && frames_.back().object) {
      const std::string &key = frames_.back().key;
      if (key == "id" && id.is_null() && (v.is_string() || v.is_number())) id = v;
      if (key == "op" && op.empty() && v.is_string()) op = v.get<std::string>();
    }
    advance();
    return true;
  }
  bool open(bool object) {
    if (frames_.size() >= kMaxCommandDepth) {
      fail(here(),
           "the command is nested more than " + std::to_string(kMaxCommandDepth) + " levels deep");
      return false;
    }
    Frame frame;
    frame.object = object;
    frame.path = here();
    frames_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    frames_.pop_back();
    advance();
    return true;
  }

  std::vector<Frame> frames_;
};

}  // namespace

std::optional<std::size_t> utf8_error(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned min_second = 0x80;
    unsigned max_second = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) min_second = 0xA0;  // no overlong form
      if (lead == 0xED) max_second = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) min_second = 0x90;  // no overlong form
      if (lead == 0xF4) max_second = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    if (i + length > text.size()) return i;
    if (byte(i + 1) < min_second || byte(i + 1) > max_second) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return i;
    }
    i += length;
  }
  return std::nullopt;
}

std::variant<Command, CommandError> parse_command(std::string_view payload, std::size_t max_bytes) {
  if (payload.size() > max_bytes) {
    return CommandError{"",
                        "the command is " + std::to_string(payload.size()) +
                            " bytes, more than the limit of " + std::to_string(max_bytes),
                        nullptr, ""};
  }
  if (const auto bad = utf8_error(payload)) {
    return CommandError{"", "the command is not valid UTF-8 (byte " + std::to_string(*bad) + ")",
                        nullptr, ""};
  }
  ShapeCheck shape;
  json::sax_parse(payload, &shape);
  if (shape.problem) return *shape.problem;
  const json command = json::parse(payload, nullptr, false);
  if (command.is_discarded()) return CommandError{"", "the command is not valid JSON", nullptr, ""};
  if (!command.is_object()) {
    return CommandError{"", "the command must be a JSON object, not " + type_name(command), nullptr,
                        ""};
  }
  json id = nullptr;
  if (const auto found = command.find("id"); found != command.end()) {
    if (!found->is_string() && !found->is_number()) {
      return CommandError{"id", "id must be a string or a number, not " + type_name(*found),
                          nullptr, shape.op};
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
