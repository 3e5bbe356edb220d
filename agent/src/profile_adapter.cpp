// MINIMAL ADAPTER until module_access/ has profiles: see profile_adapter.hpp.
#include "profile_adapter.hpp"

#include "quillon/fields.hpp"

namespace quillon::agent {

namespace {

// The fields a channel may hold besides "channel". walk uses the list both to refuse unknown keys
// and to check values; apply_profile names its fields one by one, so a new field needs a line
// there too.
const quillon::Field *const kChannelFields[] = {
    &quillon::field::kMode,
    &quillon::field::kXor,
    &quillon::field::kPreset,
    &quillon::field::kFilter,
    &quillon::field::kExtTrigMode,
    &quillon::field::kTriggerOut,
    &quillon::field::kFirstTrigPosition,
    &quillon::field::kTrigDistance,
    &quillon::field::kDistanceSelector,
    &quillon::field::kIndexLatchEnable,
};

// Looks up one field and checks it. A missing key and a null both give nothing, meaning "leave
// this setting alone"; a bad value throws ProfileError with the full path, such as
// "profile.channels[1].mode" for a key "mode". With a null module the generation and firmware are
// not considered.
std::optional<int> value_of(const nlohmann::json &object, const quillon::Field &field,
                            const std::string &path, const quillon::SlotInfo *module) {
  const auto found = object.find(std::string(field.key));
  if (found == object.end() || found->is_null()) return std::nullopt;
  const std::string label = path + std::string(field.key);
  // The inversion has a rule of its own per module generation, so it can be narrowed only when the
  // module is known. The comparison is by address: callers must pass the field object itself, not
  // a copy.
  const quillon::Field &rule = (module != nullptr && &field == &quillon::field::kXor)
                                   ? quillon::xor_field(module->generation)
                                   : field;
  const auto checked = quillon::check(rule, *found, label);
  if (!checked) throw ProfileError{label, checked.error()};
  if (module != nullptr && !quillon::available_on(field, module->generation, module->firmware)) {
    throw ProfileError{label, label + ": " + std::string(quillon::availability_text(field)) +
                                  "; slot " + std::to_string(module->slot) + " holds a " +
                                  quillon::generation_name(module->generation) + " with firmware " +
                                  quillon::firmware_text(module->firmware)};
  }
  return *checked;
}

// Checks the whole profile and throws at the first fault, without setting anything. "slot" and
// "time" are accepted as keys, but their values are not looked at.
void walk(const nlohmann::json &profile, const quillon::SlotInfo *module) {
  for (const auto &[key, value] : profile.items()) {
    if (key != "channels" && key != "ext_signal" && key != "slot" && key != "time") {
      throw ProfileError{"profile." + key, "unknown field \"profile." + key +
                                               "\": a profile has ext_signal and channels"};
    }
  }
  // Called for its exception alone; the value is read again when the profile is applied.
  value_of(profile, quillon::field::kExtSignal, "profile.", module);
  const auto channels = profile.find("channels");
  if (channels == profile.end()) return;
  if (!channels->is_array()) {
    throw ProfileError{"profile.channels", "profile.channels must be an array"};
  }
  for (std::size_t i = 0; i < channels->size(); ++i) {
    const nlohmann::json &channel = (*channels)[i];
    // Ends in a dot so that a key can follow directly; messages about the channel as a whole cut
    // that dot off.
    const std::string path = "profile.channels[" + std::to_string(i) + "].";
    if (!channel.is_object()) {
      throw ProfileError{path.substr(0, path.size() - 1),
                         path.substr(0, path.size() - 1) + " must be an object"};
    }
    // The channel number is the one required field: without it apply_profile would not know where
    // to write.
    if (!value_of(channel, quillon::field::kChannel, path, module)) {
      throw ProfileError{path + "channel",
                         quillon::required_message(quillon::field::kChannel, path + "channel")};
    }
    for (const auto &[key, value] : channel.items()) {
      bool known = key == "channel";
      for (const quillon::Field *field : kChannelFields) known = known || key == field->key;
      if (!known) throw ProfileError{path + key, "unknown field \"" + path + key + "\""};
    }
    for (const quillon::Field *field : kChannelFields) value_of(channel, *field, path, module);
  }
}

}  // namespace

void check_profile(const nlohmann::json &profile, const quillon::SlotInfo &module) {
  walk(profile, &module);
}

// Expects a profile that check_profile has accepted for this module. It dereferences the channel
// number without a test and passes no module to value_of, so the generation and firmware checks
// are not repeated. Channels are written in array order, and settings left out are not written.
void apply_profile(const quillon::SlotInfo &module, const nlohmann::json &profile) {
  const int slot = module.slot;
  if (auto signal = value_of(profile, quillon::field::kExtSignal, "", nullptr)) {
    quillon::set_ext_signal(slot, *signal);
  }
  const auto channels = profile.find("channels");
  if (channels == profile.end()) return;
  for (const nlohmann::json &channel : *channels) {
    const int ch = *value_of(channel, quillon::field::kChannel, "", nullptr);
    const auto get = [&](const quillon::Field &field) {
      return value_of(channel, field, "", nullptr);
    };
    // Generation-specific settings first, the inversion before the mode.
    if (auto v = get(quillon::field::kFilter)) quillon::set_filter(slot, ch, *v);
    if (auto v = get(quillon::field::kExtTrigMode)) quillon::set_ext_trig_mode(slot, ch, *v);
    const auto mode = get(quillon::field::kMode);
    const auto inversion = get(quillon::field::kXor);
    // Runs before both setters, once per channel, and is skipped when the profile gives neither
    // mode nor inversion.
    if (mode || inversion) quillon::load_control_settings(slot, ch);
    if (inversion) quillon::set_xor(slot, ch, *inversion);
    if (mode) quillon::set_mode(slot, ch, *mode);
    if (auto v = get(quillon::field::kPreset)) quillon::set_preset(slot, ch, *v);
    if (auto v = get(quillon::field::kFirstTrigPosition))
      quillon::set_first_trig_position(slot, ch, *v);
    const auto distance = get(quillon::field::kTrigDistance);
    const auto selector = get(quillon::field::kDistanceSelector);
    // Both go in one call as optionals, so either may be empty; with neither given, the call is
    // skipped.
    if (distance || selector) quillon::set_trig_distance(slot, ch, selector, distance);
    if (auto v = get(quillon::field::kTriggerOut)) quillon::config_trigger_out(slot, ch, *v != 0);
    if (auto v = get(quillon::field::kIndexLatchEnable))
      quillon::set_index_latch_enable(slot, ch, *v != 0);
  }
}

}  // namespace quillon::agent
