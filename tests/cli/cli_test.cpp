// quillon-cli run in-process against register files put into the backplane:
// argument checks (nothing reaches the bus), refusals, output formats, and
// what each command changes in a module.
#include "cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../module_access/bad_profile_texts.hpp"
#include "json_stderr.hpp"
#include "output.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/scripted_register_file.hpp"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using zuksdk::emu::ManualClock;

// Register offsets of the module, as the module documents them.
constexpr std::uint8_t kModuleId = 0;     // reads 0x32 when a module answers
// Tells the two generations apart: marden() stores 1 here and vorell() stores 0. Each generation
// then reports its firmware in a register of its own, 82 or 16, so a fake module needs both the
// generation and the matching firmware register set.
constexpr std::uint8_t kGeneration = 45;  // 1 on a Marden
constexpr std::uint8_t kMardenFirmware = 82;
constexpr std::uint8_t kVorellFirmware = 16;
constexpr std::uint8_t kIndexLatchControl = 29;  // Vorell
// Control byte and count alternate with a stride of five: channels 0, 1 and 2 have control at 1, 6
// and 11, and the four count bytes follow each at 2, 7 and 12. The helpers check no range, and
// channel 3 would already give 16, which is the Vorell firmware register.
constexpr std::uint8_t control(int ch) {
  return static_cast<std::uint8_t>(ch * 5 + 1);
}
constexpr std::uint8_t count(int ch) {
  return static_cast<std::uint8_t>(ch * 5 + 2);
}
// Four bytes per channel without a gap: 17, 21 and 25, ending at 28, just before
// kIndexLatchControl. A channel of 3 would land on that register, so keep ch within 0 to 2 in this
// and the other per-channel helpers.
constexpr std::uint8_t period(int ch) {
  return static_cast<std::uint8_t>(ch * 4 + 17);
}
// Starts at 33, 37 and 41 for the three channels, and the last byte, 44, lies directly below
// kGeneration. The value is 32 bits wide and is read as signed, so all ones is shown as -1.
constexpr std::uint8_t ext_trig_latch(int ch) {
  return static_cast<std::uint8_t>(ch * 4 + 33);
}
// The trigger blocks repeat every twelve registers: control at 53, 65 and 77, with the 32-bit next
// position directly behind it at 54, 66 and 78. The last block ends at 81, below the Marden
// firmware register.
constexpr std::uint8_t trig_out_control(int ch) {
  return static_cast<std::uint8_t>(ch * 12 + 53);
}
constexpr std::uint8_t next_position(int ch) {
  return static_cast<std::uint8_t>(ch * 12 + 54);
}
// Latched index positions begin at 83, 87 and 91. The last byte is 94, so register 95, which
// opening a fresh Marden writes, is not part of any latch.
constexpr std::uint8_t index_latch(int ch) {
  return static_cast<std::uint8_t>(ch * 4 + 83);
}

using Registers = zuksdk::ScriptedRegisterFile;

// Holds a 32-bit little-endian value: latch writes do not disturb it.
void hold32(Registers &file, std::uint8_t reg, std::uint32_t value) {
  // The lowest byte goes to the lowest register. With 0xFFFFFFFE at count(0), register 2 gets 0xFE
  // and registers 3 to 5 get 0xFF. The casts are needed because both the sum and the shift are
  // computed in a wider type; the second one keeps just the low eight bits of the shifted value.
  for (std::uint8_t byte = 0; byte < 4; ++byte) {
    file.hold(static_cast<std::uint8_t>(reg + byte),
              static_cast<std::uint8_t>(value >> (8 * byte)));
  }
}

// Builds the smallest register file that is taken for a Marden: the identity byte, generation 1
// and the firmware level. Everything else stays as the register file starts out, and a test adds
// what it needs to the returned pointer before or after installing it. The firmware is cut to one
// byte, so 33 is shown as 0x21.
std::shared_ptr<Registers> marden(int firmware) {
  auto file = std::make_shared<Registers>();
  file->set(kModuleId, 0x32);
  file->set(kGeneration, 1);
  file->set(kMardenFirmware, static_cast<std::uint8_t>(firmware));
  return file;
}

// The counterpart of marden() with generation 0 and the firmware in register 16. It leaves the
// Marden firmware register alone, and the watch test for a replaced module relies on that: read as
// a Marden, this module shows firmware 0x00 there.
std::shared_ptr<Registers> vorell(int firmware) {
  auto file = std::make_shared<Registers>();
  file->set(kModuleId, 0x32);
  file->set(kGeneration, 0);
  file->set(kVorellFirmware, static_cast<std::uint8_t>(firmware));
  return file;
}

// Never sleeps: its clock stands still while a line is taken and jumps to each
// deadline waited for. Asks to stop (as Ctrl-C would) at the given wait, if any.
class FakeStop : public quillon::cli::StopSignal {
 public:
  // Zero means the stop is not asked for at any wait, so a watch that uses such an object must end
  // by itself through --count, --timeout or an error. The first wait is number 1.
  explicit FakeStop(int stop_at_wait = 0) : stop_at_wait_(stop_at_wait) {}
  // Just leaves a mark, so that a test can check that watch prepared the signal.
  void arm() override { armed = true; }
  Clock::time_point now() override { return now_; }
  // Records the deadline before it decides, so deadlines.size() is the number of the current wait.
  // With stop_at_wait 4, waits 1 to 3 return false and wait 4 returns true. The comparison is >=,
  // so once a stop was asked for it stays asked for. Setting now_ to the deadline makes time pass
  // exactly as requested, which lets tests expect elapsed times to the digit.
  bool wait_until(Clock::time_point deadline) override {
    deadlines.push_back(deadline);
    now_ = deadline;
    return stop_at_wait_ != 0 && static_cast<int>(deadlines.size()) >= stop_at_wait_;
  }
  bool armed = false;
  // One entry per wait, in order. Tests use the size to count waits and the differences to measure
  // the interval.
  std::vector<Clock::time_point> deadlines;

 private:
  int stop_at_wait_;
  // Starts at the clock's epoch, not at the real time, so a run does not depend on when or how
  // fast the test executes.
  Clock::time_point now_{};
};

// What one in-process run leaves behind: the exit code and the complete text of both streams.
// Keeping them apart lets a test prove that an error wrote nothing to stdout, and that notes do
// not mix with CSV or JSON.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// A final line end adds no empty line: "a\nb\n" gives two entries. Empty text gives an empty
// vector, so check the size before indexing. An empty line in the middle is kept.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty fields are kept, at the end as well, because an empty field is how CSV output marks a
// reading the module lacks: "0,Marden,," gives four fields, the last two empty. An empty line
// gives one empty field. No quoting is understood, so this fits just output whose fields contain
// no comma.
std::vector<std::string> split(const std::string &line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    // Without a further comma the length computed here is huge, and substr then stops at the end
    // of the line, so the last field needs no case of its own.
    fields.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

// CSV output as one name-to-field map per data row.
std::vector<std::map<std::string, std::string>> csv_rows(const std::string &text) {
  // The first line names the columns and each later line becomes one map, so tests look up fields
  // by name and do not depend on column order. Empty text gives no rows. A header alone gives none
  // either, which is why callers check rows.size() before they index.
  const std::vector<std::string> lines = lines_of(text);
  std::vector<std::map<std::string, std::string>> rows;
  if (lines.empty()) return rows;
  const std::vector<std::string> header = split(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = split(lines[i]);
    // A row with too many or too few fields is reported here with its text. The loop below still
    // fills in the columns both sides have, so the test goes on without reading past either
    // vector.
    EXPECT_EQ(fields.size(), header.size()) << lines[i];
    std::map<std::string, std::string> row;
    for (std::size_t c = 0; c < header.size() && c < fields.size(); ++c) row[header[c]] = fields[c];
    rows.push_back(row);
  }
  return rows;
}

// Base of the tests that run a command. It starts each test with an empty backplane, records the
// bus traffic, and captures what the command writes. The backplane is one object shared by the
// process, so whatever a test installs has to be undone in TearDown. Commands and tests share the
// driver too, which lets a test ask it directly after a command.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removes the modules that the backplane holds by default, so a slot is occupied just when the
    // test installed something. Without it the tests for empty slots and the exact slots listing
    // would find modules they do not expect.
    zuksdk::Backplane::instance().clear();
    zuksdk::Backplane::instance().set_observer([this](const zuksdk::BusAccess &access) {
      // Recording and counting take the same mutex, so a count stays correct even if the bus is
      // used from another thread at that moment.
      std::lock_guard lock(mutex_);
      bus_.push_back(access);
    });
  }
  void TearDown() override {
    // The observer captured this fixture, so it must be taken away before the fixture is
    // destroyed, or the next bus access would call into a dead object. Doing it before the default
    // modules return also keeps their installation out of the record.
    zuksdk::Backplane::instance().set_observer({});
    zuksdk::Backplane::instance().install_default_population();
  }

  // Puts a device into a slot, replacing what was there. A null pointer leaves the slot empty,
  // which is how the watch test unplugs a module while the command is running.
  void install(int slot, std::shared_ptr<zuksdk::Device> file) {
    zuksdk::Backplane::instance().install(slot, std::move(file));
  }

  // Runs the command in this process with the arguments as they would follow the program name.
  // Without a stop object, a fresh FakeStop is used that does not ask to stop, so a watch run this
  // way needs --count or --timeout to end. The driver's state outlives the call: a later run in
  // the same test sees the same module and the same driver.
  Outcome run(const std::vector<std::string> &args, quillon::cli::StopSignal *stop = nullptr) {
    FakeStop never;
    std::ostringstream out;
    std::ostringstream err;
    const int code = quillon::cli::run(args, out, err, stop != nullptr ? *stop : never);
    return {code, out.str(), err.str()};
  }

  // Reads and writes together, counted since SetUp. Zero proves that a command was refused before
  // it even looked for a module.
  std::size_t bus_accesses() {
    std::lock_guard lock(mutex_);
    return bus_.size();
  }
  // Adds up the writes since SetUp. A command that checks for a module reads the bus, so the tests
  // for refusals after that check use this count in place of bus_accesses(). It is not reset
  // between runs: after an earlier run, take the count first and compare with it.
  std::size_t bus_writes() {
    std::lock_guard lock(mutex_);
    std::size_t writes = 0;
    for (const auto &access : bus_) writes += access.kind == zuksdk::BusAccess::Kind::Write;
    return writes;
  }

 private:
  std::mutex mutex_;
  std::vector<zuksdk::BusAccess> bus_;
};

// ---- Argument checks ------------------------------------------------------

struct BadArguments {
  // The arguments after the program name. An empty list stands for the program called without a
  // command.
  std::vector<std::string> args;
  std::string message;  // after "quillon-cli: error: "
};

// One test instance per row of the table below, on the normal fixture, so each row starts with its
// own empty backplane and record.
class BadArgumentsTest : public CliTest, public ::testing::WithParamInterface<BadArguments> {};

// Exit code 2 means the request itself was wrong, and that must be settled from the arguments
// alone. Both streams are compared whole, so an extra hint, a second error or a usage text printed
// behind the message fails the test.
TEST_P(BadArgumentsTest, RefusedWithOneLineAndExitCode2BeforeAnyBusAccess) {
  // Modules everywhere a command might reach, so that a call that slipped
  // through would show on the bus.
  install(0, marden(33));
  // Slot 1 gets the other generation, so rows that address it run against a Vorell, and slot 5
  // serves the row that asks for a bad mode there.
  install(1, vorell(4));
  install(5, marden(33));
  const Outcome outcome = run(GetParam().args);
  EXPECT_EQ(outcome.code, 2);
  EXPECT_EQ(outcome.err, "quillon-cli: error: " + GetParam().message + "\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(bus_accesses(), 0u);
}

// The list as the error messages quote it, in their order. A command added to the program, or a
// new order, has to be entered here as well, since the messages are compared character by
// character.
const std::string kCommands =
    "slots, read, watch, config, set, trigger, ext-signal, reset, clear-index, clear-next, apply, "
    "capture";

// Numeric rows mostly sit one step outside the range: 16777216 for a largest distance of 16777215,
// 2147483648 for a preset that ends at 2147483647, 3601s for an interval that ends at 3600s. Rows
// with two mistakes fix which one is reported. Text with a comma gets the message about slot
// lists, while a single bad word such as "All" gets the one about integers. Messages name the long
// option even if a short or earlier name was typed, so --selector is reported as
// --distance-selector.
INSTANTIATE_TEST_SUITE_P(
    EveryCheck, BadArgumentsTest,
    ::testing::Values(
        BadArguments{{},
                     "a command is required: one of " + kCommands + " (see quillon-cli --help)"},
        BadArguments{{"status"},
                     "unknown command \"status\": the commands are " + kCommands +
                         " (see quillon-cli --help)"},
        // capture is taken only as the first word (a word before it made
        // the parser throw).
        BadArguments{{"--version", "capture"},
                     "capture must be the first word (see quillon-cli capture --help)"},
        BadArguments{{"read"}, "--slot is required: an integer from 0 to 7"},
        BadArguments{{"read", "--slot", "8"}, "--slot must be an integer from 0 to 7, not \"8\""},
        BadArguments{{"read", "--slot=-1"}, "--slot must be an integer from 0 to 7, not \"-1\""},
        BadArguments{{"read", "--slot", "1x"}, "--slot must be an integer from 0 to 7, not \"1x\""},
        BadArguments{{"read", "--slot", ""}, "--slot must be an integer from 0 to 7, not \"\""},
        BadArguments{{"read", "--slot"}, "--slot needs a value: an integer from 0 to 7"},
        BadArguments{{"read", "--slot", "0", "--slot", "1"}, "--slot may be given only once"},
        BadArguments{{"read", "--slot", "0", "--channel", "3"},
                     "--channel must be an integer from 0 to 2, not \"3\""},
        // The slot is checked first, and validation comes before the empty slot.
        BadArguments{{"read", "--slot", "9", "--channel", "3"},
                     "--slot must be an integer from 0 to 7, not \"9\""},
        BadArguments{{"read", "--slot", "0", "--format", "xml"},
                     "--format must be one of table, csv, json, not \"xml\""},
        BadArguments{{"read", "--slot", "0", "--verbose"},
                     "--verbose is not an option of quillon-cli read (see quillon-cli read "
                     "--help)"},
        BadArguments{{"read", "--slot", "0", "2"},
                     "unexpected argument \"2\" (see quillon-cli read --help)"},
        // Numbers as the option rules read them: no plus sign, no blanks.
        BadArguments{{"read", "--slot", "+1"}, "--slot must be an integer from 0 to 7, not \"+1\""},
        BadArguments{{"read", "--slot", " 1"}, "--slot must be an integer from 0 to 7, not \" 1\""},
        BadArguments{{"set", "--slot", "1", "--channel", "0", "--index-latch-enable", "2"},
                     "--index-latch-enable must be on or off (true, false, 1, 0, on, off), not "
                     "\"2\""},
        BadArguments{{"set", "--slot", "1", "--channel", "0", "--index-latch-enable="},
                     "--index-latch-enable needs a value: on or off (true, false, 1, 0, on, off)"},
        // A flag takes an on/off word, but no empty one (which would read as
        // on), and --disable no off word (--disable=false would enable).
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--enable=maybe"},
                     "--enable must be on or off (true, false, 1, 0, on, off), not \"maybe\""},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--enable="},
                     "--enable has an empty value, which says neither on nor off: give --enable "
                     "alone, or --enable=off"},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--disable="},
                     "--disable has an empty value, which says neither on nor off: give "
                     "--disable alone, or --enable"},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--disable=false"},
                     "--disable=false: a double negative; give --enable instead"},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--disable=Off"},
                     "--disable=Off: a double negative; give --enable instead"},
        BadArguments{{"--version="},
                     "--version has an empty value, which says neither on nor off: give "
                     "--version alone, or --version=off"},
        BadArguments{{"slots", "--format", "yaml"},
                     "--format must be one of table, csv, json, not \"yaml\""},
        BadArguments{{"watch", "--slot", "0", "--format", "table"},
                     "--format must be one of csv, json, not \"table\""},
        BadArguments{{"watch", "--slot", "0", "--interval", "20"},
                     "--interval must be a duration from 1ms to 3600s, written as a whole number "
                     "with ms or s (such as 20ms or 2s), not \"20\""},
        BadArguments{{"watch", "--slot", "0", "--interval", "0ms"},
                     "--interval must be a duration from 1ms to 3600s, written as a whole number "
                     "with ms or s (such as 20ms or 2s), not \"0ms\""},
        BadArguments{{"watch", "--slot", "0", "--interval", "3601s"},
                     "--interval must be a duration from 1ms to 3600s, written as a whole number "
                     "with ms or s (such as 20ms or 2s), not \"3601s\""},
        BadArguments{{"watch", "--slot", "0", "--interval", "1.5s"},
                     "--interval must be a duration from 1ms to 3600s, written as a whole number "
                     "with ms or s (such as 20ms or 2s), not \"1.5s\""},
        BadArguments{{"watch", "--slot", "0", "--count", "0"},
                     "--count must be an integer from 1 to 2147483647, not \"0\""},
        BadArguments{{"config", "--slot", "0", "--channel", "-1"},
                     "--channel must be an integer from 0 to 2, not \"-1\""},
        BadArguments{{"set", "--slot", "0", "--channel", "0"},
                     "set needs at least one of --mode, --xor, --preset, --filter, "
                     "--ext-trig-mode, --index-latch-enable"},
        BadArguments{{"set", "--slot", "0", "--mode", "1"},
                     "--channel is required: an integer from 0 to 2"},
        BadArguments{{"set", "--slot", "5", "--channel", "0", "--mode", "4"},
                     "--mode must be an integer from 0 to 3, not \"4\""},
        BadArguments{{"set", "--slot", "0", "--channel", "0", "--xor", "8"},
                     "--xor must be an integer from 0 to 7, not \"8\""},
        BadArguments{{"set", "--slot", "0", "--channel", "0", "--preset", "2147483648"},
                     "--preset must be an integer from -2147483648 to 2147483647, not "
                     "\"2147483648\""},
        BadArguments{{"set", "--slot", "0", "--channel", "0", "--preset=-2147483649"},
                     "--preset must be an integer from -2147483648 to 2147483647, not "
                     "\"-2147483649\""},
        BadArguments{{"set", "--slot", "0", "--channel", "0", "--filter", "9"},
                     "--filter must be an integer from 0 to 8, not \"9\""},
        BadArguments{{"set", "--slot", "0", "--channel", "0", "--ext-trig-mode", "3"},
                     "--ext-trig-mode must be an integer from 0 to 2, not \"3\""},
        // A bad value after good ones still stops the whole command.
        BadArguments{{"set", "--slot", "0", "--channel", "0", "--mode", "1", "--filter", "-1"},
                     "--filter must be an integer from 0 to 8, not \"-1\""},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0"},
                     "trigger needs at least one of --enable, --disable, --trigger-out, "
                     "--first-trig-position, --trig-distance, --distance-selector"},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--enable", "--disable"},
                     "--enable, --disable and --trigger-out exclude each other: give one of them"},
        BadArguments{
            {"trigger", "--slot", "0", "--channel", "0", "--enable", "--trigger-out", "on"},
            "--enable, --disable and --trigger-out exclude each other: give one of them"},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--trigger-out", "2"},
                     "--trigger-out must be on or off (true, false, 1, 0, on, off), not \"2\""},
        // The earlier option names are taken; a message names the option by its key.
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--first", "2147483648"},
                     "--first-trig-position must be an integer from -2147483648 to 2147483647, "
                     "not \"2147483648\""},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--distance", "16777216"},
                     "--trig-distance must be an integer from 0 to 16777215, not \"16777216\""},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--trig-distance=-1"},
                     "--trig-distance must be an integer from 0 to 16777215, not \"-1\""},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--selector", "2"},
                     "--distance-selector must be 0 or 1, not \"2\""},
        BadArguments{{"trigger", "--slot", "0", "--channel", "0", "--distance-selector", "2"},
                     "--distance-selector must be 0 or 1, not \"2\""},
        BadArguments{{"ext-signal", "--slot", "0"}, "--ext-signal is required: 0 or 1"},
        BadArguments{{"ext-signal", "--slot", "0", "2"}, "SIGNAL must be 0 or 1, not \"2\""},
        BadArguments{{"ext-signal", "--slot", "0", "--ext-signal", "2"},
                     "--ext-signal must be 0 or 1, not \"2\""},
        BadArguments{{"ext-signal", "--slot", "0", "--ext-signal", "1", "0"},
                     "give the signal once: --ext-signal N or N"},
        BadArguments{{"ext-signal", "1"}, "--slot is required: an integer from 0 to 7"},
        BadArguments{{"reset", "--slot", "0", "--channel", "3"},
                     "--channel must be an integer from 0 to 2, not \"3\""},
        BadArguments{{"clear-index", "--slot", "8"},
                     "--slot must be an integer from 0 to 7, not \"8\""},
        BadArguments{{"clear-next", "--slot", "0", "--channel", "x"},
                     "--channel must be an integer from 0 to 2, not \"x\""},
        BadArguments{{"config", "--slot", "0", "--channel", "1", "--save", "p.json"},
                     "--save writes every channel of the slot as a profile: leave out --channel "
                     "and --format"},
        BadArguments{{"apply", "--slot", "0"},
                     "FILE is required: a profile saved by config --save"},
        // Several slots, templates and bare values.
        BadArguments{{"read", "--slot", "0,8"},
                     "--slot must be a slot 0 to 7, a comma-separated list of them such as 0,2, "
                     "or all, not \"0,8\""},
        BadArguments{{"watch", "-s", "1,"},
                     "--slot must be a slot 0 to 7, a comma-separated list of them such as 0,2, "
                     "or all, not \"1,\""},
        BadArguments{{"config", "--slot", "2,1,2"}, "--slot names slot 2 twice"},
        BadArguments{{"read", "--slot", "All"},
                     "--slot must be an integer from 0 to 7, not \"All\""},
        BadArguments{{"config", "--slot", "0,1", "--save", "p.json"},
                     "--save writes the profile of one slot: give --slot N"},
        BadArguments{{"read", "-s", "0", "-F", "%slot %speed"},
                     "--template: unknown placeholder %speed; the placeholders are %slot, "
                     "%generation, %firmware, %channel, %position, %index, "
                     "%index_latched_position, %ext_trig_latched_position, %next_position, "
                     "%frequency_hz, %latched, %latch_enabled and %% for a percent sign"},
        BadArguments{{"read", "-s", "0", "-F", "%time"},
                     "--template: unknown placeholder %time; the placeholders are %slot, "
                     "%generation, %firmware, %channel, %position, %index, "
                     "%index_latched_position, %ext_trig_latched_position, %next_position, "
                     "%frequency_hz, %latched, %latch_enabled and %% for a percent sign"},
        BadArguments{{"read", "-s", "0", "-F", "100%"},
                     "--template: a % that starts no placeholder in \"100%\"; write %% for a "
                     "percent sign"},
        BadArguments{{"watch", "-s", "0", "-F", "%{position"},
                     "--template: a %{ without its } in \"%{position\""},
        BadArguments{{"read", "-s", "0", "--value", "speed"},
                     "--value must be one of position, index, index_latched_position, "
                     "ext_trig_latched_position, next_position, frequency_hz, latched, "
                     "latch_enabled, not \"speed\""},
        BadArguments{{"read", "-s", "0", "--value", "slot"},
                     "--value must be one of position, index, index_latched_position, "
                     "ext_trig_latched_position, next_position, frequency_hz, latched, "
                     "latch_enabled, not \"slot\""},
        BadArguments{{"read", "-s", "0", "--value", "position", "-f", "csv"},
                     "--value, --template and --format exclude each other: give one of them"},
        BadArguments{{"watch", "-s", "0", "-F", "%slot", "--format", "csv"},
                     "--template and --format exclude each other: give one of them"},
        BadArguments{{"watch", "-s", "0", "--value", "position"},
                     "--value is not an option of quillon-cli watch (see quillon-cli watch "
                     "--help)"},
        BadArguments{{"watch", "-s", "0", "--timeout", "0s"},
                     "--timeout must be a duration from 1ms to 86400s, written as a whole number "
                     "with ms or s (such as 20ms or 2s), not \"0s\""},
        BadArguments{{"watch", "-s", "0", "--timeout", "10"},
                     "--timeout must be a duration from 1ms to 86400s, written as a whole number "
                     "with ms or s (such as 20ms or 2s), not \"10\""},
        BadArguments{{"read", "-s", "0", "--quiet=maybe"},
                     "--quiet must be on or off (true, false, 1, 0, on, off), not \"maybe\""},
        BadArguments{{"read", "-c", "3", "-s", "0"},
                     "--channel must be an integer from 0 to 2, not \"3\""},
        BadArguments{{"apply", "--slot", "8", "p.json"},
                     "--slot must be an integer from 0 to 7, not \"8\""},
        BadArguments{{"apply", "--slot", "0", "/nonexistent/p.json"},
                     "/nonexistent/p.json: cannot read the profile: No such file or directory"},
        // A file name's line end is escaped: the error stays one line.
        BadArguments{{"apply", "--slot", "0", "/nonexistent/p\n.json"},
                     "/nonexistent/p\\n.json: cannot read the profile: No such file or "
                     "directory"}));

// The parameter is the command word alone; the test adds --help itself.
class HelpTest : public CliTest, public ::testing::WithParamInterface<std::string> {};

// Help goes to stdout with exit code 0 and needs no --slot even for commands that otherwise
// require one. No module is installed and the bus must stay untouched, so help works on a machine
// without hardware.
TEST_P(HelpTest, EachCommandHasHelpWithAnExample) {
  const Outcome outcome = run({GetParam(), "--help"});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_NE(outcome.out.find("Usage: quillon-cli " + GetParam()), std::string::npos) << outcome.out;
  // Either heading is accepted, because a command may show one example or several. The first
  // example has to follow its heading directly and start with this very command, and the space
  // behind the name requires at least one argument after it.
  const bool example =
      outcome.out.find("Example:\n  quillon-cli " + GetParam() + " ") != std::string::npos ||
      outcome.out.find("Examples:\n  quillon-cli " + GetParam() + " ") != std::string::npos;
  EXPECT_TRUE(example) << outcome.out;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(bus_accesses(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, HelpTest,
                         ::testing::Values("slots", "read", "watch", "config", "set", "trigger",
                                           "ext-signal", "reset", "clear-index", "clear-next",
                                           "apply"));

// ---- Empty slots and refusals ---------------------------------------------

// The manual page and the completion are made from the same option table as
// --help: every option --help lists for a command is in the command's part
// of both.
class DocumentsTest : public CliTest, public ::testing::WithParamInterface<std::string> {};

// "\-\-slot" as roff writes it.
std::string roff_name(const std::string &name) {
  // Puts a backslash before each hyphen and copies the rest, so "--slot" becomes "\-\-slot" and
  // "clear-index" becomes "clear\-index". Section titles of the manual page are looked up through
  // it too, not just options.
  std::string escaped;
  for (const char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  return escaped;
}

// The part of text from `start` to the next `end` (or the end).
std::string part_of(const std::string &text, const std::string &start, const std::string &end) {
  // The result begins with `start` itself and stops before `end`. An empty result means that
  // `start` was not found, which callers treat as a failure. The search for `end` begins behind
  // `start`, so nothing within `start` can close the part too early.
  const std::size_t at = text.find(start);
  if (at == std::string::npos) return {};
  const std::size_t stop = text.find(end, at + start.size());
  return text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

// Takes the help text as the list of options and looks each one up in the other two documents. It
// works in that direction only: an option that stands in the page or the completion but not in the
// help is not noticed.
TEST_P(DocumentsTest, EveryOptionOfTheHelpIsInTheManualPageAndTheCompletion) {
  const std::string &command = GetParam();
  const Outcome help = run({command, "--help"});
  ASSERT_EQ(help.code, 0);
  const std::string page = run({"--generate", "man"}).out;
  // A command's part of the page runs from its .SS line to the next line starting with .S, be it
  // another subsection or a new section. In the completion script the part is the branch of the
  // case statement, from the command's label to its closing ;; mark.
  const std::string section = part_of(page, ".SS " + roff_name(command) + "\n", "\n.S");
  ASSERT_FALSE(section.empty()) << page;
  const std::string script = run({"--generate", "bash-completion"}).out;
  const std::string block = part_of(script, "\n    " + command + ")\n", "\n      ;;");
  ASSERT_FALSE(block.empty()) << script;
  // Matches a help line indented by exactly two blanks: an optional short letter with a comma,
  // then the long name. "  -s,--slot" gives "s" and "slot"; "  --save" leaves the first group
  // unmatched. Wrapped description lines do not begin like this and are passed over.
  const std::regex option_line(R"(^  (?:-(\w),)?--([a-z-]+))");
  int options = 0;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    // Lines that are not options are skipped, and so is --help itself, which the other documents
    // are not required to list for each command.
    if (!std::regex_search(line, match, option_line) || match[2] == "help") continue;
    ++options;
    const std::string name = "--" + match[2].str();
    EXPECT_NE(section.find(roff_name(name)), std::string::npos) << name << " in\n" << section;
    // The leading blank asks for the name as a word in the list of options. The case label
    // "-s|--slot)" alone would not satisfy it, because there a bar stands before the name.
    EXPECT_NE(block.find(" " + name), std::string::npos) << name << " in\n" << block;
    // Where the help shows a short form, the page must show the pair the same way, so for the slot
    // option "\-s,\-\-slot" is searched for.
    if (match[1].matched) {
      EXPECT_NE(section.find(roff_name("-" + match[1].str() + "," + name)), std::string::npos)
          << "-" << match[1] << " in\n"
          << section;
    }
  }
  // Guards the loop above: if the layout of the help changed and the pattern matched nothing, the
  // test would otherwise pass without having compared anything.
  EXPECT_GT(options, 0) << help.out;
  // The channel and slot options complete to their values.
  if (block.find("--slot") != std::string::npos) {
    // The completion function gets its values in pairs, each value followed by its description.
    // Slots have no description, hence the empty strings between the numbers.
    EXPECT_NE(block.find("-s|--slot) _quillon_cli_values \"$cur\" '0' '' '1' ''"),
              std::string::npos)
        << block;
  }
}

// The commands of HelpTest and also capture, whose --help therefore has to succeed with exit code
// 0 too.
INSTANTIATE_TEST_SUITE_P(EveryCommand, DocumentsTest,
                         ::testing::Values("slots", "read", "watch", "config", "set", "trigger",
                                           "ext-signal", "reset", "clear-index", "clear-next",
                                           "apply", "capture"));

// Checks the parts of the generated documents that belong to no single command: the environment
// variable, the exit codes and the descriptions of setting codes.
TEST_F(CliTest, ManualPageHasTheEnvironmentAndEveryExitCode) {
  const std::string page = run({"--generate", "man"}).out;
  const std::string environment = part_of(page, ".SH ENVIRONMENT\n", "\n.SH");
  EXPECT_NE(environment.find(".B QUILLON_BACKPLANE\n"), std::string::npos) << environment;
  const std::string exits = part_of(page, ".SH \"EXIT STATUS\"\n", "\n.SH");
  // Goes through the program's own constants, so the page has to follow if a code gets another
  // number. Each code must open an entry of its own, which the line end after the number ensures:
  // an entry for 10 would not count as one for 1.
  for (const int code : {quillon::cli::kExitOk, quillon::cli::kExitRefused,
                         quillon::cli::kExitUsage, quillon::cli::kExitGaps}) {
    EXPECT_NE(exits.find(".TP\n.B " + std::to_string(code) + "\n"), std::string::npos) << exits;
  }
  // The settings complete to their codes, with what each means.
  const std::string script = run({"--generate", "bash-completion"}).out;
  // Here the second part of the pair is filled: mode 0 is offered together with a text that begins
  // with "quadrature". The search stops in the middle of the description, so the rest of its
  // wording may change freely.
  EXPECT_NE(script.find("--mode) _quillon_cli_values \"$cur\" '0' 'quadrature"), std::string::npos)
      << script;
}

// The parameter is a command without its slot. The test inserts --slot, so the same expectation
// covers each command in the list.
class EmptySlotTest : public CliTest,
                      public ::testing::WithParamInterface<std::vector<std::string>> {};

// All commands must give the same message for an empty slot, naming the driver call and its
// result. Just writes are counted at the end, because finding out that a slot is empty takes
// reads.
TEST_P(EmptySlotTest, IsReportedWithFailedAndNothingIsWritten) {
  // A module in another slot shows that the command looks at the slot it was given and does not
  // fall back to one that answers.
  install(0, marden(33));
  std::vector<std::string> args = GetParam();
  // The option goes right behind the command word, before the remaining arguments: {"ext-signal",
  // "1"} becomes ext-signal --slot 3 1, with the signal still last.
  args.insert(args.begin() + 1, {"--slot", "3"});
  const Outcome outcome = run(args);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(
      outcome.err,
      "quillon-cli: error: slot 3 is empty: zuk_DetectModule(slot 3) returned Failed (-1), no "
      "module answers\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(bus_writes(), 0u);
}

// The watch row has a count, so that it would end after one line and fail the comparison, not run
// on, if the slot were wrongly taken as occupied.
INSTANTIATE_TEST_SUITE_P(
    EveryCommand, EmptySlotTest,
    ::testing::Values(std::vector<std::string>{"read"},
                      std::vector<std::string>{"watch", "--count", "1"},
                      std::vector<std::string>{"config"},
                      std::vector<std::string>{"set", "--channel", "0", "--mode", "1"},
                      std::vector<std::string>{"trigger", "--channel", "0", "--enable"},
                      std::vector<std::string>{"ext-signal", "1"},
                      std::vector<std::string>{"reset"}, std::vector<std::string>{"clear-index"},
                      std::vector<std::string>{"clear-next"}));

// Each parameter is a command without --slot, as in EmptySlotTest, but here the slot is occupied
// when the command starts.
class GoneTest : public CliTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

// The module answers when the command opens the slot and then no longer (its firmware
// register reads as an empty slot's): the presence check before the command
// acts stops it with exit 1 and one line, and nothing is written.
TEST_P(GoneTest, AModuleThatStopsAnsweringEndsTheCommandBeforeItActs) {
  // The scripted value answers the first read of the firmware register with 4, and the reads after
  // it fall back to the value set next, 0xFF. The identity register keeps reading 0x32, so the
  // firmware register is the sole sign that the module has gone.
  auto file = vorell(4);
  file->script_reads(kVorellFirmware, {4});
  file->set(kVorellFirmware, 0xFF);
  install(1, file);
  std::vector<std::string> args = GetParam();
  args.insert(args.begin() + 1, {"--slot", "1"});
  // Taken right before the run, so the comparison at the end covers exactly what the command
  // itself wrote.
  const std::size_t writes_before = bus_writes();
  const Outcome outcome = run(args);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  // rfind with position 0 can match at the start only, so this tests a prefix without searching
  // the rest. The full text is left open because commands may notice the loss at different points;
  // the slot, the reason and the single line are what they have in common.
  EXPECT_EQ(outcome.err.rfind("quillon-cli: error: slot 1", 0), 0u) << outcome.err;
  EXPECT_NE(outcome.err.find("no module answers"), std::string::npos) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_EQ(bus_writes(), writes_before);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCommand, GoneTest,
    ::testing::Values(std::vector<std::string>{"read"}, std::vector<std::string>{"config"},
                      std::vector<std::string>{"watch", "--count", "1"},
                      std::vector<std::string>{"set", "--channel", "0", "--mode", "1"},
                      std::vector<std::string>{"reset"}, std::vector<std::string>{"clear-index"}));

// A request that is well formed but that this module cannot carry out. The exit code is therefore
// 1, where a malformed request gives 2.
struct Refused {
  int firmware;  // of the Vorell in slot 1
  std::vector<std::string> args;
  std::string message;  // after "quillon-cli: error: "
};

class RefusalTest : public CliTest, public ::testing::WithParamInterface<Refused> {};

// A Vorell refuses what only a Marden has, and what its firmware lacks. A
// change is checked against the module before any call and refused whole;
// an action is refused by the driver at its first call. Either way nothing
// is written.
TEST_P(RefusalTest, IsReportedWithExitCode1AndNothingWritten) {
  // The firmware decides the outcome as much as the arguments do: the index latch is refused at
  // firmware 3, while the tests further down set it at firmware 4.
  install(1, vorell(GetParam().firmware));
  const Outcome outcome = run(GetParam().args);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, "quillon-cli: error: " + GetParam().message + "\n");
  // Reads are allowed, since the command must identify the module before it can refuse. A single
  // write would mean that part of a refused change had already reached the module.
  EXPECT_EQ(bus_writes(), 0u);
}

// The tail that the messages for a firmware 4 module share; rows for firmware 3 spell out their
// own.
const std::string kVorell4 = "slot 1 holds a Vorell with firmware 0x04";

// Most rows end in "nothing was sent", the mark of the check made before any call. The last two
// show a driver call and its result -5 instead, because those actions are refused by the driver.
// clear-next has no --channel there and names channel 0, so it stops at the first channel. The xor
// row passes the argument check, which allows 0 to 7, and fails at the narrower limit of a Vorell,
// 0 to 1. In the first row the mode alone would be fine, yet the filter stops both.
INSTANTIATE_TEST_SUITE_P(
    VorellModule, RefusalTest,
    ::testing::Values(
        Refused{4,
                {"set", "--slot", "1", "--channel", "0", "--mode", "1", "--filter", "2"},
                "filter: Marden only; " + kVorell4 + "; nothing was sent"},
        Refused{4,
                {"set", "--slot", "1", "--channel", "2", "--preset", "5", "--ext-trig-mode", "1"},
                "ext_trig_mode: Marden only; " + kVorell4 + "; nothing was sent"},
        Refused{4,
                {"set", "--slot", "1", "--channel", "1", "--mode", "3", "--xor", "2"},
                "xor must be 0 or 1, not 2 on a Vorell; nothing was sent"},
        Refused{3,
                {"set", "--slot", "1", "--channel", "1", "--index-latch-enable", "on"},
                "index_latch_enable: Vorell from firmware 0x04; slot 1 holds a Vorell with "
                "firmware 0x03; nothing was sent"},
        Refused{4,
                {"trigger", "--slot", "1", "--channel", "0", "--enable", "--first", "10"},
                "trigger_out: Marden only; " + kVorell4 + "; nothing was sent"},
        Refused{4,
                {"trigger", "--slot", "1", "--channel", "0", "--distance", "10"},
                "trig_distance: Marden only; " + kVorell4 + "; nothing was sent"},
        Refused{4,
                {"ext-signal", "--slot", "1", "1"},
                "ext_signal: Marden only; " + kVorell4 + "; nothing was sent"},
        Refused{
            4,
            {"clear-next", "--slot", "1"},
            "zuk_Vorell_ClearNextPosition(slot 1, channel 0) returned Rejected (-5); " + kVorell4},
        Refused{3,
                {"clear-index", "--slot", "1", "--channel", "2"},
                "zuk_Vorell_ClearLatchedIndex(slot 1, channel 2) returned Rejected (-5); slot 1 "
                "holds a Vorell with firmware 0x03"}));

// ---- slots and read -------------------------------------------------------

TEST_F(CliTest, SlotsListsEachSlotInEveryFormat) {
  // Slots 0, 1 and 6 leave empty slots between and behind the modules, so a listing that ended at
  // the first empty slot would fail.
  install(0, marden(33));
  install(1, vorell(4));
  install(6, vorell(3));

  Outcome csv = run({"slots", "--format", "csv"});
  EXPECT_EQ(csv.code, 0);
  EXPECT_EQ(csv.out,
            "slot,state,generation,firmware\n"
            "0,module,Marden,0x21\n"
            "1,module,Vorell,0x04\n"
            "2,empty,,\n"
            "3,empty,,\n"
            "4,empty,,\n"
            "5,empty,,\n"
            "6,module,Vorell,0x03\n"
            "7,empty,,\n");

  Outcome json = run({"slots", "--format", "json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out,
            "[{\"slot\":0,\"state\":\"module\",\"generation\":\"Marden\",\"firmware\":33},"
            "{\"slot\":1,\"state\":\"module\",\"generation\":\"Vorell\",\"firmware\":4},"
            "{\"slot\":2,\"state\":\"empty\",\"generation\":null,\"firmware\":null},"
            "{\"slot\":3,\"state\":\"empty\",\"generation\":null,\"firmware\":null},"
            "{\"slot\":4,\"state\":\"empty\",\"generation\":null,\"firmware\":null},"
            "{\"slot\":5,\"state\":\"empty\",\"generation\":null,\"firmware\":null},"
            "{\"slot\":6,\"state\":\"module\",\"generation\":\"Vorell\",\"firmware\":3},"
            "{\"slot\":7,\"state\":\"empty\",\"generation\":null,\"firmware\":null}]\n");

  Outcome table = run({"slots"});
  EXPECT_EQ(table.code, 0);
  const std::vector<std::string> lines = lines_of(table.out);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "slot  state   generation  firmware");
  EXPECT_EQ(lines[1], "   0  module  Marden          0x21");
  EXPECT_EQ(lines[3], "   2  empty   n/a              n/a");
}

// Each channel checks a different edge of the signed 32-bit range. The raw value 0xFFFFFFFE must
// come out as -2, and INT_MAX must stay positive. The last three columns are empty because a
// Marden has none of those readings.
TEST_F(CliTest, ReadShowsEveryReadingOfAMardenAsCsv) {
  auto file = marden(33);
  // The counts are held, not just set, because reading a position involves latch writes that would
  // otherwise change the stored bytes. The next position further down is set plainly.
  hold32(*file, count(0), 0xFFFFFFFEu);
  hold32(*file, count(1), 100);
  hold32(*file, count(2), INT_MAX);
  file->set(control(1), 0x80);  // index line Z high
  // Reads back as the decimal number 305419896. Its four bytes all differ, so a wrong byte order
  // would show at once.
  file->set32(index_latch(0), 0x12345678);
  hold32(*file, ext_trig_latch(0), 0xFFFFFFFFu);
  file->set32(next_position(0), 7);
  install(0, file);

  const Outcome outcome = run({"read", "--slot", "0", "--format", "csv"});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "slot,generation,firmware,channel,position,index,index_latched_position,"
            "ext_trig_latched_position,next_position,frequency_hz,latched,latch_enabled\n"
            "0,Marden,0x21,0,-2,0,305419896,-1,7,,,\n"
            "0,Marden,0x21,1,100,1,0,0,0,,,\n"
            "0,Marden,0x21,2,2147483647,0,0,0,0,,,\n");
  EXPECT_EQ(outcome.err, "");
}

// Covers the readings a Vorell adds, and a null for each one that just a Marden has. The index
// line sits in another bit of the control register than on a Marden: 0x20 here against 0x80 there.
TEST_F(CliTest, ReadShowsEveryReadingOfAVorellAsJson) {
  auto file = vorell(4);
  hold32(*file, count(0), 5);
  hold32(*file, count(1), static_cast<std::uint32_t>(-5));
  file->set(control(0), 0x20);  // index line Z high
  // The expected frequency is 100000000 divided by the period. 1000 gives 100000, and 3 gives
  // 33333334, since the exact quotient is not representable and this is the nearest float. A
  // period of 0 gives infinity, which JSON cannot hold as a number and which is therefore written
  // as the string "inf".
  file->set32(period(0), 1000);
  file->set32(period(1), 3);
  file->set32(period(2), 0);
  // Bit 0 enables the latch of channel 0 and bit 5 reports channel 1 as latched. The two facts are
  // put on different channels so that mixing up the two halves of the register would be noticed.
  file->set(kIndexLatchControl, 0x21);  // channel 0 enabled, channel 1 latched
  install(1, file);

  const Outcome outcome = run({"read", "--slot", "1", "--format", "json"});
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  // The three readings that a Vorell lacks, kept in one string because they stand side by side in
  // each of the three channel objects.
  const std::string not_marden =
      "\"index_latched_position\":null,\"ext_trig_latched_position\":null,\"next_position\":null";
  EXPECT_EQ(outcome.out,
            "{\"slot\":1,\"generation\":\"Vorell\",\"firmware\":4,\"channels\":["
            "{\"channel\":0,\"position\":5,\"index\":1," +
                not_marden +
                ",\"frequency_hz\":100000,\"latched\":0,\"latch_enabled\":1},"
                "{\"channel\":1,\"position\":-5,\"index\":0," +
                not_marden +
                ",\"frequency_hz\":33333334,\"latched\":1,\"latch_enabled\":0},"
                "{\"channel\":2,\"position\":0,\"index\":0," +
                not_marden + ",\"frequency_hz\":\"inf\",\"latched\":0,\"latch_enabled\":0}]}\n");
}

// A module to build and the columns that must then be empty. The builder is a plain function
// pointer, so marden and vorell fit without a wrapper.
struct Availability {
  std::string name;
  std::shared_ptr<Registers> (*make)(int);
  int firmware;
  std::vector<std::string> not_available;
};

class AvailabilityTest : public CliTest, public ::testing::WithParamInterface<Availability> {};

// Channel 1 alone is read, so exactly one row is expected and its columns can be checked one by
// one.
TEST_P(AvailabilityTest, ReadingsTheGenerationLacksAreNotAvailable) {
  install(2, GetParam().make(GetParam().firmware));
  const Outcome outcome = run({"read", "--slot", "2", "--channel", "1", "--format", "csv"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  const auto rows = csv_rows(outcome.out);
  ASSERT_EQ(rows.size(), 1u);
  // Compares both ways: a listed column has to be empty, and one that is not listed has to be
  // filled. A reading that vanished by mistake fails just like one that appeared where the module
  // cannot supply it. The identifying columns, such as slot, are included.
  for (const auto &[name, field] : rows[0]) {
    const bool missing = std::find(GetParam().not_available.begin(), GetParam().not_available.end(),
                                   name) != GetParam().not_available.end();
    EXPECT_EQ(field.empty(), missing) << name;
  }
}

// Steps down through the firmware levels: at 4 a Vorell lacks just what belongs to a Marden, at 3
// the two latch columns go as well, and at 2 the frequency too.
INSTANTIATE_TEST_SUITE_P(
    Generations, AvailabilityTest,
    ::testing::Values(
        Availability{"Marden", marden, 1, {"frequency_hz", "latched", "latch_enabled"}},
        Availability{"VorellFirmware4",
                     vorell,
                     4,
                     {"index_latched_position", "ext_trig_latched_position", "next_position"}},
        Availability{"VorellFirmware3",
                     vorell,
                     3,
                     {"index_latched_position", "ext_trig_latched_position", "next_position",
                      "latched", "latch_enabled"}},
        Availability{"VorellFirmware2",
                     vorell,
                     2,
                     {"index_latched_position", "ext_trig_latched_position", "next_position",
                      "frequency_hz", "latched", "latch_enabled"}}),
    [](const auto &info) { return info.param.name; });

// With one channel chosen the table has three lines: the title, the column heads and one row. The
// position, 42, proves that the row belongs to channel 2.
TEST_F(CliTest, ReadAsTableTitlesTheSlotAndMarksMissingReadings) {
  auto file = vorell(3);
  hold32(*file, count(2), 42);
  install(4, file);
  const Outcome outcome = run({"read", "--slot", "4", "--channel", "2"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  const std::vector<std::string> lines = lines_of(outcome.out);
  // An assertion, not an expectation, because the lines are indexed below and a shorter output
  // would be read out of bounds.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "slot 4, generation Vorell, firmware 0x03");
  // No period counted yet: an infinite frequency.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"( +2 +42 +0 +n/a +n/a +n/a +inf +n/a +n/a)")))
      << lines[2];
}

// A value of the output layer and the exact JSON text it must turn into.
struct JsonForm {
  quillon::cli::Value value;
  std::string json;
};

// Needs no backplane, so it does not use CliTest: the values go straight through json_value and
// write_json.
class JsonFormTest : public ::testing::TestWithParam<JsonForm> {};

// JSON numbers as the text forms write them: a float in its shortest form
// (integral ones without a fraction), no infinity or NaN as numbers, the
// firmware as a number, seconds to the microsecond.
TEST_P(JsonFormTest, ValueIsWrittenInItsDocumentedForm) {
  std::ostringstream out;
  quillon::cli::write_json(out, quillon::cli::json_value(GetParam().value));
  EXPECT_EQ(out.str(), GetParam().json);
}

// 33333334 must come out in full and without an exponent, and 1234.5677 with the digits a float
// needs to be read back. Seconds of 1.25000049 round to 1.250000 and lose the trailing zeros,
// giving 1.25, while 0.0 keeps one decimal. Both infinities and NaN become strings. The last row
// has a quote and a line end, which must be escaped.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonFormTest,
    ::testing::Values(JsonForm{quillon::cli::NotAvailable{}, "null"}, JsonForm{-7LL, "-7"},
                      JsonForm{100000.0F, "100000"}, JsonForm{33333334.0F, "33333334"},
                      JsonForm{0.023F, "0.023"}, JsonForm{1234.5677F, "1234.5677"},
                      JsonForm{std::numeric_limits<float>::infinity(), "\"inf\""},
                      JsonForm{-std::numeric_limits<float>::infinity(), "\"-inf\""},
                      JsonForm{std::numeric_limits<float>::quiet_NaN(), "\"nan\""},
                      JsonForm{quillon::cli::Firmware{0x21}, "33"},
                      JsonForm{quillon::cli::Seconds{1.25000049}, "1.25"},
                      JsonForm{quillon::cli::Seconds{0.0}, "0.0"},
                      JsonForm{std::string("Mar\"den\n"), "\"Mar\\\"den\\n\""}));

// ---- watch ----------------------------------------------------------------

TEST_F(CliTest, WatchWritesCountLinesWithTimeStampsAndChannelColumns) {
  // The count is held so that each of the three readings finds the same 9, whatever the latching
  // writes in between.
  auto file = marden(33);
  hold32(*file, count(1), 9);
  install(0, file);
  FakeStop stop;
  const Outcome outcome =
      run({"watch", "--slot", "0", "--channel", "1", "--count", "3", "--format", "csv"}, &stop);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "quillon-cli: watch done; lines written: 3\n");
  const std::vector<std::string> lines = lines_of(outcome.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "time,elapsed_s,slot,ch1_position,ch1_index,ch1_index_latched_position,"
            "ch1_ext_trig_latched_position,ch1_next_position,ch1_frequency_hz,ch1_latched,"
            "ch1_latch_enabled");
  const auto rows = csv_rows(outcome.out);
  // Below any real value, so the first line, at 0 seconds, passes the same comparison as the later
  // ones.
  double previous = -1;
  for (const auto &row : rows) {
    // The wall-clock time differs from run to run, so just its form is checked: UTC with
    // milliseconds and a final Z.
    EXPECT_TRUE(
        std::regex_match(row.at("time"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << row.at("time");
    const double elapsed = std::stod(row.at("elapsed_s"));
    EXPECT_GE(elapsed, previous);
    previous = elapsed;
    EXPECT_EQ(row.at("slot"), "0");
    EXPECT_EQ(row.at("ch1_position"), "9");
  }
  // Watch has to prepare the stop signal even if it ends by count, since Ctrl-C may arrive at any
  // time before that.
  EXPECT_TRUE(stop.armed);
  EXPECT_EQ(stop.deadlines.size(), 2u);  // no wait after the last line
}

// An interrupted watch is a normal end: exit code 0 and a note with the number of lines. No count
// is given, so the stop object is the one thing that ends the run.
TEST_F(CliTest, WatchStoppedLikeCtrlCReportsTheLinesWritten) {
  install(0, marden(33));
  // A wait follows each line, so a stop at the fourth wait comes after line four and before line
  // five, hence four lines.
  FakeStop stop(/*stop_at_wait=*/4);
  const Outcome outcome = run({"watch", "--slot", "0", "--format", "json"}, &stop);
  EXPECT_EQ(outcome.code, 0);
  // With JSON the closing note is a JSON object as well.
  EXPECT_EQ(outcome.err,
            "{\"program\":\"quillon-cli\",\"note\":\"watch stopped by Ctrl-C (SIGINT); lines "
            "written: 4\"}\n");
  const std::vector<std::string> lines = lines_of(outcome.out);
  ASSERT_EQ(lines.size(), 4u);
  // One JSON object per line, all three channels in each.
  const std::regex line(
      R"(\{"time":"[0-9T:.Z-]+","elapsed_s":[0-9]+\.[0-9]+,"slot":0,"channels":\[)"
      R"(\{"channel":0,[^\]]*\},\{"channel":1,[^\]]*\},\{"channel":2,[^\]]*\}\]\})");
  // Each line is matched from its first to its last character, so a line that held two objects or
  // half of one would fail.
  for (const std::string &text : lines) EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// Runs an action at the given wait, then waits like FakeStop.
class StopWithAction : public FakeStop {
 public:
  // The action runs while the command is waiting, between two readings, which makes a change to
  // the backplane happen at an exactly known line.
  StopWithAction(int at_wait, std::function<void()> action)
      : at_wait_(at_wait), action_(std::move(action)) {}
  bool wait_until(Clock::time_point deadline) override {
    // The base class has not recorded this wait yet, so its number is the current size plus one.
    // The action runs before the wait returns, and the next reading is the first to see its
    // effect.
    if (static_cast<int>(deadlines.size()) + 1 == at_wait_) action_();
    return FakeStop::wait_until(deadline);
  }

 private:
  int at_wait_;
  std::function<void()> action_;
};

// Both ways a module can disappear during a watch have to end it with exit code 1, a reason and
// the number of lines already written. Those lines stay on stdout and remain usable.
TEST_F(CliTest, WatchStopsWhenTheModuleIsUnpluggedOrReplaced) {
  struct Change {
    std::shared_ptr<zuksdk::Device> module;
    std::string reason;
  };
  // The watch keeps reading the firmware register of a Marden. An empty slot answers 0xFF there,
  // and a Vorell built by vorell() answers 0x00 because that register was not set.
  const std::vector<Change> changes = {
      {nullptr,
       "slot 0: no module answers: the firmware level reads 0xFF, as an empty slot does (the "
       "Marden had 0x21)"},
      {vorell(4),
       "slot 0: another module answers: the firmware level reads 0x00 where the Marden "
       "had 0x21"}};
  for (const Change &change : changes) {
    install(0, marden(33));
    // At the second wait two lines are out. The third reading finds the change and is not written,
    // although five were asked for. The lambda refers to the loop's current entry, and the run
    // ends within the same turn, so the reference stays valid.
    StopWithAction stop(2, [&] { install(0, change.module); });
    const Outcome outcome = run({"watch", "--slot", "0", "--count", "5"}, &stop);
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.err,
              "quillon-cli: error: " + change.reason + "; watch stopped, lines written: 2\n");
    EXPECT_EQ(csv_rows(outcome.out).size(), 2u);
  }
}

// An interval as typed, paired with the same length in milliseconds.
class IntervalTest : public CliTest,
                     public ::testing::WithParamInterface<std::pair<std::string, int>> {};

TEST_P(IntervalTest, LinesAreOneIntervalApart) {
  install(0, marden(33));
  FakeStop stop;
  const Outcome outcome =
      run({"watch", "--slot", "0", "--interval", GetParam().first, "--count", "3"}, &stop);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  // Three lines need two waits, as there is none after the last. The distance between the two
  // deadlines is the interval, whatever time the watch began at.
  ASSERT_EQ(stop.deadlines.size(), 2u);
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(stop.deadlines[1] - stop.deadlines[0]),
            milliseconds(GetParam().second));
}

// 1ms and 3600s are the two ends of the accepted range. The hour-long interval costs no time,
// because FakeStop moves its clock forward and does not sleep.
INSTANTIATE_TEST_SUITE_P(Durations, IntervalTest,
                         ::testing::Values(std::pair<std::string, int>{"1ms", 1},
                                           std::pair<std::string, int>{"20ms", 20},
                                           std::pair<std::string, int>{"2s", 2000},
                                           std::pair<std::string, int>{"3600s", 3600000}));

// ---- Shell use: bare values, templates, several slots, quiet --------------

struct ShellCase {
  // Also becomes the name of the test instance, so it must be unique in the list and made of
  // letters and digits.
  const char *name;
  std::vector<std::string> args;
  std::string out;  // the whole of stdout, or with out_is_part a part of it
  std::string err;  // the whole of stderr
  // Used where the whole output would be long or contains the time of day. The default asks for an
  // exact match, so a row has to opt out of it deliberately.
  bool out_is_part = false;
  std::string out_also = {};  // a second part, after the first
};

// Each row is one command line as a script would use it, run against the same two modules.
class ShellTest : public CliTest, public ::testing::WithParamInterface<ShellCase> {};

// A Marden in slot 0 and a Vorell in slot 2 with known counts on channel 1;
// every other slot empty.
TEST_P(ShellTest, WritesWhatScriptsRead) {
  // 9 in slot 0 and -7 in slot 2 differ in size and sign, so a value in the output shows which
  // slot it came from. The other channels read 0.
  auto first = marden(33);
  hold32(*first, count(1), 9);
  install(0, first);
  auto second = vorell(4);
  hold32(*second, count(1), static_cast<std::uint32_t>(-7));
  install(2, second);
  const ShellCase &c = GetParam();
  const Outcome outcome = run(c.args);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  if (c.out_is_part) {
    const std::size_t at = outcome.out.find(c.out);
    EXPECT_NE(at, std::string::npos) << outcome.out;
    // The second search starts where the first part was found, so the order of the slots is
    // checked and not just their presence. If the first part is missing, this one fails too.
    if (!c.out_also.empty()) {
      EXPECT_NE(outcome.out.find(c.out_also, at), std::string::npos) << outcome.out;
    }
  } else {
    EXPECT_EQ(outcome.out, c.out);
  }
  EXPECT_EQ(outcome.err, c.err);
}

// Expected when the settings of a Vorell are shown without --quiet; the rows with -q or --quiet
// expect an empty stderr.
const std::string kVorellNote =
    "quillon-cli: note: a Vorell's preset is kept by the driver of this process and ends with it: "
    "other programs do not see it, and the next command starts from 0\n";

// --count counts readings, not lines: 2 readings of two slots give 4 lines. With an interval of
// 100ms and a timeout of 1s, readings fall at 0.0 to 0.9 seconds, ten lines, and the one due at
// 1.0 is not taken. A list keeps the order it was given in, so 2,0 prints slot 2 first, while all
// goes upwards and skips empty slots. A reading the module lacks prints n/a and still exits with
// 0.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ShellTest,
    ::testing::Values(
        ShellCase{"BareValue", {"read", "-s", "0", "-c", "1", "--value", "position"}, "9\n", ""},
        ShellCase{"BareValueOfEachChannel",
                  {"read", "--slot", "2", "--value", "Position"},
                  "0\n-7\n0\n",
                  ""},
        ShellCase{"BareValueTheModuleLacks",
                  {"read", "--slot", "2", "--channel", "1", "--value", "next_position"},
                  "n/a\n",
                  ""},
        ShellCase{"TemplateOverAList",
                  {"read", "--slot", "0,2", "-c", "1", "-F", "%slot:%channel=%position %% done"},
                  "0:1=9 % done\n2:1=-7 % done\n",
                  ""},
        ShellCase{
            "TemplateBracesAndSlotValues",
            {"read", "-s", "2", "-c", "1", "--template", "%{position}mm %generation %firmware"},
            "-7mm Vorell 0x04\n",
            ""},
        ShellCase{"AllIsEverySlotHoldingAModule",
                  {"read", "--slot", "all", "--channel", "1", "--value", "position"},
                  "9\n-7\n",
                  ""},
        ShellCase{
            "ListInGivenOrder", {"read", "--slot", "2,0", "-c", "1", "-F", "%slot"}, "2\n0\n", ""},
        ShellCase{"CsvOfSeveralSlotsUnderOneHeader",
                  {"read", "--slot", "0,2", "-c", "1", "-f", "csv"},
                  "slot,generation,firmware,channel,position,",
                  "",
                  true,
                  "\n0,Marden,0x21,1,9,0,0,0,0,,,\n2,Vorell,0x04,1,-7,"},
        ShellCase{"JsonOfSeveralSlotsIsAnArray",
                  {"read", "--slot", "all", "-c", "1", "--format", "json"},
                  "[{\"slot\":0,\"generation\":\"Marden\",",
                  "",
                  true,
                  "]},{\"slot\":2,\"generation\":\"Vorell\",\"firmware\":4,\"channels\":[{"
                  "\"channel\":1,\"position\":-7,"},
        ShellCase{"TablesOfSeveralSlotsNameEach",
                  {"config", "--slot", "0,2", "--channel", "0"},
                  "slot 0, generation Marden, firmware 0x21",
                  kVorellNote,
                  true,
                  "\n\nslot 2, generation Vorell, firmware 0x04"},
        ShellCase{"ConfigCsvOfAll",
                  {"config", "-s", "all", "-c", "2", "-f", "csv", "--quiet"},
                  "\n0,Marden,0x21,0,2,",
                  "",
                  true,
                  "\n2,Vorell,0x04,,2,"},
        ShellCase{"QuietDropsNotesOnly",
                  {"config", "--slot", "2", "--channel", "1", "-q", "-f", "csv"},
                  "\n2,Vorell,0x04,,1,",
                  "",
                  true},
        ShellCase{"WatchTemplateEveryCountedReadingOfEachSlot",
                  {"watch", "-s", "0,2", "-c", "1", "--count", "2", "-F", "%slot %position"},
                  "0 9\n2 -7\n0 9\n2 -7\n",
                  "quillon-cli: watch done; lines written: 4\n"},
        ShellCase{"WatchTimeoutEndsWithExit0",
                  {"watch", "-s", "0", "-c", "1", "--interval", "100ms", "--timeout", "1s", "-F",
                   "%elapsed_s"},
                  "0.000000\n0.100000\n0.200000\n0.300000\n0.400000\n0.500000\n0.600000\n"
                  "0.700000\n0.800000\n0.900000\n",
                  "quillon-cli: watch timed out after 1s; lines written: 10\n"},
        ShellCase{
            "WatchCountBeforeTimeout",
            {"watch", "-s", "0", "-c", "1", "--count", "2", "--timeout", "1s", "-F", "%slot", "-q"},
            "0\n0\n",
            ""},
        ShellCase{"WatchCsvOfSeveralSlotsNamesTheSlot",
                  {"watch", "-s", "all", "-c", "1", "--count", "1", "-q"},
                  "time,elapsed_s,slot,ch1_position,",
                  "",
                  true,
                  ",0.000000,0,9,"}),
    [](const auto &info) { return std::string(info.param.name); });

// With --format json every line on stderr becomes one JSON object.
struct DiagnosticCase {
  // A line as a program or library would write it to stderr, and the object it has to become.
  const char *line;
  const char *json;
};

// A pure conversion of text, so no backplane or fixture is needed.
class JsonDiagnosticTest : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(JsonDiagnosticTest, IsOneObjectNamingItsProgram) {
  EXPECT_EQ(quillon::cli::json_diagnostic(GetParam().line), GetParam().json);
}

// A line that already is a JSON object passes unchanged. A known program name before the colon
// goes into "program", and the words note or warning choose the key and are dropped. Without such
// a word, this program's own lines count as notes and the library's as warnings. Anything else is
// kept whole as a warning, including a line that merely starts with a brace, so no text is lost.
INSTANTIATE_TEST_SUITE_P(
    Lines, JsonDiagnosticTest,
    ::testing::Values(
        DiagnosticCase{R"({"program":"quillon-cli","error":"x","exit_code":1})",
                       R"({"program":"quillon-cli","error":"x","exit_code":1})"},
        DiagnosticCase{"quillon-cli: note: a Vorell's preset",
                       R"({"program":"quillon-cli","note":"a Vorell's preset"})"},
        DiagnosticCase{"quillon-cli: watch done; lines written: 3",
                       R"({"program":"quillon-cli","note":"watch done; lines written: 3"})"},
        DiagnosticCase{
            "zuksdk_uwp: slot 2 of the simulated backplane /b is damaged: \"x\"",
            R"({"program":"zuksdk_uwp","warning":"slot 2 of the simulated backplane /b is damaged: \"x\""})"},
        DiagnosticCase{"zuk_Vorell_UWP_x64: warning: driver lock",
                       R"({"program":"zuk_Vorell_UWP_x64","warning":"driver lock"})"},
        DiagnosticCase{"a line of nobody: said", R"({"warning":"a line of nobody: said"})"},
        DiagnosticCase{"{not json", R"({"warning":"{not json"})"},
        DiagnosticCase{"", R"({"warning":""})"}));

// ---- set, trigger, ext-signal ---------------------------------------------

TEST_F(CliTest, SetModeKeepsTheModulesInversion) {
  auto file = marden(33);
  file->set(control(1), 0x05);  // mode 0, inversion 5
  install(0, file);
  const Outcome outcome =
      run({"set", "--slot", "0", "--channel", "1", "--mode", "2", "--format", "csv"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(file->value(control(1)), 0x15);  // mode 2 in bits 3-4, inversion 5 kept
  const auto rows = csv_rows(outcome.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("mode"), "2");
  EXPECT_EQ(rows[0].at("xor"), "5");
}

// Each value differs from the module's starting state, so a setting that was dropped would show as
// 0. The output comes from the module after the change, not from the arguments.
TEST_F(CliTest, SetAppliesEverySettingAndShowsThemReadBack) {
  install(0, marden(33));
  const Outcome outcome =
      run({"set", "--slot", "0", "--channel", "2", "--mode", "3", "--xor", "6", "--preset", "-7",
           "--filter", "4", "--ext-trig-mode", "2", "--format", "csv"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  const auto rows = csv_rows(outcome.out);
  ASSERT_EQ(rows.size(), 1u);
  // Compared as a complete map, so a column that is added, removed or renamed fails here as well.
  // The trigger settings were not given and stay 0, and index_latch_enable is empty because a
  // Marden does not have it.
  const std::map<std::string, std::string> expected = {
      {"slot", "0"},          {"generation", "Marden"},   {"firmware", "0x21"},
      {"ext_signal", "0"},    {"channel", "2"},           {"mode", "3"},
      {"xor", "6"},           {"preset", "-7"},           {"filter", "4"},
      {"ext_trig_mode", "2"}, {"trigger_out", "0"},       {"first_trig_position", "0"},
      {"trig_distance", "0"}, {"distance_selector", "0"}, {"index_latch_enable", ""}};
  EXPECT_EQ(rows[0], expected);

  // The driver, asked directly, agrees with what was shown.
  int value = 0;
  // Commands run in this process and use the same driver, so it can be questioned without opening
  // the slot again. This catches a command that shows what was requested though the driver holds
  // something else.
  ASSERT_EQ(zuk_Vorell_GetMode(0, 2, &value), ZUK_OK);
  EXPECT_EQ(value, 3);
  ASSERT_EQ(zuk_Vorell_GetXOR(0, 2, &value), ZUK_OK);
  EXPECT_EQ(value, 6);
  ASSERT_EQ(zuk_Vorell_GetPresetValue(0, 2, &value), ZUK_OK);
  EXPECT_EQ(value, -7);
  ASSERT_EQ(zuk_Vorell_GetLowPassFilter(0, 2, &value), ZUK_OK);
  EXPECT_EQ(value, 4);
  unsigned char mode = 0;
  ASSERT_EQ(zuk_Vorell_GetExTrigMode(0, 2, &mode), ZUK_OK);
  EXPECT_EQ(mode, 2);
}

// The preset is accepted and shown, but a user of the real program would not find it again in the
// next command, so the note has to appear. It goes to stderr and leaves the CSV on stdout
// parseable.
TEST_F(CliTest, SetPresetOnAVorellWarnsThatItEndsWithTheProcess) {
  install(1, vorell(4));
  const Outcome outcome =
      run({"set", "--slot", "1", "--channel", "0", "--preset", "500", "--format", "csv"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("note: a Vorell's preset is kept by the driver of this process"),
            std::string::npos)
      << outcome.err;
  const auto rows = csv_rows(outcome.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("preset"), "500");
  EXPECT_EQ(rows[0].at("filter"), "");  // a Marden setting
}

// A series of commands on one module, each giving just part of the trigger settings. What is not
// given must keep the value from the command before, both within one command and from one to the
// next.
TEST_F(CliTest, TriggerKeepsWhatIsNotGivenAndTheNextCommandKeepsTheSelector) {
  install(0, marden(33));
  // Runs trigger on channel 2 with the given options added and returns the row it printed. If
  // there is no row, it returns an empty map, so the lookups that follow yield empty strings and
  // fail as comparisons without ending the test run.
  const auto trigger = [this](std::vector<std::string> options) {
    std::vector<std::string> args{"trigger", "--slot", "0", "--channel", "2", "--format", "csv"};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    const auto rows = csv_rows(outcome.out);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? std::map<std::string, std::string>{} : rows[0];
  };
  // 70000 does not fit in 16 bits and -2 needs the sign, so a value cut short or read as unsigned
  // would show.
  auto row = trigger({"--enable", "--first", "-2", "--distance", "70000", "--selector", "1"});
  EXPECT_EQ(row["trigger_out"], "1");
  EXPECT_EQ(row["first_trig_position"], "-2");
  EXPECT_EQ(row["trig_distance"], "70000");
  EXPECT_EQ(row["distance_selector"], "1");

  // Opening the slot again changes nothing: the selector stays with the
  // distance.
  row = trigger({"--distance", "5"});
  EXPECT_EQ(row["trig_distance"], "5");
  EXPECT_EQ(row["distance_selector"], "1");
  EXPECT_EQ(row["first_trig_position"], "-2");
  // Two commands that just look, placed between the changes. If opening the slot for them touched
  // the trigger settings, the distance checked after the next command would no longer be 5.
  EXPECT_EQ(run({"read", "--slot", "0"}).code, 0);
  EXPECT_EQ(run({"config", "--slot", "0"}).code, 0);

  row = trigger({"--selector", "0"});
  EXPECT_EQ(row["trig_distance"], "5");
  EXPECT_EQ(row["distance_selector"], "0");

  row = trigger({"--disable"});
  EXPECT_EQ(row["trigger_out"], "0");
  // Starts as 1 so that the 0 checked below can come only from the driver.
  unsigned char enable = 1;
  ASSERT_EQ(zuk_Vorell_GetTriggerOutConfig(0, 2, &enable), ZUK_OK);
  EXPECT_EQ(enable, 0);
}

// One spelling of the flag and the state it has to lead to, whatever the output was before.
struct EnableCase {
  std::string flag;
  const char *trigger_out;  // what the module holds afterwards
};

class TriggerEnableTest : public CliTest, public ::testing::WithParamInterface<EnableCase> {};

// The flag and its word decide: --enable=false turns the output off, whatever
// it was before; --disable with an on word is --disable.
TEST_P(TriggerEnableTest, TheFlagsValueDecides) {
  install(0, std::make_shared<zuksdk::emu::MardenModule>(std::make_shared<ManualClock>()));
  // Brings the output into the opposite state first. Without this, a flag that was ignored would
  // pass whenever the module happened to be in the expected state already.
  const std::string before = std::string(GetParam().trigger_out) == "1" ? "--disable" : "--enable";
  ASSERT_EQ(run({"trigger", "--slot", "0", "--channel", "1", before}).code, 0);
  const Outcome outcome =
      run({"trigger", "--slot", "0", "--channel", "1", GetParam().flag, "--format", "csv"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  // at() throws when the row or column is missing, which gtest reports as a failure; operator[] on
  // the vector would read out of bounds.
  EXPECT_EQ(csv_rows(outcome.out).at(0).at("trigger_out"), GetParam().trigger_out);
  // And the module agrees, read by a command of its own.
  const Outcome config = run({"config", "--slot", "0", "--channel", "1", "--format", "csv"});
  EXPECT_EQ(csv_rows(config.out).at(0).at("trigger_out"), GetParam().trigger_out);
}

// The on and off words work in any case, as ON and YES show, and YES is taken although the error
// message does not list it. A positive word behind --disable confirms it, so the result is 0.
INSTANTIATE_TEST_SUITE_P(
    Words, TriggerEnableTest,
    ::testing::Values(EnableCase{"--enable", "1"}, EnableCase{"--enable=true", "1"},
                      EnableCase{"--enable=ON", "1"}, EnableCase{"--enable=1", "1"},
                      EnableCase{"--enable=false", "0"}, EnableCase{"--enable=0", "0"},
                      EnableCase{"--enable=off", "0"}, EnableCase{"--disable", "0"},
                      EnableCase{"--disable=on", "0"}, EnableCase{"--disable=YES", "0"}));

// Turns the latch on and then off with the two ways of writing the value, a separate word and an
// equals sign, and reads the answer in JSON once and in CSV once.
TEST_F(CliTest, IndexLatchEnableIsSetShownAndSaved) {
  install(1, vorell(4));
  const Outcome on = run(
      {"set", "--slot", "1", "--channel", "2", "--index-latch-enable", "on", "--format", "json"});
  ASSERT_EQ(on.code, 0) << on.err;
  // The other settings keep their defaults, and the filter is null because a Vorell has none. The
  // second search includes the closing brace, so index_latch_enable has to be the last entry of
  // the channel.
  EXPECT_NE(on.out.find("\"channel\":2,\"mode\":0,\"xor\":0,\"preset\":0,\"filter\":null"),
            std::string::npos)
      << on.out;
  EXPECT_NE(on.out.find("\"index_latch_enable\":1}"), std::string::npos) << on.out;
  const Outcome off = run(
      {"set", "--slot", "1", "--channel", "2", "--index-latch-enable=false", "--format", "csv"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(csv_rows(off.out).at(0).at("index_latch_enable"), "0");
}

// The signal belongs to the whole slot, so the answer has no channel column and the command takes
// no --channel. Here the value is given as a bare argument. Setting it back to 0 afterwards shows
// that the command does not just switch it on.
TEST_F(CliTest, ExtSignalSelectsTheSignalOfTheSlot) {
  install(0, marden(33));
  Outcome outcome = run({"ext-signal", "--slot", "0", "1", "--format", "csv"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "slot,generation,firmware,ext_signal\n0,Marden,0x21,1\n");
  unsigned char signal = 0;
  ASSERT_EQ(zuk_Vorell_GetExSignal(0, &signal), ZUK_OK);
  EXPECT_EQ(signal, 1);

  outcome = run({"ext-signal", "--slot", "0", "0", "--format", "json"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "{\"slot\":0,\"generation\":\"Marden\",\"firmware\":33,\"ext_signal\":0}\n");
}

// ---- reset, clear-index, clear-next ---------------------------------------

struct ActionCase {
  std::string name;
  std::vector<std::string> args;
  // Writes to the module after those that set up a Marden never set up
  // (7 to register 19, 0 to 95).
  std::vector<std::pair<int, int>> writes;
  std::string out;
};

class ActionTest : public CliTest, public ::testing::WithParamInterface<ActionCase> {};

// The writes are compared in order and in full. A write to a channel that was not chosen, a
// missing step or one in the wrong order therefore fails.
TEST_P(ActionTest, ActsOnTheChosenChannelsOnly) {
  auto file = marden(33);
  for (int ch = 0; ch < 3; ++ch) {
    // 0x2B consists of the configuration 0x0B, which is mode 1 with inversion 3, and the line bit
    // 0x20. A reset has to write back 0x0B, without the line bit, after it wrote 0.
    file->set(control(ch), 0x2B);           // line bits above the configuration
    // All bits are set so that clear-next can be seen to change bit 0 alone: it writes 0xFE and
    // then 0xFF, off and on again.
    file->set(trig_out_control(ch), 0xFF);  // trigger output enabled
  }
  install(0, file);
  const Outcome outcome = run(GetParam().args);
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, GetParam().out);
  std::vector<std::pair<int, int>> writes;
  // The file's own trace is used here, because the register numbers and values matter and not just
  // how many writes there were. Reads are left out, so the test does not fix how the command looks
  // for the module.
  for (const auto &access : file->trace()) {
    if (access.op == Registers::Op::Write) writes.emplace_back(access.reg, access.value);
  }
  // Opening the slot comes first, so its two writes lead the list and the action's own writes
  // follow.
  std::vector<std::pair<int, int>> expected{{19, 7}, {95, 0}};
  expected.insert(expected.end(), GetParam().writes.begin(), GetParam().writes.end());
  EXPECT_EQ(writes, expected);
}

// Without --channel the channels are handled one after the other, each with both of its writes
// before the next begins. Clearing a latched index takes a single write of 0, to register 91 for
// channel 2. Clearing the next position switches the trigger output off and on, and it must end
// switched on as it was.
INSTANTIATE_TEST_SUITE_P(
    Commands, ActionTest,
    ::testing::Values(ActionCase{"ResetOneChannel",
                                 {"reset", "--slot", "0", "--channel", "1"},
                                 {{control(1), 0x00}, {control(1), 0x0B}},
                                 "slot 0, channel 1: count reset\n"},
                      ActionCase{"ResetAllChannels",
                                 {"reset", "--slot", "0"},
                                 {{control(0), 0x00},
                                  {control(0), 0x0B},
                                  {control(1), 0x00},
                                  {control(1), 0x0B},
                                  {control(2), 0x00},
                                  {control(2), 0x0B}},
                                 "slot 0, channel 0: count reset\nslot 0, channel 1: count reset\n"
                                 "slot 0, channel 2: count reset\n"},
                      ActionCase{"ClearIndexOneChannel",
                                 {"clear-index", "--slot", "0", "--channel", "2"},
                                 {{index_latch(2), 0}},
                                 "slot 0, channel 2: latched index cleared\n"},
                      ActionCase{"ClearNextOneChannel",
                                 {"clear-next", "--slot", "0", "--channel", "0"},
                                 {{trig_out_control(0), 0xFE}, {trig_out_control(0), 0xFF}},
                                 "slot 0, channel 0: next position cleared\n"}),
    [](const auto &info) { return info.param.name; });

// ---- config --save and apply ------------------------------------------------

// A file name of the test's own under the test temporary directory.
std::string temp_file(const std::string &name) {
  // The process id keeps two test programs that run at the same time apart. Within one program the
  // name has to differ between tests. No file is created here, and whoever creates it has to
  // remove it.
  return ::testing::TempDir() + "quillon-cli-test-" + std::to_string(getpid()) + "-" + name;
}

// A file that does not exist or cannot be opened gives an empty string, so a search for text in it
// fails as an ordinary expectation.
std::string file_text(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &text) {
  // The stream is a temporary that closes at the end of the statement, so the text is completely
  // written before a command opens the file. An existing file is emptied first, which the test
  // with two bad profiles uses.
  std::ofstream(path) << text;
}

// Changes settings on two channels and on the slot, saves them, sets them all back to 0 and
// applies the file. The JSON output of config serves as the picture of the whole module and is
// compared as one string.
TEST_F(CliTest, ProfileSavedChangedAndAppliedGivesTheSettingsBack) {
  install(0, std::make_shared<zuksdk::emu::MardenModule>(std::make_shared<ManualClock>()));
  // Runs a command that has to succeed and hands back its outcome. A failure is recorded with the
  // command's own error text and the test goes on, so the later comparisons show what it led to.
  const auto ok = [this](const std::vector<std::string> &args) {
    Outcome outcome = run(args);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    return outcome;
  };
  ok({"set", "--slot", "0", "--channel", "1", "--mode", "2", "--xor", "5", "--preset=-40",
      "--filter", "3", "--ext-trig-mode", "2"});
  ok({"trigger", "--slot", "0", "--channel", "2", "--enable", "--first", "77", "--distance",
      "300"});
  ok({"ext-signal", "--slot", "0", "1"});
  const std::string before = ok({"config", "--slot", "0", "--format", "json"}).out;

  const std::string file = temp_file("round-trip.json");
  const Outcome saved = ok({"config", "--slot", "0", "--save", file});
  EXPECT_EQ(saved.out,
            "slot 0: the settings of the Marden (firmware 0x21) saved to " + file + "\n");
  const std::string text = file_text(file);
  // The saved file has a blank after each colon, unlike the compact JSON that commands print. The
  // two searches make sure that the format version and a setting from another command got into the
  // file.
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"trig_distance\": 300"), std::string::npos) << text;

  ok({"set", "--slot", "0", "--channel", "1", "--mode", "0", "--xor", "0", "--preset", "0",
      "--filter", "0", "--ext-trig-mode", "0"});
  ok({"trigger", "--slot", "0", "--channel", "2", "--disable", "--first", "0", "--distance", "0"});
  ok({"ext-signal", "--slot", "0", "0"});
  // Proves that the settings really changed. If they had not, the comparison after apply would
  // succeed even if apply did nothing.
  ASSERT_NE(ok({"config", "--slot", "0", "--format", "json"}).out, before);

  const Outcome applied = ok({"apply", "--slot", "0", file, "--format", "json"});
  // The answer of apply has the same form as that of config, so the saved picture can be compared
  // with it directly. The config command further down then asks the module once more,
  // independently of what apply reported.
  EXPECT_EQ(applied.out, before);
  // With JSON, the note is a JSON object too.
  EXPECT_NE(applied.err.find("{\"program\":\"quillon-cli\",\"note\":\"Applying the profile "
                             "resets the count of each channel to its preset"),
            std::string::npos)
      << applied.err;
  EXPECT_EQ(ok({"config", "--slot", "0", "--format", "json"}).out, before);
  std::remove(file.c_str());
}

// The profile is read and checked as a whole before the slot is opened, so a mistake anywhere in
// it costs no bus access. The exit code is 2, as for a bad argument.
TEST_F(CliTest, ApplyRefusesABadProfileByItsPathBeforeAnyBusAccess) {
  install(0, marden(33));
  const std::string file = temp_file("bad.json");
  // The first channel is correct, the second has mode 9 and the third is empty. Just the first
  // mistake is reported, by its position in the file, counted from 0: channels[1] is the second
  // channel.
  write_file(file, R"({"version": 1, "generation": "Marden", "firmware": 33, "ext_signal": 0,
    "channels": [{"mode": 0, "xor": 0, "preset": 0, "filter": 0, "ext_trig_mode": 0,
                  "trigger_out": 0, "first_trig_position": 0, "trig_distance": 0,
                  "distance_selector": 0}, {"mode": 9}, {}]})");
  const Outcome outcome = run({"apply", "--slot", "0", file});
  EXPECT_EQ(outcome.code, 2);
  EXPECT_EQ(outcome.err, "quillon-cli: error: " + file +
                             ": channels[1].mode must be an integer from 0 to 3, not 9\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(bus_accesses(), 0u);

  // The text breaks off after 14 bytes, and the message names that position. What follows the
  // colon in the message is not compared, so the wording of the detail may change.
  write_file(file, "{\"version\": 1,");
  const Outcome broken = run({"apply", "--slot", "0", file});
  EXPECT_EQ(broken.code, 2);
  EXPECT_NE(broken.err.find(file + ": the profile is not valid JSON (at byte 14): "),
            std::string::npos)
      << broken.err;
  EXPECT_EQ(bus_accesses(), 0u);
  std::remove(file.c_str());
}

// What every program's reader of a profile refuses, with the same line.
class ApplyBadTextTest : public CliTest,
                         public ::testing::WithParamInterface<quillon::test::BadProfileText> {};

// The texts and messages come from a list kept outside this test, so the command must pass on the
// reader's line unchanged and add just the program name and the path. The Marden in slot 0 is
// there to show any bus access.
TEST_P(ApplyBadTextTest, IsRefusedWithTheReadersLineBeforeAnyBusAccess) {
  install(0, marden(33));
  // The case name makes the file name, so the names must be unique and usable in a path.
  const std::string file = temp_file(GetParam().name + ".json");
  write_file(file, GetParam().text);
  const Outcome outcome = run({"apply", "--slot", "0", file});
  EXPECT_EQ(outcome.code, 2);
  EXPECT_EQ(outcome.err, "quillon-cli: error: " + file + ": " + GetParam().message + "\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(bus_accesses(), 0u);
  std::remove(file.c_str());
}

// Takes whatever the shared list holds, so a case added there is tested here without a change.
INSTANTIATE_TEST_SUITE_P(OneReader, ApplyBadTextTest,
                         ::testing::ValuesIn(quillon::test::bad_profile_texts()),
                         [](const auto &info) { return info.param.name; });

// The profile is valid and so is the request; just the module does not fit, hence exit code 1. The
// message lists each setting the Vorell lacks, so the user sees at once why the profile cannot be
// used.
TEST_F(CliTest, ApplyRefusesAProfileOfTheOtherGenerationAndWritesNothing) {
  install(0, std::make_shared<zuksdk::emu::MardenModule>(std::make_shared<ManualClock>()));
  install(1, vorell(4));
  const std::string file = temp_file("marden.json");
  ASSERT_EQ(run({"config", "--slot", "0", "--save", file}).code, 0);
  // Counted after the save, because opening the Marden for it may have written to the bus. From
  // here on, the count has to stay the same.
  const std::size_t before = bus_writes();
  const Outcome outcome = run({"apply", "--slot", "1", file});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.err, "quillon-cli: error: " + file +
                             ": the profile was made for a Marden of firmware 0x21; the Vorell "
                             "in slot 1 (firmware 0x04) lacks ext_signal, filter, ext_trig_mode, "
                             "trigger_out, first_trig_position, trig_distance and "
                             "distance_selector; nothing was sent\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(bus_writes(), before);  // opening a Vorell writes nothing
  std::remove(file.c_str());
}

// ---- --save targets --------------------------------------------------------

// What a --save target is before the command, in a directory of its own.
enum class Target {
  // Both switches in the test use these values: the first one builds the state before the command
  // and the second checks it afterwards. A new value needs an entry in each and a row in the
  // table.
  Missing,
  Regular,
  ReadOnly,
  Symlink,
  // The link points to a file that does not exist. Saving has to create that file and keep the
  // link.
  DanglingSymlink,
  Fifo,
  Directory,
  Device,
  // The directory that should hold the file is missing, and saving must not create it.
  MissingDirectory,
  // The name "-", which stands for stdout and not for a file.
  Dash
};

// The state of the target, the exit code and a part of the message. The name is used for the test
// instance and for its directory.
struct SaveCase {
  const char *name;
  Target target;
  int code;
  const char *err_has;  // part of the one line on stderr; "" for none
};

// Gives each case a directory of its own below the temporary directory, so the check for leftover
// files sees nothing from other tests.
class SaveTargetTest : public CliTest, public ::testing::WithParamInterface<SaveCase> {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    directory_ = temp_file(std::string("save-") + GetParam().name);
    // A directory left by an earlier, interrupted run with the same process id would spoil the
    // count of entries, so it is removed before the new one is made.
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directory(directory_);
  }
  void TearDown() override {
    // The directory goes before the base class puts the default modules back, the reverse of
    // SetUp. remove_all deletes a link itself and does not follow it.
    std::filesystem::remove_all(directory_);
    CliTest::TearDown();
  }
  std::string directory_;
};

// Success must replace the content and keep what surrounds it: the permissions and the link.
// Refusal must leave the target as it was, and must come before the first bus access, so a bad
// target costs no reading of the module.
TEST_P(SaveTargetTest, ReplacesOnlyARegularFileAndRefusesTheRestBeforeReadingTheModule) {
  namespace fs = std::filesystem;
  install(0, std::make_shared<zuksdk::emu::MardenModule>(std::make_shared<ManualClock>()));
  const std::string path = directory_ + "/p.json";
  const std::string pointed = directory_ + "/target.json";
  const std::string old_text = "old\n";
  switch (GetParam().target) {
    case Target::Missing:
    case Target::Dash:
      break;
    case Target::Regular:
      write_file(path, old_text);
      // A mode that differs from the usual default, so the check afterwards can tell whether a
      // replaced file kept its permissions.
      fs::permissions(path, fs::perms(0640));
      break;
    case Target::ReadOnly:
      write_file(path, old_text);
      // The save has to be refused because of the permission bits themselves. For root the system
      // would allow the write, and the expected result is the same there.
      fs::permissions(path, fs::perms(0444));
      break;
    case Target::Symlink:
      write_file(pointed, old_text);
      fs::permissions(pointed, fs::perms(0600));
      // The target is given relative to the link, so it is found in the link's own directory. A
      // save that resolved it from the working directory would write to the wrong place.
      fs::create_symlink("target.json", path);
      break;
    case Target::DanglingSymlink:
      fs::create_symlink("target.json", path);
      break;
    case Target::Fifo:
      // Nobody reads from this FIFO. Opening it for writing in the normal way would block and hang
      // the test, so the command has to look at the type first.
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      break;
    case Target::Directory:
      fs::create_directory(path);
      break;
    case Target::Device:
      // The null device's numbers, in the test's own directory.
      if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        // Without the privilege the case is skipped, not failed. The skip leaves the test body,
        // and TearDown still removes the directory.
        GTEST_SKIP() << "making a device node needs root";
      }
      break;
    case Target::MissingDirectory:
      break;
  }
  // For the dash and the missing directory the argument is not the prepared path, so path stays
  // unused and the checks below confirm that nothing appeared there.
  const std::string given = GetParam().target == Target::Dash ? "-"
                            : GetParam().target == Target::MissingDirectory
                                ? directory_ + "/no/such/dir/p.json"
                                : path;
  const Outcome outcome = run({"config", "--slot", "0", "--save", given});
  EXPECT_EQ(outcome.code, GetParam().code) << outcome.err;
  // The successful rows have an empty text here, which is found in any string, so for them this
  // line checks nothing.
  EXPECT_NE(outcome.err.find(GetParam().err_has), std::string::npos) << outcome.err;

  // Refused: one line with "error:", before the module was even opened.
  if (GetParam().code != 0) {
    // The message has to begin with the option and the path exactly as given, so the user
    // recognises the argument. What follows is covered by the search above.
    EXPECT_EQ(outcome.err.rfind("quillon-cli: error: --save " + given + ": ", 0), 0u)
        << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(bus_accesses(), 0u);
  }
  const auto profile_in = [&](const std::string &file) {
    EXPECT_NE(file_text(file).find("\"version\": 1"), std::string::npos) << file_text(file);
  };
  // Looks at the name itself and does not follow a link. With status() a link that was replaced by
  // a regular file would look the same as one that was kept.
  const auto status = fs::symlink_status(path);
  switch (GetParam().target) {
    case Target::Missing:
      EXPECT_TRUE(fs::is_regular_file(status));
      profile_in(path);
      break;
    // The profile goes to stdout, and a file called "-" may not appear in the working directory
    // either.
    case Target::Dash:
      EXPECT_FALSE(fs::exists(status));  // no file named "-" either
      EXPECT_FALSE(fs::exists("-"));
      EXPECT_NE(outcome.out.find("\"version\": 1"), std::string::npos) << outcome.out;
      break;
    case Target::Regular:
      EXPECT_TRUE(fs::is_regular_file(status));
      // The new content arrives with the permissions that the old file had.
      EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
      profile_in(path);
      break;
    case Target::ReadOnly:
      // A refused save leaves the old text complete; the file may not have been emptied before the
      // refusal.
      EXPECT_EQ(file_text(path), old_text);
      break;
    // Both link cases end alike: the link still points to target.json and the profile is in that
    // file. A save that replaced the link itself would leave the pointed file old or missing.
    case Target::Symlink:
    case Target::DanglingSymlink:
      EXPECT_TRUE(fs::is_symlink(status));
      EXPECT_EQ(fs::read_symlink(path), "target.json");
      profile_in(pointed);
      // Just the link with an existing target had permissions to keep; for the dangling one the
      // file is new.
      if (GetParam().target == Target::Symlink) {
        EXPECT_EQ(fs::status(pointed).permissions(), fs::perms(0600));
      }
      break;
    case Target::Fifo:
      EXPECT_TRUE(fs::is_fifo(status));
      break;
    case Target::Directory:
      EXPECT_TRUE(fs::is_directory(status));
      break;
    case Target::Device:
      EXPECT_TRUE(fs::is_character_file(status));
      break;
    case Target::MissingDirectory:
      // Checks the topmost missing directory, so it also covers the case that the path was created
      // in part.
      EXPECT_FALSE(fs::exists(directory_ + "/no"));
      break;
  }
  // No temporary file is left beside the target.
  std::size_t entries = 0;
  // The name part .tmp- marks the temporary file a save works with, and it must be gone after
  // success and refusal alike. At most p.json and target.json may remain, which the limit of two
  // expresses.
  for (const auto &entry : fs::directory_iterator(directory_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    ++entries;
  }
  EXPECT_LE(entries, 2u);
}

// Refused targets give exit code 1, not 2: the arguments are well formed and the state of the file
// system stands in the way. A read-only file is refused although replacing it would need just
// write access to the directory.
INSTANTIATE_TEST_SUITE_P(
    Targets, SaveTargetTest,
    ::testing::Values(
        SaveCase{"Missing", Target::Missing, 0, ""}, SaveCase{"Dash", Target::Dash, 0, ""},
        SaveCase{"Regular", Target::Regular, 0, ""},
        SaveCase{"ReadOnly", Target::ReadOnly, 1, "the file is read-only"},
        SaveCase{"Symlink", Target::Symlink, 0, ""},
        SaveCase{"DanglingSymlink", Target::DanglingSymlink, 0, ""},
        SaveCase{"Fifo", Target::Fifo, 1, "a FIFO, not a regular file"},
        SaveCase{"Directory", Target::Directory, 1, "a directory, not a regular file"},
        SaveCase{"Device", Target::Device, 1, "a character device, not a regular file"},
        SaveCase{"MissingDirectory", Target::MissingDirectory, 1, "No such file or directory"}),
    [](const auto &info) { return std::string(info.param.name); });

// The target is fine here and the slot is not, so the command fails after it accepted the file
// name. Neither the file nor a temporary one beside it may be left over.
TEST_F(CliTest, SaveOfAnEmptySlotLeavesNoFileBehind) {
  const std::string file = temp_file("empty-slot.json");
  const Outcome outcome = run({"config", "--slot", "3", "--save", file});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_FALSE(std::ifstream(file).good());
  // The temporary directory is shared with other programs, so just names derived from this test's
  // file are looked for.
  for (const auto &entry : std::filesystem::directory_iterator(::testing::TempDir())) {
    EXPECT_EQ(entry.path().filename().string().find("empty-slot.json.tmp-"), std::string::npos);
  }
}

// Showing settings needs the note as much as changing them, since the preset shown belongs to this
// process. The whole stderr is compared, and the Marden in slot 0 then has to give none, as the
// note concerns a Vorell alone.
TEST_F(CliTest, SettingsOfAVorellSayWhereItsPresetLives) {
  install(1, vorell(4));
  const Outcome outcome = run({"config", "--slot", "1", "--format", "csv"});
  ASSERT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.err,
            "quillon-cli: note: a Vorell's preset is kept by the driver of this process and ends "
            "with it: other programs do not see it, and the next command starts from 0\n");
  install(0, marden(33));
  EXPECT_EQ(run({"config", "--slot", "0"}).err, "");
}

// The text is compared in full, so a new version of the program or of the library has to be
// entered here. The library's version is asked for without opening a slot, and the bus stays
// untouched.
TEST_F(CliTest, VersionNamesTheDriverLibrary) {
  const Outcome outcome = run({"--version"});
  EXPECT_EQ(outcome.code, 0);
  // The library's version as 0x-hex, as every tool writes it.
  EXPECT_EQ(outcome.out, "quillon-cli 3.1.0\ndriver library 0x3100, Oct 15 2021\n");
  EXPECT_EQ(bus_accesses(), 0u);
}

}  // namespace
