#include "quillon/profile.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "calls.hpp"
#include "quillon/json_input.hpp"

namespace quillon {

namespace {

using detail::call_text;
using detail::check;
using json = nlohmann::json;

constexpr Field kFirmware{"firmware", "", "Firmware", 0, 255, Availability::Any};

// The settings of a channel in the order a profile lists them, with the
// member of ChannelProfile that holds each.
struct ChannelSetting {
  const Field *field;
  std::optional<int> ChannelProfile::*member;
};
const std::array<ChannelSetting, 7> kOptionalSettings = {{
    {&field::kFilter, &ChannelProfile::filter},
    {&field::kExtTrigMode, &ChannelProfile::ext_trig_mode},
    {&field::kTriggerOut, &ChannelProfile::trigger_out},
    {&field::kFirstTrigPosition, &ChannelProfile::first_trig_position},
    {&field::kTrigDistance, &ChannelProfile::trig_distance},
    {&field::kDistanceSelector, &ChannelProfile::distance_selector},
    {&field::kIndexLatchEnable, &ChannelProfile::index_latch_enable},
}};

const char *const kTopKeys[] = {"version", "generation", "firmware", "ext_signal", "channels"};
const char *const kChannelKeys[] = {"channel",
                                    "mode",
                                    "xor",
                                    "preset",
                                    "filter",
                                    "ext_trig_mode",
                                    "trigger_out",
                                    "first_trig_position",
                                    "trig_distance",
                                    "distance_selector",
                                    "index_latch_enable"};

// "a, b and c".
std::string listing(const std::vector<std::string> &names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

template <std::size_t N>
std::string listing(const char *const (&names)[N]) {
  return listing(std::vector<std::string>(std::begin(names), std::end(names)));
}

template <std::size_t N>
bool known(const std::string &key, const char *const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names),
                     [&](const char *name) { return key == name; });
}

// A member's path: .name, or ["name"] when it is not a plain name.
std::string member_path(const std::string &parent, const std::string &key) {
  const bool plain =
      !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
      });
  if (plain) return parent.empty() ? key : parent + "." + key;
  return parent + "[" + shown_value(json(key)) + "]";
}

// "a Marden", "a Vorell of firmware 0x03".
std::string module_words(Generation generation, int firmware, bool with_firmware) {
  std::string words = std::string("a ") + generation_name(generation);
  if (with_firmware) words += " of firmware " + firmware_text(firmware);
  return words;
}

// Thrown inside the parser with the one-line message.
struct Invalid {
  std::string message;
};

int required(const json &object, const std::string &parent, const Field &field, const Field &rule) {
  const std::string path = member_path(parent, std::string(field.key));
  const auto found = object.find(field.key);
  if (found == object.end()) throw Invalid{required_message(rule, path)};
  const Checked<int> value = check(rule, *found, path);
  if (!value) throw Invalid{value.error()};
  return *value;
}

// A setting the profile's module lacks must not be in it.
void absent(const json &object, const std::string &parent, const Field &field, const Profile &p) {
  if (!object.contains(field.key)) return;
  const bool firmware_matters =
      field.where == Availability::VorellIndexLatch && p.generation == Generation::Vorell;
  throw Invalid{member_path(parent, std::string(field.key)) + " is not a setting of " +
                module_words(p.generation, p.firmware, firmware_matters) + " (" +
                std::string(availability_text(field)) + ")"};
}

ChannelProfile parse_channel(const json &object, int channel, const Profile &profile) {
  const std::string path = "channels[" + std::to_string(channel) + "]";
  if (!object.is_object()) {
    throw Invalid{path + " must be a JSON object of the channel's settings, not " +
                  shown_value(object)};
  }
  if (const auto number = object.find("channel"); number != object.end()) {
    if (!number->is_number_integer() || number->get<long long>() != channel) {
      throw Invalid{path + ".channel must be " + std::to_string(channel) +
                    " (channels are listed in the order 0, 1, 2), not " + shown_value(*number)};
    }
  }
  for (const auto &item : object.items()) {
    if (!known(item.key(), kChannelKeys)) {
      throw Invalid{member_path(path, item.key()) +
                    " is not a setting of a channel: the settings are " + listing(kChannelKeys)};
    }
  }
  ChannelProfile settings;
  settings.mode = required(object, path, field::kMode, field::kMode);
  settings.xor_value = required(object, path, field::kXor, xor_field(profile.generation));
  settings.preset = required(object, path, field::kPreset, field::kPreset);
  for (const ChannelSetting &setting : kOptionalSettings) {
    if (available_on(*setting.field, profile.generation, profile.firmware)) {
      settings.*setting.member = required(object, path, *setting.field, *setting.field);
    } else {
      absent(object, path, *setting.field, profile);
    }
  }
  return settings;
}

Profile parse_document(const json &document) {
  if (!document.is_object()) {
    throw Invalid{"a profile must be a JSON object, not " + shown_value(document)};
  }
  const auto version = document.find("version");
  if (version == document.end()) {
    throw Invalid{"version is required: " + std::to_string(kProfileVersion)};
  }
  if (!version->is_number_integer() || version->get<long long>() != kProfileVersion) {
    throw Invalid{"version must be " + std::to_string(kProfileVersion) + ", not " +
                  shown_value(*version)};
  }
  Profile profile;
  const auto generation = document.find("generation");
  const std::string generations = R"("Vorell" or "Marden")";
  if (generation == document.end()) throw Invalid{"generation is required: " + generations};
  // Either letter case, as every tool takes a generation's name.
  std::string name = generation->is_string() ? generation->get<std::string>() : std::string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "vorell") {
    profile.generation = Generation::Vorell;
  } else if (name == "marden") {
    profile.generation = Generation::Marden;
  } else {
    throw Invalid{"generation must be " + generations + ", not " + shown_value(*generation)};
  }
  profile.firmware = required(document, "", kFirmware, kFirmware);
  for (const auto &item : document.items()) {
    if (!known(item.key(), kTopKeys)) {
      throw Invalid{member_path("", item.key()) +
                    " is not a setting of a profile: a profile holds " + listing(kTopKeys)};
    }
  }
  if (available_on(field::kExtSignal, profile.generation, profile.firmware)) {
    profile.ext_signal = required(document, "", field::kExtSignal, field::kExtSignal);
  } else {
    absent(document, "", field::kExtSignal, profile);
  }
  const auto channels = document.find("channels");
  const std::string allowed = "an array of 3 objects, the settings of channels 0, 1 and 2";
  if (channels == document.end()) throw Invalid{"channels is required: " + allowed};
  if (!channels->is_array() || channels->size() != kChannelCount) {
    std::string shown = shown_value(*channels);
    if (channels->is_array()) shown = "an array of " + std::to_string(channels->size());
    throw Invalid{"channels must be " + allowed + ", not " + shown};
  }
  for (int channel = 0; channel < kChannelCount; ++channel) {
    profile.channels[static_cast<std::size_t>(channel)] =
        parse_channel((*channels)[static_cast<std::size_t>(channel)], channel, profile);
  }
  return profile;
}

}  // namespace

Profile read_profile(const SlotInfo &info) {
  const int slot = info.slot;
  Profile profile;
  profile.generation = info.generation;
  profile.firmware = info.firmware;
  for (int channel = 0; channel < kChannelCount; ++channel) {
    ChannelProfile &settings = profile.channels[static_cast<std::size_t>(channel)];
    const std::initializer_list<detail::Argument> where{{"slot", slot}, {"channel", channel}};
    check(zuk_Vorell_GetMode(slot, channel, &settings.mode), "GetMode", where);
    check(zuk_Vorell_GetXOR(slot, channel, &settings.xor_value), "GetXOR", where);
    check(zuk_Vorell_GetPresetValue(slot, channel, &settings.preset), "GetPresetValue", where);
    if (info.generation == Generation::Marden) {
      int level = -1;
      check(zuk_Vorell_GetLowPassFilter(slot, channel, &level), "GetLowPassFilter", where);
      if (level < 0) {
        throw std::runtime_error("the filter of channel " + std::to_string(channel) +
                                 " holds no known filter level (" +
                                 call_text("GetLowPassFilter", where) +
                                 " found no level 0 to 8), so no profile can hold it");
      }
      settings.filter = level;
      unsigned char trig_mode = 0;
      check(zuk_Vorell_GetExTrigMode(slot, channel, &trig_mode), "GetExTrigMode", where);
      settings.ext_trig_mode = trig_mode;
      unsigned char enable = 0;
      check(zuk_Vorell_GetTriggerOutConfig(slot, channel, &enable), "GetTriggerOutConfig", where);
      settings.trigger_out = enable;
      int first = 0;
      check(zuk_Vorell_GetFirstTrigPosition(slot, channel, &first), "GetFirstTrigPosition", where);
      settings.first_trig_position = first;
      int selector = 0;
      int distance = 0;
      check(zuk_Vorell_GetTrigDistance(slot, channel, &selector, &distance), "GetTrigDistance",
            where);
      settings.distance_selector = selector;
      settings.trig_distance = distance;
    } else if (info.firmware >= kIndexLatchFirmware) {
      int latched = 0;
      int enabled = 0;
      check(zuk_Vorell_GetIndexLatchStatus(slot, channel, &latched, &enabled),
            "GetIndexLatchStatus", where);
      settings.index_latch_enable = enabled;
    }
  }
  if (info.generation == Generation::Marden) {
    unsigned char signal = 0;
    check(zuk_Vorell_GetExSignal(slot, &signal), "GetExSignal", {{"slot", slot}});
    profile.ext_signal = signal;
  }
  return profile;
}

nlohmann::ordered_json to_json(const Profile &profile) {
  nlohmann::ordered_json document;
  document["version"] = kProfileVersion;
  document["generation"] = generation_name(profile.generation);
  document["firmware"] = profile.firmware;
  if (profile.ext_signal) document["ext_signal"] = *profile.ext_signal;
  document["channels"] = nlohmann::ordered_json::array();
  for (int channel = 0; channel < kChannelCount; ++channel) {
    const ChannelProfile &settings = profile.channels[static_cast<std::size_t>(channel)];
    nlohmann::ordered_json object;
    object["channel"] = channel;
    object["mode"] = settings.mode;
    object["xor"] = settings.xor_value;
    object["preset"] = settings.preset;
    for (const ChannelSetting &setting : kOptionalSettings) {
      if (const std::optional<int> &value = settings.*setting.member) {
        object[std::string(setting.field->key)] = *value;
      }
    }
    document["channels"].push_back(object);
  }
  return document;
}

std::string to_text(const Profile &profile) {
  return to_json(profile).dump(2) + "\n";
}

Checked<Profile> parse_profile(std::string_view text) {
  const JsonInput input = read_json_input(text, kProfileLimits, "the profile");
  if (!input) return Checked<Profile>::failure(input.error->message);
  return profile_from_json(input.document);
}

Checked<Profile> profile_from_json(const nlohmann::json &document) {
  try {
    return parse_document(document);
  } catch (const Invalid &invalid) {
    return Checked<Profile>::failure(invalid.message);
  } catch (const std::exception &error) {
    // A document built by a program rather than read from a text may hold
    // what none read holds; it is refused, not let through.
    return Checked<Profile>::failure(std::string("the profile cannot be read: ") + error.what());
  }
}

std::optional<std::string> mismatch(const Profile &profile, const SlotInfo &info) {
  std::vector<std::string> lacks;
  if (profile.ext_signal && !available_on(field::kExtSignal, info.generation, info.firmware)) {
    lacks.emplace_back(field::kExtSignal.key);
  }
  for (const ChannelSetting &setting : kOptionalSettings) {
    const bool held =
        std::any_of(profile.channels.begin(), profile.channels.end(),
                    [&](const ChannelProfile &c) { return (c.*setting.member).has_value(); });
    if (held && !available_on(*setting.field, info.generation, info.firmware)) {
      lacks.emplace_back(setting.field->key);
    }
  }
  const Field &inversion = xor_field(info.generation);
  if (std::any_of(profile.channels.begin(), profile.channels.end(),
                  [&](const ChannelProfile &c) { return c.xor_value > inversion.max; })) {
    lacks.emplace_back("xor above " + std::to_string(inversion.max));
  }
  const std::string module = std::string("the ") + generation_name(info.generation) + " in slot " +
                             std::to_string(info.slot) + " (firmware " +
                             firmware_text(info.firmware) + ")";
  const std::string made_for = "the profile was made for a " +
                               std::string(generation_name(profile.generation)) + " of firmware " +
                               firmware_text(profile.firmware);
  if (!lacks.empty()) return made_for + "; " + module + " lacks " + listing(lacks);
  if (profile.generation != info.generation) {
    // Nothing the module lacks, but the module's own settings are not in it.
    std::vector<std::string> missing;
    if (available_on(field::kExtSignal, info.generation, info.firmware)) {
      missing.emplace_back(field::kExtSignal.key);
    }
    for (const ChannelSetting &setting : kOptionalSettings) {
      if (available_on(*setting.field, info.generation, info.firmware)) {
        missing.emplace_back(setting.field->key);
      }
    }
    return made_for + "; it holds none of the settings of " + module + " that a " +
           generation_name(profile.generation) + " lacks: " + listing(missing);
  }
  return std::nullopt;
}

std::string apply_warning(Generation generation) {
  if (generation == Generation::Marden) {
    return "Applying the profile resets the count of each channel to its preset, clears each "
           "index-latched position and re-arms each enabled trigger output (the next position "
           "goes back to the first trigger position).";
  }
  return "Applying the profile resets the count of each channel to its preset and clears each "
         "index-latch flag (firmware 0x04 and later). A Vorell keeps no preset of its own: it "
         "lives in the driver of the program that applies the profile, and other programs do "
         "not see it.";
}

SlotChange profile_change(const Profile &profile) {
  SlotChange change;
  for (int c = 0; c < kChannelCount; ++c) {
    const ChannelProfile &settings = profile.channels[static_cast<std::size_t>(c)];
    ChannelChange &channel = change.channel(c);
    channel.mode = settings.mode;
    channel.xor_value = settings.xor_value;
    channel.preset = settings.preset;
    channel.filter = settings.filter;
    channel.ext_trig_mode = settings.ext_trig_mode;
    channel.index_latch_enable = settings.index_latch_enable;
    channel.trigger_out = settings.trigger_out;
    channel.first_trig_position = settings.first_trig_position;
    channel.trig_distance = settings.trig_distance;
    channel.distance_selector = settings.distance_selector;
    channel.clear_latched_index = true;
  }
  change.ext_signal = profile.ext_signal;
  return change;
}

void apply_profile(const Profile &profile, const SlotInfo &info) {
  if (const std::optional<std::string> problem = mismatch(profile, info)) {
    throw std::invalid_argument(*problem);
  }
  apply_change(profile_change(profile), info);
}

}  // namespace quillon
