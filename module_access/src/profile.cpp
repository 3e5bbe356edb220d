/*
 * Moves a module's settings between the module, a Profile and JSON. read_profile fills a Profile
 * from the driver, to_json and to_text write it out, and parse_profile or profile_from_json check
 * a document and build it again. The field tables drive writing, parsing and comparing, while
 * read_profile names each driver call itself. apply_profile writes to a module only after mismatch
 * finds no objection. Which settings a profile holds follows from its generation and firmware, so
 * those two are settled before any setting is looked at.
 */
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

// Firmware is described as a Field so that required() can check its range and word its errors like
// those of a setting.
constexpr Field kFirmware{.key = "firmware", .title = "Firmware", .min = 0, .max = kLatestFirmware};

// A new slot-wide setting needs its key here as well as in slot_fields(): parse_document refuses
// keys outside this list before it goes through that table.
const char *const kTopKeys[] = {"version", "generation", "firmware", "ext_signal", "channels"};

// "channel" and every setting of a channel.
std::vector<std::string> channel_keys() {
  // Built from channel_fields(), so a setting added to that table is accepted by the parser
  // without a change here.
  std::vector<std::string> keys{std::string(field::kChannel.key)};
  for (const Field *setting : channel_fields()) keys.emplace_back(setting->key);
  return keys;
}

// "a, b and c".
std::string listing(const std::vector<std::string> &names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name gets " and ", the ones before it a comma. With three names, i = 1 adds ", "
    // and i = 2 adds " and "; a single name stands alone, and no names give an empty text.
    if (i != 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

template <std::size_t N>
std::string listing(const char *const (&names)[N]) {
  return listing(std::vector<std::string>(std::begin(names), std::end(names)));
}

// Takes both the array of C strings and the vector of strings. The key is a std::string, so ==
// compares the characters and not the pointers.
template <typename Names>
bool known(const std::string &key, const Names &names) {
  return std::any_of(std::begin(names), std::end(names),
                     [&](const auto &name) { return key == name; });
}

// "a Marden", "a Vorell of firmware 0x03".
std::string module_words(Generation generation, int firmware, bool with_firmware) {
  std::string words = std::string("a ") + generation_name(generation);
  if (with_firmware) words += " of firmware " + firmware_text(firmware);
  return words;
}

// Thrown inside the parser with the one-line message.
struct Invalid {
  // Not derived from std::exception, so profile_from_json needs a handler of its own for it and
  // can pass the message on as it is.
  std::string message;
};

// Two Fields come in because a setting's limits can depend on the generation: field gives the key
// to look up, rule the range and the wording of errors. Where there is no such difference the
// caller passes the same Field twice. A missing key and a bad value both end in Invalid.
int required(const json &object, const std::string &parent, const Field &field, const Field &rule) {
  const std::string path = json_member_path(parent, std::string(field.key));
  const auto found = object.find(field.key);
  if (found == object.end()) throw Invalid{required_message(rule, path)};
  const Checked<int> value = check(rule, *found, path);
  if (!value) throw Invalid{value.error()};
  return *value;
}

// A setting the profile's module lacks must not be in it.
void absent(const json &object, const std::string &parent, const Field &field, const Profile &p) {
  // A null value counts as present too, since contains() looks only at the key.
  if (!object.contains(field.key)) return;
  // On a Vorell a setting it lacks is one of a later firmware level.
  const bool firmware_matters =
      p.generation == Generation::Vorell && vorell_firmware_from(field.feature).has_value();
  // The firmware level is named only where a later level would bring the setting. For a feature
  // such as LowPassFilter, which no Vorell has, vorell_firmware_from is empty and the text says
  // just "a Vorell".
  throw Invalid{json_member_path(parent, std::string(field.key)) + " is not a setting of " +
                module_words(p.generation, p.firmware, firmware_matters) + " (" +
                std::string(availability_text(field)) + ")"};
}

// The profile must already hold its generation and firmware, because they decide which settings
// are required here and which must be absent. Its channels are still being filled at this point
// and are not read.
ChannelSettings parse_channel(const json &object, int channel, const Profile &profile) {
  const std::string path = "channels[" + std::to_string(channel) + "]";
  if (!object.is_object()) {
    throw Invalid{path + " must be a JSON object of the channel's settings, not " +
                  shown_value(object)};
  }
  // The "channel" entry may be left out, since the place in the array already gives the number;
  // when present it must agree with that place.
  if (const auto number = object.find("channel"); number != object.end()) {
    // The type test comes first because get() throws on a value that is no number. Comparing as
    // long long keeps a huge number from wrapping: cut to 32 bits, 4294967297 would pass for
    // channel 1.
    if (!number->is_number_integer() || number->get<long long>() != channel) {
      throw Invalid{path + ".channel must be " + std::to_string(channel) +
                    " (channels are listed in the order 0, 1, 2), not " + shown_value(*number)};
    }
  }
  const std::vector<std::string> keys = channel_keys();
  // Unknown keys are refused before the settings are read, so a misspelt key is reported by its
  // own name and not as a missing setting.
  for (const auto &item : object.items()) {
    if (!known(item.key(), keys)) {
      throw Invalid{json_member_path(path, item.key()) +
                    " is not a setting of a channel: the settings are " + listing(keys)};
    }
  }
  ChannelSettings settings;
  for (const Field *setting : channel_fields()) {
    if (available_on(*setting, profile.generation, profile.firmware)) {
      // channel_member is a pointer to member held in the table, and -> binds before .*, so this
      // assigns the one ChannelSettings field that the table entry stands for.
      settings.*setting->channel_member =
          required(object, path, *setting, field_for(*setting, profile.generation));
    } else {
      absent(object, path, *setting, profile);
    }
  }
  return settings;
}

// Stops at the first problem, so the order of the checks decides which message the user sees. The
// version comes first: a document of another version is refused for that and not for keys this
// version does not know.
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
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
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
      throw Invalid{json_member_path("", item.key()) +
                    " is not a setting of a profile: a profile holds " + listing(kTopKeys)};
    }
  }
  // Same rule as for the channel settings: one the module has is required, one it lacks must not
  // be there. No value is filled in by default.
  for (const Field *setting : slot_fields()) {
    if (available_on(*setting, profile.generation, profile.firmware)) {
      profile.*setting->slot_member = required(document, "", *setting, *setting);
    } else {
      absent(document, "", *setting, profile);
    }
  }
  const auto channels = document.find("channels");
  const std::string allowed = "an array of 3 objects, the settings of channels 0, 1 and 2";
  if (channels == document.end()) throw Invalid{"channels is required: " + allowed};
  // The exact size is checked here, so the indexing in the loop below stays within the array.
  if (!channels->is_array() || channels->size() != kChannelCount) {
    std::string shown = shown_value(*channels);
    // For an array of the wrong length the count says more than its contents: two entries are
    // shown as "an array of 2".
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

// Calls only the reads that has_feature grants this module, so the profile holds just the settings
// that parse_document will require for the same generation and firmware. Each result goes through
// check, unlike in channel_settings, where a refused read merely leaves a gap.
Profile read_profile(const SlotInfo &info) {
  const int slot = info.slot;
  Profile profile;
  profile.generation = info.generation;
  profile.firmware = info.firmware;
  const auto has = [&](Feature feature) {
    return has_feature(feature, info.generation, info.firmware);
  };
  for (int channel = 0; channel < kChannelCount; ++channel) {
    ChannelSettings &settings = profile.channels[static_cast<std::size_t>(channel)];
    // The list is named because its elements live as long as the variable, and the checks and the
    // error text below use it throughout the loop body.
    const std::initializer_list<detail::Argument> where{{"slot", slot}, {"channel", channel}};
    int mode = 0;
    check(zuk_Vorell_GetMode(slot, channel, &mode), "GetMode", where);
    settings.mode = mode;
    int inversion = 0;
    check(zuk_Vorell_GetXOR(slot, channel, &inversion), "GetXOR", where);
    settings.xor_value = inversion;
    int preset = 0;
    check(zuk_Vorell_GetPresetValue(slot, channel, &preset), "GetPresetValue", where);
    settings.preset = preset;
    if (has(Feature::LowPassFilter)) {
      int level = -1;
      check(zuk_Vorell_GetLowPassFilter(slot, channel, &level), "GetLowPassFilter", where);
      // The level starts at -1 so that a read which left it alone can be told from level 0.
      // Reading stops here with an exception instead of giving a profile with a setting missing.
      if (level < 0) {
        throw std::runtime_error("the filter of channel " + std::to_string(channel) +
                                 " holds no known filter level (" +
                                 call_text("GetLowPassFilter", where) +
                                 " found no level 0 to 8), so no profile can hold it");
      }
      settings.filter = level;
    }
    if (has(Feature::ExternalTrigger)) {
      unsigned char trig_mode = 0;
      check(zuk_Vorell_GetExTrigMode(slot, channel, &trig_mode), "GetExTrigMode", where);
      settings.ext_trig_mode = trig_mode;
    }
    if (has(Feature::TriggerOutput)) {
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
    }
    if (has(Feature::IndexLatchEnable)) {
      int latched = 0;
      int enabled = 0;
      check(zuk_Vorell_GetIndexLatchStatus(slot, channel, &latched, &enabled),
            "GetIndexLatchStatus", where);
      settings.index_latch_enable = enabled;
    }
  }
  // One signal selection serves the whole slot, so it is read once and kept in the profile itself,
  // not in a channel.
  if (has(Feature::ExternalTrigger)) {
    unsigned char signal = 0;
    check(zuk_Vorell_GetExSignal(slot, &signal), "GetExSignal", {{"slot", slot}});
    profile.ext_signal = signal;
  }
  return profile;
}

// ordered_json keeps keys in the order they are added, so the output starts with version,
// generation and firmware, and the settings follow in table order. Settings without a value are
// left out, not written as null, because the parser refuses even the key of a setting the module
// lacks.
nlohmann::ordered_json to_json(const Profile &profile) {
  nlohmann::ordered_json document;
  document["version"] = kProfileVersion;
  document["generation"] = generation_name(profile.generation);
  document["firmware"] = profile.firmware;
  for (const Field *setting : slot_fields()) {
    // The test asks whether there is a value, not whether it is nonzero, so a setting of 0 is
    // still written.
    if (const std::optional<int> &value = profile.*setting->slot_member) {
      document[std::string(setting->key)] = *value;
    }
  }
  document["channels"] = nlohmann::ordered_json::array();
  for (int channel = 0; channel < kChannelCount; ++channel) {
    const ChannelSettings &settings = profile.channels[static_cast<std::size_t>(channel)];
    nlohmann::ordered_json object;
    object[std::string(field::kChannel.key)] = channel;
    for (const Field *setting : channel_fields()) {
      if (const std::optional<int> &value = settings.*setting->channel_member) {
        object[std::string(setting->key)] = *value;
      }
    }
    document["channels"].push_back(object);
  }
  return document;
}

std::string to_text(const Profile &profile) {
  // The indent is two spaces, and the newline is added because dump() does not end with one.
  return to_json(profile).dump(2) + "\n";
}

// Text that cannot be read as JSON fails here with the reader's message; the contents are judged
// by profile_from_json, so both entry points apply the same rules.
Checked<Profile> parse_profile(std::string_view text) {
  const JsonInput input = read_json_input(text, kProfileLimits, "the profile");
  if (!input) return Checked<Profile>::failure(input.error->message);
  return profile_from_json(input.document);
}

Checked<Profile> profile_from_json(const nlohmann::json &document) {
  // The parser reports problems by throwing, and this turns them into a failure value, so a caller
  // handles a bad document without exceptions.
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

// Says why a profile does not suit a module, or nullopt if it does. Settings the module lacks are
// collected in full before anything is returned, so one message names them all.
std::optional<std::string> mismatch(const Profile &profile, const SlotInfo &info) {
  std::vector<std::string> lacks;
  for (const Field *setting : slot_fields()) {
    if ((profile.*setting->slot_member).has_value() &&
        !available_on(*setting, info.generation, info.firmware)) {
      lacks.emplace_back(setting->key);
    }
  }
  for (const Field *setting : channel_fields()) {
    // One channel holding the setting is enough, and the key is then listed once, however many
    // channels hold it.
    const bool held = std::any_of(
        profile.channels.begin(), profile.channels.end(),
        [&](const ChannelSettings &c) { return (c.*setting->channel_member).has_value(); });
    if (held && !available_on(*setting, info.generation, info.firmware)) {
      lacks.emplace_back(setting->key);
    }
  }
  // The xor setting exists on both generations but with a limit that depends on the module, so
  // being available is not enough and the value itself is compared. A channel without a value
  // counts as 0.
  const Field &inversion = xor_field(info.generation);
  if (std::any_of(profile.channels.begin(), profile.channels.end(), [&](const ChannelSettings &c) {
        return c.xor_value.value_or(0) > inversion.max;
      })) {
    lacks.emplace_back("xor above " + std::to_string(inversion.max));
  }
  const std::string module = std::string("the ") + generation_name(info.generation) + " in slot " +
                             std::to_string(info.slot) + " (firmware " +
                             firmware_text(info.firmware) + ")";
  const std::string made_for = "the profile was made for a " +
                               std::string(generation_name(profile.generation)) + " of firmware " +
                               firmware_text(profile.firmware);
  // What the module lacks is reported ahead of a difference in generation, since the message
  // already names both modules.
  if (!lacks.empty()) return made_for + "; " + module + " lacks " + listing(lacks);
  // Only the generation is compared here, not the firmware: a Vorell profile from a lower level
  // passes on a Vorell of a higher one.
  if (profile.generation != info.generation) {
    // Nothing the module lacks, but the module's own settings are not in it.
    std::vector<std::string> missing;
    for (const Field *setting : setting_fields()) {
      if (available_on(*setting, info.generation, info.firmware) &&
          !available_on(*setting, profile.generation, profile.firmware)) {
        missing.emplace_back(setting->key);
      }
    }
    return made_for + "; it holds none of the settings of " + module + " that a " +
           generation_name(profile.generation) + " lacks: " + listing(missing);
  }
  return std::nullopt;
}

std::string apply_warning(Generation generation) {
  // Choose the generation of the module that will be written to. The text has to follow what
  // profile_change asks for, above all the clearing of the latched index on each channel.
  if (generation == Generation::Marden) {
    return "Applying the profile resets the count of each channel to its preset, clears each "
           "index-latched position and re-arms each enabled trigger output (the next position "
           "goes back to the first trigger position).";
  }
  return "Applying the profile resets the count of each channel to its preset and clears each "
         "index-latch flag (firmware " +
         firmware_text(kIndexLatchFirmware) +
         " and later). A Vorell keeps no preset of its own: it lives in the driver of the program "
         "that applies the profile, and other programs do not see it.";
}

// Builds the request only; nothing reaches the module until apply_change gets it.
SlotChange profile_change(const Profile &profile) {
  SlotChange change;
  for (int c = 0; c < kChannelCount; ++c) {
    ChannelChange &channel = change.channel(c);
    // Assigning through the base class copies the settings and leaves the other members of
    // ChannelChange alone, so the clear flag is set separately on the next line.
    static_cast<ChannelSettings &>(channel) = profile.channels[static_cast<std::size_t>(c)];
    channel.clear_latched_index = true;
  }
  static_cast<SlotWideSettings &>(change) = profile;
  return change;
}

void apply_profile(const Profile &profile, const SlotInfo &info) {
  // The check runs before the first write, so a profile that does not suit the module throws
  // std::invalid_argument and leaves its settings untouched.
  if (const std::optional<std::string> problem = mismatch(profile, info)) {
    throw std::invalid_argument(*problem);
  }
  apply_change(profile_change(profile), info);
}

}  // namespace quillon
