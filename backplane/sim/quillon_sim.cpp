// quillon-sim: the simulated backplane's control side from a shell, for
// people and scripts. It works on the shared backplane that QUILLON_BACKPLANE
// names (the machine's one when unset); every program that loads the slot I/O
// service sees what it does.
#include <sys/prctl.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quillon/command_line.hpp"
#include "quillon/output_file.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/encoder.hpp"
#include "zuksdk/replay.hpp"
#include "zuksdk/shared_backplane.hpp"

namespace {

using quillon::command_line::FlagOption;
using quillon::command_line::kExitRefused;
using quillon::command_line::kExitUsage;
using quillon::command_line::Program;
using quillon::command_line::TextOption;
using quillon::command_line::UsageError;
using zuksdk::Backplane;
using zuksdk::SharedBackplane;
using zuksdk::emu::Generation;

constexpr const char *kTool = "quillon-sim";

// An option's name with the lowest and highest value it accepts, both included. The name travels
// with the bounds so that required can hand all three on together.
struct Range {
  const char *name;
  long long min;
  long long max;
};
constexpr Range kSlot{"--slot", 0, 7};
constexpr Range kChannel{"--channel", 0, 2};
constexpr Range kInput{"--input", 0, 1};
// The bounds come from the encoder model itself, equal in both directions, so a change of the
// model's top speed reaches this check without an edit here.
constexpr Range kCps{"--cps", -zuksdk::emu::SimulatedEncoder::kMaxSpeed,
                     zuksdk::emu::SimulatedEncoder::kMaxSpeed};
// The upper bound is what lets execute narrow the number to eight bits without losing any of it.
constexpr Range kFirmware{"--firmware", 0, 255};

// command_of calls this without testing given() first, so an option left out is for
// required_integer to deal with. The result is a long long because --cps needs no narrower type;
// the callers that cast to int rely on the small bounds of their Range.
long long required(const TextOption &holder, const Range &range, bool hexadecimal = false) {
  return quillon::command_line::required_integer(holder, range.name, range.min, range.max,
                                                 hexadecimal);
}

enum class Format : std::uint8_t { Table, Csv, Json };

// Without --format the answer is the table. The last return serves the one listed word not tested
// above it, so a word added to the list needs a test of its own or it would print a table.
Format to_format(const TextOption &holder) {
  if (!holder.given()) return Format::Table;
  const std::string format =
      quillon::command_line::one_of(holder.text, "--format", {"table", "csv", "json"});
  if (format == "csv") return Format::Csv;
  if (format == "json") return Format::Json;
  return Format::Table;
}

// ---- What a command does, once its arguments are checked ----

struct Command {
  // kind has no default value, unlike the members after it, so a Command is built with its kind in
  // braces. A plain "Command c;" would leave it indeterminate.
  enum class Kind : std::uint8_t {
    Status,
    PopulateDefault,
    Populate,
    Reset,
    ResetAll,
    Unplug,
    Plug,
    Speed,
    Index,
    Trigger,
    Play
  } kind;
  // Stays 0 where a command names no slot, as with ResetAll; execute then must not act on it.
  int slot = 0;
  int channel = 0;  // also the trigger input
  long long cps = 0;
  Generation generation = Generation::Marden;
  int firmware = 0;
  Format format = Format::Table;
  // Read by run and not by execute: it matters when opening the segment fails, and changes nothing
  // when the segment opens.
  bool force = false;
  // play
  std::string file{};
  // The play's time factor, not an encoder speed; that one is cps.
  double speed = 1.0;
  bool loop = false;
  // Empty when --channels is not given; read_record receives it as it is and then falls to the
  // chN_position columns that the help describes.
  std::vector<zuksdk::replay::ColumnChoice> columns{};
};

// A two-way choice: whatever is not Marden prints as Vorell. A further generation would need a
// case here and in populate_command.
const char *generation_name(Generation g) {
  return g == Generation::Marden ? "Marden" : "Vorell";
}

// Two digits at least, so 4 gives 0x04 and 33 gives 0x21. For 0 to 255 the text takes five bytes
// with its terminator, which fits the buffer.
std::string hex_firmware(int firmware) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", firmware);
  return text;
}

// What a slot holds, in the words every tool uses: module, unplugged (a
// module held out of the slot), damaged (its state cannot be used: it reads
// as empty until a reset) or empty.
quillon::command_line::SlotSummary summary_of(int slot, const zuksdk::SlotStatus &s) {
  quillon::command_line::SlotSummary summary;
  summary.slot = slot;
  // Tested before occupied, so damage decides the word whatever else the status says, and
  // generation and firmware stay unset.
  if (s.damaged) {
    summary.state = "damaged";
    return summary;
  }
  // An empty slot returns the summary with the state it was constructed with, so that default has
  // to be the word for empty.
  if (!s.occupied) return summary;
  // An unplugged module still counts as occupied, so its generation and firmware are filled in and
  // shown like those of a module in its slot.
  summary.state = s.plugged ? "module" : "unplugged";
  summary.generation = generation_name(s.generation);
  summary.firmware = s.firmware;
  return summary;
}

// Takes the status of all slots first and formats from that copy, so the JSON, CSV and table
// branches work on the same data and do not go back to the shared backplane while they write.
void print_status(SharedBackplane &shared, Format format, std::ostream &out) {
  std::vector<zuksdk::SlotStatus> slots;
  slots.reserve(zuksdk::kSlotCount);
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) slots.push_back(shared.status(slot));
  if (format == Format::Json) {
    // Each slot as quillon-cli slots writes it, with the encoders after it.
    nlohmann::ordered_json json;
    json["backplane"] = shared.path();
    // ordered_json writes keys in the order they are added. Plain json would sort them by name
    // and, in a channel, put encoder_position ahead of speed_cps.
    json["slots"] = nlohmann::ordered_json::array();
    for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
      const auto &s = slots[static_cast<std::size_t>(slot)];
      nlohmann::ordered_json entry = quillon::command_line::slot_json(summary_of(slot, s));
      // Created before the loop so that a slot with nothing in it still has the key, with an empty
      // array, and a reader need not test for it.
      entry["channels"] = nlohmann::ordered_json::array();
      // The occupied test sits in the loop condition: for an unoccupied slot the loop makes no
      // pass and the channel data is not looked at.
      for (int ch = 0; s.occupied && ch < zuksdk::emu::kChannelCount; ++ch) {
        const auto &c = s.channels[static_cast<std::size_t>(ch)];
        // "position" is the module's count, as quillon-cli read calls it;
        // the simulated shaft's own position says what it is.
        entry["channels"].push_back({{"channel", ch},
                                     {"speed_cps", c.speed},
                                     {"encoder_position", c.encoder_position},
                                     {"position", c.count}});
      }
      json["slots"].push_back(entry);
    }
    out << json.dump(2) << '\n';
    return;
  }
  const bool csv = format == Format::Csv;
  // Holds one row at a time. A table row with its fields inside their widths is 90 characters with
  // the newline, and snprintf cuts a longer one off instead of writing past the end.
  char line[160];
  const char *header_format =
      csv ? "%s,%s,%s,%s,%s,%s,%s,%s\n" : "%4s  %-9s  %-10s  %-8s  %7s  %10s  %16s  %11s\n";
  // Left out of CSV, where the first line has to be the column names.
  if (!csv) out << "backplane " << shared.path() << '\n';
  // The header goes through the same column widths as the rows further down; a width changed in
  // one format string must be changed in the other.
  std::snprintf(line, sizeof line, header_format, "slot", "state", "generation", "firmware",
                "channel", "speed_cps", "encoder_position", "position");
  out << line;
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
    const auto &s = slots[static_cast<std::size_t>(slot)];
    const auto summary = summary_of(slot, s);
    if (!s.occupied) {
      // Empty or damaged: the state alone, as in JSON.
      if (csv) {
        // The six commas after the state stand for six empty fields, so the row still has the
        // header's eight columns: slot 3 gives "3,empty,,,,,,".
        std::snprintf(line, sizeof line, "%d,%s,,,,,,\n", slot, summary.state.c_str());
      } else {
        std::snprintf(line, sizeof line, "%4d  %s\n", slot, summary.state.c_str());
      }
      out << line;
      continue;
    }
    // A module takes one row per channel, with the slot's own fields repeated, so a script can
    // filter or join rows without remembering an earlier one.
    for (int ch = 0; ch < zuksdk::emu::kChannelCount; ++ch) {
      const auto &c = s.channels[static_cast<std::size_t>(ch)];
      const std::string fw = hex_firmware(s.firmware);
      // generation is an optional that summary_of fills for an occupied, undamaged slot; the
      // dereferences in both branches rest on that.
      if (csv) {
        std::snprintf(line, sizeof line, "%d,%s,%s,%s,%d,%" PRId64 ",%" PRId64 ",%" PRId32 "\n",
                      slot, summary.state.c_str(), summary.generation->c_str(), fw.c_str(), ch,
                      c.speed, c.encoder_position, c.count);
      } else {
        std::snprintf(line, sizeof line,
                      "%4d  %-9s  %-10s  %-8s  %7d  %10" PRId64 "  %16" PRId64 "  %11" PRId32 "\n",
                      slot, summary.state.c_str(), summary.generation->c_str(), fw.c_str(), ch,
                      c.speed, c.encoder_position, c.count);
      }
      out << line;
    }
  }
}

const std::vector<std::string> kExamples = {
    "quillon-sim status",
    "quillon-sim unplug --slot 1        # slot 1 reads as empty for every program",
    "quillon-sim plug --slot 1          # the same module comes back, powered up",
    "quillon-sim speed --slot 0 --channel 2 --cps=-1500",
    "QUILLON_BACKPLANE=/tmp/bench quillon-sim populate --default"};

// The options of every command, kept as text until they are checked.
struct Options {
  // The subcommand's address, null until add_commands sets it. command_of compares it with the
  // address the parser reports to tell which command was given; the other App pointers here serve
  // the same way.
  CLI::App *status = nullptr;
  TextOption status_format;
  CLI::App *populate = nullptr;
  FlagOption populate_default;
  TextOption populate_slot;
  TextOption populate_generation;
  TextOption populate_firmware;
  CLI::App *reset = nullptr;
  TextOption reset_slot;
  FlagOption reset_force;
  CLI::App *unplug = nullptr;
  TextOption unplug_slot;
  CLI::App *plug = nullptr;
  TextOption plug_slot;
  CLI::App *speed = nullptr;
  TextOption speed_slot;
  TextOption speed_channel;
  TextOption speed_cps;
  CLI::App *index = nullptr;
  TextOption index_slot;
  TextOption index_channel;
  CLI::App *trigger = nullptr;
  TextOption trigger_slot;
  TextOption trigger_input;
  CLI::App *play = nullptr;
  TextOption play_file;
  TextOption play_slot;
  TextOption play_speed;
  FlagOption play_loop;
  TextOption play_channels;
};

// Registers the commands and ties their options to the fields of o; no value is checked here, as
// that is command_of's work. The parser writes into o later, during program.parse, so o must stay
// at the same address and alive until then.
void add_commands(Program &program, Options &o) {
  using quillon::command_line::add_flag;
  using quillon::command_line::add_text;
  using quillon::command_line::footer;
  CLI::App &app = program.app();
  footer(app,
         "The backplane is the one QUILLON_BACKPLANE names: unset, the machine's own (" +
             std::string(Backplane::kDefaultSegment) +
             "); an absolute path, a named one. quillon-sim refuses a private backplane.\n\n"
             "Exit codes: 0 done; 1 refused (the slot cannot take the request, or the "
             "backplane is private or unusable, or the output could not be written); 2 a bad "
             "argument, and nothing was changed. Run quillon-sim COMMAND --help for the options "
             "of a command.",
         kExamples);
  // These repeat the bounds of kSlot and kChannel in words, as do the descriptions below, so they
  // have to change along with them.
  const std::string slot_help = "slot 0 to 7";
  const std::string channel_help = "channel 0, 1 or 2";
  program.describe("--slot", "an integer from 0 to 7");
  program.describe("--channel", "0, 1 or 2");

  CLI::App &status = program.command(
      "status",
      "Show what each slot holds, its firmware and each channel's speed, encoder position and "
      "position (the module's count)");
  o.status = &status;
  add_text(status, o.status_format, "--format", "table|csv|json", "output format (default table)");
  footer(status,
         "Each slot is module, unplugged (held out: it reads as empty), damaged (its state in the "
         "backplane cannot be used: it reads as empty until quillon-sim reset --slot S) or "
         "empty, in every format. In JSON a slot "
         "has the keys of quillon-cli slots (slot, state, generation, firmware) and then its "
         "channels. position is the module's count, as quillon-cli read calls it; "
         "encoder_position is where the simulated encoder's shaft is.",
         {"quillon-sim status --format json"});

  CLI::App &populate =
      program.command("populate", "Put the default modules in, or a new module into one slot");
  o.populate = &populate;
  // The modules named here, and again in execute's feedback, are plain text. What really goes in
  // is decided by populate_default, so a change there has to be carried to both places.
  add_flag(populate, o.populate_default, "--default",
           "slot 0 Marden 0x21, slot 1 Vorell 0x04, slot 2 Vorell 0x03, the rest empty");
  // Nothing here says that --slot and --generation belong together or exclude --default;
  // populate_command enforces the combinations.
  add_text(populate, o.populate_slot, "--slot", "S", slot_help);
  add_text(populate, o.populate_generation, "--generation", "Marden|Vorell",
           "the module's generation (either letter case)");
  add_text(populate, o.populate_firmware, "--firmware", "F",
           "firmware level 0 to 255, decimal or 0x-hex (default 0x21 Marden, 4 Vorell)");
  footer(populate, "",
         {"quillon-sim populate --default",
          "quillon-sim populate --slot 3 --generation Vorell --firmware 3"});

  CLI::App &reset = program.command("reset", "Power-cycle one slot's module or all of them");
  o.reset = &reset;
  // Leaving the option out is meaningful: command_of turns it into ResetAll.
  add_text(reset, o.reset_slot, "--slot", "S", "the slot (default: every slot)");
  add_flag(reset, o.reset_force, "--force",
           "when the backplane's segment cannot be used (another version, damaged), put a new "
           "one with the default modules in its place");
  footer(reset, "", {"quillon-sim reset --slot 0", "quillon-sim reset --force"});

  CLI::App &unplug = program.command("unplug", "Take a slot's module out: the slot reads as empty");
  o.unplug = &unplug;
  add_text(unplug, o.unplug_slot, "--slot", "S", slot_help);
  footer(unplug, "", {"quillon-sim unplug --slot 1"});

  CLI::App &plug = program.command("plug", "Put an unplugged module back, powered up");
  o.plug = &plug;
  add_text(plug, o.plug_slot, "--slot", "S", slot_help);
  footer(plug, "", {"quillon-sim plug --slot 1"});

  CLI::App &speed = program.command("speed", "Set the speed of a channel's encoder");
  o.speed = &speed;
  add_text(speed, o.speed_slot, "--slot", "S", slot_help);
  add_text(speed, o.speed_channel, "--channel", "C", channel_help);
  add_text(speed, o.speed_cps, "--cps", "N",
           "counts per second, the sign the direction (write a negative one as --cps=-N)");
  footer(speed, "",
         {"quillon-sim speed --slot 0 --channel 1 --cps 2000",
          "quillon-sim speed --slot 0 --channel 1 --cps=-500"});

  CLI::App &index = program.command("index", "An index pulse on a channel now");
  o.index = &index;
  add_text(index, o.index_slot, "--slot", "S", slot_help);
  add_text(index, o.index_channel, "--channel", "C", channel_help);
  footer(index, "", {"quillon-sim index --slot 1 --channel 0"});

  CLI::App &trigger =
      program.command("trigger", "A pulse on an external trigger input now (Marden)");
  o.trigger = &trigger;
  add_text(trigger, o.trigger_slot, "--slot", "S", slot_help);
  add_text(trigger, o.trigger_input, "--input", "0|1", "external trigger input 0 or 1");
  footer(trigger, "", {"quillon-sim trigger --slot 0 --input 1"});

  CLI::App &play = program.command(
      "play", "Drive a slot's encoders along a recorded move (a capture CSV) in real time");
  o.play = &play;
  // FILE has no leading dashes, which makes it a positional argument to CLI11. add_option keeps a
  // reference to the text field, and the returned option is stored beside it by hand, since
  // add_text is not used here.
  o.play_file.option = play.add_option("FILE", o.play_file.text,
                                       "the record: a CSV written by quillon-cli capture, "
                                       "or any CSV with a time column and position "
                                       "columns")
                           ->type_name("");
  add_text(play, o.play_slot, "--slot", "S", slot_help);
  add_text(play, o.play_speed, "--speed", "F",
           "play F times as fast, 0.001 to 1000 (default 1: real time)");
  add_flag(play, o.play_loop, "--loop", "start again at the end until Ctrl-C");
  add_text(play, o.play_channels, "--channels", "COLUMN:C,...",
           "the position column driving each channel: a recorded channel number or a column "
           "name (default: chN_position drives channel N)");
  footer(
      play,
      "Each played channel's count moves as the record's does, from where it stands, linear "
      "between rows. A row's time is the middle of its read (wake_ns to done_ns) in a capture, "
      "else its deadline_ns, time_ns, time_us, time_ms or time_s; skipped, lost and failed "
      "rows are left out. Where the record shows a latch (an index- or external-trigger-latched "
      "position that changed, or Z rising without an index-latched column) the index input or "
      "the external trigger inputs are fired with the channel at the latched count; the "
      "channels' own index marks are held off meanwhile. Ctrl-C, SIGTERM or the end leave the "
      "encoders standing where the play had them.",
      {"quillon-sim play run.csv --slot 0", "quillon-sim play run.csv --slot 1 --speed 0.5 --loop",
       "quillon-sim play move.csv --slot 0 --channels axis_x:0,axis_y:2"});
}

// --speed: a decimal number from 0.001 to 1000.
double speed_of(const std::string &text) {
  // from_chars ignores the locale, so the decimal sign is a point everywhere, and it takes no
  // leading space or plus sign. The fixed format reads no exponent.
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // Checking end makes the whole text count: "0.5x" stops at the x, and "1e3" stops at the e, so
  // both are turned down. The range test is written as a negation because a NaN fails both
  // comparisons and is then refused along with values out of range.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !(value >= 0.001 && value <= 1000)) {
    throw UsageError{"--speed must be a number from 0.001 to 1000, such as 0.5 or 2, not \"" +
                     text + "\""};
  }
  return value;
}

// Accepts two separate forms: --default alone, or a slot with a generation and perhaps a firmware
// level. It tests the combination before the values, so a wrong mix is reported as such and not as
// a missing number.
Command populate_command(const Options &o) {
  Command c{Command::Kind::Populate};
  if (o.populate_default.value()) {
    // A mix is refused instead of ignoring the extra options, because --default refills the whole
    // backplane and the user may have meant a single slot.
    if (o.populate_slot.given() || o.populate_generation.given() || o.populate_firmware.given()) {
      throw UsageError{"populate --default takes no --slot, --generation or --firmware"};
    }
    c.kind = Command::Kind::PopulateDefault;
    return c;
  }
  // --firmware is not tested here, since it has a default for either generation.
  if (!o.populate_slot.given() || !o.populate_generation.given()) {
    throw UsageError{"populate needs --default, or --slot with --generation Marden|Vorell"};
  }
  c.slot = static_cast<int>(required(o.populate_slot, kSlot));
  // The help allows either letter case, so the comparison relies on one_of giving back the
  // spelling in the list and not the one typed.
  c.generation = quillon::command_line::one_of(o.populate_generation.text, "--generation",
                                               {"Marden", "Vorell"}) == "Marden"
                     ? Generation::Marden
                     : Generation::Vorell;
  // Must come after the generation is settled, because the default depends on it: a Vorell without
  // --firmware gets the Vorell constant. The true argument admits hexadecimal, so 0x21 and 33 mean
  // the same level.
  c.firmware =
      o.populate_firmware.given()
          ? static_cast<int>(required(o.populate_firmware, kFirmware, true))
          : (c.generation == Generation::Marden ? zuksdk::emu::ModuleModel::kMardenDefaultFirmware
                                                : zuksdk::emu::ModuleModel::kVorellDefaultFirmware);
  return c;
}

// The command the words ask for, checked; throws UsageError.
Command command_of(const Options &o, const CLI::App *parsed) {
  // Status is the starting value and the branches overwrite it. A new subcommand needs a branch of
  // its own here, or it would run as status.
  Command c{Command::Kind::Status};
  if (parsed == o.status) {
    c.format = to_format(o.status_format);
  } else if (parsed == o.populate) {
    c = populate_command(o);
  } else if (parsed == o.reset) {
    // The presence of --slot, not its value, picks between one module and all; "--slot 0" resets
    // slot 0 alone.
    c.kind = o.reset_slot.given() ? Command::Kind::Reset : Command::Kind::ResetAll;
    if (o.reset_slot.given()) c.slot = static_cast<int>(required(o.reset_slot, kSlot));
    c.force = o.reset_force.value();
  } else if (parsed == o.unplug) {
    c.kind = Command::Kind::Unplug;
    c.slot = static_cast<int>(required(o.unplug_slot, kSlot));
  } else if (parsed == o.plug) {
    c.kind = Command::Kind::Plug;
    c.slot = static_cast<int>(required(o.plug_slot, kSlot));
  } else if (parsed == o.speed) {
    c.kind = Command::Kind::Speed;
    c.slot = static_cast<int>(required(o.speed_slot, kSlot));
    c.channel = static_cast<int>(required(o.speed_channel, kChannel));
    c.cps = required(o.speed_cps, kCps);
  } else if (parsed == o.index) {
    c.kind = Command::Kind::Index;
    c.slot = static_cast<int>(required(o.index_slot, kSlot));
    c.channel = static_cast<int>(required(o.index_channel, kChannel));
  } else if (parsed == o.play) {
    c.kind = Command::Kind::Play;
    // An empty FILE, such as a quoted shell variable that is unset, is reported as a bad argument
    // here instead of as a file that cannot be opened later.
    if (!o.play_file.given() || o.play_file.text.empty()) {
      throw UsageError{"play needs FILE: the CSV record to play"};
    }
    c.file = o.play_file.text;
    c.slot = static_cast<int>(required(o.play_slot, kSlot));
    if (o.play_speed.given()) c.speed = speed_of(o.play_speed.text);
    c.loop = o.play_loop.value();
    // The map's syntax is checked now, before the record is opened. The error is rethrown as
    // UsageError because that is the type run catches around parse, which gives exit code 2.
    if (o.play_channels.given()) {
      try {
        c.columns = zuksdk::replay::parse_channel_map(o.play_channels.text);
      } catch (const zuksdk::replay::ReplayError &bad) {
        throw UsageError{bad.what()};
      }
    }
  } else if (parsed == o.trigger) {
    c.kind = Command::Kind::Trigger;
    c.slot = static_cast<int>(required(o.trigger_slot, kSlot));
    c.channel = static_cast<int>(required(o.trigger_input, kInput));
  }
  return c;
}

// What the words ask for: a checked command, help text or the versions.
struct Parsed {
  // Empty when there is nothing to carry out and text is to be printed instead; run tests this to
  // choose.
  std::optional<Command> command;
  std::string text;  // help or versions, for stdout
};

// Program and Options live only as long as this call. What is returned holds its own strings and
// numbers and no pointer into either, so it can outlast them.
Parsed parse(const std::vector<std::string> &args) {
  Program program(kTool,
                  "Controls the simulated backplane that every program on this machine shares: "
                  "what each slot holds, the encoders' speeds, index pulses and external trigger "
                  "inputs.");
  Options options;
  add_commands(program, options);
  program.exit_status(0, "Done; --help and --version written.");
  program.exit_status(
      1,
      "The change was refused (quillon-sim: error: refused: ...), QUILLON_BACKPLANE is private "
      "or not usable, or a write to standard output failed (a full disk, /dev/full, a closed "
      "pipe).");
  program.exit_status(2,
                      "A bad argument, named on one line with the values it accepts; nothing "
                      "was changed or created.");
  const Program::Parsed parsed = program.parse(args);
  switch (parsed.kind) {
    case Program::Parsed::Kind::Help:
    case Program::Parsed::Kind::Generated:
      return {std::nullopt, parsed.help};
    case Program::Parsed::Kind::Version:
      return {std::nullopt, quillon::command_line::version_text(kTool, "backplane layout",
                                                                SharedBackplane::kLayoutVersion)};
    case Program::Parsed::Kind::Command:
      break;
  }
  // The values are checked here, inside parse, so a bad one is reported before run looks at the
  // environment or opens a segment.
  return {command_of(options, parsed.command), {}};
}

// At namespace scope because a signal handler is given no context to find it by. The handler sets
// it, zuksdk::replay::play receives it by reference, and nothing sets it back to false, so one
// process can play once after a stop at most.
std::atomic<bool> stop_requested{false};
// A signal handler may touch an atomic only if it is lock-free; one built on a lock could wait for
// the very thread it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

// Does no more than set the flag: stream output or allocation is not allowed in a handler, so the
// closing message is left to play after the replay returns.
extern "C" void on_stop_signal(int /*signal*/) {
  stop_requested.store(true);
}

// Plays a record on the process's backplane until its end or a signal.
void play(const Command &c, std::ostream &out) {
  // The whole record is read and checked before the signal handlers go in or an encoder moves, so
  // a bad file leaves the slot as it was.
  std::ifstream file(c.file);
  if (!file) {
    throw zuksdk::RefusedError("cannot read " + c.file + ": " +
                               std::generic_category().message(errno));
  }
  zuksdk::replay::Record record;
  try {
    // A record that cannot be used becomes a RefusedError with the file's name in front, and so
    // exit code 1: the command line was well formed, its file was not usable.
    record = zuksdk::replay::read_record(file, c.columns);
  } catch (const zuksdk::replay::ReplayError &bad) {
    throw zuksdk::RefusedError(c.file + ": " + bad.what());
  }
  // Lists the channels the record drives, for the message below: channels 0 and 2 give "0,2".
  std::string channels;
  for (int ch = 0; ch < zuksdk::emu::kChannelCount; ++ch) {
    if (record.played[static_cast<std::size_t>(ch)]) {
      channels += (channels.empty() ? "" : ",") + std::to_string(ch);
    }
  }
  // The braces zero the structure, so sa_flags lacks SA_RESTART and a blocking wait can be cut
  // short by the signal. Installed just for play and after the reading, so Ctrl-C during a long
  // read, or in any other command, still ends the process in the default way.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Wake-ups as close to their times as the kernel allows.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const std::string slot = "slot " + std::to_string(c.slot);
  char length[32];
  // The last row's time serves as the length, so 12500000000 ns prints as 12.500. back() needs a
  // record with at least one row.
  std::snprintf(length, sizeof length, "%.3f", static_cast<double>(record.times_ns.back()) / 1e9);
  out << slot << ": playing " << c.file << " (" << record.times_ns.size() << " rows, " << length
      << " s, " << record.events.size() << " latches) on channels " << channels << " at speed "
      << c.speed << (c.loop ? ", in a loop" : "") << "; Ctrl-C stops\n";
  // The call below blocks for the length of the play, without end in a loop; into a pipe or a file
  // this line would otherwise sit in the buffer until then.
  out.flush();
  zuksdk::replay::PlayOptions options;
  options.speed = c.speed;
  options.loop = c.loop;
  // The play runs on the process's own Backplane service, not on the SharedBackplane that run
  // opened. instance() makes its choice from the same QUILLON_BACKPLANE value, so both reach the
  // same segment.
  const zuksdk::replay::PlayResult result =
      zuksdk::replay::play(zuksdk::Backplane::instance(), c.slot, record, options, stop_requested);
  out << slot << ": " << (result.stopped ? "stopped" : "played") << " after " << result.cycles
      << (result.cycles == 1 ? " pass" : " passes") << ", " << result.latches
      << " latches fired; the encoders stand where the play left them\n";
}

// Carries out a checked command on the shared backplane; one line of
// feedback for a change.
void execute(const Command &c, SharedBackplane &shared, std::ostream &out) {
  // Both labels are built ahead of the switch for the cases that print them; for commands without
  // a slot or channel they hold the defaults and go unused.
  const std::string slot = "slot " + std::to_string(c.slot);
  const std::string channel = ", channel " + std::to_string(c.channel);
  // In the cases that change something the call comes before the message, so when it throws no
  // line claims success. There is no default label, which lets a compiler warn about a Kind that
  // has no case.
  switch (c.kind) {
    case Command::Kind::Status:
      print_status(shared, c.format, out);
      return;
    case Command::Kind::PopulateDefault:
      shared.populate_default();
      out << "default modules in: slot 0 Marden, slots 1 and 2 Vorell, slots 3 to 7 empty\n";
      return;
    case Command::Kind::Populate:
      shared.populate(c.slot, c.generation, static_cast<std::uint8_t>(c.firmware));
      out << slot << ": new " << generation_name(c.generation) << ", firmware "
          << hex_firmware(c.firmware) << '\n';
      return;
    case Command::Kind::Reset:
      shared.reset(c.slot);
      out << slot << ": power-cycled\n";
      return;
    case Command::Kind::ResetAll:
      shared.reset_all();
      out << "every module power-cycled\n";
      return;
    case Command::Kind::Unplug:
      shared.unplug(c.slot);
      out << slot << ": unplugged; it reads as empty\n";
      return;
    case Command::Kind::Plug:
      shared.plug(c.slot);
      out << slot << ": plugged in, powered up\n";
      return;
    case Command::Kind::Speed:
      shared.set_speed(c.slot, c.channel, c.cps);
      out << slot << channel << ": " << c.cps << " counts per second\n";
      return;
    case Command::Kind::Index:
      shared.fire_index_pulse(c.slot, c.channel);
      out << slot << channel << ": index pulse\n";
      return;
    case Command::Kind::Trigger:
      // channel carries the --input number here, 0 or 1, and not an encoder channel.
      shared.fire_external_trigger(c.slot, c.channel);
      out << slot << ": pulse on external trigger input " << c.channel << '\n';
      return;
    case Command::Kind::Play:
      play(c, out);
      return;
  }
}

// Turns each outcome into one exit code and, on failure, one error on stderr. Parsing has a try
// block of its own, so usage errors give 2, while what goes wrong from then on in the second block
// gives 1.
int run(const std::vector<std::string> &args) {
  // Looked up in the raw words before parsing, because parsing may be what fails and its error
  // must already be in the right form.
  const bool json = quillon::command_line::json_requested(args);
  // Writes the message and returns the code in one step, so a caller can refuse and leave with a
  // single return.
  const auto refused = [json](const std::string &message) {
    quillon::command_line::write_error(std::cerr, kTool, "refused: " + message, kExitRefused, json);
    return kExitRefused;
  };
  Parsed parsed;
  try {
    parsed = parse(args);
  } catch (const UsageError &bad) {
    quillon::command_line::write_error(std::cerr, kTool, bad.message, kExitUsage, json);
    return kExitUsage;
  }
  try {
    // Help and version text are answered before the environment is read, so they work whatever
    // QUILLON_BACKPLANE holds.
    if (!parsed.command) {
      std::cout << parsed.text;
      // Streams do not throw on a failed write by default, so the result is checked after the last
      // output; otherwise a full disk would still end with 0.
      quillon::check_written(std::cout);
      return 0;
    }
    const Command &command = *parsed.command;

    // Read once, before any thread of the service exists.
    const Backplane::Choice choice =
        Backplane::choose(std::getenv("QUILLON_BACKPLANE"));  // NOLINT(concurrency-mt-unsafe)
    // A private choice has no segment to open, so it has to be turned away before the open below.
    if (choice.kind == Backplane::Kind::Private) {
      return refused(
          "QUILLON_BACKPLANE=private gives each process a backplane of its own, so nothing "
          "quillon-sim did would reach another program; unset it or set it to the absolute path "
          "of a shared backplane");
    }
    if (choice.kind == Backplane::Kind::Unusable) return refused(choice.problem);
    std::unique_ptr<SharedBackplane> shared;
    try {
      shared = SharedBackplane::open(choice.segment);
    } catch (const zuksdk::SegmentError &) {
      // The flag is set by the reset command alone. Without it the exception goes on to the
      // SegmentError handler below and ends as a refusal.
      if (!command.force) throw;
      // The command itself is not carried out afterwards: a new segment already holds freshly made
      // default modules, so a reset, with or without --slot, has nothing left to do.
      SharedBackplane::recreate(choice.segment);
      std::cout << "new backplane segment " << choice.segment
                << " with the default modules; programs still running keep the old one until "
                   "they restart\n";
      quillon::check_written(std::cout);
      return 0;
    }
    execute(command, *shared, std::cout);
    quillon::check_written(std::cout);
    return 0;
  } catch (const zuksdk::SegmentError &error) {
    return refused(error.what());
  } catch (const zuksdk::RefusedError &error) {
    return refused(error.what());
  } catch (const quillon::OutputError &error) {
    // Bypasses the refused helper because its prefix would be misleading: the backplane may have
    // accepted the change, and it is the report that could not be written. The exit code is the
    // same.
    quillon::command_line::write_error(std::cerr, kTool, error.what(), kExitRefused, json);
    return kExitRefused;
  }
}

}  // namespace

int main(int argc, char **argv) {
  // A closed pipe is a failed write, reported with exit code 1 and one line,
  // not a silent death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // Drops the program name, so the parser sees the arguments alone.
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception &error) {
    // The last stop for exceptions that run does not name, such as a failed allocation; the
    // message is plain text even when JSON was asked for.
    std::cerr << "quillon-sim: error: " << error.what() << '\n';
    return kExitRefused;
  }
}
