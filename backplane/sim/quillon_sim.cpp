// quillon-sim: the simulated backplane's control side from a shell, for
// people and scripts. It works on the shared backplane that QUILLON_BACKPLANE
// names (the machine's one when unset); every program that loads the slot I/O
// service sees what it does.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/encoder.hpp"
#include "zuksdk/shared_backplane.hpp"

namespace {

using zuksdk::Backplane;
using zuksdk::SharedBackplane;
using zuksdk::emu::Generation;

constexpr int kBadArgument = 2;
constexpr int kRefused = 1;

// A bad argument: one line on stderr, exit code 2, nothing changed.
struct BadArgument {
  std::string message;
};

struct Range {
  const char *name;
  long long min;
  long long max;
};
constexpr Range kSlot{"--slot", 0, 7};
constexpr Range kChannel{"--channel", 0, 2};
constexpr Range kInput{"--input", 0, 1};
constexpr Range kCps{"--cps", -zuksdk::emu::SimulatedEncoder::kMaxSpeed,
                     zuksdk::emu::SimulatedEncoder::kMaxSpeed};
constexpr Range kFirmware{"--firmware", 0, 255};

std::string allowed(const Range &range) {
  if (range.max - range.min == 1) {
    return std::to_string(range.min) + " or " + std::to_string(range.max);
  }
  return "an integer from " + std::to_string(range.min) + " to " + std::to_string(range.max);
}

// Decimal, or 0x-hex where hex_allowed.
long long to_number(const std::string &text, const Range &range, bool hex_allowed = false) {
  std::string_view digits = text;
  int base = 10;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (hex_allowed && digits.size() > 2 && digits[0] == '0' &&
      (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  long long value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value < range.min || value > range.max) {
    throw BadArgument{std::string(range.name) + " must be " + allowed(range) +
                      (hex_allowed ? " (decimal or 0x-hex)" : "") + ", not \"" + text + "\""};
  }
  return value;
}

// An option kept as text until it is checked.
struct Text {
  std::string text;
  CLI::Option *option = nullptr;
  bool given() const { return option != nullptr && option->count() > 0; }
};

Text &add(CLI::App *command, Text &holder, const std::string &name, const std::string &type,
          const std::string &help) {
  holder.option = command->add_option(name, holder.text, help)->type_name(type);
  return holder;
}

long long required(const Text &holder, const Range &range, bool hex_allowed = false) {
  if (!holder.given())
    throw BadArgument{std::string(range.name) + " is required: " + allowed(range)};
  return to_number(holder.text, range, hex_allowed);
}

enum class Format : std::uint8_t { Table, Csv, Json };

Format to_format(const Text &holder) {
  if (!holder.given() || holder.text == "table") return Format::Table;
  if (holder.text == "csv") return Format::Csv;
  if (holder.text == "json") return Format::Json;
  throw BadArgument{"--format must be one of table, csv, json, not \"" + holder.text + "\""};
}

void footer(CLI::App *command, const std::string &examples) {
  command->footer("\nExample:\n" + examples);
}

// ---- What a command does, once its arguments are checked ----

struct Command {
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
    Trigger
  } kind;
  int slot = 0;
  int channel = 0;  // also the trigger input
  long long cps = 0;
  Generation generation = Generation::Marden;
  int firmware = 0;
  Format format = Format::Table;
  bool force = false;
};

const char *generation_name(Generation g) {
  return g == Generation::Marden ? "Marden" : "Vorell";
}

std::string hex_firmware(int firmware) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", firmware);
  return text;
}

void print_status(SharedBackplane &shared, Format format, std::ostream &out) {
  std::vector<zuksdk::SlotStatus> slots;
  slots.reserve(zuksdk::kSlotCount);
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) slots.push_back(shared.status(slot));
  const auto module_name = [](const zuksdk::SlotStatus &s) {
    return s.occupied ? std::string(generation_name(s.generation)) : std::string("empty");
  };
  if (format == Format::Json) {
    nlohmann::ordered_json json;
    json["backplane"] = shared.path();
    json["slots"] = nlohmann::ordered_json::array();
    for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
      const auto &s = slots[static_cast<std::size_t>(slot)];
      nlohmann::ordered_json entry{{"slot", slot},
                                   {"module", s.occupied ? module_name(s) : "empty"}};
      if (s.occupied) {
        entry["firmware"] = s.firmware;
        entry["plugged"] = s.plugged;
        entry["channels"] = nlohmann::ordered_json::array();
        for (int ch = 0; ch < zuksdk::emu::kChannelCount; ++ch) {
          const auto &c = s.channels[static_cast<std::size_t>(ch)];
          entry["channels"].push_back({{"channel", ch},
                                       {"speed_cps", c.speed},
                                       {"position", c.encoder_position},
                                       {"count", c.count}});
        }
      }
      json["slots"].push_back(entry);
    }
    out << json.dump(2) << '\n';
    return;
  }
  const bool csv = format == Format::Csv;
  char line[160];
  const char *header_format =
      csv ? "%s,%s,%s,%s,%s,%s,%s,%s\n" : "%4s  %-6s  %-8s  %-7s  %7s  %10s  %12s  %11s\n";
  if (!csv) out << "backplane " << shared.path() << '\n';
  std::snprintf(line, sizeof line, header_format, "slot", "module", "firmware", "plugged",
                "channel", "speed_cps", "position", "count");
  out << line;
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
    const auto &s = slots[static_cast<std::size_t>(slot)];
    if (!s.occupied) {
      if (csv) {
        std::snprintf(line, sizeof line, "%d,empty,,,,,,\n", slot);
      } else {
        std::snprintf(line, sizeof line, "%4d  empty\n", slot);
      }
      out << line;
      continue;
    }
    for (int ch = 0; ch < zuksdk::emu::kChannelCount; ++ch) {
      const auto &c = s.channels[static_cast<std::size_t>(ch)];
      const std::string fw = hex_firmware(s.firmware);
      const char *plugged = s.plugged ? "yes" : "no";
      if (csv) {
        std::snprintf(line, sizeof line, "%d,%s,%s,%s,%d,%" PRId64 ",%" PRId64 ",%" PRId32 "\n",
                      slot, module_name(s).c_str(), fw.c_str(), plugged, ch, c.speed,
                      c.encoder_position, c.count);
      } else {
        std::snprintf(line, sizeof line,
                      "%4d  %-6s  %-8s  %-7s  %7d  %10" PRId64 "  %12" PRId64 "  %11" PRId32 "\n",
                      slot, module_name(s).c_str(), fw.c_str(), plugged, ch, c.speed,
                      c.encoder_position, c.count);
      }
      out << line;
    }
  }
}

const char *const kExamples =
    "  quillon-sim status\n"
    "  quillon-sim unplug --slot 1        # slot 1 reads as empty for every program\n"
    "  quillon-sim plug --slot 1          # the same module comes back, powered up\n"
    "  quillon-sim speed --slot 0 --channel 2 --cps=-1500\n"
    "  QUILLON_BACKPLANE=/tmp/bench quillon-sim populate --default\n";

// Parses and checks the words; a Command, or exits through BadArgument.
std::optional<Command> parse(const std::vector<std::string> &args, std::ostream &out) {
  CLI::App app{
      "Controls the simulated backplane that every program on this machine shares: what each "
      "slot holds, the encoders' speeds, index pulses and external trigger inputs.",
      "quillon-sim"};
  app.require_subcommand(1);
  app.footer(std::string("\n") +
             "The backplane is the one QUILLON_BACKPLANE names: unset, the machine's own\n"
             "(" +
             Backplane::kDefaultSegment +
             "); an absolute path, a named one.\n"
             "quillon-sim refuses a private backplane.\n\n"
             "Exit codes: 0 done; 1 refused (the slot cannot take the request, or the\n"
             "backplane is private or unusable); 2 a bad argument, and nothing was changed.\n\n"
             "Examples:\n" +
             kExamples + "\nRun quillon-sim COMMAND --help for the options of a command.");
  const std::string slot_help = "slot 0 to 7";
  const std::string channel_help = "channel 0, 1 or 2";

  Text status_format;
  CLI::App *status = app.add_subcommand(
      "status",
      "Show what each slot holds, its firmware and each channel's speed, position and count");
  add(status, status_format, "--format", "table|csv|json", "output format (default table)");
  footer(status, "  quillon-sim status --format json\n");

  bool populate_default = false;
  Text populate_slot;
  Text populate_generation;
  Text populate_firmware;
  CLI::App *populate =
      app.add_subcommand("populate", "Put the default modules in, or a new module into one slot");
  populate->add_flag("--default", populate_default,
                     "slot 0 Marden 0x21, slot 1 Vorell 0x04, slot 2 Vorell 0x03, the rest empty");
  add(populate, populate_slot, "--slot", "S", slot_help);
  add(populate, populate_generation, "--generation", "marden|vorell", "the module's generation");
  add(populate, populate_firmware, "--firmware", "F",
      "firmware level 0 to 255, decimal or 0x-hex (default 0x21 Marden, 4 Vorell)");
  footer(populate,
         "  quillon-sim populate --default\n"
         "  quillon-sim populate --slot 3 --generation vorell --firmware 3\n");

  Text reset_slot;
  bool reset_force = false;
  CLI::App *reset = app.add_subcommand("reset", "Power-cycle one slot's module or all of them");
  add(reset, reset_slot, "--slot", "S", "the slot (default: every slot)");
  reset->add_flag("--force", reset_force,
                  "when the backplane's segment cannot be used (another version, damaged), put "
                  "a new one with the default modules in its place");
  footer(reset, "  quillon-sim reset --slot 0\n  quillon-sim reset --force\n");

  Text unplug_slot;
  CLI::App *unplug =
      app.add_subcommand("unplug", "Take a slot's module out: the slot reads as empty");
  add(unplug, unplug_slot, "--slot", "S", slot_help);
  footer(unplug, "  quillon-sim unplug --slot 1\n");

  Text plug_slot;
  CLI::App *plug = app.add_subcommand("plug", "Put an unplugged module back, powered up");
  add(plug, plug_slot, "--slot", "S", slot_help);
  footer(plug, "  quillon-sim plug --slot 1\n");

  Text speed_slot;
  Text speed_channel;
  Text speed_cps;
  CLI::App *speed = app.add_subcommand("speed", "Set the speed of a channel's encoder");
  add(speed, speed_slot, "--slot", "S", slot_help);
  add(speed, speed_channel, "--channel", "C", channel_help);
  add(speed, speed_cps, "--cps", "N",
      "counts per second, the sign the direction (write a negative one as --cps=-N)");
  footer(speed,
         "  quillon-sim speed --slot 0 --channel 1 --cps 2000\n"
         "  quillon-sim speed --slot 0 --channel 1 --cps=-500\n");

  Text index_slot;
  Text index_channel;
  CLI::App *index = app.add_subcommand("index", "An index pulse on a channel now");
  add(index, index_slot, "--slot", "S", slot_help);
  add(index, index_channel, "--channel", "C", channel_help);
  footer(index, "  quillon-sim index --slot 1 --channel 0\n");

  Text trigger_slot;
  Text trigger_input;
  CLI::App *trigger =
      app.add_subcommand("trigger", "A pulse on an external trigger input now (Marden)");
  add(trigger, trigger_slot, "--slot", "S", slot_help);
  add(trigger, trigger_input, "--input", "0|1", "external trigger input 0 or 1");
  footer(trigger, "  quillon-sim trigger --slot 0 --input 1\n");

  const char *const commands[] = {"status", "populate", "reset", "unplug",
                                  "plug",   "speed",    "index", "trigger"};
  if (!args.empty() && !args.front().empty() && args.front().front() != '-' &&
      std::find(std::begin(commands), std::end(commands), args.front()) == std::end(commands)) {
    throw BadArgument{"unknown command \"" + args.front() +
                      "\"; the commands are status, populate, reset, unplug, plug, speed, index, "
                      "trigger (see quillon-sim --help)"};
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp &) {
    const auto commands = app.get_subcommands();
    out << (commands.empty() ? app.help() : commands.front()->help());
    return std::nullopt;
  } catch (const CLI::ParseError &error) {
    std::string see = " (see quillon-sim --help)";
    for (CLI::App *command : app.get_subcommands()) {
      see = " (see quillon-sim " + command->get_name() + " --help)";
    }
    throw BadArgument{error.what() + see};
  }

  Command c{Command::Kind::Status};
  if (status->parsed()) {
    c.format = to_format(status_format);
  } else if (populate->parsed()) {
    if (populate_default) {
      if (populate_slot.given() || populate_generation.given() || populate_firmware.given()) {
        throw BadArgument{"populate --default takes no --slot, --generation or --firmware"};
      }
      c.kind = Command::Kind::PopulateDefault;
    } else {
      c.kind = Command::Kind::Populate;
      if (!populate_slot.given() || !populate_generation.given()) {
        throw BadArgument{"populate needs --default, or --slot with --generation marden|vorell"};
      }
      c.slot = static_cast<int>(required(populate_slot, kSlot));
      if (populate_generation.text == "marden") {
        c.generation = Generation::Marden;
      } else if (populate_generation.text == "vorell") {
        c.generation = Generation::Vorell;
      } else {
        throw BadArgument{"--generation must be marden or vorell, not \"" +
                          populate_generation.text + "\""};
      }
      c.firmware = populate_firmware.given()
                       ? static_cast<int>(to_number(populate_firmware.text, kFirmware, true))
                       : (c.generation == Generation::Marden
                              ? zuksdk::emu::ModuleModel::kMardenDefaultFirmware
                              : zuksdk::emu::ModuleModel::kVorellDefaultFirmware);
    }
  } else if (reset->parsed()) {
    c.kind = reset_slot.given() ? Command::Kind::Reset : Command::Kind::ResetAll;
    if (reset_slot.given()) c.slot = static_cast<int>(required(reset_slot, kSlot));
    c.force = reset_force;
  } else if (unplug->parsed()) {
    c.kind = Command::Kind::Unplug;
    c.slot = static_cast<int>(required(unplug_slot, kSlot));
  } else if (plug->parsed()) {
    c.kind = Command::Kind::Plug;
    c.slot = static_cast<int>(required(plug_slot, kSlot));
  } else if (speed->parsed()) {
    c.kind = Command::Kind::Speed;
    c.slot = static_cast<int>(required(speed_slot, kSlot));
    c.channel = static_cast<int>(required(speed_channel, kChannel));
    c.cps = required(speed_cps, kCps);
  } else if (index->parsed()) {
    c.kind = Command::Kind::Index;
    c.slot = static_cast<int>(required(index_slot, kSlot));
    c.channel = static_cast<int>(required(index_channel, kChannel));
  } else if (trigger->parsed()) {
    c.kind = Command::Kind::Trigger;
    c.slot = static_cast<int>(required(trigger_slot, kSlot));
    c.channel = static_cast<int>(required(trigger_input, kInput));
  }
  return c;
}

// Carries out a checked command on the shared backplane; one line of
// feedback for a change.
void execute(const Command &c, SharedBackplane &shared, std::ostream &out) {
  const std::string slot = "slot " + std::to_string(c.slot);
  const std::string channel = ", channel " + std::to_string(c.channel);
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
      shared.fire_external_trigger(c.slot, c.channel);
      out << slot << ": pulse on external trigger input " << c.channel << '\n';
      return;
  }
}

int run(const std::vector<std::string> &args) {
  std::optional<Command> command;
  try {
    command = parse(args, std::cout);
  } catch (const BadArgument &bad) {
    std::cerr << "quillon-sim: error: " << bad.message << '\n';
    return kBadArgument;
  }
  if (!command) return 0;  // help shown

  // Read once, before any thread of the service exists.
  const Backplane::Choice choice =
      Backplane::choose(std::getenv("QUILLON_BACKPLANE"));  // NOLINT(concurrency-mt-unsafe)
  if (choice.kind == Backplane::Kind::Private) {
    std::cerr << "quillon-sim: refused: QUILLON_BACKPLANE=private gives each process a backplane "
                 "of its own, so nothing quillon-sim did would reach another program; unset it "
                 "or set it to the absolute path of a shared backplane\n";
    return kRefused;
  }
  if (choice.kind == Backplane::Kind::Unusable) {
    std::cerr << "quillon-sim: refused: " << choice.problem << '\n';
    return kRefused;
  }
  try {
    std::unique_ptr<SharedBackplane> shared;
    try {
      shared = SharedBackplane::open(choice.segment);
    } catch (const zuksdk::SegmentError &) {
      if (!command->force) throw;
      SharedBackplane::recreate(choice.segment);
      std::cout << "new backplane segment " << choice.segment
                << " with the default modules; programs still running keep the old one until "
                   "they restart\n";
      return 0;
    }
    execute(*command, *shared, std::cout);
    return 0;
  } catch (const zuksdk::SegmentError &error) {
    std::cerr << "quillon-sim: refused: " << error.what() << '\n';
  } catch (const zuksdk::RefusedError &error) {
    std::cerr << "quillon-sim: refused: " << error.what() << '\n';
  }
  return kRefused;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception &error) {
    std::cerr << "quillon-sim: error: " << error.what() << '\n';
    return kRefused;
  }
}
