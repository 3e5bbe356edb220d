// External trigger (Marden): mode and signal encoding of the control
// register, the latched and next positions, and the re-arm pulse.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "refusals.hpp"
#include "register_trace.hpp"

namespace {

using trace::CallOutcome;
using trace::Matches;
using trace::R;
using trace::reads_msb_first;
using trace::Step;
using trace::W;

// Register offsets from the slot's base.
constexpr std::uint8_t kExTrigControl =
    32;  // enable bit ch, mode-2 bit 4 + ch, bit 3, signal bit 7
// Four registers per channel, starting at 33, 37 and 41. The first one takes the latch write and
// also holds the lowest byte of the position.
constexpr std::uint8_t ex_trig_latch(int ch) {
  return static_cast<std::uint8_t>(ch * 4 + 33);
}
// Channels are 12 registers apart: 53, 65 and 77. The next position of the same channel starts
// directly after this register.
constexpr std::uint8_t trig_out_control(int ch) {
  return static_cast<std::uint8_t>(ch * 12 + 53);
}
// First of the position's registers, at 54, 66 and 78 for channels 0 to 2.
constexpr std::uint8_t next_position(int ch) {
  return static_cast<std::uint8_t>(ch * 12 + 54);
}

// Put in a position output before a call; finding it there afterwards shows that the call did not
// write.
constexpr int kSentinel = 0x5EC0DE;
// The same for outputs of one byte. It is none of the modes 0 to 2 nor a signal value of 0 or 1.
constexpr unsigned char kSentinelByte = 0xA5;

// The slot is a Marden from the start, so the tests on this fixture need no prepare(). Placing
// values with device->set leaves no step in the trace, which is why the expected traces hold only
// the driver's accesses.
class ExternalTrigger : public trace::MardenSlotFixture {};

// ---- zuk_Vorell_SetExTrigMode -----------------------------------------------

struct ModeWrite {
  // Also becomes the test's name, so it has to be unique in the table and made of letters, digits
  // and underscores.
  const char *name;
  int ch;
  unsigned char mode;
  std::uint8_t before;   // register 32 as read
  std::uint8_t written;  // register 32 as written
};
void PrintTo(const ModeWrite &c, std::ostream *out) {
  *out << c.name;
}

// Mode 0 clears the channel bit and bit 3; mode 1 sets the channel bit and
// clears the mode-2 bit and bit 3; mode 2 sets the channel and mode-2 bits.
// Everything else, the signal bit 7 among it, stays as read.
const ModeWrite kModeWrites[] = {
    {"Mode0Channel0KeepsSignal", 0, 0, 0x85, 0x84},
    {"Mode0Channel1KeepsMode2Bit", 1, 0, 0xFF, 0xF5},
    {"Mode0Channel2", 2, 0, 0x4C, 0x40},
    {"Mode1Channel0", 0, 1, 0x18, 0x01},
    {"Mode1Channel1", 1, 1, 0x00, 0x02},
    {"Mode1Channel2", 2, 1, 0xFF, 0xB7},
    {"Mode2Channel0KeepsBit3", 0, 2, 0x88, 0x99},
    {"Mode2Channel1", 1, 2, 0x08, 0x2A},
    {"Mode2Channel2", 2, 2, 0x00, 0x44},
};

class SetExTrigMode : public ExternalTrigger, public ::testing::WithParamInterface<ModeWrite> {};

// The encoding is a read, a change and a write, so bits of other channels survive. For mode 2 on
// channel 1, 0x08 gains 0x02 and 0x20 and becomes 0x2A. For mode 1 on channel 2, 0xFF loses 0x40
// and 0x08 and becomes 0xB7.
TEST_P(SetExTrigMode, WritesTheEncodedModeThenReadsTheRegisterAgain) {
  const ModeWrite &c = GetParam();
  device->set(kExTrigControl, c.before);

  EXPECT_EQ(zuk_Vorell_SetExTrigMode(kSlot, c.ch, c.mode), 0);

  // The register reads back what was written.
  EXPECT_TRUE(Matches(device->trace(), {{R, kExTrigControl, c.before},
                                        {W, kExTrigControl, c.written},
                                        {R, kExTrigControl, c.written}}));
}

INSTANTIATE_TEST_SUITE_P(ExternalTrigger, SetExTrigMode, ::testing::ValuesIn(kModeWrites),
                         [](const auto &info) { return std::string(info.param.name); });

// A mode-2 bit that mode 0 leaves set is not seen while the channel is off,
// and mode 1 clears it.
TEST_F(ExternalTrigger, ModeSequenceOnChannel1) {
  // Bit 3 starts set to show what each mode does with it: mode 2 keeps it (0x2A), mode 0 clears it
  // with the channel bit (0x20), and mode 1 then sets bit 1 and clears bit 5 (0x02).
  device->set(kExTrigControl, 0x08);
  // Reused for all three queries. The expected answers 2, 0 and 1 differ from step to step, so a
  // query that wrote nothing would be noticed.
  unsigned char mode = kSentinelByte;

  EXPECT_EQ(zuk_Vorell_SetExTrigMode(kSlot, 1, 2), 0);
  EXPECT_EQ(zuk_Vorell_GetExTrigMode(kSlot, 1, &mode), 0);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(zuk_Vorell_SetExTrigMode(kSlot, 1, 0), 0);
  EXPECT_EQ(zuk_Vorell_GetExTrigMode(kSlot, 1, &mode), 0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(zuk_Vorell_SetExTrigMode(kSlot, 1, 1), 0);
  EXPECT_EQ(zuk_Vorell_GetExTrigMode(kSlot, 1, &mode), 0);
  EXPECT_EQ(mode, 1);

  // Each set contributes a read, a write and a read, each query a single read, which makes the
  // twelve steps. The query after mode 0 sees 0x20, where only the mode-2 bit is left, and must
  // report 0.
  EXPECT_TRUE(Matches(device->trace(), {{R, kExTrigControl, 0x08},
                                        {W, kExTrigControl, 0x2A},
                                        {R, kExTrigControl, 0x2A},
                                        {R, kExTrigControl, 0x2A},
                                        {R, kExTrigControl, 0x2A},
                                        {W, kExTrigControl, 0x20},
                                        {R, kExTrigControl, 0x20},
                                        {R, kExTrigControl, 0x20},
                                        {R, kExTrigControl, 0x20},
                                        {W, kExTrigControl, 0x02},
                                        {R, kExTrigControl, 0x02},
                                        {R, kExTrigControl, 0x02}}));
}

// ---- zuk_Vorell_GetExTrigMode -----------------------------------------------

struct ModeRead {
  int ch;
  // Placed in register 32 before the query, with bits of other channels set in several rows to
  // show that they are ignored.
  std::uint8_t control;
  unsigned char mode;
};
void PrintTo(const ModeRead &c, std::ostream *out) {
  *out << "channel " << c.ch << ", register 32 = " << int{c.control};
}

// The channel bit comes first: 0x10 has only the mode-2 bit of channel 0 and gives 0, 0x01 gives 1
// and 0x11 gives 2. 0xEE, 0xDD and 0xBB have every bit set but the two of the channel asked for.
// 0x12 on channel 1 is mode 1, since bit 4 belongs to channel 0.
const ModeRead kModeReads[] = {
    {0, 0x00, 0}, {0, 0x10, 0}, {0, 0x01, 1}, {0, 0x11, 2}, {0, 0xEE, 0}, {1, 0x12, 1},
    {1, 0x22, 2}, {1, 0xDD, 0}, {1, 0xFF, 2}, {2, 0x34, 1}, {2, 0x44, 2}, {2, 0xBB, 0},
};

class GetExTrigMode : public ExternalTrigger, public ::testing::WithParamInterface<ModeRead> {};

TEST_P(GetExTrigMode, DecodesTheChannelAndMode2Bits) {
  const ModeRead &c = GetParam();
  device->set(kExTrigControl, c.control);
  unsigned char mode = kSentinelByte;

  EXPECT_EQ(zuk_Vorell_GetExTrigMode(kSlot, c.ch, &mode), 0);

  EXPECT_EQ(mode, c.mode);
  // The query must find its answer with one read and leave the register unwritten.
  EXPECT_TRUE(Matches(device->trace(), {{R, kExTrigControl, c.control}}));
}

INSTANTIATE_TEST_SUITE_P(ExternalTrigger, GetExTrigMode, ::testing::ValuesIn(kModeReads),
                         [](const auto &info) {
                           // The register value appears in decimal, so 0x11 on channel 0 is named
                           // Channel0_Control17. Channel and value together keep the names unique.
                           return "Channel" + std::to_string(info.param.ch) + "_Control" +
                                  std::to_string(info.param.control);
                         });

// ---- zuk_Vorell_SetExSignal and zuk_Vorell_GetExSignal ----------------------

struct SignalWrite {
  // There is no channel beside it: the signal is one bit for the whole slot.
  unsigned char signal;
  std::uint8_t before;
  std::uint8_t written;
};
void PrintTo(const SignalWrite &c, std::ostream *out) {
  *out << "signal " << int{c.signal} << ", register 32 = " << int{c.before};
}

// Two rows ask for the signal that is already there, 0x80 with 1 and 0x7F with 0. The write is
// expected even so, with the value unchanged.
const SignalWrite kSignalWrites[] = {
    {1, 0x05, 0x85}, {0, 0x85, 0x05}, {1, 0x80, 0x80}, {0, 0x7F, 0x7F}, {0, 0xFF, 0x7F},
};

class SetExSignal : public ExternalTrigger, public ::testing::WithParamInterface<SignalWrite> {};

// Unlike the mode setter, this one does not read the register again after the write.
TEST_P(SetExSignal, SetsOrClearsBit7Only) {
  const SignalWrite &c = GetParam();
  device->set(kExTrigControl, c.before);

  EXPECT_EQ(zuk_Vorell_SetExSignal(kSlot, c.signal), 0);

  EXPECT_TRUE(
      Matches(device->trace(), {{R, kExTrigControl, c.before}, {W, kExTrigControl, c.written}}));
}

INSTANTIATE_TEST_SUITE_P(ExternalTrigger, SetExSignal, ::testing::ValuesIn(kSignalWrites),
                         [](const auto &info) {
                           // The value before the call is part of the name because the same signal
                           // occurs in several rows.
                           return "Signal" + std::to_string(info.param.signal) + "_Control" +
                                  std::to_string(info.param.before);
                         });

TEST_F(ExternalTrigger, GetExSignalReportsBit7) {
  // 0x7F has every bit but 7 set and must give 0, so a test for any nonzero value in the register
  // would fail.
  const struct {
    std::uint8_t control;
    unsigned char signal;
  } cases[] = {{0x80, 1}, {0x7F, 0}, {0xFF, 1}, {0x00, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE("register 32 = " + std::to_string(c.control));
    device->set(kExTrigControl, c.control);
    // Without this the trace would still hold the reads of earlier rounds and would not match the
    // single step expected below.
    device->clear_trace();
    unsigned char signal = kSentinelByte;

    EXPECT_EQ(zuk_Vorell_GetExSignal(kSlot, &signal), 0);

    EXPECT_EQ(signal, c.signal);
    EXPECT_TRUE(Matches(device->trace(), {{R, kExTrigControl, c.control}}));
  }
}

// ---- Latched and next positions ---------------------------------------------

class Positions : public ExternalTrigger,
                  public ::testing::WithParamInterface<std::tuple<int, trace::PositionBytes>> {};

// Checks value and order together: the latch write must come before the first byte is read, or the
// bytes would not belong to the latched position. The lock must be free again once the call
// returns.
TEST_P(Positions, ExTrigLatchedPositionIsLatchedThenReadMostSignificantFirst) {
  const auto [ch, c] = GetParam();
  const std::uint8_t base = ex_trig_latch(ch);
  device->set32(base, c.bytes);
  // The latch write goes to the register that also supplies the lowest byte. If the device model
  // stored the 0, that byte would be lost and the position compared below would be wrong.
  device->hold(base, static_cast<std::uint8_t>(c.bytes));  // the latch write does not store 0
  int position = kSentinel;

  EXPECT_EQ(zuk_Vorell_ReadExTrigLatchedPosition(kSlot, ch, &position), 0);

  EXPECT_EQ(position, c.position);
  // Starts with the write of 0 to the first register; the byte reads are appended after it.
  std::vector<Step> expected{{W, base, 0x00}};
  for (const Step &step : reads_msb_first(base, c.bytes)) expected.push_back(step);
  EXPECT_TRUE(Matches(device->trace(), expected));
  EXPECT_TRUE(trace::LockIsFree());
}

// The trace must hold nothing but the reads. A write to the first register, as made for the
// latched position, would be an extra step and fail the comparison.
TEST_P(Positions, NextPositionIsReadMostSignificantFirstWithoutALatchWrite) {
  const auto [ch, c] = GetParam();
  const std::uint8_t base = next_position(ch);
  device->set32(base, c.bytes);
  int position = kSentinel;

  EXPECT_EQ(zuk_Vorell_ReadNextPosition(kSlot, ch, &position), 0);

  EXPECT_EQ(position, c.position);
  EXPECT_TRUE(Matches(device->trace(), reads_msb_first(base, c.bytes)));
  // This call has no latch write, but like the latched read it must not return with the lock held.
  EXPECT_TRUE(trace::LockIsFree());
}

// Pairs each of the three channels with each byte pattern, so the register offsets are checked for
// every channel.
INSTANTIATE_TEST_SUITE_P(ExternalTrigger, Positions,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(trace::kPositionBytes)),
                         trace::numbered_case_name("Channel"));

// ---- zuk_Vorell_ClearNextPosition -------------------------------------------

struct RearmCase {
  // Bit 0 is the enable bit; the other bits must come through the pulse unchanged.
  std::uint8_t control;  // trigger-output control register as read
  bool pulses;           // bit 0 set: written with bit 0 clear, then as read
};
void PrintTo(const RearmCase &c, std::ostream *out) {
  *out << "control " << int{c.control};
}

// 0xFF is written as 0xFE and then 0xFF, 0x01 as 0x00 and then 0x01. 0xFE and 0x00 have bit 0
// clear and cause no write, so an output that is off is not switched on by the call.
const RearmCase kRearmCases[] = {{0xFF, true}, {0xFE, false}, {0x01, true}, {0x00, false}};

class ClearNextPosition : public ExternalTrigger,
                          public ::testing::WithParamInterface<std::tuple<int, RearmCase>> {};

TEST_P(ClearNextPosition, PulsesBit0OnlyWhileTheOutputIsEnabled) {
  const auto [ch, c] = GetParam();
  const std::uint8_t control = trig_out_control(ch);
  device->set(control, c.control);

  EXPECT_EQ(zuk_Vorell_ClearNextPosition(kSlot, ch), 0);

  std::vector<Step> expected{{R, control, c.control}};
  if (c.pulses) {
    // The result of & is an int, and the braces do not allow narrowing it to the one-byte value,
    // hence the cast.
    expected.push_back({W, control, static_cast<std::uint8_t>(c.control & 0xFE)});
    // Puts back the value from the first read; the register is not read again between the two
    // writes.
    expected.push_back({W, control, c.control});
  }
  EXPECT_TRUE(Matches(device->trace(), expected));
}

INSTANTIATE_TEST_SUITE_P(ExternalTrigger, ClearNextPosition,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(kRearmCases)),
                         [](const auto &info) {
                           // Decimal again, so channel 1 with 0xFF becomes Channel1_Control255.
                           return "Channel" + std::to_string(std::get<0>(info.param)) + "_Control" +
                                  std::to_string(std::get<1>(info.param).control);
                         });

// ---- Refusals ---------------------------------------------------------------

CallOutcome set_mode(int slot, int ch) {
  // The second member tells whether the output was left alone; a call without an output reports
  // true. Mode 1 is accepted elsewhere, so a refusal comes from the slot, its state or the
  // channel.
  return {zuk_Vorell_SetExTrigMode(slot, ch, 1), true};
}
CallOutcome set_mode_3(int slot, int ch) {
  // The first value past the modes 0 to 2.
  return {zuk_Vorell_SetExTrigMode(slot, ch, 3), true};
}
// A list choice of -1 arrives as 255.
CallOutcome set_mode_minus_1(int slot, int ch) {
  return {zuk_Vorell_SetExTrigMode(slot, ch, static_cast<unsigned char>(-1)), true};
}
CallOutcome get_mode(int slot, int ch) {
  unsigned char mode = kSentinelByte;
  const int result = zuk_Vorell_GetExTrigMode(slot, ch, &mode);
  // A refused call must not write, so the sentinel still being there is what the refusal test
  // wants to see.
  return {result, mode == kSentinelByte};
}
CallOutcome get_mode_null(int slot, int ch) {
  // With a null pointer there is no output to compare, so only the result counts.
  return {zuk_Vorell_GetExTrigMode(slot, ch, nullptr), true};
}
// The channel is unnamed because the function takes none; the parameter stays so that the
// signature fits the call tables.
CallOutcome set_signal(int slot, int) {
  return {zuk_Vorell_SetExSignal(slot, 1), true};
}
CallOutcome set_signal_2(int slot, int) {
  // The first value past the signals 0 and 1.
  return {zuk_Vorell_SetExSignal(slot, 2), true};
}
CallOutcome set_signal_255(int slot, int) {
  return {zuk_Vorell_SetExSignal(slot, 255), true};
}
CallOutcome get_signal(int slot, int) {
  unsigned char signal = kSentinelByte;
  const int result = zuk_Vorell_GetExSignal(slot, &signal);
  return {result, signal == kSentinelByte};
}
CallOutcome get_signal_null(int slot, int) {
  return {zuk_Vorell_GetExSignal(slot, nullptr), true};
}
CallOutcome read_latched(int slot, int ch) {
  int position = kSentinel;
  const int result = zuk_Vorell_ReadExTrigLatchedPosition(slot, ch, &position);
  // Result and output are reported together, so a call that returns the refusal but has already
  // stored a position is still caught.
  return {result, position == kSentinel};
}
CallOutcome read_latched_null(int slot, int ch) {
  return {zuk_Vorell_ReadExTrigLatchedPosition(slot, ch, nullptr), true};
}
CallOutcome read_next(int slot, int ch) {
  int position = kSentinel;
  const int result = zuk_Vorell_ReadNextPosition(slot, ch, &position);
  return {result, position == kSentinel};
}
CallOutcome read_next_null(int slot, int ch) {
  return {zuk_Vorell_ReadNextPosition(slot, ch, nullptr), true};
}
CallOutcome clear_next(int slot, int ch) {
  return {zuk_Vorell_ClearNextPosition(slot, ch), true};
}

// Each function once, with arguments that are in order, so that a bad slot is the only thing
// wrong. A new function of this group needs a row here and, if it takes a channel, one in the next
// table too.
const trace::DriverCall kCalls[] = {
    {"SetExTrigMode", set_mode},
    {"GetExTrigMode", get_mode},
    {"SetExSignal", set_signal},
    {"GetExSignal", get_signal},
    {"ReadExTrigLatchedPosition", read_latched},
    {"ReadNextPosition", read_next},
    {"ClearNextPosition", clear_next},
};
// Leaves out SetExSignal and GetExSignal: they take no channel, so a bad one could not make them
// refuse.
const trace::DriverCall kPerChannelCalls[] = {
    {"SetExTrigMode", set_mode},
    {"GetExTrigMode", get_mode},
    {"ReadExTrigLatchedPosition", read_latched},
    {"ReadNextPosition", read_next},
    {"ClearNextPosition", clear_next},
};
// Arguments refused on a Marden, one table row per call.
const trace::DriverCall kBadArgumentCalls[] = {
    {"SetExTrigModeMode3", set_mode_3},
    {"SetExTrigModeMode255", set_mode_minus_1},
    {"SetExSignalSignal2", set_signal_2},
    {"SetExSignalSignal255", set_signal_255},
    {"GetExTrigModeNullOutput", get_mode_null},
    {"GetExSignalNullOutput", get_signal_null},
    {"ReadExTrigLatchedPositionNullOutput", read_latched_null},
    {"ReadNextPositionNullOutput", read_next_null},
};

// A suite of its own for one test body that three instantiations share: bad slots, bad channels
// and bad arguments.
class ExternalTriggerRefused : public trace::RefusedCallTest {};

TEST_P(ExternalTriggerRefused, RejectsWithoutAnyAccessAndLeavesTheLockFree) {
  // The state is part of each case and has to be in place before the call, since the refusal is to
  // be seen in that state.
  prepare(where().state);
  expect_refused(call().run, where().slot, where().ch);
}

// The three instantiations need different prefixes, as they belong to the same suite and the
// prefix is part of the test's full name.
INSTANTIATE_TEST_SUITE_P(ExternalTriggerSlot, ExternalTriggerRefused,
                         ::testing::Combine(::testing::ValuesIn(kCalls),
                                            ::testing::ValuesIn(trace::marden_slot_refusals(0))),
                         trace::refusal_name);
// Uses the shorter table, since each row must refuse when the channel is wrong.
INSTANTIATE_TEST_SUITE_P(ExternalTriggerChannel, ExternalTriggerRefused,
                         ::testing::Combine(::testing::ValuesIn(kPerChannelCalls),
                                            ::testing::ValuesIn(trace::kMardenChannelRefusals)),
                         trace::refusal_name);
// Here the place is a Marden slot the calls would accept, so the refusal can come only from the
// value or null pointer fixed in the row.
INSTANTIATE_TEST_SUITE_P(ExternalTriggerArgument, ExternalTriggerRefused,
                         ::testing::Combine(::testing::ValuesIn(kBadArgumentCalls),
                                            ::testing::ValuesIn(trace::kOnMarden)),
                         trace::refusal_name);

}  // namespace
