/*
 * Keeps the settings of the slots in a JSON file and tells whether a set of settings equals the
 * state after power-up. Loading gives back whatever entries it can use and describes trouble in a
 * string, while saving writes a second file and renames it over the first. Neither reports file
 * trouble by an error code: an empty string means success.
 */
#include "state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "quillon/fields.hpp"
#include "quillon/json_input.hpp"

namespace quillon::agent {

namespace {
using nlohmann::json;
}

// A file that does not exist is no problem: the result is empty and the message stays as the
// caller passed it.
KeptSettings load_kept_settings(const std::string &path, std::string &problem) {
  KeptSettings kept;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (std::filesystem::exists(path)) problem = "cannot read the state file \"" + path + "\"";
    return kept;
  }
  // Read as a profile is, with a profile's limits: the file holds at most
  // eight, each a few hundred bytes, two levels below the top.
  std::string text(quillon::kProfileLimits.max_bytes + 1, '\0');
  // Asks for one byte more than the limit, so that a file that is too long still shows as such
  // after the cut to gcount(). A shorter file ends the read early, which sets failbit but not
  // badbit.
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) {
    problem = "cannot read the state file \"" + path + "\"";
    return kept;
  }
  text.resize(static_cast<std::size_t>(file.gcount()));
  const quillon::JsonInput input =
      quillon::read_json_input(text, quillon::kProfileLimits, "the state file");
  const json &document = input.document;
  const auto slots = document.is_object() ? document.find("slots") : document.end();
  if (!input || !document.is_object() || slots == document.end() || !slots->is_object()) {
    problem = "the state file \"" + path + "\" is not one this agent wrote";
    if (!input) problem += " (" + input.error->message + ")";
    problem += "; it is left alone";
    return kept;
  }
  // A bad entry is skipped and the others are still kept. The message is started afresh each time,
  // so it names the last bad one.
  for (const auto &[key, value] : slots->items()) {
    const bool slot_key = key.size() == 1 && key[0] >= '0' && key[0] <= '7';
    const auto profile = quillon::profile_from_json(value);
    if (!slot_key || !profile) {
      problem = "the state file \"";
      problem += path;
      problem += "\" holds a bad entry for slot ";
      problem += key;
      problem += ": ";
      problem += profile ? std::string("not a slot") : profile.error();
      continue;
    }
    kept[key[0] - '0'] = *profile;
  }
  return kept;
}

std::string save_kept_settings(const std::string &path, const KeptSettings &settings) {
  nlohmann::ordered_json slots = nlohmann::ordered_json::object();
  for (const auto &[slot, profile] : settings)
    slots[std::to_string(slot)] = quillon::to_json(profile);
  const std::string text = nlohmann::ordered_json{{"version", 1}, {"slots", slots}}.dump(2) + "\n";
  // The new text goes to a file beside the old one, so a failure while writing leaves the old
  // state in place. A leftover from an earlier attempt is truncated.
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return "cannot write the state file \"" + temporary +
           "\": " + std::generic_category().message(errno);
  }
  std::size_t written = 0;
  while (written < text.size()) {
    // write() may take less than it was given: if 600 of 1000 bytes go out, the next round starts
    // at 600 with 400 left.
    const ssize_t got = write(fd, text.data() + written, text.size() - written);
    if (got <= 0) {
      // Saved first, because close() may change errno.
      const int error = errno;
      close(fd);
      return "cannot write the state file \"" + temporary +
             "\": " + std::generic_category().message(error);
    }
    written += static_cast<std::size_t>(got);
  }
  // The data must reach the disk before the rename; otherwise a power cut could leave the new name
  // on an incomplete file.
  const bool synced = fsync(fd) == 0;
  close(fd);
  if (!synced || std::rename(temporary.c_str(), path.c_str()) != 0) {
    return "cannot replace the state file \"" + path +
           "\": " + std::generic_category().message(errno);
  }
  return {};
}

bool at_power_up(const quillon::Profile &settings) {
  // An absent setting counts as zero, since it gives no sign of a change.
  const auto zero = [](const std::optional<int> &value) { return !value || *value == 0; };
  for (const quillon::Field *setting : quillon::slot_fields()) {
    if (!zero(settings.*setting->slot_member)) return false;
  }
  // A Vorell's preset lives in the driver of the program that set it, not in
  // the module: a power cycle does not show in it.
  const bool vorell = settings.generation == quillon::Generation::Vorell;
  return std::ranges::all_of(settings.channels, [&](const quillon::ChannelSettings &channel) {
    return std::ranges::all_of(quillon::channel_fields(), [&](const quillon::Field *setting) {
      // Compares addresses, so channel_fields() has to hand out pointers to the field table's own
      // rows.
      if (vorell && setting == &quillon::field::kPreset) return true;
      return zero(channel.*setting->channel_member);
    });
  });
}

}  // namespace quillon::agent
