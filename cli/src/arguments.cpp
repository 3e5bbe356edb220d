// Command line of quillon-cli. The shared command-line helper splits the
// words into commands and options; every value is then checked here against
// the field table, so that a bad argument is refused before the first driver
// call. Each command has its options, a function that declares them and one
// that turns them into a request.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <system_error>

#include "capture_command.hpp"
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

// Bound by reference to the field table, so range checks follow it. The help strings and the list
// error in to_slot_choice spell out 0 to 7 and 0 to 2 by hand, so a change of range in the table
// has to be repeated there.
constexpr const Field &kSlot = quillon::field::kSlot;
constexpr const Field &kChannel = quillon::field::kChannel;
// Defined here and used by watch and its help text. A count of 0 is out of range, and the upper
// end is the largest int, so the cast at the end of field_value still holds it.
constexpr Field kCount{.key = "count", .title = "Count", .min = 1, .max = INT_MAX};

// All three are milliseconds. The maxima are whole seconds, 3,600,000 and 86,400,000, because
// to_duration prints its limit as max_ms / 1000 and would otherwise show a rounded figure.
constexpr long long kMinIntervalMs = 1;
constexpr long long kMaxIntervalMs = 3600LL * 1000;
constexpr long long kMaxTimeoutMs = 86400LL * 1000;

// The readings of a channel, as read_channel names them: what --value takes.
const std::vector<std::string> kReadingNames = {"position",
                                                "index",
                                                "index_latched_position",
                                                "ext_trig_latched_position",
                                                "next_position",
                                                "frequency_hz",
                                                "latched",
                                                "latch_enabled"};

// What a --template line of read may hold: the slot's values, the channel,
// its readings; watch adds the time stamp and the seconds since the start.
std::vector<std::string> read_placeholders() {
  // These are the names LineTemplate::parse is told to accept. The four fixed ones are written
  // here; the rest come from kReadingNames, so a new reading becomes a placeholder of read and
  // watch without a change here.
  std::vector<std::string> names{"slot", "generation", "firmware", "channel"};
  names.insert(names.end(), kReadingNames.begin(), kReadingNames.end());
  return names;
}
// Builds on read_placeholders, so whatever a read template accepts, a watch template accepts too.
std::vector<std::string> watch_placeholders() {
  std::vector<std::string> names{"time", "elapsed_s"};
  const std::vector<std::string> read = read_placeholders();
  names.insert(names.end(), read.begin(), read.end());
  return names;
}

// A separator is written once the list holds text, so one word comes out bare and no words give an
// empty string.
std::string joined(const std::vector<std::string> &words) {
  std::string list;
  for (const std::string &word : words) {
    if (!list.empty()) list += ", ";
    list += word;
  }
  return list;
}

// A value of a field, typed as an option: the field's range, read by the
// shared parser under the option's rules (no plus sign, no blanks).
int field_value(const std::string &text, const Field &field, std::string_view name = {}) {
  // The label is used in error messages alone. Callers pass a name when the user typed something
  // other than the field's option, such as SIGNAL for the positional argument of ext-signal.
  const std::string label = name.empty() ? quillon::option_name(field) : std::string(name);
  // On/off fields are handled first because they also take words, which the integer parser below
  // would refuse. Anything parse_on_off does not recognise falls through to the error.
  if (field.on_off) {
    // On and off become 1 and 0, so that on/off settings travel as the same int as the numeric
    // ones.
    if (const std::optional<bool> on = quillon::parse_on_off(text)) return *on ? 1 : 0;
    throw cl::UsageError{std::string(label) +
                         " must be on or off (true, false, 1, 0, on, off), not \"" + text + "\""};
  }
  // The parser works in a wider type; narrowing loses nothing as long as the field's range fits an
  // int, so a field with wider bounds must not be passed here.
  return static_cast<int>(cl::integer(text, label, field.min, field.max));
}

// Keeps two mistakes apart: an option left out gets the table's message for a required field,
// while one with a bad value gets the message of field_value.
int required_field(const TextOption &holder, const Field &field, std::string_view name = {}) {
  if (!holder.given()) {
    throw cl::UsageError{quillon::required_message(
        field, name.empty() ? quillon::option_name(field) : std::string(name))};
  }
  return field_value(holder.text, field, name);
}

// An empty result means the option was not given, which differs from a given 0. The change
// requests depend on this: a setting of 0 is a change to make, an absent one is left alone.
std::optional<int> optional_field(const TextOption &holder, const Field &field,
                                  std::string_view name = {}) {
  if (!holder.given()) return std::nullopt;
  return field_value(holder.text, field, name);
}

// The fallback is returned unchecked, so a caller that passes table_allowed as false must not fall
// back to Format::Table. watch passes Format::Csv for that reason.
Format to_format(const TextOption &holder, Format fallback, bool table_allowed) {
  if (!holder.given()) return fallback;
  const std::string format =
      cl::one_of(holder.text, "--format",
                 table_allowed ? std::vector<std::string>{"table", "csv", "json"}
                               : std::vector<std::string>{"csv", "json"});
  // Whatever is neither csv nor json ends as Table, so a new format needs its own line here as
  // well as a place in both lists above.
  if (format == "csv") return Format::Csv;
  if (format == "json") return Format::Json;
  return Format::Table;
}

// A duration written as whole milliseconds or seconds ("20ms", "2s").
std::chrono::milliseconds to_duration(const TextOption &holder, std::string_view name,
                                      long long max_ms) {
  const std::string &text = holder.text;
  std::string unit;
  // Without a recognised unit the digits stay the whole text and the unit stays empty. A plain
  // "20" then parses as a number but is still refused below, since no unit is assumed.
  std::string digits = text;
  // The ms test has to come before the s test, because "20ms" also ends in s and would leave "20m"
  // as its digits. A bare "ms" is too short for this branch, goes to the next one and leaves "m",
  // which is no number.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
    unit = "ms";
    digits = text.substr(0, text.size() - 2);
  } else if (text.size() > 1 && text.back() == 's') {
    unit = "s";
    digits = text.substr(0, text.size() - 1);
  }
  // The limit is applied to the bare number before the unit is known, which also bounds the
  // multiplication by 1000. With the one-day limit the product is at most 86,400,000,000, well
  // within a long long.
  const IntegerText number = quillon::parse_integer(digits, 0, max_ms, cl::option_rules());
  // Starts below the smallest duration, so a number that does not parse and a missing unit end in
  // the same error as a value out of range.
  long long milliseconds = -1;
  if (number.value && !unit.empty()) milliseconds = *number.value * (unit == "s" ? 1000 : 1);
  // The range is checked again after the unit is applied. For --interval, "3601s" passes the
  // parser as 3601 but becomes 3,601,000 ms, above 3,600,000, and is refused; "3600s" is just
  // accepted, and "0ms" falls below the minimum.
  if (milliseconds < kMinIntervalMs || milliseconds > max_ms) {
    throw cl::UsageError{std::string(name) + " must be a duration from 1ms to " +
                         std::to_string(max_ms / 1000) +
                         "s, written as a whole "
                         "number with ms or s (such as 20ms or 2s), not \"" +
                         text + "\""};
  }
  return std::chrono::milliseconds(milliseconds);
}

// --slot of read, watch and config: a slot, a comma-separated list of
// slots, or all.
SlotChoice to_slot_choice(const TextOption &holder) {
  // The slot has no default, even for the commands that only show values: the user names slots or
  // writes all.
  if (!holder.given()) throw cl::UsageError{quillon::required_message(kSlot, "--slot")};
  SlotChoice choice;
  // The word has to stand alone: in "0,all" it reaches the list loop and is refused as no slot
  // number. The slot list stays empty here and the flag alone carries the choice, so users of a
  // SlotChoice have to look at both.
  if (holder.text == "all") {
    choice.every_module = true;
    return choice;
  }
  // A single value goes through field_value, so its error reads like that of the commands that
  // take just one slot. The list form below has a message of its own.
  if (holder.text.find(',') == std::string::npos) {
    choice.slots.push_back(field_value(holder.text, kSlot, "--slot"));
    return choice;
  }
  std::size_t start = 0;
  // Takes one item per turn. For "0,2" the first turn finds the comma at 1, reads "0" and moves
  // the start to 2; the second finds no comma, reads "2" and leaves the loop.
  for (;;) {
    const std::size_t comma = holder.text.find(',', start);
    // For the last item comma is npos, and the oversized length makes substr take the rest of the
    // text. After a trailing comma, as in "0,", the start equals the size of the text, which
    // substr allows: the item is empty and is refused as no number.
    const std::string item = holder.text.substr(start, comma - start);
    const IntegerText number =
        quillon::parse_integer(item, kSlot.min, kSlot.max, cl::option_rules());
    if (!number.value) {
      throw cl::UsageError{
          "--slot must be a slot 0 to 7, a comma-separated list of them such as "
          "0,2, or all, not \"" +
          holder.text + "\""};
    }
    const int slot = static_cast<int>(*number.value);
    // Numbers are compared, not their spelling, so a repeated slot is found wherever it stands in
    // the list. The slots keep the order in which they were written.
    if (std::find(choice.slots.begin(), choice.slots.end(), slot) != choice.slots.end()) {
      throw cl::UsageError{"--slot names slot " + item + " twice"};
    }
    choice.slots.push_back(slot);
    // Tested after the slot is stored, so that the last item is kept too.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return choice;
}

// -F/--template, or --value as the template of that one value.
std::optional<LineTemplate> to_line(const TextOption &templ, const TextOption &value,
                                    const TextOption &format,
                                    const std::vector<std::string> &placeholders) {
  // The format is counted although this function does not interpret it, because a template
  // replaces the formatted output. Callers run this before to_format, so the clash is reported
  // ahead of a bad format name.
  const int given = (templ.given() ? 1 : 0) + (value.given() ? 1 : 0) + (format.given() ? 1 : 0);
  if (given > 1) {
    // A command without --value passes a holder that was not bound to an option. Its null pointer
    // picks the message that leaves --value out, so the user is not told of an option the command
    // lacks.
    throw cl::UsageError{
        value.option != nullptr
            ? std::string("--value, --template and --format exclude each other: give one of them")
            : std::string("--template and --format exclude each other: give one of them")};
  }
  if (value.given()) {
    const std::string name = cl::one_of(value.text, "--value", kReadingNames);
    // A single reading is the shortest template: --value position becomes "%position". The name
    // was checked against the same list that is passed as placeholders, so this call stands
    // outside the try block that handles the user's own templates.
    return LineTemplate::parse("%" + name, kReadingNames);
  }
  // No line template means that the output follows the format.
  if (!templ.given()) return std::nullopt;
  try {
    return LineTemplate::parse(templ.text, placeholders);
  } catch (const std::invalid_argument &bad) {
    // Turned into a usage error because parse_arguments catches no other type; an invalid_argument
    // would otherwise leave the parser as an exception.
    throw cl::UsageError{"--template: " + std::string(bad.what())};
  }
}

// A profile file, or standard input for "-", read and checked whole; nothing
// is sent on any error. One byte past the limit is read, for the reader to
// refuse the text as too large.
quillon::Profile read_profile_file(const std::string &file) {
  const bool standard_input = file == "-";
  // The name is for messages, so control characters in a file name do not reach the output. The
  // file itself is opened under the name exactly as given.
  const std::string name =
      standard_input ? std::string("standard input") : cl::without_controls(file);
  // Declared outside the condition because the reference below may refer to it until the end of
  // the function. It stays closed when standard input is read.
  std::ifstream opened;
  // Binary mode hands over the bytes unchanged, so the size limit counts what is in the file.
  if (!standard_input) opened.open(file, std::ios::binary);
  std::istream &in = standard_input ? std::cin : opened;
  if (!in) {
    throw cl::UsageError{name +
                         ": cannot read the profile: " + std::generic_category().message(errno)};
  }
  // The buffer has its full size before the read, whatever the size of the file; the part not
  // filled is cut off below.
  std::string text(quillon::kProfileLimits.max_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end-of-file and fail bits, which is the usual case
  // here, so testing the stream as a whole would refuse nearly every profile. The bad bit alone
  // marks a real read error.
  if (in.bad()) {
    throw cl::UsageError{name +
                         ": cannot read the profile: " + std::generic_category().message(errno)};
  }
  // Cuts the text to the bytes that were read. Without this the zero bytes of the buffer would be
  // handed to the parser as part of the profile.
  text.resize(static_cast<std::size_t>(in.gcount()));
  const quillon::Checked<quillon::Profile> profile = quillon::parse_profile(text);
  // The parser's own message is kept and the source put before it, so the user sees which input
  // was refused as well as why.
  if (!profile) throw cl::UsageError{name + ": " + profile.error()};
  return *profile;
}

// Fits the commands whose request falls back to Format::Table. watch writes its own text, as it
// has no table and starts from csv.
const char kFormatHelp[] = "Output format: table (default), csv or json";
const char kSlotHelp[] = "Slot of the module, 0 to 7 (required)";
const char kSlotsHelp[] =
    "Slot 0 to 7, a comma-separated list such as 0,2, or all: every slot holding a module "
    "(required)";
const char kChannelHelp[] = "Channel 0 to 2 (default: all three)";
const char kChannelRequiredHelp[] = "Channel 0 to 2 (required)";

// ---- One section per command: its options, and the request they make ----

struct SlotsOptions {
  TextOption format;
};

// This and the other add functions bind the holders in o to the command, and the parse fills them
// later. The options struct must therefore stay at the same address until its request has been
// made.
void add_slots(Program &program, SlotsOptions &o) {
  CLI::App &command =
      program.command("slots", "List slots 0 to 7: empty, or generation and firmware");
  cl::add_text(command, o.format, "-f,--format", "FORMAT", kFormatHelp);
  cl::footer(command,
             "In JSON each slot is {\"slot\", \"state\", \"generation\", \"firmware\"}, state "
             "module or empty (generation and firmware null), as quillon-sim status writes it.",
             {"quillon-cli slots --format csv"});
}

Request slots_request(const SlotsOptions &o) {
  return SlotsRequest{to_format(o.format, Format::Table, true)};
}

// Shared by the help of read and watch. The reading names are written out here, so a change to
// kReadingNames has to be repeated in this text.
const char kTemplateNote[] =
    "-F/--template writes one line per channel instead, made from TEMPLATE: %slot, "
    "%generation, %firmware, %channel and each reading's name (%position, %index, "
    "%index_latched_position, %ext_trig_latched_position, %next_position, %frequency_hz, "
    "%latched, %latch_enabled) stand for their values, written as in a table (n/a when the "
    "module does not give one); %{name} where a letter follows; %% is a percent sign. An "
    "unknown placeholder is a bad argument.";

// At most one of format, line and value may be given; to_line checks this when the request is
// made, not while the words are parsed.
struct ReadOptions {
  TextOption slot;
  TextOption channel;
  TextOption format;
  TextOption line;
  TextOption value;
};

void add_read(Program &program, ReadOptions &o) {
  CLI::App &command = program.command("read", "Show every reading of one channel or all three");
  cl::add_text(command, o.slot, "-s,--slot", "N|LIST|all", kSlotsHelp);
  cl::add_text(command, o.channel, "-c,--channel", "C", kChannelHelp);
  cl::add_text(command, o.format, "-f,--format", "FORMAT", kFormatHelp);
  cl::add_text(command, o.line, "-F,--template", "TEMPLATE",
               "One line per channel made from TEMPLATE, such as '%slot %channel %position'");
  // The list is built from kReadingNames, the same names to_line checks the value against, so the
  // help and the check agree.
  cl::add_text(command, o.value, "--value", "NAME",
               "Only this reading, bare, one line per channel: " + joined(kReadingNames));
  cl::footer(command,
             "Readings: position, index line, index-latched position, external-trigger latched "
             "position, next position, frequency and the index-latch flags. One the module's "
             "generation does not offer is shown as n/a (empty in CSV, null in JSON). Several "
             "slots (--slot 0,2 or all) give one table per slot, CSV rows that start with the "
             "slot, or a JSON array of the slots' objects. " +
                 std::string(kTemplateNote),
             {"quillon-cli read --slot 0 --channel 1 --format json",
              "quillon-cli read -s 0 -c 1 --value position",
              "quillon-cli read --slot all -F '%slot %channel %position'"});
}

// The checks run in the order of the statements and the first failure ends them, so a command line
// with several mistakes is told of one: the slot first, then the channel, the line and the format.
Request read_request(const ReadOptions &o) {
  ReadRequest request;
  request.slots = to_slot_choice(o.slot);
  // No channel leaves this empty, which stands for all three; a default of 0 could not be told
  // from a request for channel 0.
  request.channel = optional_field(o.channel, kChannel);
  request.line = to_line(o.line, o.value, o.format, read_placeholders());
  // When a template or --value was given, to_line has already refused --format, so this yields the
  // Table fallback and the line is what counts.
  request.format = to_format(o.format, Format::Table, true);
  return request;
}

struct WatchOptions {
  TextOption slot;
  TextOption channel;
  TextOption interval;
  TextOption count;
  TextOption timeout;
  TextOption format;
  TextOption line;
  // Handed to to_line where read passes its --value holder. add_watch does not bind it, and that
  // is how to_line knows which message to give.
  TextOption no_value;  // watch has no --value
};

void add_watch(Program &program, WatchOptions &o) {
  CLI::App &command =
      program.command("watch", "Print a time-stamped line of readings at every interval");
  cl::add_text(command, o.slot, "-s,--slot", "N|LIST|all", kSlotsHelp);
  cl::add_text(command, o.channel, "-c,--channel", "C", kChannelHelp);
  // The limits in this help are written by hand, here and again in add_commands; they have to
  // follow kMinIntervalMs and kMaxIntervalMs.
  cl::add_text(command, o.interval, "--interval", "DURATION",
               "Time between readings, 1ms to 3600s, such as 20ms or 2s (default 100ms)");
  cl::add_text(command, o.count, "--count", "K",
               "Stop after K readings, 1 to 2147483647 (default: never)");
  cl::add_text(command, o.timeout, "--timeout", "DURATION",
               "Stop after this time, 1ms to 86400s, such as 500ms or 30s (default: never)");
  cl::add_text(command, o.format, "-f,--format", "FORMAT",
               "csv (default, with a header line) or json (one object per line)");
  cl::add_text(command, o.line, "-F,--template", "TEMPLATE",
               "One line per slot and channel at every reading, made from TEMPLATE, such as "
               "'%time %slot %channel %position'");
  cl::footer(command,
             "Each line holds the UTC time, the seconds since the start (monotonic) and the "
             "readings of `read`, under ch<N>_ names in CSV; with several slots (--slot 0,2 or "
             "all) each reading gives one line per slot, which starts with its time and slot. "
             "It runs until --count readings are taken, --timeout has passed (both end it with "
             "exit code 0) or Ctrl-C, which ends it cleanly; in every case the number of lines "
             "written is reported on stderr. The module is checked before every reading: one "
             "that stops answering or is replaced ends the watch with exit code 1, and so does a "
             "line that cannot be written. " +
                 std::string(kTemplateNote) + " A template also takes %time and %elapsed_s.",
             {"quillon-cli watch --slot 0 --channel 0 --interval 20ms --count 50 --format csv > "
              "log.csv",
              "quillon-cli watch -s 0,1 -c 0 --timeout 10s -F '%elapsed_s %slot %position'"});
}

Request watch_request(const WatchOptions &o) {
  WatchRequest request;
  request.slots = to_slot_choice(o.slot);
  request.channel = optional_field(o.channel, kChannel);
  // Assigned only when given, so the defaults of WatchRequest stand otherwise. The same holds for
  // the count and the timeout below.
  if (o.interval.given()) request.interval = to_duration(o.interval, "--interval", kMaxIntervalMs);
  // Goes through the same range check as the settings: "0" is refused and 2147483647 is the
  // largest count taken.
  if (o.count.given()) request.count = field_value(o.count.text, kCount);
  if (o.timeout.given()) request.timeout = to_duration(o.timeout, "--timeout", kMaxTimeoutMs);
  // The watch placeholders are passed here, so %time and %elapsed_s are accepted, while read
  // refuses them as unknown.
  request.line = to_line(o.line, o.no_value, o.format, watch_placeholders());
  // The last argument leaves table out of the accepted names, so --format table is a bad argument
  // here although other commands take it.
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
  cl::add_text(command, o.slot, "-s,--slot", "N|LIST|all", kSlotsHelp);
  cl::add_text(command, o.channel, "-c,--channel", "C", kChannelHelp);
  cl::add_text(command, o.format, "-f,--format", "FORMAT", kFormatHelp);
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
      "brought back with quillon-cli apply; docs/profiles.md describes it. Several slots "
      "(--slot 0,2 or all) are shown one after another, each named, as read shows them; --save "
      "takes one slot. config --save - and apply - copy a slot's settings to another.",
      {"quillon-cli config --slot 0 --channel 2", "quillon-cli config --slot 0 --save slot0.json",
       "quillon-cli config --slot 0 --save - | quillon-cli apply --slot 3 -"});
}

Request config_request(const ConfigOptions &o) {
  ConfigRequest request;
  request.slots = to_slot_choice(o.slot);
  request.channel = optional_field(o.channel, kChannel);
  // Read before --save is looked at, so a misspelt format is named as such even when --save would
  // rule it out anyway.
  request.format = to_format(o.format, Format::Table, true);
  // The three tests that follow apply to saving alone. Nothing is opened or written here; the
  // request just carries the destination.
  if (o.save.given()) {
    if (o.channel.given() || o.format.given()) {
      throw cl::UsageError{
          "--save writes every channel of the slot as a profile: leave out --channel and "
          "--format"};
    }
    // Catches a name that is given but empty, as a script gets from an unset variable.
    if (o.save.text.empty())
      throw cl::UsageError{"--save needs a file name, or - for standard output"};
    // A list such as 0,2 is a good choice for showing settings, so to_slot_choice lets it through
    // and the limit to one slot is enforced here.
    if (!request.slots.single())
      throw cl::UsageError{"--save writes the profile of one slot: give --slot N"};
    // Stored as typed, with "-" still standing for standard output, so the code that carries out
    // the request has to tell the two apart.
    request.save = o.save.text;
  }
  return request;
}

// The options of the settings one command carries (set, trigger,
// ext-signal), made from the field table: each setting's option is its key
// with dashes, and its help says what the table says of it.
struct SettingOptions {
  // fields[i] and values[i] belong together. add_settings fills both in the same order, and
  // nothing may be inserted into or removed from one of them alone.
  std::vector<const Field *> fields;
  std::deque<TextOption> values;  // one per field; CLI11 keeps their addresses

  // Finds the option by the address of its field, so the caller has to pass the table's own object
  // and not a copy. Asking for a field outside this command's group is a programming error:
  // parse_arguments does not catch the logic_error.
  const TextOption &of(const Field &field) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == &field) return values[i];
    }
    throw std::logic_error("no option for " + std::string(field.key));
  }
};

// "Counting mode, an integer from 0 to 3: 0 quadrature, ...".
std::string setting_help(const Field &field) {
  std::string help(field.title);
  help += field.on_off ? ", on or off (1, 0, true, false, on, off)"
                       : ", " + quillon::allowed_values(field);
  // field_for gives back the same object when both generations share one range, so comparing
  // addresses tells whether the Vorell has an entry of its own. The text then gives both ranges,
  // the first one marked as the Marden's.
  const Field &vorell = quillon::field_for(field, quillon::Generation::Vorell);
  if (&vorell != &field) {
    help += " on a Marden, " + quillon::allowed_values(vorell) + " on a Vorell";
  }
  if (!field.unit.empty()) help += " (" + std::string(field.unit) + ")";
  const std::span<const std::string_view> meanings = quillon::code_meanings(field);
  // On/off fields are left out, as their two values have already been described in words.
  if (!meanings.empty() && !field.on_off) {
    help += ":";
    // The position of a meaning is its code, so the list is numbered from 0: a field with two
    // meanings gives ": 0 first, 1 second".
    for (std::size_t code = 0; code < meanings.size(); ++code) {
      help += (code == 0 ? " " : ", ") + std::to_string(code) + " " + std::string(meanings[code]);
    }
  }
  // Fields of the Counter feature carry no note. The others say in brackets where they are
  // available.
  if (field.feature != quillon::Feature::Counter) {
    help += " [" + quillon::availability_text(field) + "]";
  }
  return help;
}

// Earlier names of options, kept for the scripts that use them.
std::string option_names(const Field &field) {
  // Names joined by commas are CLI11's way of giving one option several spellings. The table's
  // name comes first, and errors use it even when the user typed the earlier one. A new spelling
  // also needs a describe line in add_commands.
  std::string names = quillon::option_name(field);
  if (&field == &quillon::field::kFirstTrigPosition) names += ",--first";
  if (&field == &quillon::field::kTrigDistance) names += ",--distance";
  if (&field == &quillon::field::kDistanceSelector) names += ",--selector";
  return names;
}

// To be called once for each SettingOptions: the fields are replaced but the values are appended,
// so a second call would put the two lists out of step.
void add_settings(CLI::App &command, SettingOptions &o, quillon::SettingGroup group) {
  o.fields = quillon::fields_of(group);
  for (const Field *field : o.fields) {
    // Each holder is created at the moment it is bound. A deque does not move its elements when it
    // grows at the end, so the addresses bound in earlier turns stay good; a vector would move
    // them.
    cl::add_text(command, o.values.emplace_back(), option_names(*field), field->on_off ? "ON" : "N",
                 setting_help(*field));
  }
}

// "--mode, --xor, --preset ...".
std::string option_list(const SettingOptions &o, std::vector<std::string> more = {}) {
  // Names passed in come first and the settings follow, so trigger's message starts with --enable
  // and --disable.
  std::vector<std::string> names = std::move(more);
  for (const Field *field : o.fields) names.push_back(quillon::option_name(*field));
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : ", ") + names[i];
  return list;
}

// The settings given, into the change of a channel or of the slot.
void read_settings(const SettingOptions &o, quillon::ChannelSettings *channel,
                   quillon::SlotWideSettings *slot) {
  // Every option of the command is checked, and the first bad one throws. A setting that was not
  // given is written as empty over whatever the target held, so callers apply shortcuts such as
  // --enable afterwards.
  for (std::size_t i = 0; i < o.fields.size(); ++i) {
    const Field &field = *o.fields[i];
    const std::optional<int> value = optional_field(o.values[i], field);
    // The table's member pointer says where a value goes, so a new setting needs no code here. A
    // null target skips that kind: set and trigger pass no slot, ext-signal passes no channel.
    if (field.channel_member != nullptr && channel != nullptr)
      channel->*field.channel_member = value;
    if (field.slot_member != nullptr && slot != nullptr) slot->*field.slot_member = value;
  }
}

struct SetOptions {
  TextOption slot;
  TextOption channel;
  SettingOptions settings;
  TextOption format;
};

void add_set(Program &program, SetOptions &o) {
  CLI::App &command = program.command("set", "Change a channel's settings and show them");
  cl::add_text(command, o.slot, "-s,--slot", "N", kSlotHelp);
  // Required here, unlike in read: a change is made to one named channel and does not spread to
  // all three by default.
  cl::add_text(command, o.channel, "-c,--channel", "C", kChannelRequiredHelp);
  // The options come from the table's Counter group, and option_list reads the same fields, so
  // help and error message follow the table together.
  add_settings(command, o.settings, quillon::SettingGroup::Counter);
  cl::add_text(command, o.format, "-f,--format", "FORMAT", kFormatHelp);
  cl::footer(command,
             "A change of mode, inversion or preset resets the channel's count. A Vorell's "
             "preset is kept by the driver of this process only, so it ends with the command. "
             "--index-latch-enable also clears the latched flag. A setting the module lacks is "
             "refused before anything is sent.",
             {"quillon-cli set --slot 0 --channel 1 --mode 2 --xor 1 --preset=-500",
              "quillon-cli set --slot 1 --channel 0 --index-latch-enable on"});
}

Request set_request(const SetOptions &o) {
  ChangeRequest request;
  request.slot = required_field(o.slot, kSlot);
  const int channel = required_field(o.channel, kChannel);
  request.shown_channel = channel;
  // A reference into the request, so what read_settings writes is already in place when the
  // request is returned.
  ChannelChange &change = request.change.channel(channel);
  read_settings(o.settings, &change, nullptr);
  request.format = to_format(o.format, Format::Table, true);
  // Tested after the options have been read, because the parser accepts a command with a slot and
  // a channel but no setting. Such a command is refused as one that would change nothing.
  if (change.empty()) {
    throw cl::UsageError{"set needs at least one of " + option_list(o.settings)};
  }
  return request;
}

struct TriggerOptions {
  TextOption slot;
  TextOption channel;
  SettingOptions settings;
  // A shortcut for one value of --trigger-out, as is the flag below. Neither is in the field
  // table, so trigger_request merges them into the change by hand.
  FlagOption enable;
  FlagOption disable;
  TextOption format;
};

void add_trigger(Program &program, TriggerOptions &o) {
  CLI::App &command =
      program.command("trigger", "Configure a channel's trigger output (Marden) and show it");
  cl::add_text(command, o.slot, "-s,--slot", "N", kSlotHelp);
  cl::add_text(command, o.channel, "-c,--channel", "C", kChannelRequiredHelp);
  add_settings(command, o.settings, quillon::SettingGroup::Trigger);
  cl::add_flag(command, o.enable, "--enable", "Enable the trigger output: --trigger-out on");
  cl::add_flag(command, o.disable, "--disable", "Disable the trigger output: --trigger-out off");
  cl::add_text(command, o.format, "-f,--format", "FORMAT", kFormatHelp);
  cl::footer(command,
             "Enabling the output, and a new first position or distance, re-arm it. A distance "
             "without --distance-selector keeps the current selector, and the other way round. "
             "--first, --distance and --selector are earlier names of --first-trig-position, "
             "--trig-distance and --distance-selector. Every command starts with Init, which on "
             "a Marden sets the selectors of all three channels to 0: a selector of 1 lasts until "
             "the next command on the slot.",
             {"quillon-cli trigger --slot 0 --channel 0 --enable --first-trig-position 1000 "
              "--trig-distance 250"});
}

Request trigger_request(const TriggerOptions &o) {
  ChangeRequest request;
  request.slot = required_field(o.slot, kSlot);
  const int channel = required_field(o.channel, kChannel);
  request.shown_channel = channel;
  // Counts the three ways to set the same value. Any two are refused, even when they agree, as
  // --enable with --trigger-out on does.
  const int given = (o.enable.given() ? 1 : 0) + (o.disable.given() ? 1 : 0) +
                    (o.settings.of(quillon::field::kTriggerOut).given() ? 1 : 0);
  if (given > 1) {
    throw cl::UsageError{
        "--enable, --disable and --trigger-out exclude each other: give one of them"};
  }
  ChannelChange &change = request.change.channel(channel);
  // Has to run before the two shortcuts: it writes trigger_out in any case, as empty when
  // --trigger-out is absent, and would wipe out what --enable or --disable had set.
  read_settings(o.settings, &change, nullptr);
  // Being given and being true are separate: a flag given with a false value means the opposite,
  // so a false --enable writes 0 and a false --disable writes 1.
  if (o.enable.given()) change.trigger_out = o.enable.value() ? 1 : 0;
  if (o.disable.given()) change.trigger_out = o.disable.value() ? 0 : 1;
  request.format = to_format(o.format, Format::Table, true);
  // Follows the shortcuts, so --enable or --disable alone is enough of a change.
  if (change.empty()) {
    throw cl::UsageError{"trigger needs at least one of " +
                         option_list(o.settings, {"--enable", "--disable"})};
  }
  return request;
}

struct ExtSignalOptions {
  TextOption slot;
  SettingOptions settings;
  TextOption signal;  // the value without its option name, as it was first written
  TextOption format;
};

void add_ext_signal(Program &program, ExtSignalOptions &o) {
  CLI::App &command = program.command(
      "ext-signal", "Select the external signal 0 or 1 for the whole slot (Marden)");
  cl::add_text(command, o.slot, "-s,--slot", "N", kSlotHelp);
  add_settings(command, o.settings, quillon::SettingGroup::Slot);
  // A name without dashes makes this a positional argument in CLI11. It is bound here directly
  // instead of through add_text, so the option pointer is stored by hand. The empty type name
  // keeps the word for the type out of the help.
  o.signal.option =
      command.add_option("SIGNAL", o.signal.text, "The same as --ext-signal")->type_name("");
  cl::add_text(command, o.format, "-f,--format", "FORMAT", kFormatHelp);
  cl::footer(
      command, "",
      {"quillon-cli ext-signal --slot 0 --ext-signal 1", "quillon-cli ext-signal --slot 0 1"});
}

Request ext_signal_request(const ExtSignalOptions &o) {
  ChangeRequest request;
  request.slot = required_field(o.slot, kSlot);
  const Field &signal = quillon::field::kExtSignal;
  const TextOption &named = o.settings.of(signal);
  // Giving both forms is refused even when the values are equal, so neither has to take precedence
  // over the other.
  if (named.given() && o.signal.given()) {
    throw cl::UsageError{"give the signal once: --ext-signal N or N"};
  }
  // Leaves ext_signal empty when only the positional form was used; the next line then fills it
  // in, so the two must keep this order.
  read_settings(o.settings, nullptr, &request.change);
  if (o.signal.given()) request.change.ext_signal = field_value(o.signal.text, signal, "SIGNAL");
  // Tests whether a value is present, not what it is, so signal 0 passes.
  if (!request.change.ext_signal) {
    throw cl::UsageError{quillon::required_message(signal, quillon::option_name(signal))};
  }
  request.format = to_format(o.format, Format::Table, true);
  return request;
}

// reset, clear-index and clear-next.
struct ActionOptions {
  // A placeholder until add_action stores the real one. The parser does not touch it, since the
  // action follows from the command's name.
  ChannelActionRequest::Action action = ChannelActionRequest::Action::Reset;
  TextOption slot;
  TextOption channel;
};

// One function declares three commands that differ in their words and in the action. Each needs
// its own ActionOptions, as the holders are bound to the command.
void add_action(Program &program, ActionOptions &o, ChannelActionRequest::Action action) {
  struct Words {
    std::string name;
    std::string help;
    std::string example;
  };
  // The rows are picked by the number of the action, so they have to stay in the order of the
  // enum, and a new action needs a row at its own position. The table is static and is built on
  // the first call.
  static const Words kWords[] = {
      {"reset", "Clear the count of one channel or all three; mode and inversion stay",
       "quillon-cli reset --slot 1 --channel 0"},
      {"clear-index",
       "Clear the latched index (Marden: the position; the flag on a " +
           quillon::feature_availability(quillon::Feature::IndexLatchEnable) + ")",
       "quillon-cli clear-index --slot 0"},
      {"clear-next", "Re-arm an enabled trigger output, clearing the next position (Marden)",
       "quillon-cli clear-next --slot 0 --channel 2"},
  };
  const Words &words = kWords[static_cast<int>(action)];
  // Kept with the options so that action_request can serve all three commands without knowing
  // which one was typed.
  o.action = action;
  CLI::App &command = program.command(words.name, words.help);
  cl::add_text(command, o.slot, "-s,--slot", "N", kSlotHelp);
  cl::add_text(command, o.channel, "-c,--channel", "C", kChannelHelp);
  cl::footer(command, "", {words.example});
}

Request action_request(const ActionOptions &o) {
  ChannelActionRequest request;
  request.action = o.action;
  request.slot = required_field(o.slot, kSlot);
  // With no channel this stays empty and the action is meant for all three.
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
  cl::add_text(command, o.slot, "-s,--slot", "N", kSlotHelp);
  // A positional argument bound by hand, like SIGNAL of ext-signal. CLI11 is not told that it is
  // required; apply_request checks that and gives its own message.
  o.file.option = command
                      .add_option("FILE", o.file.text,
                                  "Profile saved by config --save; - reads it from standard input")
                      ->type_name("");
  cl::add_text(command, o.format, "-f,--format", "FORMAT", kFormatHelp);
  // The shift by 20 bits turns bytes into MiB and rounds down, so a limit that is not a whole
  // number of MiB would be shown too small.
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
  // Checked before the name is used, so a missing argument is not reported as a file that cannot
  // be read.
  if (!o.file.given()) throw cl::UsageError{"FILE is required: a profile saved by config --save"};
  // The name to show to the user, made in the same way as in read_profile_file. It is not meant
  // for opening the file: control characters are gone and "-" has become words.
  request.file =
      o.file.text == "-" ? std::string("standard input") : cl::without_controls(o.file.text);
  request.format = to_format(o.format, Format::Table, true);
  // Last on purpose of order: a bad slot or format is reported before the file is opened or
  // standard input is consumed.
  request.profile = read_profile_file(o.file.text);
  return request;
}

// Every command's options, and the function that makes its request.
struct CommandLine {
  // One holder struct for each command, all alive for the whole parse. The parser fills those of
  // the command that was typed, and request_of reads that one.
  SlotsOptions slots;
  ReadOptions read;
  WatchOptions watch;
  ConfigOptions config;
  SetOptions set;
  TriggerOptions trigger;
  ExtSignalOptions ext_signal;
  // Three separate objects of one type, because each command binds its own holders and stores its
  // own action.
  ActionOptions reset;
  ActionOptions clear_index;
  ActionOptions clear_next;
  ApplyOptions apply;
  std::deque<FlagOption> quiet;  // -q/--quiet of each command; CLI11 keeps their addresses
  CaptureOptions capture;        // for the documents only
};

// What the manual page and the completion say beyond the options: the
// values each option completes to, the environment and the exit codes.
void add_documents(Program &program) {
  std::vector<Program::Choice> slots;
  for (int slot = kSlot.min; slot <= kSlot.max; ++slot) slots.push_back({std::to_string(slot), ""});
  slots.push_back({"all", "every slot holding a module"});
  // These are the commands whose slot goes through to_slot_choice. The others read a single slot
  // with required_field and would refuse all, so the list is tied to the three by name.
  for (const char *command : {"read", "watch", "config"}) program.values("--slot", slots, command);
  // Leaves table out, in step with the watch request, which does not accept it.
  program.values("--format", {{"csv", ""}, {"json", "one object per line"}}, "watch");
  std::vector<Program::Choice> readings;
  readings.reserve(kReadingNames.size());
  for (const std::string &name : kReadingNames) readings.push_back({name, ""});
  program.values("--value", readings);
  // Suggestions, not limits: to_duration takes any whole number of ms or s within its range.
  program.values("--interval", {{"20ms", ""}, {"100ms", ""}, {"1s", ""}});
  program.values("--timeout", {{"10s", ""}, {"60s", ""}, {"3600s", ""}});
  program.values("--start-on", {{"index", "an index latch"}, {"trigger", "an external trigger"}});
  program.values("--start-channel", {{"0", ""}, {"1", ""}, {"2", ""}});
  // Each setting: its codes with their meanings, on/off, or a short range.
  constexpr int kListedRange = 16;
  for (const Field *field : quillon::setting_fields()) {
    std::vector<Program::Choice> choices;
    if (field->on_off) {
      choices = {{"on", ""}, {"off", ""}};
    } else if (field->max - field->min <= kListedRange) {
      const std::span<const std::string_view> meanings = quillon::code_meanings(*field);
      for (long long code = field->min; code <= field->max; ++code) {
        const auto at = static_cast<std::size_t>(code);
        // The sign is tested before the index, because a negative code turns into a huge unsigned
        // number. Codes without a meaning are listed with an empty text.
        choices.push_back({std::to_string(code),
                           code >= 0 && at < meanings.size() ? std::string(meanings[at]) : ""});
      }
    }
    // A field with a wide range leaves the list empty and gets no completion.
    if (!choices.empty()) program.values(quillon::option_name(*field), choices);
  }
  program.values("--trigger-out", {{"on", ""}, {"off", ""}}, "trigger");
  program.environment(
      "QUILLON_TEST_LOCAL_DRIVER_LOCK",
      "1 makes the driver take a lock of this process only, saying so on stderr: for tests "
      "that show what goes wrong without the lock shared between programs; of no use otherwise.");
  program.exit_status(kExitOk,
                      "Done; --help and --version written; watch or capture stopped by "
                      "Ctrl-C, SIGTERM or SIGHUP, or watch ended by --count or --timeout.");
  program.exit_status(
      kExitRefused,
      "The driver refused a call, the slot is empty, the module stopped answering, the output "
      "could not be written (a full disk, /dev/full, a closed pipe), a change names a setting the "
      "module lacks, or apply was given a profile for another module. One line on stderr says "
      "what.");
  program.exit_status(kExitUsage,
                      "A bad argument, named on one line with the values it accepts; nothing was "
                      "sent to any module. For apply also a profile that cannot be read or holds a "
                      "bad setting.");
  program.exit_status(kExitGaps,
                      "capture lost rows to a full buffer or skipped rows (they are in the file, "
                      "flagged); --allow-gaps makes it 0.");
}

void add_commands(Program &program, CommandLine &c) {
  cl::footer(program.app(),
             "Exit codes: 0 done; 1 the driver refused a call (Rejected or Failed), the slot is "
             "empty, the module stopped answering, or the output could not be written; 2 a bad "
             "argument, and nothing was sent to a module; 3 a capture lost or skipped rows. With "
             "--format json every line on stderr is a JSON object: an error, a note or a warning "
             "of the libraries. Run quillon-cli COMMAND --help for the options of a command.",
             {"quillon-cli slots", "quillon-cli read --slot 0 --format csv"});
  program.describe("--slot", quillon::allowed_values(kSlot));
  program.describe("--channel", quillon::allowed_values(kChannel));
  // Covers every setting under its table name, so a setting added to the table is described
  // without a change here.
  for (const Field *field : quillon::setting_fields()) {
    const std::string allowed = field->on_off
                                    ? std::string("on or off (true, false, 1, 0, on, off)")
                                    : quillon::allowed_values(*field);
    program.describe(quillon::option_name(*field), allowed);
  }
  // The earlier names need lines of their own, because the loop above uses option_name, which does
  // not give them. They have to match the spellings in option_names.
  program.describe("--first", quillon::allowed_values(quillon::field::kFirstTrigPosition));
  program.describe("--distance", quillon::allowed_values(quillon::field::kTrigDistance));
  program.describe("--selector", quillon::allowed_values(quillon::field::kDistanceSelector));
  program.describe("--count", quillon::allowed_values(kCount));
  // This and the duration texts are written by hand and have to agree with to_format and the
  // limits at the top.
  program.describe("--format", "table, csv or json (csv or json for watch)");
  program.describe("--interval", "a duration from 1ms to 3600s, such as 20ms or 2s");
  program.describe("--save", "a file name, or - for standard output");
  program.describe("--timeout", "a duration from 1ms to 86400s, such as 500ms or 30s");
  program.describe("--template", "a line with placeholders, such as '%slot %channel %position'");
  program.describe("--value", "the name of a reading: " + joined(kReadingNames));
  add_documents(program);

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
  // With a filter argument, even an empty one, CLI11 returns every declared subcommand; without
  // any it would return those found by the last parse, which are none yet. The loop stands before
  // capture is declared, so capture gets no flag from here.
  for (CLI::App *command : program.app().get_subcommands({})) {
    // The new element is bound at once. The deque keeps it in place while later turns add more,
    // one for each command.
    FlagOption &quiet = cl::add_flag(*command, c.quiet.emplace_back(), "-q,--quiet",
                                     "Leave out the notes on stderr; errors and data stay");
    quiet.name = "--quiet";
  }
  // Parsed by capture_command.cpp; its options are declared here for the
  // overview, the manual page and the completion.
  CLI::App &capture =
      program.command("capture", "Sample positions at a steady rate into a CSV file");
  // Words CLI11 does not recognise are kept instead of refused, so the parser here does not reject
  // what it was not told about capture.
  capture.allow_extras();
  add_capture_options(capture, c.capture);
}

Request request_of(const CommandLine &c, const std::string &command) {
  // The keys have to match the names passed to program.command. The functions are stored, not
  // called, so only the chosen command is checked; calling them all would fail on the missing
  // --slot of commands nobody typed. The map must not become static, since the functions refer to
  // this call's c.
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
  const auto request = kRequests.find(command);
  // capture is run before this parser, when it is the first word.
  if (request == kRequests.end()) {
    // Reached by capture, the one command that is declared but has no entry above. A new command
    // without an entry would end here too, with a message that does not fit it.
    throw cl::UsageError{command + " must be the first word (see quillon-cli " + command +
                         " --help)"};
  }
  // Runs the checks of the chosen command, and may throw cl::UsageError.
  return request->second();
}

}  // namespace

// Turns the words into one of three results: a text to print, a command with its request, or a
// usage error. No module is opened here; the one outside input read is the profile of apply.
ParseResult parse_arguments(const std::vector<std::string> &args) {
  Program program("quillon-cli",
                  "Reads and configures the encoder counter modules in the controller's slots.\n"
                  "Each command opens its slot without changing what the module holds (only a\n"
                  "Marden not set up since it powered up is set up); an empty slot is reported.");
  // Has to outlive both the parse and request_of, because the parser writes into it and the
  // request is made from it.
  CommandLine options;
  add_commands(program, options);
  try {
    const Program::Parsed parsed = program.parse(args);
    switch (parsed.kind) {
      case Program::Parsed::Kind::Help:
      // Generated text is returned the same way as help, so the caller just prints either.
      case Program::Parsed::Kind::Generated:
        return HelpText{parsed.help};
      case Program::Parsed::Kind::Version:
        return Command{VersionRequest{}};
      case Program::Parsed::Kind::Command:
        break;
    }
    // Reached for Kind::Command alone, as the other kinds have returned; parsed.command is not
    // touched for them.
    Command command{request_of(options, parsed.command->get_name())};
    // Each command has its own flag and they are not matched to the command by name. Combining
    // them all gives the right answer, since the flags of commands that were not typed stay unset.
    for (const FlagOption &quiet : options.quiet) command.quiet = command.quiet || quiet.value();
    return command;
  } catch (const cl::UsageError &bad) {
    // Covers errors from the parse and from the checks in request_of alike, and hands them on as a
    // value. Exceptions of other types pass through to the caller.
    return UsageError{bad.message};
  }
}

}  // namespace quillon::cli
