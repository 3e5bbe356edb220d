// Trigger output (Marden): first trigger position, trigger distance and its
// selector, the output enable, and the re-arm pulse after each change.
#include <climits>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "refusals.hpp"
#include "register_trace.hpp"

namespace {

using trace::byte_of;
using trace::CallOutcome;
using trace::Matches;
using trace::plus;
using trace::R;
using trace::Step;
using trace::W;

// Register offsets from the slot's base.
constexpr std::uint8_t first_position(int ch) {
  // A channel's registers sit 12 apart: channel 0 has its first position at 46 to 49, channel 1 at
  // 58 to 61, channel 2 at 70 to 73. The returned offset is that of the least significant byte.
  return static_cast<std::uint8_t>(ch * 12 + 46);
}
constexpr std::uint8_t distance(int ch) {
  // Three bytes, least significant first, directly above the four position bytes: 50 to 52 for
  // channel 0, 62 to 64 for channel 1.
  return static_cast<std::uint8_t>(ch * 12 + 50);
}
constexpr std::uint8_t control(int ch) {
  // This is distance(ch) + 3, so a fourth distance byte written by mistake would land in the
  // control register. The traces below would show it as an extra write.
  return static_cast<std::uint8_t>(ch * 12 + 53);
}
constexpr std::uint8_t kSelector = 95;  // bit ch: distance selector of channel ch

// Outputs start with these values. After a successful call a leftover sentinel fails the
// comparison, and after a refused call it proves that the output was not touched. A new table row
// must not expect a sentinel as its result.
constexpr int kSentinel = 0x5EC0DE;
constexpr unsigned char kSentinelByte = 0xA5;

// The re-arm pulse that follows a change: the control register is read, and
// with bit 0 set written with bit 0 clear and then as read.
void append_rearm(std::vector<Step> &steps, int ch, std::uint8_t value) {
  // The value must be what the register holds when the re-arm reads it, since the steps are
  // compared with the trace. 0xFF gives a read of 0xFF and writes of 0xFE and 0xFF; 0xFE gives the
  // read alone.
  steps.push_back({R, control(ch), value});
  if (value & 0x01) {
    steps.push_back({W, control(ch), static_cast<std::uint8_t>(value & 0xFE)});
    steps.push_back({W, control(ch), value});
  }
}

// Common base of the suites below, which add their own parameters to it; the plain TEST_F cases
// use it directly.
class TriggerOutput : public trace::MardenSlotFixture {};

// ---- zuk_Vorell_SetFirstTrigPosition and zuk_Vorell_GetFirstTrigPosition ----

struct PositionCase {
  const char *name;
  int position;
};
void PrintTo(const PositionCase &c, std::ostream *out) {
  *out << c.name;
}

// The four bytes of 0x12345678 all differ, so a swapped order shows. -2 is 0xFFFFFFFE and differs
// from -1 only in the last byte written, and INT_MIN has nothing but the top bit set.
const PositionCase kPositions[] = {
    {"MinusTwo", -2},
    {"Positive", 0x12345678},
    {"MostNegative", INT_MIN},
};

// The parameters are the channel, the position, and the byte that the control register holds
// before the call.
class SetFirstTrigPosition
    : public TriggerOutput,
      public ::testing::WithParamInterface<std::tuple<int, PositionCase, int>> {};

TEST_P(SetFirstTrigPosition, WritesMostSignificantFirstThenReArms) {
  const auto [ch, c, output] = GetParam();
  // The conversion to unsigned is modulo 2^32, so a negative position keeps its two's complement
  // bytes for byte_of.
  const auto value = static_cast<std::uint32_t>(c.position);
  const std::uint8_t base = first_position(ch);
  // Must come before the call, because the re-arm reads this register and its bit 0 decides
  // whether a pulse follows.
  device->set(control(ch), static_cast<std::uint8_t>(output));

  EXPECT_EQ(zuk_Vorell_SetFirstTrigPosition(kSlot, ch, c.position), 0);

  // For channel 1 and 0x12345678 this is 0x12 to register 61, 0x34 to 60, 0x56 to 59 and 0x78 to
  // 58, followed by the re-arm on 65.
  std::vector<Step> expected{{W, plus(base, 3), byte_of(value, 3)},
                             {W, plus(base, 2), byte_of(value, 2)},
                             {W, plus(base, 1), byte_of(value, 1)},
                             {W, base, byte_of(value, 0)}};
  append_rearm(expected, ch, static_cast<std::uint8_t>(output));
  EXPECT_TRUE(Matches(device->trace(), expected));
}

// 0xFF and 0xFE differ only in bit 0, so every position is tried both with the full pulse and with
// the lone read.
INSTANTIATE_TEST_SUITE_P(TriggerOutput, SetFirstTrigPosition,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(kPositions),
                                            ::testing::Values(0xFF, 0xFE)),
                         [](const auto &info) {
                           return "Channel" + std::to_string(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name +
                                  (std::get<2>(info.param) & 1 ? "_Enabled" : "_Disabled");
                         });

class GetFirstTrigPosition : public TriggerOutput,
                             public ::testing::WithParamInterface<std::tuple<int, PositionCase>> {};

// The trace must hold these four reads and nothing else: getting the position neither writes nor
// re-arms.
TEST_P(GetFirstTrigPosition, ReadsMostSignificantFirst) {
  const auto [ch, c] = GetParam();
  const auto value = static_cast<std::uint32_t>(c.position);
  const std::uint8_t base = first_position(ch);
  device->set32(base, value);
  int position = kSentinel;

  EXPECT_EQ(zuk_Vorell_GetFirstTrigPosition(kSlot, ch, &position), 0);

  // Compared as signed values, so the bytes FF FF FF FE have to come back as -2.
  EXPECT_EQ(position, c.position);
  EXPECT_TRUE(Matches(device->trace(), {{R, plus(base, 3), byte_of(value, 3)},
                                        {R, plus(base, 2), byte_of(value, 2)},
                                        {R, plus(base, 1), byte_of(value, 1)},
                                        {R, base, byte_of(value, 0)}}));
}

INSTANTIATE_TEST_SUITE_P(TriggerOutput, GetFirstTrigPosition,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(kPositions)),
                         trace::numbered_case_name("Channel"));

// ---- zuk_Vorell_SetTrigDistance ---------------------------------------------

struct DistanceWrite {
  const char *name;
  int ch;
  int selector;
  // Only the low 24 bits reach the registers: 0x01234567 is written as 23 45 67, and -1 as FF FF
  // FF.
  int distance;
  // With selector 0 the byte written is the one read, masked with 0x07 and with bit ch cleared:
  // 0xFF on channel 1 becomes 0x05. With selector 1 it is the one read with bit ch set: 0xF0 on
  // channel 1 becomes 0xF2.
  std::uint8_t selector_before;  // register 95 as read
  std::uint8_t selector_after;   // register 95 as written
  std::uint8_t output;           // trigger-output control register
};
void PrintTo(const DistanceWrite &c, std::ostream *out) {
  *out << c.name;
}

// Selector 0 keeps the other channels' bits and clears bits 3 to 7; selector
// 1 sets the channel's bit and keeps everything else.
const DistanceWrite kDistanceWrites[] = {
    {"Selector0Channel0", 0, 0, 0, 0xFF, 0x06, 0xFE},
    {"Selector0Channel1DropsBits24To31", 1, 0, 0x01234567, 0xFF, 0x05, 0xFF},
    {"Selector0Channel2", 2, 0, 0x7FFFFFFF, 0x04, 0x00, 0x01},
    {"Selector1Channel0", 0, 1, 0x000100, 0x00, 0x01, 0x00},
    {"Selector1Channel1KeepsHighBits", 1, 1, 0x00ABCDEF, 0xF0, 0xF2, 0xFE},
    {"Selector1Channel2MinusOne", 2, 1, -1, 0x01, 0x05, 0xFF},
};

class SetTrigDistance : public TriggerOutput,
                        public ::testing::WithParamInterface<DistanceWrite> {};

TEST_P(SetTrigDistance, WritesTheLow24BitsThenTheSelectorThenReArms) {
  const DistanceWrite &c = GetParam();
  const auto value = static_cast<std::uint32_t>(c.distance);
  const std::uint8_t base = distance(c.ch);
  device->set(kSelector, c.selector_before);
  device->set(control(c.ch), c.output);

  EXPECT_EQ(zuk_Vorell_SetTrigDistance(kSlot, c.ch, c.selector, c.distance), 0);

  // The selector register is shared by the three channels, so it is read before it is written. The
  // re-arm comes last, once both distance and selector are in place.
  std::vector<Step> expected{{W, plus(base, 2), byte_of(value, 2)},
                             {W, plus(base, 1), byte_of(value, 1)},
                             {W, base, byte_of(value, 0)},
                             {R, kSelector, c.selector_before},
                             {W, kSelector, c.selector_after}};
  append_rearm(expected, c.ch, c.output);
  EXPECT_TRUE(Matches(device->trace(), expected));
}

INSTANTIATE_TEST_SUITE_P(TriggerOutput, SetTrigDistance, ::testing::ValuesIn(kDistanceWrites),
                         [](const auto &info) { return std::string(info.param.name); });

// A selector other than 0 or 1 is found out only after the distance is
// written: the call fails there, with no selector write and no re-arm.
class SetTrigDistanceBadSelector : public TriggerOutput,
                                   public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(SetTrigDistanceBadSelector, FailsAfterWritingTheDistance) {
  const auto [ch, selector] = GetParam();
  const std::uint8_t base = distance(ch);
  device->set(kSelector, 0x02);
  // With bit 0 set, a re-arm that should not happen would add a read and two writes to the trace.
  device->set(control(ch), 0xFF);

  EXPECT_EQ(zuk_Vorell_SetTrigDistance(kSlot, ch, selector, 0x00123456), -1);

  // The trace ends with the read of register 95: the selector is rejected between that read and
  // the write that would follow, and the new distance stays in the registers.
  EXPECT_TRUE(Matches(
      device->trace(),
      {{W, plus(base, 2), 0x12}, {W, plus(base, 1), 0x34}, {W, base, 0x56}, {R, kSelector, 0x02}}));
  // The call fails part-way through its register accesses, so this checks that the early return
  // has let go of the driver lock as well.
  EXPECT_TRUE(trace::LockIsFree());
}

INSTANTIATE_TEST_SUITE_P(
    TriggerOutput, SetTrigDistanceBadSelector,
    ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(2, -1, INT_MAX)),
    [](const auto &info) {
      // Test names cannot hold a minus sign, so -1 becomes "Minus1". INT_MIN must stay out of the
      // values, because negating it overflows.
      const int selector = std::get<1>(info.param);
      return "Channel" + std::to_string(std::get<0>(info.param)) + "_Selector" +
             (selector < 0 ? "Minus" + std::to_string(-selector) : std::to_string(selector));
    });

// ---- zuk_Vorell_GetTrigDistance ---------------------------------------------

struct DistanceRead {
  int ch;
  std::uint32_t bytes;  // the three distance registers, most significant first
  std::uint8_t selectors;
  int selector;
};
void PrintTo(const DistanceRead &c, std::ostream *out) {
  *out << "channel " << c.ch << ", register 95 = " << int{c.selectors};
}

// The other selector bits are the opposite of the channel's own: 0xFD on channel 1 has just bit 1
// clear and must give 0, while 0x02 must give 1. A driver testing the wrong bit, or the whole
// byte, fails.
const DistanceRead kDistanceReads[] = {
    {0, 0x000000, 0xFE, 0}, {0, 0xABCDEF, 0x01, 1}, {1, 0x234567, 0x02, 1},
    {1, 0x800001, 0xFD, 0}, {2, 0xFFFFFF, 0x04, 1}, {2, 0x000102, 0xFB, 0},
};

class GetTrigDistance : public TriggerOutput, public ::testing::WithParamInterface<DistanceRead> {};

TEST_P(GetTrigDistance, ReadsTheDistanceMostSignificantFirstThenTheSelectorBit) {
  const DistanceRead &c = GetParam();
  const std::uint8_t base = distance(c.ch);
  device->set32(base, c.bytes);
  // Has to follow set32, whose fourth byte goes to this same register. If the driver took in a
  // fourth byte, 0x99 would turn up in the top of the value.
  device->set(plus(base, 3), 0x99);  // the control register above the distance
  device->set(kSelector, c.selectors);
  int selector = kSentinel;
  int value = kSentinel;

  EXPECT_EQ(zuk_Vorell_GetTrigDistance(kSlot, c.ch, &selector, &value), 0);

  EXPECT_EQ(selector, c.selector);
  // The 24 bits are not sign-extended: 0xFFFFFF reads as 16777215, so a distance of -1 does not
  // come back as -1.
  EXPECT_EQ(value, static_cast<int>(c.bytes));
  EXPECT_TRUE(Matches(device->trace(), {{R, plus(base, 2), byte_of(c.bytes, 2)},
                                        {R, plus(base, 1), byte_of(c.bytes, 1)},
                                        {R, base, byte_of(c.bytes, 0)},
                                        {R, kSelector, c.selectors}}));
}

INSTANTIATE_TEST_SUITE_P(TriggerOutput, GetTrigDistance, ::testing::ValuesIn(kDistanceReads),
                         [](const auto &info) {
                           // The channel and the register value together must be unique among the
                           // rows, since the name is built from nothing else.
                           return "Channel" + std::to_string(info.param.ch) + "_Selectors" +
                                  std::to_string(info.param.selectors);
                         });

// ---- zuk_Vorell_ConfigTriggerOut and zuk_Vorell_GetTriggerOutConfig ---------

struct EnableWrite {
  unsigned char enable;
  std::uint8_t written;  // enable OR 0xFE, written without a read first
};
void PrintTo(const EnableWrite &c, std::ostream *out) {
  *out << "enable " << int{c.enable};
}

// Any nonzero enable runs the re-arm, which then finds what was written; an
// even one has written bit 0 clear, so the re-arm writes nothing.
const EnableWrite kEnableWrites[] = {
    {1, 0xFF}, {0, 0xFE}, {2, 0xFE}, {3, 0xFF}, {0xFE, 0xFE}, {0xFF, 0xFF},
};

class ConfigTriggerOut : public TriggerOutput,
                         public ::testing::WithParamInterface<std::tuple<int, EnableWrite>> {};

TEST_P(ConfigTriggerOut, WritesTheEnableThenReArmsWhenNonzero) {
  const auto [ch, c] = GetParam();
  // Starting from zero shows that bits 1 to 7 of the written byte are set by the driver and not
  // carried over from the register.
  device->set(control(ch), 0x00);

  EXPECT_EQ(zuk_Vorell_ConfigTriggerOut(kSlot, ch, c.enable), 0);

  // The register reads back what was written.
  std::vector<Step> expected{{W, control(ch), c.written}};
  // Enable 1 gives a write of 0xFF, a read, and writes of 0xFE and 0xFF. Enable 2 gives a write of
  // 0xFE and one read. Enable 0 gives the write alone.
  if (c.enable != 0) append_rearm(expected, ch, c.written);
  EXPECT_TRUE(Matches(device->trace(), expected));
}

INSTANTIATE_TEST_SUITE_P(TriggerOutput, ConfigTriggerOut,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(kEnableWrites)),
                         [](const auto &info) {
                           return "Channel" + std::to_string(std::get<0>(info.param)) + "_Enable" +
                                  std::to_string(std::get<1>(info.param).enable);
                         });

TEST_F(TriggerOutput, GetTriggerOutConfigReportsBit0) {
  // 0xFE must report 0 and 0x01 must report 1, so the other seven bits have no say in the result.
  const struct {
    std::uint8_t control;
    unsigned char enable;
  } cases[] = {{0xFF, 1}, {0xFE, 0}, {0x01, 1}, {0x00, 0}};
  for (int ch = 0; ch < 3; ++ch) {
    for (const auto &c : cases) {
      SCOPED_TRACE("channel " + std::to_string(ch) + ", control " + std::to_string(c.control));
      device->set(control(ch), c.control);
      // One fixture serves all twelve combinations, so the accesses of the previous round have to
      // be dropped before the trace is compared.
      device->clear_trace();
      unsigned char enable = kSentinelByte;

      EXPECT_EQ(zuk_Vorell_GetTriggerOutConfig(kSlot, ch, &enable), 0);

      EXPECT_EQ(enable, c.enable);
      EXPECT_TRUE(Matches(device->trace(), {{R, control(ch), c.control}}));
    }
  }
}

// ---- Refusals ---------------------------------------------------------------

CallOutcome set_first(int slot, int ch) {
  // The second member of the outcome says whether the outputs were left untouched; a call without
  // outputs has nothing to check and passes true.
  return {zuk_Vorell_SetFirstTrigPosition(slot, ch, 100), true};
}
CallOutcome get_first(int slot, int ch) {
  int position = kSentinel;
  const int result = zuk_Vorell_GetFirstTrigPosition(slot, ch, &position);
  return {result, position == kSentinel};
}
CallOutcome get_first_null(int slot, int ch) {
  return {zuk_Vorell_GetFirstTrigPosition(slot, ch, nullptr), true};
}
CallOutcome set_distance(int slot, int ch) {
  // Selector 1 is a valid one, so a refusal here can only come from the slot or the channel.
  return {zuk_Vorell_SetTrigDistance(slot, ch, 1, 100), true};
}
// The generation test comes before anything else: -5, not the -1 of a bad
// selector, and no distance write.
CallOutcome set_distance_selector_2(int slot, int ch) {
  return {zuk_Vorell_SetTrigDistance(slot, ch, 2, 100), true};
}
CallOutcome get_distance(int slot, int ch) {
  int selector = kSentinel;
  int value = kSentinel;
  const int result = zuk_Vorell_GetTrigDistance(slot, ch, &selector, &value);
  return {result, selector == kSentinel && value == kSentinel};
}
CallOutcome get_distance_null_selector(int slot, int ch) {
  int value = kSentinel;
  const int result = zuk_Vorell_GetTrigDistance(slot, ch, nullptr, &value);
  // The pointer that is not null must be left alone too: a refused call fills in neither output.
  return {result, value == kSentinel};
}
CallOutcome get_distance_null_distance(int slot, int ch) {
  int selector = kSentinel;
  const int result = zuk_Vorell_GetTrigDistance(slot, ch, &selector, nullptr);
  return {result, selector == kSentinel};
}
CallOutcome config(int slot, int ch) {
  return {zuk_Vorell_ConfigTriggerOut(slot, ch, 1), true};
}
CallOutcome get_config(int slot, int ch) {
  unsigned char enable = kSentinelByte;
  const int result = zuk_Vorell_GetTriggerOutConfig(slot, ch, &enable);
  return {result, enable == kSentinelByte};
}
CallOutcome get_config_null(int slot, int ch) {
  return {zuk_Vorell_GetTriggerOutConfig(slot, ch, nullptr), true};
}

// The wrappers bring calls with different arguments to one signature of slot and channel, so that
// a single test body can run them all.
const trace::DriverCall kCalls[] = {
    {"SetFirstTrigPosition", set_first}, {"GetFirstTrigPosition", get_first},
    {"SetTrigDistance", set_distance},   {"SetTrigDistanceSelector2", set_distance_selector_2},
    {"GetTrigDistance", get_distance},   {"ConfigTriggerOut", config},
    {"GetTriggerOutConfig", get_config},
};
// Kept apart from kCalls because here the null pointer is the reason for refusal; these run over
// kOnMarden and not over refused_places().
const trace::DriverCall kNullOutputCalls[] = {
    {"GetFirstTrigPositionNullPosition", get_first_null},
    {"GetTrigDistanceNullSelector", get_distance_null_selector},
    {"GetTrigDistanceNullDistance", get_distance_null_distance},
    {"GetTriggerOutConfigNullEnable", get_config_null},
};

// Every refused place at once, the uninitialised slot asked about channel 1.
std::vector<trace::Where> refused_places() {
  std::vector<trace::Where> places = trace::marden_slot_refusals(1);
  places.insert(places.end(), std::begin(trace::kMardenChannelRefusals),
                std::end(trace::kMardenChannelRefusals));
  return places;
}

class TriggerOutputRefused : public trace::RefusedCallTest {};

TEST_P(TriggerOutputRefused, RejectsWithoutAnyAccessAndLeavesTheLockFree) {
  prepare(where().state);
  // With bit 0 set, a call that got as far as the re-arm would leave writes behind as well as a
  // read.
  device->set(control(0), 0xFF);
  device->set(control(1), 0xFF);
  expect_refused(call().run, where().slot, where().ch);
}

INSTANTIATE_TEST_SUITE_P(TriggerOutput, TriggerOutputRefused,
                         ::testing::Combine(::testing::ValuesIn(kCalls),
                                            ::testing::ValuesIn(refused_places())),
                         trace::refusal_name);
// A second instantiation of the same suite, so the test body above covers the null pointers too;
// its prefix must differ from the first one's.
INSTANTIATE_TEST_SUITE_P(TriggerOutputNull, TriggerOutputRefused,
                         ::testing::Combine(::testing::ValuesIn(kNullOutputCalls),
                                            ::testing::ValuesIn(trace::kOnMarden)),
                         trace::refusal_name);

}  // namespace
