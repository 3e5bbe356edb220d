// Command line of quillon-cli. CLI11 splits the words into commands and
// options; every value is then checked here against what the driver accepts,
// so that a bad argument is refused before the first driver call.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>

#include "quillon/fields.hpp"
#include "request.hpp"

namespace quillon::cli {

namespace {

// The values a module takes are checked by the shared field rules, under
// the option's name; --count is quillon-cli's own.
using quillon::Field;
constexpr const Field &kSlot = quillon::field::kSlot;
constexpr const Field &kChannel = quillon::field::kChannel;
constexpr const Field &kMode = quillon::field::kMode;
constexpr const Field &kXor = quillon::field::kXor;
constexpr const Field &kPreset = quillon::field::kPreset;
constexpr const Field &kFilter = quillon::field::kFilter;
constexpr const Field &kExtTrigMode = quillon::field::kExtTrigMode;
constexpr const Field &kFirst = quillon::field::kFirstTrigPosition;
constexpr const Field &kDistance = quillon::field::kTrigDistance;
constexpr const Field &kSelector = quillon::field::kDistanceSelector;
constexpr const Field &kSignal = quillon::field::kExtSignal;
constexpr Field kCount{"count", "--count", "Count", 1, INT_MAX, quillon::Availability::Any};

constexpr long long kMinIntervalMs = 1;
constexpr long long kMaxIntervalMs = 3600LL * 1000;

const char *const kCommandNames[] = {"slots",       "read",       "watch",      "config",
                                     "set",         "trigger",    "ext-signal", "reset",
                                     "clear-index", "clear-next", "apply",
                                     "capture"};

std::string command_list() {
  std::string list;
  for (const char *name : kCommandNames) list += (list.empty() ? "" : ", ") + std::string(name);
  return list;
}

// Thrown by the checks below; becomes one line on stderr and exit code 2.
struct BadArgument {
  std::string message;
};

std::string allowed(const Field &field) {
  return quillon::allowed_values(field);
}

int to_int(const std::string &text, const Field &field) {
  const quillon::Checked<int> value = quillon::check(field, text, field.option);
  if (!value) throw BadArgument{value.error()};
  return *value;
}

// An option that takes one value, kept as text until it is checked.
struct TextOption {
  std::string text;
  CLI::Option *option = nullptr;
  bool given() const { return option != nullptr && option->count() > 0; }
};

TextOption &add(CLI::App *command, TextOption &holder, const std::string &name,
                const std::string &type, const std::string &help) {
  holder.option = command->add_option(name, holder.text, help)->type_name(type);
  return holder;
}

int required_int(const TextOption &holder, const Field &field) {
  if (!holder.given()) throw BadArgument{quillon::required_message(field, field.option)};
  return to_int(holder.text, field);
}

std::optional<int> optional_int(const TextOption &holder, const Field &field) {
  if (!holder.given()) return std::nullopt;
  return to_int(holder.text, field);
}

Format to_format(const TextOption &holder, Format fallback, bool table_allowed) {
  if (!holder.given()) return fallback;
  if (holder.text == "csv") return Format::Csv;
  if (holder.text == "json") return Format::Json;
  if (table_allowed && holder.text == "table") return Format::Table;
  throw BadArgument{std::string("--format must be one of ") +
                    (table_allowed ? "table, csv, json" : "csv, json") + ", not \"" + holder.text +
                    "\""};
}

std::chrono::milliseconds to_interval(const TextOption &holder) {
  const std::string &text = holder.text;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  long long milliseconds = -1;
  if (error == std::errc() && end != text.data() && value >= 0 && value <= kMaxIntervalMs) {
    if (unit == "ms") milliseconds = value;
    if (unit == "s") milliseconds = value * 1000;
  }
  if (milliseconds < kMinIntervalMs || milliseconds > kMaxIntervalMs) {
    throw BadArgument{
        "--interval must be a duration from 1ms to 3600s, written as a whole "
        "number with ms or s (such as 20ms or 2s), not \"" +
        text + "\""};
  }
  return std::chrono::milliseconds(milliseconds);
}

// Word-wraps a paragraph of help text.
std::string wrap(const std::string &text, std::size_t width = 78) {
  std::string wrapped;
  std::size_t line = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (line != 0 && line + 1 + word.size() > width) {
      wrapped += '\n';
      line = 0;
    } else if (line != 0) {
      wrapped += ' ';
      ++line;
    }
    wrapped += word;
    line += word.size();
    start = end + 1;
  }
  return wrapped;
}

// The text under a command's options: a note, then an example.
void footer(CLI::App *command, const std::string &note, const std::string &example) {
  command->footer((note.empty() ? "" : wrap(note) + "\n\n") + "Example:\n  " + example);
}

// What each option accepts, for the message about an option without a value.
const std::map<std::string, std::string, std::less<>> kAllowed = {
    {std::string(kSlot.option), allowed(kSlot)},
    {std::string(kChannel.option), allowed(kChannel)},
    {std::string(kMode.option), allowed(kMode)},
    {std::string(kXor.option), allowed(kXor)},
    {std::string(kPreset.option), allowed(kPreset)},
    {std::string(kFilter.option), allowed(kFilter)},
    {std::string(kExtTrigMode.option), allowed(kExtTrigMode)},
    {std::string(kFirst.option), allowed(kFirst)},
    {std::string(kDistance.option), allowed(kDistance)},
    {std::string(kSelector.option), allowed(kSelector)},
    {std::string(kCount.option), allowed(kCount)},
    {"--format", "table, csv or json (csv or json for watch)"},
    {"--interval", "a duration from 1ms to 3600s, such as 20ms or 2s"},
};

// A profile file, read and checked whole; nothing is sent on any error.
quillon::Profile read_profile_file(const std::string &file) {
  constexpr std::streamsize kMaxProfileBytes = 1 << 20;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw BadArgument{file +
                      ": cannot read the profile: " + std::generic_category().message(errno)};
  }
  std::string text(static_cast<std::size_t>(kMaxProfileBytes) + 1, '\0');
  in.read(text.data(), kMaxProfileBytes + 1);
  if (in.bad()) {
    throw BadArgument{file +
                      ": cannot read the profile: " + std::generic_category().message(errno)};
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.gcount() > kMaxProfileBytes) {
    throw BadArgument{file + ": a profile is at most 1 MiB; this file is larger"};
  }
  const quillon::Checked<quillon::Profile> profile = quillon::parse_profile(text);
  if (!profile) throw BadArgument{file + ": " + profile.error()};
  return *profile;
}

const char kFormatHelp[] = "Output format: table (default), csv or json";

}  // namespace

ParseResult parse_arguments(const std::vector<std::string> &args) {
  if (args.empty()) {
    return UsageError{"a command is required: one of " + command_list() +
                      " (see quillon-cli --help)"};
  }
  const std::string &first = args.front();
  if (!first.empty() && first.front() != '-') {
    bool known = false;
    for (const char *name : kCommandNames) known = known || first == name;
    if (!known) {
      return UsageError{"unknown command \"" + first + "\": the commands are " + command_list()};
    }
  }

  CLI::App app{
      "Reads and configures the encoder counter modules in the controller's slots.\n"
      "Each command initialises the slot it uses first; an empty slot is reported.",
      "quillon-cli"};
  app.footer(wrap("Exit codes: 0 done; 1 the driver refused a call (Rejected or Failed) or the "
                  "slot is empty; 2 a bad argument, and nothing was sent to a module.") +
             "\n\nExample:\n  quillon-cli slots\n  quillon-cli read --slot 0 --format csv\n\n"
             "Run quillon-cli COMMAND --help for the options of a command.");
  bool version = false;
  app.add_flag("--version", version, "Show the versions of quillon-cli and the driver library");

  const std::string slot_help = "Slot of the module, 0 to 7 (required)";
  const std::string channel_help = "Channel 0 to 2 (default: all three)";
  const std::string channel_required_help = "Channel 0 to 2 (required)";

  // slots
  TextOption slots_format;
  CLI::App *slots =
      app.add_subcommand("slots", "List slots 0 to 7: empty, or generation and firmware");
  add(slots, slots_format, "--format", "FORMAT", kFormatHelp);
  footer(slots, "", "quillon-cli slots --format csv");

  // read
  TextOption read_slot;
  TextOption read_channel;
  TextOption read_format;
  CLI::App *read = app.add_subcommand("read", "Show every reading of one channel or all three");
  add(read, read_slot, "--slot", "N", slot_help);
  add(read, read_channel, "--channel", "C", channel_help);
  add(read, read_format, "--format", "FORMAT", kFormatHelp);
  footer(read,
         "Readings: position, index line, index-latched position, external-trigger latched "
         "position, next position, frequency and the index-latch flags. One the module's "
         "generation does not offer is shown as n/a (empty in CSV, null in JSON).",
         "quillon-cli read --slot 0 --channel 1 --format json");

  // watch
  TextOption watch_slot;
  TextOption watch_channel;
  TextOption watch_interval;
  TextOption watch_count;
  TextOption watch_format;
  CLI::App *watch =
      app.add_subcommand("watch", "Print a time-stamped line of readings at every interval");
  add(watch, watch_slot, "--slot", "N", slot_help);
  add(watch, watch_channel, "--channel", "C", channel_help);
  add(watch, watch_interval, "--interval", "DURATION",
      "Time between lines, 1ms to 3600s, such as 20ms or 2s (default 100ms)");
  add(watch, watch_count, "--count", "K", "Stop after K lines, 1 to 2147483647 (default: never)");
  add(watch, watch_format, "--format", "FORMAT",
      "csv (default, with a header line) or json (one object per line)");
  footer(watch,
         "Each line holds the UTC time, the seconds since the start (monotonic) and the "
         "readings of `read`, under ch<N>_ names in CSV. It runs until --count lines are written "
         "or Ctrl-C, which ends it cleanly; either way the number of lines written is reported "
         "on stderr.",
         "quillon-cli watch --slot 0 --channel 0 --interval 20ms --count 50 --format csv > "
         "log.csv");

  // config
  TextOption config_slot;
  TextOption config_channel;
  TextOption config_format;
  TextOption config_save;
  CLI::App *config = app.add_subcommand(
      "config", "Show the settings of one channel or all three, or save them as a profile");
  add(config, config_slot, "--slot", "N", slot_help);
  add(config, config_channel, "--channel", "C", channel_help);
  add(config, config_format, "--format", "FORMAT", kFormatHelp);
  add(config, config_save, "--save", "FILE",
      "Write every setting of the slot's three channels and of the slot to FILE as a "
      "configuration profile (JSON) instead of showing them");
  footer(config,
         "Settings: mode, inversion, preset, filter, external-trigger mode, trigger output and "
         "the slot's external signal. One the module's generation does not have is shown as "
         "n/a. A Vorell's preset lives in the driver of the program that set it, so this "
         "command shows (and saves) 0. A profile saved with --save is brought back with "
         "quillon-cli apply; docs/profiles.md describes it.",
         "quillon-cli config --slot 0 --channel 2\n  quillon-cli config --slot 0 --save "
         "slot0.json");

  // set
  TextOption set_slot;
  TextOption set_channel;
  TextOption set_mode;
  TextOption set_xor;
  TextOption set_preset;
  TextOption set_filter;
  TextOption set_ext_trig;
  TextOption set_format;
  CLI::App *set = app.add_subcommand("set", "Change a channel's settings and show them");
  add(set, set_slot, "--slot", "N", slot_help);
  add(set, set_channel, "--channel", "C", channel_required_help);
  add(set, set_mode, "--mode", "M", "Counting mode 0 to 3");
  add(set, set_xor, "--xor", "X", "Signal inversion 0 to 7 on a Marden, 0 or 1 on a Vorell");
  add(set, set_preset, "--preset", "P", "Preset, a signed 32-bit integer");
  add(set, set_filter, "--filter", "L", "Input low-pass filter level 0 to 8 (Marden)");
  add(set, set_ext_trig, "--ext-trig-mode", "E", "External-trigger mode 0, 1 or 2 (Marden)");
  add(set, set_format, "--format", "FORMAT", kFormatHelp);
  footer(set,
         "A change of mode, inversion or preset resets the channel's count. A Vorell's preset "
         "is kept by the driver of this process only, so it ends with the command.",
         "quillon-cli set --slot 0 --channel 1 --mode 2 --xor 1 --preset=-500");

  // trigger
  TextOption trigger_slot;
  TextOption trigger_channel;
  TextOption trigger_first;
  TextOption trigger_distance;
  TextOption trigger_selector;
  TextOption trigger_format;
  bool trigger_enable = false;
  bool trigger_disable = false;
  CLI::App *trigger =
      app.add_subcommand("trigger", "Configure a channel's trigger output (Marden) and show it");
  add(trigger, trigger_slot, "--slot", "N", slot_help);
  add(trigger, trigger_channel, "--channel", "C", channel_required_help);
  CLI::Option *enable_flag =
      trigger->add_flag("--enable", trigger_enable, "Enable the trigger output");
  CLI::Option *disable_flag =
      trigger->add_flag("--disable", trigger_disable, "Disable the trigger output");
  add(trigger, trigger_first, "--first", "P", "First trigger position, a signed 32-bit integer");
  add(trigger, trigger_distance, "--distance", "D", "Trigger distance 0 to 16777215");
  add(trigger, trigger_selector, "--selector", "S", "Trigger-distance selector 0 or 1");
  add(trigger, trigger_format, "--format", "FORMAT", kFormatHelp);
  footer(trigger,
         "Enabling the output, and a new first position or distance, re-arm it. A distance "
         "without --selector keeps the current selector, and the other way round. Every command "
         "starts with Init, which on a Marden sets the selectors of all three channels to 0: "
         "a selector of 1 lasts until the next command on the slot.",
         "quillon-cli trigger --slot 0 --channel 0 --enable --first 1000 --distance 250");

  // ext-signal
  TextOption ext_slot;
  TextOption ext_signal;
  TextOption ext_format;
  CLI::App *ext = app.add_subcommand(
      "ext-signal", "Select the external signal 0 or 1 for the whole slot (Marden)");
  add(ext, ext_slot, "--slot", "N", slot_help);
  ext_signal.option =
      ext->add_option("SIGNAL", ext_signal.text, "External signal 0 or 1")->type_name("");
  add(ext, ext_format, "--format", "FORMAT", kFormatHelp);
  footer(ext, "", "quillon-cli ext-signal --slot 0 1");

  // reset, clear-index, clear-next
  struct ActionCommand {
    const char *name;
    const char *help;
    const char *example;
    ChannelActionRequest::Action action;
  };
  static const ActionCommand kActions[] = {
      {"reset", "Clear the count of one channel or all three; mode and inversion stay",
       "quillon-cli reset --slot 1 --channel 0", ChannelActionRequest::Action::Reset},
      {"clear-index",
       "Clear the latched index (Vorell: the flag, from firmware 4; Marden: the "
       "position)",
       "quillon-cli clear-index --slot 0", ChannelActionRequest::Action::ClearIndex},
      {"clear-next", "Re-arm an enabled trigger output, clearing the next position (Marden)",
       "quillon-cli clear-next --slot 0 --channel 2", ChannelActionRequest::Action::ClearNext},
  };
  struct ActionOptions {
    CLI::App *app = nullptr;
    TextOption slot;
    TextOption channel;
  };
  ActionOptions actions[std::size(kActions)];
  for (std::size_t i = 0; i < std::size(kActions); ++i) {
    actions[i].app = app.add_subcommand(kActions[i].name, kActions[i].help);
    add(actions[i].app, actions[i].slot, "--slot", "N", slot_help);
    add(actions[i].app, actions[i].channel, "--channel", "C", channel_help);
    footer(actions[i].app, "", kActions[i].example);
  }

  // apply
  TextOption apply_slot;
  TextOption apply_file;
  TextOption apply_format;
  CLI::App *apply = app.add_subcommand(
      "apply", "Send every setting of a configuration profile to a slot's module and show them");
  add(apply, apply_slot, "--slot", "N", slot_help);
  apply_file.option =
      apply->add_option("FILE", apply_file.text, "Profile saved by config --save")->type_name("");
  add(apply, apply_format, "--format", "FORMAT", kFormatHelp);
  footer(apply,
         "The whole file is checked before anything is sent; a bad setting is named by its "
         "JSON path with the values it may take. A profile made for the other generation, or "
         "holding a setting this module's firmware lacks, is refused before any setting is "
         "sent. Applying resets the count of each channel to its preset and clears its index "
         "latch; on a Marden it re-arms each enabled trigger output.",
         "quillon-cli apply --slot 0 slot0.json");

  // Parsed by capture_command.cpp; listed here for the overview.
  app.add_subcommand("capture", "Sample positions at a steady rate into a CSV file")
      ->allow_extras();

  const auto see_help = [&]() {
    for (CLI::App *command : app.get_subcommands()) {
      return " (see quillon-cli " + command->get_name() + " --help)";
    }
    return std::string(" (see quillon-cli --help)");
  };

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp &) {
    return HelpText{app.help()};
  } catch (const CLI::CallForAllHelp &) {
    return HelpText{app.help("", CLI::AppFormatMode::All)};
  } catch (const CLI::ArgumentMismatch &error) {
    // "--slot: 1 required N missing" or "--slot: At Most 1 required but received 2"
    const std::string what = error.what();
    const std::string name = what.substr(0, what.find(':'));
    const auto allowed_values = kAllowed.find(name);
    if (allowed_values != kAllowed.end()) {
      if (what.find("missing") != std::string::npos) {
        return UsageError{name + " needs a value: " + allowed_values->second};
      }
      return UsageError{name + " may be given only once"};
    }
    return UsageError{what + see_help()};
  } catch (const CLI::ParseError &error) {
    return UsageError{error.what() + see_help()};
  }

  try {
    if (slots->parsed()) return Request{SlotsRequest{to_format(slots_format, Format::Table, true)}};
    if (read->parsed()) {
      ReadRequest request;
      request.slot = required_int(read_slot, kSlot);
      request.channel = optional_int(read_channel, kChannel);
      request.format = to_format(read_format, Format::Table, true);
      return Request{request};
    }
    if (watch->parsed()) {
      WatchRequest request;
      request.slot = required_int(watch_slot, kSlot);
      request.channel = optional_int(watch_channel, kChannel);
      if (watch_interval.given()) request.interval = to_interval(watch_interval);
      if (watch_count.given()) request.count = to_int(watch_count.text, kCount);
      request.format = to_format(watch_format, Format::Csv, false);
      return Request{request};
    }
    if (config->parsed()) {
      ConfigRequest request;
      request.slot = required_int(config_slot, kSlot);
      request.channel = optional_int(config_channel, kChannel);
      request.format = to_format(config_format, Format::Table, true);
      if (config_save.given()) {
        if (config_channel.given() || config_format.given()) {
          throw BadArgument{
              "--save writes every channel of the slot as a profile: leave out --channel and "
              "--format"};
        }
        if (config_save.text.empty()) throw BadArgument{"--save needs a file name"};
        request.save = config_save.text;
      }
      return Request{request};
    }
    if (set->parsed()) {
      SetRequest request;
      request.slot = required_int(set_slot, kSlot);
      request.channel = required_int(set_channel, kChannel);
      request.mode = optional_int(set_mode, kMode);
      request.xor_value = optional_int(set_xor, kXor);
      request.preset = optional_int(set_preset, kPreset);
      request.filter = optional_int(set_filter, kFilter);
      request.ext_trig_mode = optional_int(set_ext_trig, kExtTrigMode);
      request.format = to_format(set_format, Format::Table, true);
      if (!request.mode && !request.xor_value && !request.preset && !request.filter &&
          !request.ext_trig_mode) {
        throw BadArgument{
            "set needs at least one of --mode, --xor, --preset, --filter, --ext-trig-mode"};
      }
      return Request{request};
    }
    if (trigger->parsed()) {
      TriggerRequest request;
      request.slot = required_int(trigger_slot, kSlot);
      request.channel = required_int(trigger_channel, kChannel);
      if (enable_flag->count() > 0 && disable_flag->count() > 0) {
        throw BadArgument{"--enable and --disable exclude each other: give one of them"};
      }
      if (enable_flag->count() > 0) request.enable = true;
      if (disable_flag->count() > 0) request.enable = false;
      request.first = optional_int(trigger_first, kFirst);
      request.distance = optional_int(trigger_distance, kDistance);
      request.selector = optional_int(trigger_selector, kSelector);
      request.format = to_format(trigger_format, Format::Table, true);
      if (!request.enable && !request.first && !request.distance && !request.selector) {
        throw BadArgument{
            "trigger needs at least one of --enable, --disable, --first, --distance, "
            "--selector"};
      }
      return Request{request};
    }
    if (ext->parsed()) {
      ExtSignalRequest request;
      request.slot = required_int(ext_slot, kSlot);
      request.signal = required_int(ext_signal, kSignal);
      request.format = to_format(ext_format, Format::Table, true);
      return Request{request};
    }
    for (std::size_t i = 0; i < std::size(kActions); ++i) {
      if (!actions[i].app->parsed()) continue;
      ChannelActionRequest request;
      request.action = kActions[i].action;
      request.slot = required_int(actions[i].slot, kSlot);
      request.channel = optional_int(actions[i].channel, kChannel);
      return Request{request};
    }
    if (apply->parsed()) {
      ApplyRequest request;
      request.slot = required_int(apply_slot, kSlot);
      if (!apply_file.given())
        throw BadArgument{"FILE is required: a profile saved by config --save"};
      request.file = apply_file.text;
      request.format = to_format(apply_format, Format::Table, true);
      request.profile = read_profile_file(request.file);
      return Request{request};
    }
  } catch (const BadArgument &bad) {
    return UsageError{bad.message};
  }
  if (version) return Request{VersionRequest{}};
  return UsageError{"a command is required: one of " + command_list() +
                    " (see quillon-cli --help)"};
}

}  // namespace quillon::cli
