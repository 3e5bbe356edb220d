// quillon-sim, the real program, on a named shared backplane of each test's
// own: every command, what it changes where every program sees it, its
// feedback, and its errors (exit 2 for a bad argument, with nothing changed
// or even created; exit 1 for a refused action).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process_harness.hpp"
#include "zuksdk/shared_backplane.hpp"

namespace {

using harness::NamedBackplane;
using zuksdk::SharedBackplane;
using zuksdk::emu::Generation;

using Setup = std::function<void(SharedBackplane &)>;
using Check = std::function<void(SharedBackplane &)>;

// Reads one register on the bus, the way a program would see it. The value starts at 0xFF, so a
// read that leaves it untouched also gives 0xFF, which is what the unplug case expects from a slot
// without a module.
std::uint8_t in(SharedBackplane &bus, int slot, int reg) {
  std::uint8_t value = 0xFF;
  bus.read(slot, static_cast<std::uint8_t>(reg), value);
  return value;
}
// Writes one register on the bus; the casts keep the low eight bits of both numbers. Setups use it
// to bring a module out of its power-up state before the command runs.
void out(SharedBackplane &bus, int slot, int reg, int value) {
  bus.write(slot, static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(value));
}
// True when stat succeeds on the path. Used to tell whether a command has created the segment
// file.
bool exists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One run of quillon-sim and what must come of it. The members are filled by position, so a case
// that needs a setup or check has to give something for each member before it.
struct SimCase {
  const char *name;
  std::vector<std::string> args;
  // Also decides what else is checked: 0 asks for an empty stderr, anything else for an empty
  // stdout and one error line, and 2 for no segment file at all.
  int code;
  const char *out_has = "";  // a part of stdout
  const char *err_has = "";  // a part of the one line on stderr
  Setup setup = nullptr;     // on the segment before the command
  Check check = nullptr;     // on the segment after it
};

// A new Marden in slot 0 standing still, no periodic trigger pulses, count
// of channel 0 at 0x01020304 (preset loaded by a reset), channel 0's
// external-trigger latch enabled in mode 1.
void standing_marden(SharedBackplane &bus) {
  // A new module drops whatever the slot held, so this must come before the register writes below.
  bus.populate(0, Generation::Marden, 0x21);
  // The lowest byte goes first: registers 20 to 23 get 4, 3, 2 and 1, which together make
  // 0x01020304, or 16909060 in the decimal output of status.
  for (int i = 0; i < 4; ++i) out(bus, 0, 20 + i, 4 - i);
  // Comes after the four preset bytes, since the count is loaded from them; earlier it would pick
  // up the old preset.
  out(bus, 0, 1, 0);
  out(bus, 0, 32, 0x01);
}

// Returns the count captured by the external trigger on channel 0 of slot 0. Without a capture it
// gives 0, which is how the case with the other trigger input shows that nothing happened.
std::int32_t external_latch(SharedBackplane &bus) {
  out(bus, 0, 33, 0);  // copy the capture into the readable registers
  std::uint32_t value = 0;
  // Register 36 holds the highest byte, so the loop runs downwards and shifts each byte in from
  // the right. With 1, 2, 3 and 4 read in turn, the value grows from 0x01 over 0x0102 and 0x010203
  // to 0x01020304.
  for (int i = 3; i >= 0; --i) value = (value << 8) | in(bus, 0, 33 + i);
  return static_cast<std::int32_t>(value);
}

// The cases, grouped by command. A case with code 2 must have no setup: running one opens the
// segment and so creates the file that the test then expects to be absent.
const SimCase kCases[] = {
    // ---- status ----
    {"StatusTable", {"status"}, 0, "   0  module     Marden      0x21            0         400"},
    {"StatusTableEmptySlot", {"status", "--format", "table"}, 0, "\n   3  empty\n"},
    {"StatusCsv",
     {"status", "--format", "csv"},
     0,
     "slot,state,generation,firmware,channel,speed_cps,encoder_position,position\n0,module,"
     "Marden,0x21,0,400,"},
    // position is the module's count (as quillon-cli read calls it), here
    // the preset a reset loaded; the standing shaft is elsewhere.
    {"StatusCsvPositionIsTheModulesCount",
     {"status", "--format", "csv"},
     0,
     "\n0,module,Marden,0x21,0,0,0,16909060\n",
     "",
     standing_marden},
    {"StatusTableHeader",
     {"status"},
     0,
     "slot  state      generation  firmware  channel   speed_cps  encoder_position     "
     "position\n"},
    {"StatusCsvEmptySlot", {"status", "--format=csv"}, 0, "\n7,empty,,,,,,\n"},
    {"StatusJsonFirmwareIsANumber", {"status", "--format", "json"}, 0, "\"firmware\": 33,"},
    {"StatusShowsAnUnplugged",
     {"status", "--format", "csv"},
     0,
     "\n1,unplugged,Vorell,0x04,0,500,",
     "",
     [](SharedBackplane &bus) { bus.unplug(1); }},
    // ---- populate ----
    {"PopulateSlot",
     {"populate", "--slot", "3", "--generation", "vorell", "--firmware", "0x03"},  // either case
     0,
     "slot 3: new Vorell, firmware 0x03",
     "",
     nullptr,
     [](SharedBackplane &bus) {
       const auto s = bus.status(3);
       EXPECT_TRUE(s.occupied && s.plugged);
       EXPECT_EQ(s.generation, Generation::Vorell);
       EXPECT_EQ(s.firmware, 3);
       // The status call and the register must agree, so the new firmware number is also what a
       // program on the bus would read.
       EXPECT_EQ(in(bus, 3, 16), 3);  // the firmware register on the bus
     }},
    {"PopulateSlotDefaultFirmware",
     {"populate", "--slot", "2", "--generation", "Marden"},
     0,
     "slot 2: new Marden, firmware 0x21",
     "",
     nullptr,
     [](SharedBackplane &bus) { EXPECT_EQ(in(bus, 2, 45), 1); }},
    {"PopulateDefaultRestoresEverything",
     {"populate", "--default"},
     0,
     "default modules in",
     "",
     [](SharedBackplane &bus) {
       // Departs from the default in both directions, a module taken out and one put where none
       // belongs, so that the command has to restore the first and remove the second.
       bus.unplug(1);
       bus.populate(5, Generation::Marden, 1);
     },
     [](SharedBackplane &bus) {
       EXPECT_TRUE(bus.status(1).plugged);
       EXPECT_FALSE(bus.status(5).occupied);
     }},
    // ---- reset ----
    {"ResetSlotPowerCycles",
     {"reset", "--slot", "0"},
     0,
     "slot 0: power-cycled",
     "",
     [](SharedBackplane &bus) { out(bus, 0, 6, 0x1F); },
     [](SharedBackplane &bus) {
       // The mask limits the check to the five bits that the setup wrote; the upper three bits of
       // the register are left out of it.
       EXPECT_EQ(in(bus, 0, 6) & 0x1F, 0);
       EXPECT_EQ(bus.status(0).channels[1].speed, -300);  // the encoder keeps turning
     }},
    {"ResetAll",
     {"reset"},
     0,
     "every module power-cycled",
     "",
     [](SharedBackplane &bus) {
       // One register on each of two modules is changed, so a reset without --slot that stopped at
       // the first module would be noticed.
       out(bus, 0, 19, 7);
       out(bus, 1, 29, 7);
     },
     [](SharedBackplane &bus) {
       EXPECT_EQ(in(bus, 0, 19), 0);
       // Only the low three bits are compared, because register 29 holds the latch flags as well
       // as the enables. The index case on the Vorell reads 0x44 from it, the enable 0x04 and the
       // flag 0x40.
       EXPECT_EQ(in(bus, 1, 29) & 7, 0);
     }},
    {"ResetEmptySlotRefused", {"reset", "--slot", "5"}, 1, "", "slot 5 holds no module"},
    // ---- unplug and plug ----
    {"UnplugEmptiesTheSlotOnTheBus",
     {"unplug", "--slot", "1"},
     0,
     "slot 1: unplugged",
     "",
     nullptr,
     [](SharedBackplane &bus) {
       // Checked from both sides: the status says unplugged, and a read on the bus gets 0xFF as
       // from a slot with nothing in it.
       EXPECT_FALSE(bus.status(1).plugged);
       EXPECT_EQ(in(bus, 1, 0), 0xFF);
     }},
    {"PlugBringsTheSameModuleBackPoweredUp",
     {"plug", "--slot", "1"},
     0,
     "slot 1: plugged in",
     "",
     [](SharedBackplane &bus) {
       // Has to be written before the module is unplugged, as the slot no longer answers
       // afterwards. That the bits are 0 after the command shows that plugging in powers the
       // module up afresh.
       out(bus, 1, 29, 7);
       bus.unplug(1);
     },
     [](SharedBackplane &bus) {
       // Any value but 0xFF shows the module is back on the bus. The firmware and speed checked
       // below show that it is the same Vorell, with its encoder still turning at 500.
       EXPECT_EQ(in(bus, 1, 0), 0x32);
       EXPECT_EQ(in(bus, 1, 16), 4);
       EXPECT_EQ(in(bus, 1, 29) & 7, 0);
       EXPECT_EQ(bus.status(1).channels[0].speed, 500);
     }},
    {"UnplugTwiceRefused",
     {"unplug", "--slot", "2"},
     1,
     "",
     "slot 2 is already unplugged",
     [](SharedBackplane &bus) { bus.unplug(2); }},
    {"PlugAPluggedRefused", {"plug", "--slot", "2"}, 1, "", "slot 2 is already plugged in"},
    {"UnplugEmptyRefused", {"unplug", "--slot", "4"}, 1, "", "slot 4 holds no module"},
    // ---- speed ----
    {"SpeedNegativeWithEquals",
     {"speed", "--slot", "0", "--channel", "2", "--cps=-1500"},
     0,
     "slot 0, channel 2: -1500 counts per second",
     "",
     nullptr,
     [](SharedBackplane &bus) { EXPECT_EQ(bus.status(0).channels[2].speed, -1500); }},
    {"SpeedNegativeAsNextWord",
     {"speed", "--slot", "1", "--channel", "0", "--cps", "-7"},
     0,
     "",
     "",
     nullptr,
     [](SharedBackplane &bus) { EXPECT_EQ(bus.status(1).channels[0].speed, -7); }},
    {"SpeedOfUnpluggedRefused",
     {"speed", "--slot", "1", "--channel", "0", "--cps", "5"},
     1,
     "",
     "slot 1 is unplugged; plug it in first",
     [](SharedBackplane &bus) { bus.unplug(1); }},
    // ---- index ----
    {"IndexPulseLatchesOnAMarden",
     {"index", "--slot", "0", "--channel", "0"},
     0,
     "slot 0, channel 0: index pulse",
     "",
     [](SharedBackplane &bus) {
       // standing_marden puts in a new module, so the enable in the next line must follow it or it
       // would be lost.
       standing_marden(bus);
       out(bus, 0, 19, 1);  // index latch of channel 0 enabled
     },
     [](SharedBackplane &bus) {
       std::uint32_t value = 0;
       // The index latch stands in registers 83 to 86, lowest byte first, and is put together from
       // the top down as in external_latch. No copying write is needed before reading it.
       for (int i = 3; i >= 0; --i) value = (value << 8) | in(bus, 0, 83 + i);
       EXPECT_EQ(value, 0x01020304u);
     }},
    {"IndexPulseSetsAVorellFlag",
     {"index", "--slot", "1", "--channel", "2"},
     0,
     "",
     "",
     [](SharedBackplane &bus) { out(bus, 1, 29, 4); },
     [](SharedBackplane &bus) { EXPECT_EQ(in(bus, 1, 29), 0x44); }},
    // ---- trigger ----
    {"TriggerCapturesOnAMarden",
     {"trigger", "--slot", "0", "--input", "0"},
     0,
     "slot 0: pulse on external trigger input 0",
     "",
     standing_marden,
     [](SharedBackplane &bus) { EXPECT_EQ(external_latch(bus), 0x01020304); }},
    {"TriggerOnTheOtherInputDoesNothing",
     {"trigger", "--slot", "0", "--input", "1"},
     0,
     "",
     "",
     standing_marden,
     [](SharedBackplane &bus) { EXPECT_EQ(external_latch(bus), 0); }},
    {"TriggerOnAVorellRefused",
     {"trigger", "--slot", "1", "--input", "0"},
     1,
     "",
     "slot 1 holds a Vorell, which has no external trigger inputs"},
    // ---- bad arguments: exit 2 ----
    {"SlotOutOfRange",
     {"unplug", "--slot", "8"},
     2,
     "",
     "--slot must be an integer from 0 to 7, not \"8\""},
    {"SlotNotANumber", {"plug", "--slot", "one"}, 2, "", "--slot must be an integer"},
    {"SlotMissing", {"index", "--channel", "0"}, 2, "", "--slot is required"},
    {"ChannelOutOfRange",
     {"index", "--slot", "0", "--channel", "3"},
     2,
     "",
     "--channel must be an integer from 0 to 2"},
    {"SpeedTooFast",
     {"speed", "--slot", "0", "--channel", "0", "--cps", "1000000001"},
     2,
     "",
     "--cps must be an integer from -1000000000 to 1000000000"},
    {"SpeedMissing", {"speed", "--slot", "0", "--channel", "0"}, 2, "", "--cps is required"},
    {"InputOutOfRange",
     {"trigger", "--slot", "0", "--input", "2"},
     2,
     "",
     "--input must be 0 or 1"},
    {"GenerationUnknown",
     {"populate", "--slot", "0", "--generation", "other"},
     2,
     "",
     "--generation must be one of Marden, Vorell, not \"other\""},
    {"FirmwareOutOfRange",
     {"populate", "--slot", "0", "--generation", "vorell", "--firmware", "0x100"},
     2,
     "",
     "--firmware must be an integer from 0 to 255 (decimal or 0x-hex)"},
    {"PopulateNeedsAForm", {"populate"}, 2, "", "populate needs --default, or --slot"},
    {"PopulateDefaultWithSlot",
     {"populate", "--default", "--slot", "1"},
     2,
     "",
     "populate --default takes no --slot"},
    {"FormatUnknown",
     {"status", "--format", "xml"},
     2,
     "",
     "--format must be one of table, csv, json"},
    {"UnknownCommand", {"unpug", "--slot", "1"}, 2, "", "unknown command \"unpug\""},
    {"UnknownOption",
     {"status", "--verbose"},
     2,
     "",
     "--verbose is not an option of quillon-sim status (see quillon-sim status --help)"},
    {"ValueMissing", {"unplug", "--slot"}, 2, "", "--slot needs a value: an integer from 0 to 7"},
    {"GivenTwice",
     {"unplug", "--slot", "1", "--slot", "2"},
     2,
     "",
     "--slot may be given only once"},
    {"StrayArgument", {"plug", "--slot", "1", "2"}, 2, "", "unexpected argument \"2\""},
    {"PlusSignRefused", {"unplug", "--slot", "+1"}, 2, "", "not \"+1\""},
    {"FlagWithAWordThatIsNotOnOrOff",
     {"reset", "--force=maybe"},
     2,
     "",
     "--force must be on or off (true, false, 1, 0, on, off), not \"maybe\""},
    {"DefaultFlagTurnedOffNeedsASlot",
     {"populate", "--default=false"},
     2,
     "",
     "populate needs --default, or --slot"},
    {"FlagWithAnEmptyValue",
     {"populate", "--default="},
     2,
     "",
     "--default has an empty value, which says neither on nor off: give --default alone, or "
     "--default=off"},
    {"Version", {"--version"}, 0, "quillon-sim 3.1.0\nbackplane layout 0x2\n"},
    {"NoCommand", {}, 2, "", "(see quillon-sim --help)"},
    // ---- help ----
    {"Help", {"--help"}, 0, "Examples:\n  quillon-sim status\n"},
    {"CommandHelp", {"speed", "--help"}, 0, "--cps=-500"},
};

// Takes its parameters from kCases. The per-test state is made in the test body, so the class
// needs no members.
class QuillonSim : public ::testing::TestWithParam<SimCase> {};

// The command runs as a process of its own while setup and check open the same segment from the
// test. What check sees is therefore what the command left for other programs, not its private
// state.
TEST_P(QuillonSim, Command) {
  const SimCase &c = GetParam();
  NamedBackplane backplane;
  // Whether the command is expected to open the backplane, and so create the file. Bad arguments,
  // help and the version must not; a refused action (exit 1) does. The tests for size come before
  // args[0] and args[1] are read, so short lists are not overrun.
  const bool creates = c.code != 2 && !c.args.empty() && c.args[0] != "--help" &&
                       c.args[0] != "--version" && (c.args.size() < 2 || c.args[1] != "--help");
  if (c.setup) c.setup(*SharedBackplane::open(backplane.path));
  // The program's path comes first, as in any argument list, followed by the words of the case.
  std::vector<std::string> args{QUILLON_SIM};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // The second argument becomes QUILLON_BACKPLANE for the process, which points it at this test's
  // segment.
  const auto result = harness::run(args, backplane.path);

  EXPECT_EQ(result.code, c.code) << result.out << result.err;
  EXPECT_NE(result.out.find(c.out_has), std::string::npos) << result.out;
  if (c.code == 0) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(result.out, "");
    // rfind from position 0 matches at the beginning only, so nothing may be printed ahead of the
    // prefix.
    EXPECT_EQ(result.err.rfind("quillon-sim: error: ", 0), 0u) << result.err;
    // Exactly one line end: a refusal must not spill over into a usage text or a second message.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.err_has), std::string::npos) << result.err;
  }
  // A bad argument is found before the backplane is even opened.
  if (c.code == 2) {
    EXPECT_FALSE(exists(backplane.path));
  }
  if (creates) {
    EXPECT_TRUE(exists(backplane.path));
  }
  // Runs last, after the checks on the file's existence, because opening the segment here would
  // create it.
  if (c.check) c.check(*SharedBackplane::open(backplane.path));
}

// The name of the case becomes the last part of the test's name, so names in kCases must be unique
// and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Commands, QuillonSim, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(QuillonSimStatus, JsonHoldsEverySlotWithNumbers) {
  NamedBackplane backplane;
  // Opening a path without a segment creates one with the default modules, so slot 2 holds a
  // Vorell that can be unplugged.
  SharedBackplane::open(backplane.path)->unplug(2);
  const auto result = harness::run({QUILLON_SIM, "status", "--format", "json"}, backplane.path);
  ASSERT_EQ(result.code, 0) << result.err;
  const auto json = nlohmann::json::parse(result.out);
  EXPECT_EQ(json["backplane"], backplane.path);
  ASSERT_EQ(json["slots"].size(), 8u);
  // Each slot in the schema of quillon-cli slots (the same keys in the same
  // order for every slot, an empty one with nulls), then its encoders.
  EXPECT_EQ(json["slots"][0]["slot"], 0);
  EXPECT_EQ(json["slots"][0]["state"], "module");
  EXPECT_EQ(json["slots"][0]["generation"], "Marden");
  EXPECT_EQ(json["slots"][0]["firmware"], 0x21);
  EXPECT_EQ(json["slots"][0]["channels"][1]["speed_cps"], -300);
  // Only the type is checked, since the encoder is turning and the number depends on when the
  // command runs.
  EXPECT_TRUE(json["slots"][0]["channels"][1]["position"].is_number_integer());
  EXPECT_TRUE(json["slots"][0]["channels"][1]["encoder_position"].is_number_integer());
  EXPECT_EQ(json["slots"][2]["state"], "unplugged");
  // An unplugged slot still names its module, unlike an empty one, where generation and firmware
  // are null.
  EXPECT_EQ(json["slots"][2]["generation"], "Vorell");
  // Compares the whole object, so an extra key fails as well. Plain json ignores the order of
  // keys, which is why the order gets its own check below.
  EXPECT_EQ(json["slots"][6],
            nlohmann::json::parse(R"({"slot":6,"state":"empty","generation":null,"firmware":null,
                                      "channels":[]})"));
  // Parsed a second time as ordered_json, because plain json sorts its keys and would lose the
  // order in which they were printed.
  const auto ordered = nlohmann::ordered_json::parse(result.out);
  for (const auto &slot : ordered["slots"]) {
    std::vector<std::string> keys;
    for (const auto &item : slot.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"slot", "state", "generation", "firmware", "channels"}));
    // Does nothing for a slot with an empty channel list; the keys of the slot itself have been
    // checked by then.
    for (const auto &channel : slot["channels"]) {
      std::vector<std::string> channel_keys;
      for (const auto &item : channel.items()) channel_keys.push_back(item.key());
      EXPECT_EQ(channel_keys,
                (std::vector<std::string>{"channel", "speed_cps", "encoder_position", "position"}));
    }
  }
}

// Noise over a slot's current copy in the segment: the slot fails its
// checksum and reads as empty until it is reset.
void damage_slot(const std::string &path, int slot) {
  // Where the slot's current copy starts in the file, and its length in bytes. Opening the path
  // also creates the segment when the test has not done so yet.
  const auto [at, size] = SharedBackplane::open(path)->current_copy_range(slot);
  constexpr std::size_t kSkip = 32;  // past the slot flags, generation and firmware
  constexpr std::size_t kNoise = 64;
  // Keeps the noise inside this slot's copy, 32 + 64 = 96 bytes at least, so that no neighbour is
  // damaged. A failed ASSERT leaves only this function, so the caller has to check the damage for
  // itself.
  ASSERT_LE(kSkip + kNoise, size);
  std::vector<unsigned char> noise(kNoise, 0xA5);
  // Goes to the file directly and not through SharedBackplane, so that the stored checksum is not
  // brought up to date with the changed bytes.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // A short write counts as a failure too, as it would leave less noise than intended.
  ASSERT_EQ(::pwrite(fd, noise.data(), noise.size(), static_cast<off_t>(at + kSkip)),
            static_cast<ssize_t>(noise.size()));
  ::close(fd);
}

// An output format and the text that must appear in it for the damaged slot. The format also
// serves as the test's name.
struct DamagedCase {
  const char *format;
  const char *out_has;  // slot 2's line
};

class QuillonSimDamaged : public ::testing::TestWithParam<DamagedCase> {};

// A damaged slot is named so in every format, not shown as empty.
TEST_P(QuillonSimDamaged, StatusNamesTheSlotDamaged) {
  NamedBackplane backplane;
  damage_slot(backplane.path, 2);
  // Makes sure that the noise had its effect before the command is judged; otherwise a failure
  // below could be put down to the wrong cause.
  ASSERT_TRUE(SharedBackplane::open(backplane.path)->status(2).damaged);
  const auto result =
      harness::run({QUILLON_SIM, "status", "--format", GetParam().format}, backplane.path);
  // Damage in one slot is something for status to report and not an error of the command, so the
  // exit code stays 0.
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.out.find(GetParam().out_has), std::string::npos) << result.out;
}

// The expected texts include the line ends and the indent, which ties the word damaged to slot 2
// and not to some other slot.
INSTANTIATE_TEST_SUITE_P(
    EveryFormat, QuillonSimDamaged,
    ::testing::Values(DamagedCase{"table", "\n   2  damaged\n"},
                      DamagedCase{"csv", "\n2,damaged,,,,,,\n"},
                      DamagedCase{"json", "\"slot\": 2,\n      \"state\": \"damaged\""}),
    [](const auto &info) { return std::string(info.param.format); });

// Standard output on a full device: every command that prints says so and
// ends with exit 1, instead of reporting success.
class QuillonSimFullOutput : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(QuillonSimFullOutput, IsExit1WithOneLine) {
  NamedBackplane backplane;
  SharedBackplane::open(backplane.path);
  // The shell is there only for the redirection. In sh -c the word after the script is $0, here
  // the program, and the rest are $@; the quotes keep each argument whole. exec replaces the
  // shell, so the exit code and stderr are those of quillon-sim. Writes to /dev/full fail for lack
  // of space.
  std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", QUILLON_SIM};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  const auto result = harness::run(args, backplane.path);
  EXPECT_EQ(result.code, 1);
  // One line; a JSON object when JSON was asked for.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  // The system's own reason has to be part of the message, so the user learns why the output was
  // lost.
  EXPECT_NE(result.err.find("writing standard output failed: No space left on device"),
            std::string::npos)
      << result.err;
}

// Covers plain, JSON and CSV output, commands that change a module, and also --version and --help,
// which print without needing a backplane.
INSTANTIATE_TEST_SUITE_P(EveryPrintingCommand, QuillonSimFullOutput,
                         ::testing::Values(std::vector<std::string>{"status"},
                                           std::vector<std::string>{"status", "--format", "json"},
                                           std::vector<std::string>{"status", "--format", "csv"},
                                           std::vector<std::string>{"speed", "--slot", "0",
                                                                    "--channel", "0", "--cps", "1"},
                                           std::vector<std::string>{"unplug", "--slot", "1"},
                                           std::vector<std::string>{"--version"},
                                           std::vector<std::string>{"--help"}));

// Covers both kinds of failure, a bad argument with exit 2 and a refused backplane with exit 1.
// Parsing all of stderr as one document also shows that no plain text surrounds the object.
TEST(QuillonSimErrors, AreAJsonObjectWhenJsonIsAsked) {
  NamedBackplane backplane;
  // JSON is asked for in the same command line that is wrong, so the format has to be honoured
  // although the arguments as a whole are refused.
  const auto bad =
      harness::run({QUILLON_SIM, "status", "--format", "json", "--slot", "1"}, backplane.path);
  EXPECT_EQ(bad.code, 2);
  const auto error = nlohmann::json::parse(bad.err);
  EXPECT_EQ(error["exit_code"], 2);
  EXPECT_EQ(error["error"],
            "--slot is not an option of quillon-sim status (see quillon-sim status --help)");
  // The arguments are right this time and the refusal comes from the backplane setting. It also
  // covers the form with the equals sign.
  const auto refused = harness::run({QUILLON_SIM, "status", "--format=json"}, "private");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(nlohmann::json::parse(refused.err)["exit_code"], 1);
}

// ---- The backplane quillon-sim is given ----

struct EnvironmentCase {
  // One unusable setting of the environment variable, and the part of the error that explains it.
  const char *name;
  const char *value;  // QUILLON_BACKPLANE
  const char *err_has;
};

// One value that is understood but useless here, since a private backplane could not be seen by
// other programs, and one that is not an accepted form at all.
const EnvironmentCase kEnvironmentCases[] = {
    {"Private", "private", "QUILLON_BACKPLANE=private gives each process a backplane of its own"},
    {"Relative", "backplane", "QUILLON_BACKPLANE='backplane' is not one of"},
};

// Needs no NamedBackplane, because the command is expected to stop before it has a segment to work
// on.
class QuillonSimEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(QuillonSimEnvironment, IsRefusedWithTheReason) {
  // A command that would succeed on a default backplane, so the refusal can only be due to the
  // variable. The exit code is 1 and not 2, as the arguments themselves are correct.
  const auto result = harness::run({QUILLON_SIM, "unplug", "--slot", "1"}, GetParam().value);
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(GetParam().err_has), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Backplanes, QuillonSimEnvironment, ::testing::ValuesIn(kEnvironmentCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The refused attempts all run on the same damaged file before the forced one. They must leave it
// as it is, or the next attempt would succeed and fail its check.
TEST(QuillonSimReset, ForceReplacesASegmentThatCannotBeUsed) {
  NamedBackplane backplane;
  SharedBackplane::recreate(backplane.path);
  // Cuts a complete segment down to 100 bytes, so the file is there but too short to be used.
  ASSERT_EQ(::truncate(backplane.path.c_str(), 100), 0);

  const auto refused = harness::run({QUILLON_SIM, "status"}, backplane.path);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find(backplane.path), std::string::npos) << refused.err;
  // The error has to name the way out as well as the file, since a reset without --force does not
  // help here.
  EXPECT_NE(refused.err.find("quillon-sim reset --force"), std::string::npos) << refused.err;
  EXPECT_EQ(harness::run({QUILLON_SIM, "reset"}, backplane.path).code, 1);
  // Switching the flag off must count the same as not giving it, so the segment is still not
  // replaced.
  EXPECT_EQ(harness::run({QUILLON_SIM, "reset", "--force=off"}, backplane.path).code, 1);

  const auto forced = harness::run({QUILLON_SIM, "reset", "--force"}, backplane.path);
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(forced.out.find("new backplane segment"), std::string::npos) << forced.out;
  // The new segment can be opened and has the default modules in it, here the Marden of firmware
  // 0x21 in slot 0.
  EXPECT_EQ(SharedBackplane::open(backplane.path)->status(0).firmware, 0x21);
}

}  // namespace
