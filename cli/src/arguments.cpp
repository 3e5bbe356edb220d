// Command line of quillon-cli. The shared command-line helper splits the
// words into commands and options; every value is then checked here against
// the field table, so that a bad argument is refused before the first driver
// call. Each command has its options, a function that declares them and one
// that turns them into a request.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <system_error>

#include "quillon/command_line.hpp"
#include "quillon/fields.hpp"
#include "quillon/json_input.hpp"
#include "quillon/profile.hpp"
#include "request.hpp"

namespace quillon::cli {

namespace {

namespace cl = quillon::command_line;
using cl::FlagOption;
using cl::Program;
using cl::TextOption;
using quillon::Field;

constexpr const Field &kSlot = quillon::field::kSlot;
constexpr const Field &kChannel = quillon::field::kChannel;
constexpr Field kCount{"count", "--count", "Count", 1, INT_MAX, quillon::Availability::Any};

constexpr long long kMinIntervalMs = 1;
constexpr long long kMaxIntervalMs = 3600LL * 1000;

// A value of a field, typed as an option: the field's range, read by the
// shared parser under the option's rules (no plus sign, no blanks).
int field_value(const std::string &text, const Field &field, std::string_view name = {}) {
  const std::string_view label = name.empty() ? field.option : name;
  if (field.on_off) {
    if (const std::optional<bool> on = quillon::parse_on_off(text)) return *on ? 1 : 0;
    throw cl::UsageError{std::string(label) +
                         " must be on or off (true, false, 1, 0, on, off), not \"" + text + "\""};
  }
  return static_cast<int>(cl::integer(text, label, field.min, field.max));
}

int required_field(const TextOption &holder, const Field &field, std::string_view name = {}) {
  if (!holder.given()) {
    throw cl::UsageError{quillon::required_message(field, name.empty() ? field.option : name)};
  }
  return field_value(holder.text, field, name);
}

std::optional<int> optional_field(const TextOption &holder, const Field &field,
                                  std::string_view name = {}) {
  if (!holder.given()) return std::nullopt;
  return field_value(holder.text, field, name);
}

Format to_format(const TextOption &holder, Format fallback, bool table_allowed) {
  if (!holder.given()) return fallback;
  const std::string format =
      cl::one_of(holder.text, "--format",
                 table_allowed ? std::vector<std::string>{"table", "csv", "json"}
                               : std::vector<std::string>{"csv", "json"});
  if (format == "csv") return Format::Csv;
  if (format == "json") return Format::Json;
  return Format::Table;
}

std::chrono::milliseconds to_interval(const TextOption &holder) {
  const std::string &text = holder.text;
  std::string unit;
  std::string digits = text;
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
    unit = "ms";
    digits = text.substr(0, text.size() - 2);
  } else if (text.size() > 1 && text.back() == 's') {
    unit = "s";
    digits = text.substr(0, text.size() - 1);
  }
  const IntegerText number = quillon::parse_integer(digits, 0, kMaxIntervalMs, cl::option_rules());
  long long milliseconds = -1;
  if (number.value && !unit.empty()) milliseconds = *number.value * (unit == "s" ? 1000 : 1);
  if (milliseconds < kMinIntervalMs || milliseconds > kMaxIntervalMs) {
    throw cl::UsageError{
        "--interval must be a duration from 1ms to 3600s, written as a whole "
        "number with ms or s (such as 20ms or 2s), not \"" +
        text + "\""};
  }
  return std::chrono::milliseconds(milliseconds);
}

// A profile file, or standard input for "-", read and checked whole; nothing
// is sent on any error. One byte past the limit is read, for the reader to
// refuse the text as too large.
quillon::Profile read_profile_file(const std::string &file) {
  const bool standard_input = file == "-";
  const std::string name = standard_input ? std::string("standard input") : file;
  std::ifstream opened;
  if (!standard_input) opened.open(file, std::ios::binary);
  std::istream &in = standard_input ? std::cin : opened;
  if (!in) {
    throw cl::UsageError{name +
                         ": cannot read the profile: " + std::generic_category().message(errno)};
  }
  std::string text(quillon::kProfileLimits.max_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    throw cl::UsageError{name +
                         ": cannot read the profile: " + std::generic_category().message(errno)};
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  const quillon::Checked<quillon::Profile> profile = quillon::parse_profile(text);
  if (!profile) throw cl::UsageError{name + ": " + profile.error()};
  return *profile;
}

const char kFormatHelp[] = "Output format: table (default), csv or json";
const char kSlotHelp[] = "Slot of the module, 0 to 7 (required)";
const char kChannelHelp[] = "Channel 0 to 2 (default: all three)";
const char kChannelRequiredHelp[] = "Channel 0 to 2 (required)";

// ---- One section per command: its options, and the request they make ----

struct SlotsOptions {
  TextOption format;
};

void add_slots(Program &program, SlotsOptions &o) {
  CLI::App &command =
      program.command("slots", "List slots 0 to 7: empty, or generation and firmware");
  cl::add_text(command, o.format, "--format", "FORMAT", kFormatHelp);
  cl::footer(command,
             "In JSON each slot is {\"slot\", \"state\", \"generation\", \"firmware\"}, state "
             "module or empty (generation and firmware null), as quillon-sim status writes it.",
             {"quillon-cli slots --format csv"});
}

Request slots_request(const SlotsOptions &o) {
  return SlotsRequest{to_format(o.format, Format::Table, true)};
}

struct ReadOptions {
  TextOption slot;
  TextOption channel;
  TextOption format;
};

void add_read(Program &program, ReadOptions &o) {
  CLI::App &command = program.command("read", "Show every reading of one channel or all three");
  cl::add_text(command, o.slot, "--slot", "N", kSlotHelp);
  cl::add_text(command, o.channel, "--channel", "C", kChannelHelp);
  cl::add_text(command, o.format, "--format", "FORMAT", kFormatHelp);
  cl::footer(command,
             "Readings: position, index line, index-latched position, external-trigger latched "
             "position, next position, frequency and the index-latch flags. One the module's "
             "generation does not offer is shown as n/a (empty in CSV, null in JSON).",
             {"quillon-cli read --slot 0 --channel 1 --format json"});
}

Request read_request(const ReadOptions &o) {
  ReadRequest request;
  request.slot = required_field(o.slot, kSlot);
  request.channel = optional_field(o.channel, kChannel);
  request.format = to_format(o.format, Format::Table, true);
  return request;
}

struct WatchOptions {
  TextOption slot;
  TextOption channel;
  TextOption interval;
  TextOption count;
  TextOption format;
};

void add_watch(Program &program, WatchOptions &o) {
  CLI::App &command =
      program.command("watch", "Print a time-stamped line of readings at every interval");
  cl::add_text(command, o.slot, "--slot", "N", kSlotHelp);
  cl::add_text(command, o.channel, "--channel", "C", kChannelHelp);
  cl::add_text(command, o.interval, "--interval", "DURATION",
               "Time between lines, 1ms to 3600s, such as 20ms or 2s (default 100ms)");
  cl::add_text(command, o.count, "--count", "K",
               "Stop after K lines, 1 to 2147483647 (default: never)");
  cl::add_text(command, o.format, "--format", "FORMAT",
               "csv (default, with a header line) or json (one object per line)");
  cl::footer(command,
             "Each line holds the UTC time, the seconds since the start (monotonic) and the "
             "readings of `read`, under ch<N>_ names in CSV. It runs until --count lines are "
             "written or Ctrl-C, which ends it cleanly; either way the number of lines written is "
             "reported on stderr. The module is checked before every line: one that stops "
             "answering or is replaced ends the watch with exit code 1, and so does a line that "
             "cannot be written.",
             {"quillon-cli watch --slot 0 --channel 0 --interval 20ms --count 50 --format csv > "
              "log.csv"});
}

Request watch_request(const WatchOptions &o) {
  WatchRequest request;
  request.slot = required_field(o.slot, kSlot);
  request.channel = optional_field(o.channel, kChannel);
  if (o.interval.given()) request.interval = to_interval(o.interval);
  if (o.count.given()) request.count = field_value(o.count.text, kCount);
  request.format = to_format(o.format, Format::Csv, false);
  return request;
}

struct ConfigOptions {
  TextOption slot;
  TextOption channel;
  TextOption format;
  TextOption save;
};

void add_config(Program &program, ConfigOptions &o) {
  CLI::App &command = program.command(
      "config", "Show the settings of one channel or all three, or save them as a profile");
  cl::add_text(command, o.slot, "--slot", "N", kSlotHelp);
  cl::add_text(command, o.channel, "--channel", "C", kChannelHelp);
  cl::add_text(command, o.format, "--format", "FORMAT", kFormatHelp);
  cl::add_text(command, o.save, "--save", "FILE",
               "Write every setting of the slot's three channels and of the slot to FILE as a "
               "configuration profile (JSON) instead of showing them; - for standard output");
  cl::footer(
      command,
      "Settings: mode, inversion, preset, filter, external-trigger mode, trigger output, "
      "index-latch enable and the slot's external signal. One the module's generation or "
      "firmware does not have is shown as n/a. A Vorell's preset lives in the driver of "
      "the program that set it, so this command shows (and saves) 0. --save replaces a "
      "regular file whole (or the file a symbolic link points to), keeping its mode, and "
      "refuses anything else before the module is read. A profile saved with --save is "
      "brought back with quillon-cli apply; docs/profiles.md describes it.",
      {"quillon-cli config --slot 0 --channel 2", "quillon-cli config --slot 0 --save slot0.json"});
}

Request config_request(const ConfigOptions &o) {
  ConfigRequest request;
  request.slot = required_field(o.slot, kSlot);
  request.channel = optional_field(o.channel, kChannel);
  request.format = to_format(o.format, Format::Table, true);
  if (o.save.given()) {
    if (o.channel.given() || o.format.given()) {
      throw cl::UsageError{
          "--save writes every channel of the slot as a profile: leave out --channel and "
          "--format"};
    }
    if (o.save.text.empty())
      throw cl::UsageError{"--save needs a file name, or - for standard output"};
    request.save = o.save.text;
  }
  return request;
}

struct SetOptions {
  TextOption slot;
  TextOption channel;
  TextOption mode;
  TextOption xor_value;
  TextOption preset;
  TextOption filter;
  TextOption ext_trig_mode;
  TextOption index_latch_enable;
  TextOption format;
};

void add_set(Program &program, SetOptions &o) {
  CLI::App &command = program.command("set", "Change a channel's settings and show them");
  cl::add_text(command, o.slot, "--slot", "N", kSlotHelp);
  cl::add_text(command, o.channel, "--channel", "C", kChannelRequiredHelp);
  cl::add_text(command, o.mode, "--mode", "M", "Counting mode 0 to 3");
  cl::add_text(command, o.xor_value, "--xor", "X",
               "Signal inversion 0 to 7 on a Marden, 0 or 1 on a Vorell");
  cl::add_text(command, o.preset, "--preset", "P", "Preset, a signed 32-bit integer");
  cl::add_text(command, o.filter, "--filter", "L", "Input low-pass filter level 0 to 8 (Marden)");
  cl::add_text(command, o.ext_trig_mode, "--ext-trig-mode", "E",
               "External-trigger mode 0, 1 or 2 (Marden)");
  cl::add_text(command, o.index_latch_enable, "--index-latch-enable", "ON",
               "Index latch on or off: 1, 0, true, false, on, off (Vorell from firmware 0x04); "
               "also clears the latched flag");
  cl::add_text(command, o.format, "--format", "FORMAT", kFormatHelp);
  cl::footer(command,
             "A change of mode, inversion or preset resets the channel's count. A Vorell's "
             "preset is kept by the driver of this process only, so it ends with the command. "
             "A setting the module lacks is refused before anything is sent.",
             {"quillon-cli set --slot 0 --channel 1 --mode 2 --xor 1 --preset=-500",
              "quillon-cli set --slot 1 --channel 0 --index-latch-enable on"});
}

Request set_request(const SetOptions &o) {
  ChangeRequest request;
  request.slot = required_field(o.slot, kSlot);
  const int channel = required_field(o.channel, kChannel);
  request.shown_channel = channel;
  ChannelChange &change = request.change.channel(channel);
  change.mode = optional_field(o.mode, quillon::field::kMode);
  change.xor_value = optional_field(o.xor_value, quillon::field::kXor);
  change.preset = optional_field(o.preset, quillon::field::kPreset);
  change.filter = optional_field(o.filter, quillon::field::kFilter);
  change.ext_trig_mode = optional_field(o.ext_trig_mode, quillon::field::kExtTrigMode);
  change.index_latch_enable = optional_field(
      o.index_latch_enable, quillon::field::kIndexLatchEnable, "--index-latch-enable");
  request.format = to_format(o.format, Format::Table, true);
  if (change.empty()) {
    throw cl::UsageError{
        "set needs at least one of --mode, --xor, --preset, --filter, --ext-trig-mode, "
        "--index-latch-enable"};
  }
  return request;
}

struct TriggerOptions {
  TextOption slot;
  TextOption channel;
  FlagOption enable;
  FlagOption disable;
  TextOption first;
  TextOption distance;
  TextOption selector;
  TextOption format;
};

void add_trigger(Program &program, TriggerOptions &o) {
  CLI::App &command =
      program.command("trigger", "Configure a channel's trigger output (Marden) and show it");
  cl::add_text(command, o.slot, "--slot", "N", kSlotHelp);
  cl::add_text(command, o.channel, "--channel", "C", kChannelRequiredHelp);
  cl::add_flag(command, o.enable, "--enable",
               "Enable the trigger output (--enable=false disables it)");
  cl::add_flag(command, o.disable, "--disable", "Disable the trigger output");
  cl::add_text(command, o.first, "--first", "P", "First trigger position, a signed 32-bit integer");
  cl::add_text(command, o.distance, "--distance", "D", "Trigger distance 0 to 16777215");
  cl::add_text(command, o.selector, "--selector", "S", "Trigger-distance selector 0 or 1");
  cl::add_text(command, o.format, "--format", "FORMAT", kFormatHelp);
  cl::footer(command,
             "Enabling the output, and a new first position or distance, re-arm it. A distance "
             "without --selector keeps the current selector, and the other way round. Every "
             "command starts with Init, which on a Marden sets the selectors of all three "
             "channels to 0: a selector of 1 lasts until the next command on the slot.",
             {"quillon-cli trigger --slot 0 --channel 0 --enable --first 1000 --distance 250"});
}

Request trigger_request(const TriggerOptions &o) {
  ChangeRequest request;
  request.slot = required_field(o.slot, kSlot);
  const int channel = required_field(o.channel, kChannel);
  request.shown_channel = channel;
  if (o.enable.given() && o.disable.given()) {
    throw cl::UsageError{"--enable and --disable exclude each other: give one of them"};
  }
  ChannelChange &change = request.change.channel(channel);
  if (o.enable.given()) change.trigger_out = o.enable.value() ? 1 : 0;
  if (o.disable.given()) change.trigger_out = o.disable.value() ? 0 : 1;
  change.first_trig_position = optional_field(o.first, quillon::field::kFirstTrigPosition);
  change.trig_distance = optional_field(o.distance, quillon::field::kTrigDistance);
  change.distance_selector = optional_field(o.selector, quillon::field::kDistanceSelector);
  request.format = to_format(o.format, Format::Table, true);
  if (change.empty()) {
    throw cl::UsageError{
        "trigger needs at least one of --enable, --disable, --first, --distance, --selector"};
  }
  return request;
}

struct ExtSignalOptions {
  TextOption slot;
  TextOption signal;
  TextOption format;
};

void add_ext_signal(Program &program, ExtSignalOptions &o) {
  CLI::App &command = program.command(
      "ext-signal", "Select the external signal 0 or 1 for the whole slot (Marden)");
  cl::add_text(command, o.slot, "--slot", "N", kSlotHelp);
  o.signal.option =
      command.add_option("SIGNAL", o.signal.text, "External signal 0 or 1")->type_name("");
  cl::add_text(command, o.format, "--format", "FORMAT", kFormatHelp);
  cl::footer(command, "", {"quillon-cli ext-signal --slot 0 1"});
}

Request ext_signal_request(const ExtSignalOptions &o) {
  ChangeRequest request;
  request.slot = required_field(o.slot, kSlot);
  request.change.ext_signal = required_field(o.signal, quillon::field::kExtSignal);
  request.format = to_format(o.format, Format::Table, true);
  return request;
}

// reset, clear-index and clear-next.
struct ActionOptions {
  ChannelActionRequest::Action action = ChannelActionRequest::Action::Reset;
  TextOption slot;
  TextOption channel;
};

void add_action(Program &program, ActionOptions &o, ChannelActionRequest::Action action) {
  struct Words {
    const char *name;
    const char *help;
    const char *example;
  };
  static const Words kWords[] = {
      {"reset", "Clear the count of one channel or all three; mode and inversion stay",
       "quillon-cli reset --slot 1 --channel 0"},
      {"clear-index",
       "Clear the latched index (Vorell: the flag, from firmware 4; Marden: the position)",
       "quillon-cli clear-index --slot 0"},
      {"clear-next", "Re-arm an enabled trigger output, clearing the next position (Marden)",
       "quillon-cli clear-next --slot 0 --channel 2"},
  };
  const Words &words = kWords[static_cast<int>(action)];
  o.action = action;
  CLI::App &command = program.command(words.name, words.help);
  cl::add_text(command, o.slot, "--slot", "N", kSlotHelp);
  cl::add_text(command, o.channel, "--channel", "C", kChannelHelp);
  cl::footer(command, "", {words.example});
}

Request action_request(const ActionOptions &o) {
  ChannelActionRequest request;
  request.action = o.action;
  request.slot = required_field(o.slot, kSlot);
  request.channel = optional_field(o.channel, kChannel);
  return request;
}

struct ApplyOptions {
  TextOption slot;
  TextOption file;
  TextOption format;
};

void add_apply(Program &program, ApplyOptions &o) {
  CLI::App &command = program.command(
      "apply", "Send every setting of a configuration profile to a slot's module and show them");
  cl::add_text(command, o.slot, "--slot", "N", kSlotHelp);
  o.file.option = command
                      .add_option("FILE", o.file.text,
                                  "Profile saved by config --save; - reads it from standard input")
                      ->type_name("");
  cl::add_text(command, o.format, "--format", "FORMAT", kFormatHelp);
  cl::footer(
      command,
      "The whole file is checked before anything is sent; a bad setting is named by its "
      "JSON path with the values it may take. A profile is at most " +
          std::to_string(quillon::kMaxProfileBytes >> 20) + " MiB and nested at most " +
          std::to_string(quillon::kMaxProfileDepth) +
          " deep, gives each key once and holds no number beyond the range of a double "
          "(docs/profiles.md). FILE - reads the profile from standard input. A profile made for "
          "the other generation, or holding a setting this "
          "module's firmware lacks, is refused before any setting is sent. Applying resets "
          "the count of each channel to its preset and clears its index latch; on a Marden it "
          "re-arms each enabled trigger output.",
      {"quillon-cli apply --slot 0 slot0.json", "quillon-cli apply --slot 0 - < slot0.json"});
}

Request apply_request(const ApplyOptions &o) {
  ApplyRequest request;
  request.slot = required_field(o.slot, kSlot);
  if (!o.file.given()) throw cl::UsageError{"FILE is required: a profile saved by config --save"};
  request.file = o.file.text == "-" ? std::string("standard input") : o.file.text;
  request.format = to_format(o.format, Format::Table, true);
  request.profile = read_profile_file(o.file.text);
  return request;
}

// Every command's options, and the function that makes its request.
struct CommandLine {
  SlotsOptions slots;
  ReadOptions read;
  WatchOptions watch;
  ConfigOptions config;
  SetOptions set;
  TriggerOptions trigger;
  ExtSignalOptions ext_signal;
  ActionOptions reset;
  ActionOptions clear_index;
  ActionOptions clear_next;
  ApplyOptions apply;
};

void add_commands(Program &program, CommandLine &c) {
  cl::footer(program.app(),
             "Exit codes: 0 done; 1 the driver refused a call (Rejected or Failed), the slot is "
             "empty, the module stopped answering, or the output could not be written; 2 a bad "
             "argument, and nothing was sent to a module. With --format json an error is a JSON "
             "object on stderr. Run quillon-cli COMMAND --help for the options of a command.",
             {"quillon-cli slots", "quillon-cli read --slot 0 --format csv"});
  program.describe("--slot", quillon::allowed_values(kSlot));
  program.describe("--channel", quillon::allowed_values(kChannel));
  for (const Field *field : quillon::all_fields()) {
    if (field->option.starts_with("--")) {
      program.describe(std::string(field->option), quillon::allowed_values(*field));
    }
  }
  program.describe("--index-latch-enable", "on or off (true, false, 1, 0, on, off)");
  program.describe("--count", quillon::allowed_values(kCount));
  program.describe("--format", "table, csv or json (csv or json for watch)");
  program.describe("--interval", "a duration from 1ms to 3600s, such as 20ms or 2s");
  program.describe("--save", "a file name, or - for standard output");

  add_slots(program, c.slots);
  add_read(program, c.read);
  add_watch(program, c.watch);
  add_config(program, c.config);
  add_set(program, c.set);
  add_trigger(program, c.trigger);
  add_ext_signal(program, c.ext_signal);
  add_action(program, c.reset, ChannelActionRequest::Action::Reset);
  add_action(program, c.clear_index, ChannelActionRequest::Action::ClearIndex);
  add_action(program, c.clear_next, ChannelActionRequest::Action::ClearNext);
  add_apply(program, c.apply);
  // Parsed by capture_command.cpp; listed here for the overview.
  program.command("capture", "Sample positions at a steady rate into a CSV file").allow_extras();
}

Request request_of(const CommandLine &c, const std::string &command) {
  const std::map<std::string, std::function<Request()>, std::less<>> kRequests = {
      {"slots", [&] { return slots_request(c.slots); }},
      {"read", [&] { return read_request(c.read); }},
      {"watch", [&] { return watch_request(c.watch); }},
      {"config", [&] { return config_request(c.config); }},
      {"set", [&] { return set_request(c.set); }},
      {"trigger", [&] { return trigger_request(c.trigger); }},
      {"ext-signal", [&] { return ext_signal_request(c.ext_signal); }},
      {"reset", [&] { return action_request(c.reset); }},
      {"clear-index", [&] { return action_request(c.clear_index); }},
      {"clear-next", [&] { return action_request(c.clear_next); }},
      {"apply", [&] { return apply_request(c.apply); }},
  };
  return kRequests.at(command)();
}

}  // namespace

ParseResult parse_arguments(const std::vector<std::string> &args) {
  Program program("quillon-cli",
                  "Reads and configures the encoder counter modules in the controller's slots.\n"
                  "Each command initialises the slot it uses first; an empty slot is reported.");
  CommandLine options;
  add_commands(program, options);
  try {
    const Program::Parsed parsed = program.parse(args);
    switch (parsed.kind) {
      case Program::Parsed::Kind::Help:
      case Program::Parsed::Kind::Generated:
        return HelpText{parsed.help};
      case Program::Parsed::Kind::Version:
        return Request{VersionRequest{}};
      case Program::Parsed::Kind::Command:
        break;
    }
    return request_of(options, parsed.command->get_name());
  } catch (const cl::UsageError &bad) {
    return UsageError{bad.message};
  }
}

}  // namespace quillon::cli
