// MINIMAL ADAPTER until module_access/ is merged: see field_rules.hpp.
#include "field_rules.hpp"

#include <charconv>
#include <climits>

#include "zuk_Vorell_UWP_x64.h"

namespace quillon::agent {

// A range of two values reads as a choice: 0 to 1 gives "0 or 1", 0 to 3 gives "an integer from 0
// to 3". The long long subtraction also holds the full int range of preset and first.
std::string FieldRule::allowed() const {
  if (max - min == 1) return std::to_string(min) + " or " + std::to_string(max);
  return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

// The range is checked before narrowing, so the final cast loses nothing while a rule's bounds lie
// within int, as those below do. With the mode rule "3" gives 3, "4" is out of range, and "3x"
// fails because parsing stops before the x.
std::variant<int, FieldError> FieldRule::check(const std::string &text) const {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so one plus is dropped: "+5" reads as 5.
  // An empty text or a lone plus is refused below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value < min || value > max) {
    return FieldError{name, std::string(name) + " must be " + allowed() + ", not " + text};
  }
  return static_cast<int>(value);
}

namespace rules {
// clang-format off
const FieldRule &channel() { static const FieldRule r{"channel", 0, 2}; return r; }
const FieldRule &mode() { static const FieldRule r{"mode", 0, 3}; return r; }
const FieldRule &xor_value() { static const FieldRule r{"xor", 0, 7}; return r; }
const FieldRule &preset() { static const FieldRule r{"preset", INT_MIN, INT_MAX}; return r; }
const FieldRule &filter() { static const FieldRule r{"filter", 0, 8}; return r; }
const FieldRule &ext_trig_mode() { static const FieldRule r{"ext_trig_mode", 0, 2}; return r; }
const FieldRule &first() { static const FieldRule r{"first", INT_MIN, INT_MAX}; return r; }
const FieldRule &distance() { static const FieldRule r{"distance", 0, 0xFFFFFF}; return r; }
const FieldRule &selector() { static const FieldRule r{"selector", 0, 1}; return r; }
const FieldRule &signal() { static const FieldRule r{"signal", 0, 1}; return r; }
// clang-format on
}  // namespace rules

namespace {

// The key is the JSON name and may differ from the rule's own name: "trig_distance" uses the rule
// named "distance". The rule is held as a function because the rule object is built only on its
// first call.
struct ProfileField {
  const char *key;
  const FieldRule &(*rule)();
};
// check_profile uses this table both to recognise keys and to check their values. "channel" is
// handled apart because it is required, "trigger_out" because it also takes booleans.
// apply_profile reads its keys one by one, so a key added here has no effect until it is read
// there too.
const ProfileField kChannelFields[] = {
    {"mode", rules::mode},
    {"xor", rules::xor_value},
    {"preset", rules::preset},
    {"filter", rules::filter},
    {"ext_trig_mode", rules::ext_trig_mode},
    {"first_trig_position", rules::first},
    {"trig_distance", rules::distance},
    {"distance_selector", rules::selector},
};

std::optional<int> profile_int(const nlohmann::json &object, const std::string &where,
                               const char *key, const FieldRule &rule) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  const std::string field = where + key;
  // Only JSON integers pass: 1.0, "1" and true are refused here.
  if (!found->is_number_integer()) {
    throw FieldError{field, field + " must be " + rule.allowed() + ", not " + found->dump()};
  }
  // Going through the text reuses check() and its overflow handling: 18446744073709551615 fails to
  // parse instead of wrapping to -1. The error is then rebuilt below so that it names the JSON
  // path, not the rule.
  auto checked = rule.check(found->dump());
  if (std::holds_alternative<FieldError>(checked)) {
    throw FieldError{field, field + " must be " + rule.allowed() + ", not " + found->dump()};
  }
  return std::get<int>(checked);
}

void check_refusal(int code, const std::string &call) {
  if (code != ZUK_OK) throw Refusal{call, code};
}

}  // namespace

void check_profile(const nlohmann::json &profile) {
  for (const auto &[key, value] : profile.items()) {
    // "slot" is accepted but not read from the profile: apply_profile takes the slot from its
    // module.
    if (key != "channels" && key != "ext_signal" && key != "slot") {
      throw FieldError{"profile." + key, "unknown field \"profile." + key +
                                             "\": a profile has ext_signal and channels"};
    }
  }
  // The value is discarded; the call is made for the FieldError it throws.
  profile_int(profile, "profile.", "ext_signal", rules::signal());
  const auto channels = profile.find("channels");
  if (channels == profile.end()) return;
  if (!channels->is_array())
    throw FieldError{"profile.channels", "profile.channels must be an array"};
  for (std::size_t i = 0; i < channels->size(); ++i) {
    const nlohmann::json &channel = (*channels)[i];
    const std::string where = "profile.channels[" + std::to_string(i) + "].";
    if (!channel.is_object()) {
      throw FieldError{"profile.channels[" + std::to_string(i) + "]",
                       "profile.channels[" + std::to_string(i) + "] must be an object"};
    }
    // This tests whether a value is present, not whether it is nonzero, so channel 0 passes while
    // an absent or null channel is refused.
    if (!profile_int(channel, where, "channel", rules::channel())) {
      throw FieldError{where + "channel",
                       where + "channel is required: " + rules::channel().allowed()};
    }
    for (const auto &[key, value] : channel.items()) {
      bool known = key == "channel" || key == "trigger_out";
      for (const ProfileField &field : kChannelFields) known = known || key == field.key;
      if (!known) throw FieldError{where + key, "unknown field \"" + where + key + "\""};
    }
    for (const ProfileField &field : kChannelFields)
      profile_int(channel, where, field.key, field.rule());
    const auto out = channel.find("trigger_out");
    // The integer test must come before get, so that a string or 0.5 is refused without being
    // converted.
    if (out != channel.end() && !out->is_null() && !out->is_boolean() &&
        !(out->is_number_integer() && (out->get<long long>() == 0 || out->get<long long>() == 1))) {
      throw FieldError{where + "trigger_out", where + "trigger_out must be true, false, 0 or 1"};
    }
  }
}

// Expects a profile that check_profile has accepted. Settings are written one at a time in array
// order, and the first refused call ends the work by throwing; settings written before it stay
// written. If a channel is listed twice, the later entry is written last.
void apply_profile(const SlotModule &module, const nlohmann::json &profile) {
  const int slot = module.slot;
  // The parenthesis stays open for each call to add its arguments and close, as in
  // "zuk_Vorell_SetLowPassFilter(slot 2, channel 1, level 3)".
  const std::string at = "(slot " + std::to_string(slot);
  if (auto signal = profile_int(profile, "profile.", "ext_signal", rules::signal())) {
    check_refusal(zuk_Vorell_SetExSignal(slot, static_cast<unsigned char>(*signal)),
                  "zuk_Vorell_SetExSignal" + at + ", signal " + std::to_string(*signal) + ")");
  }
  const auto channels = profile.find("channels");
  if (channels == profile.end()) return;
  for (const nlohmann::json &channel : *channels) {
    // Dereferenced without a test: check_profile guarantees that the channel is present and not
    // null.
    const int ch = *profile_int(channel, "", "channel", rules::channel());
    const std::string where = at + ", channel " + std::to_string(ch);
    auto get = [&](const char *key, const FieldRule &rule) {
      return profile_int(channel, "", key, rule);
    };
    if (auto v = get("filter", rules::filter())) {
      check_refusal(zuk_Vorell_SetLowPassFilter(slot, ch, *v),
                    "zuk_Vorell_SetLowPassFilter" + where + ", level " + std::to_string(*v) + ")");
    }
    if (auto v = get("ext_trig_mode", rules::ext_trig_mode())) {
      check_refusal(zuk_Vorell_SetExTrigMode(slot, ch, static_cast<unsigned char>(*v)),
                    "zuk_Vorell_SetExTrigMode" + where + ", mode " + std::to_string(*v) + ")");
    }
    const auto mode = get("mode", rules::mode());
    const auto inversion = get("xor", rules::xor_value());
    if (mode || inversion) {
      int m = 0;
      int x = 0;
      check_refusal(zuk_Vorell_GetMode(slot, ch, &m), "zuk_Vorell_GetMode" + where + ")");
      check_refusal(zuk_Vorell_GetXOR(slot, ch, &x), "zuk_Vorell_GetXOR" + where + ")");
    }
    if (inversion) {
      check_refusal(zuk_Vorell_SetXOR(slot, ch, *inversion),
                    "zuk_Vorell_SetXOR" + where + ", value " + std::to_string(*inversion) + ")");
    }
    if (mode) {
      check_refusal(zuk_Vorell_SetMode(slot, ch, *mode),
                    "zuk_Vorell_SetMode" + where + ", mode " + std::to_string(*mode) + ")");
    }
    if (auto v = get("preset", rules::preset())) {
      check_refusal(zuk_Vorell_SetPresetValue(slot, ch, *v),
                    "zuk_Vorell_SetPresetValue" + where + ", value " + std::to_string(*v) + ")");
    }
    if (auto v = get("first_trig_position", rules::first())) {
      check_refusal(
          zuk_Vorell_SetFirstTrigPosition(slot, ch, *v),
          "zuk_Vorell_SetFirstTrigPosition" + where + ", position " + std::to_string(*v) + ")");
    }
    const auto distance = get("trig_distance", rules::distance());
    const auto selector = get("distance_selector", rules::selector());
    if (distance || selector) {
      int s = 0;
      int d = 0;
      // One call sets both values, so a missing one is first read from the module and written
      // back. With selector 1 and distance 200 in place, a profile giving only distance 500 writes
      // selector 1, distance 500. If both are given, no read is needed.
      if (!distance || !selector) {
        check_refusal(zuk_Vorell_GetTrigDistance(slot, ch, &s, &d),
                      "zuk_Vorell_GetTrigDistance" + where + ")");
      }
      s = selector.value_or(s);
      d = distance.value_or(d);
      check_refusal(zuk_Vorell_SetTrigDistance(slot, ch, s, d),
                    "zuk_Vorell_SetTrigDistance" + where + ", selector " + std::to_string(s) +
                        ", distance " + std::to_string(d) + ")");
    }
    const auto out = channel.find("trigger_out");
    if (out != channel.end() && !out->is_null()) {
      // check_profile has limited an integer here to 0 or 1, so the narrowing casts keep its
      // value.
      const int enable = out->is_boolean() ? (out->get<bool>() ? 1 : 0) : out->get<int>();
      check_refusal(
          zuk_Vorell_ConfigTriggerOut(slot, ch, static_cast<unsigned char>(enable)),
          "zuk_Vorell_ConfigTriggerOut" + where + ", enable " + std::to_string(enable) + ")");
    }
  }
}

}  // namespace quillon::agent
