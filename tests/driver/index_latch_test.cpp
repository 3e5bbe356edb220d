// Index latch: the Vorell enable bits, latched flags and clear strobe, the
// Marden latched positions, and clearing on both generations.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "refusals.hpp"
#include "register_trace.hpp"

namespace {

using trace::CallOutcome;
using trace::kSlot;
using trace::Matches;
using trace::plus;
using trace::R;
using trace::W;

// Register offsets from the slot's base.
constexpr std::uint8_t kVorellFirmware = 16;
constexpr std::uint8_t kLatchControl = 29;  // Vorell: enable bit ch, latched flag 4 + ch
constexpr std::uint8_t kLatchClear = 30;    // Vorell: strobe, channel bit then 0
constexpr std::uint8_t count(int ch) {
  return static_cast<std::uint8_t>(ch * 5 + 2);
}
constexpr std::uint8_t latched_position(int ch) {
  return static_cast<std::uint8_t>(ch * 4 + 83);
}
constexpr std::uint8_t channel_bit(int ch) {
  return static_cast<std::uint8_t>(1 << ch);
}

constexpr int kSentinel = 0x5EC0DE;

// ---- zuk_Vorell_SetIndexLatchStatus -----------------------------------------

struct EnableCase {
  const char *name;
  int ch;
  int enable;
  std::uint8_t control;  // register 29 as read
  std::uint8_t written;  // register 29 as written
};
void PrintTo(const EnableCase &c, std::ostream *out) {
  *out << c.name;
}

// Other channels' enable bits stay as read; bits 3 to 7 are written as 0.
const EnableCase kEnableCases[] = {
    {"EnableChannel0", 0, 1, 0xF2, 0x03},        {"DisableChannel1", 1, 0, 0x37, 0x05},
    {"EnableChannel2By2", 2, 2, 0x00, 0x04},     {"EnableChannel1ByMinus1", 1, -1, 0x08, 0x02},
    {"DisableChannel2", 2, 0, 0xFF, 0x03},       {"DisableChannel0", 0, 0, 0x01, 0x00},
    {"EnableEnabledChannel0", 0, 1, 0x77, 0x07},
};

class SetIndexLatchStatus : public trace::DriverSlotFixture,
                            public ::testing::WithParamInterface<std::tuple<int, EnableCase>> {};

TEST_P(SetIndexLatchStatus, WritesTheEnableBitsThenStrobesTheChannelsClear) {
  const auto [firmware, c] = GetParam();
  init_vorell(static_cast<std::uint8_t>(firmware));
  device->set(kLatchControl, c.control);

  EXPECT_EQ(zuk_Vorell_SetIndexLatchStatus(kSlot, c.ch, c.enable), 0);

  EXPECT_TRUE(Matches(device->trace(), {{R, kVorellFirmware, static_cast<std::uint8_t>(firmware)},
                                        {R, kLatchControl, c.control},
                                        {W, kLatchControl, c.written},
                                        {W, kLatchClear, channel_bit(c.ch)},
                                        {W, kLatchClear, 0x00}}));
}

INSTANTIATE_TEST_SUITE_P(IndexLatch, SetIndexLatchStatus,
                         ::testing::Combine(::testing::Values(4, 200),
                                            ::testing::ValuesIn(kEnableCases)),
                         trace::numbered_case_name("Firmware"));

// ---- zuk_Vorell_GetIndexLatchStatus -----------------------------------------

struct StatusCase {
  int ch;
  std::uint8_t control;
  int latched;
  int enabled;
};
void PrintTo(const StatusCase &c, std::ostream *out) {
  *out << "channel " << c.ch << ", register 29 = " << int{c.control};
}

const StatusCase kStatusCases[] = {
    {0, 0x23, 0, 1}, {1, 0x23, 1, 1}, {2, 0x23, 0, 0}, {0, 0x10, 1, 0},
    {2, 0x44, 1, 1}, {1, 0xFD, 1, 0}, {2, 0x88, 0, 0},
};

class GetIndexLatchStatus : public trace::DriverSlotFixture,
                            public ::testing::WithParamInterface<std::tuple<int, StatusCase>> {};

TEST_P(GetIndexLatchStatus, ReportsTheChannelsLatchedFlagAndEnableBit) {
  const auto [firmware, c] = GetParam();
  init_vorell(static_cast<std::uint8_t>(firmware));
  device->set(kLatchControl, c.control);
  int latched = kSentinel;
  int enabled = kSentinel;

  EXPECT_EQ(zuk_Vorell_GetIndexLatchStatus(kSlot, c.ch, &latched, &enabled), 0);

  EXPECT_EQ(latched, c.latched);
  EXPECT_EQ(enabled, c.enabled);
  EXPECT_TRUE(Matches(device->trace(), {{R, kVorellFirmware, static_cast<std::uint8_t>(firmware)},
                                        {R, kLatchControl, c.control}}));
  EXPECT_TRUE(trace::LockIsFree());
}

INSTANTIATE_TEST_SUITE_P(IndexLatch, GetIndexLatchStatus,
                         ::testing::Combine(::testing::Values(4, 200),
                                            ::testing::ValuesIn(kStatusCases)),
                         [](const auto &info) {
                           const StatusCase &c = std::get<1>(info.param);
                           return "Firmware" + std::to_string(std::get<0>(info.param)) +
                                  "_Channel" + std::to_string(c.ch) + "_Control" +
                                  std::to_string(c.control);
                         });

// ---- zuk_Vorell_ClearLatchedIndex -------------------------------------------

class ClearLatchedIndex : public trace::DriverSlotFixture,
                          public ::testing::WithParamInterface<int> {};

TEST_P(ClearLatchedIndex, OnAVorellStrobesTheClearThenReadsThePositionUnderTheLock) {
  const int ch = GetParam();
  init_vorell(4);
  // Reads of register 29 show distinct values; the count's low byte is held
  // so that the latch write does not overwrite it.
  device->script_reads(kLatchControl, {0x71, 0x07});
  device->hold(count(ch), 0x44);
  device->set(plus(count(ch), 1), 0x33);
  device->set(plus(count(ch), 2), 0x22);
  device->set(plus(count(ch), 3), 0x11);

  EXPECT_EQ(zuk_Vorell_ClearLatchedIndex(kSlot, ch), 0);

  EXPECT_TRUE(Matches(device->trace(), {{R, kVorellFirmware, 4},
                                        {R, kLatchControl, 0x71},
                                        {W, kLatchClear, channel_bit(ch)},
                                        {W, kLatchClear, 0x00},
                                        {R, kLatchControl, 0x07},
                                        {W, count(ch), 0x00},
                                        {R, plus(count(ch), 3), 0x11},
                                        {R, plus(count(ch), 2), 0x22},
                                        {R, plus(count(ch), 1), 0x33},
                                        {R, count(ch), 0x44}}));
  EXPECT_TRUE(trace::LockIsFree());
}

TEST_P(ClearLatchedIndex, OnAMardenWritesZeroToTheLatchedPositionOnly) {
  const int ch = GetParam();
  init_marden();

  EXPECT_EQ(zuk_Vorell_ClearLatchedIndex(kSlot, ch), 0);

  EXPECT_TRUE(Matches(device->trace(), {{W, latched_position(ch), 0x00}}));
  EXPECT_EQ(bus.accesses().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(IndexLatch, ClearLatchedIndex, ::testing::Values(0, 1, 2),
                         [](const auto &info) { return "Channel" + std::to_string(info.param); });

// An uninitialised slot takes the Marden path. When nothing has asked for the
// slot's base offset since the library was loaded, the driver asks for it
// first, so the write reaches the module in that slot and nothing else; what
// ran before must not change that unless it asked for this slot's base.
struct FirstClear {
  const char *name;
  void (*before)();  // runs in a freshly loaded library, before the clear
};
void PrintTo(const FirstClear &c, std::ostream *out) {
  *out << c.name;
}

const FirstClear kFirstClears[] = {
    {"FirstCallOfTheProcess", [] {}},
    // Refused before any lookup: the slot's base is still unknown.
    {"AfterARefusedLatchedPositionRead",
     [] {
       int position = kSentinel;
       EXPECT_EQ(zuk_Vorell_ReadIndexLatchedPosition(3, 0, &position), -5);
     }},
    {"AfterRefusalsForBadArguments",
     [] {
       EXPECT_EQ(zuk_Vorell_ClearLatchedIndex(3, 3), -5);
       EXPECT_EQ(zuk_Vorell_ClearLatchedIndex(259, 0), -5);
       EXPECT_EQ(zuk_Vorell_Init(259), -5);
     }},
    // Another slot's base says nothing about this one.
    {"AfterInitOfSlot0", [] { EXPECT_EQ(zuk_Vorell_Init(0), 0); }},
    // A lookup that ends in a refusal still stores the right base.
    {"AfterARefusedFrequencyRead",
     [] {
       float frequency = 0.0f;
       EXPECT_EQ(zuk_Vorell_ReadFreq(3, 1, &frequency), -5);
     }},
};

class FirstClearLatchedIndex : public trace::DriverSlotFixture,
                               public ::testing::WithParamInterface<FirstClear> {};

TEST_P(FirstClearLatchedIndex, WritesToTheSlotsOwnModule) {
  // A Marden in slot 0 as well, watched on its own.
  auto other = std::make_shared<zuksdk::ScriptedRegisterFile>();
  other->set(0, 0x32);
  other->set(45, 1);
  zuksdk::Backplane::instance().install(0, other);
  prepare(trace::kUninitialised);

  GetParam().before();
  device->clear_trace();
  other->clear_trace();
  bus.clear();

  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(zuk_Vorell_ClearLatchedIndex(kSlot, ch), 0);
  }

  EXPECT_TRUE(Matches(device->trace(), {{W, 83, 0x00}, {W, 87, 0x00}, {W, 91, 0x00}}));
  EXPECT_TRUE(Matches(other->trace(), {}));
  const auto seen = bus.accesses();
  ASSERT_EQ(seen.size(), 3u) << "accesses outside the slot's module";
  for (const auto &access : seen) EXPECT_EQ(access.slot, kSlot);
}

INSTANTIATE_TEST_SUITE_P(IndexLatch, FirstClearLatchedIndex, ::testing::ValuesIn(kFirstClears),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- zuk_Vorell_ReadIndexLatchedPosition ------------------------------------

// Each case's bytes are registers ch*4+86 .. ch*4+83, most significant first.
class ReadIndexLatchedPosition
    : public trace::DriverSlotFixture,
      public ::testing::WithParamInterface<std::tuple<int, trace::PositionBytes>> {};

TEST_P(ReadIndexLatchedPosition, ReadsTheFourBytesMostSignificantFirst) {
  const auto [ch, c] = GetParam();
  init_marden();
  const std::uint8_t base = latched_position(ch);
  device->set32(base, c.bytes);
  int position = kSentinel;

  EXPECT_EQ(zuk_Vorell_ReadIndexLatchedPosition(kSlot, ch, &position), 0);

  EXPECT_EQ(position, c.position);
  EXPECT_TRUE(Matches(device->trace(), trace::reads_msb_first(base, c.bytes)));
  EXPECT_TRUE(trace::LockIsFree());
}

INSTANTIATE_TEST_SUITE_P(IndexLatch, ReadIndexLatchedPosition,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(trace::kPositionBytes)),
                         trace::numbered_case_name("Channel"));

// ---- Refusals ---------------------------------------------------------------

CallOutcome set_status(int slot, int ch) {
  return {zuk_Vorell_SetIndexLatchStatus(slot, ch, 1), true};
}
CallOutcome get_status(int slot, int ch) {
  int latched = kSentinel;
  int enabled = kSentinel;
  const int result = zuk_Vorell_GetIndexLatchStatus(slot, ch, &latched, &enabled);
  return {result, latched == kSentinel && enabled == kSentinel};
}
CallOutcome get_status_null_latched(int slot, int ch) {
  int enabled = kSentinel;
  const int result = zuk_Vorell_GetIndexLatchStatus(slot, ch, nullptr, &enabled);
  return {result, enabled == kSentinel};
}
CallOutcome get_status_null_enabled(int slot, int ch) {
  int latched = kSentinel;
  const int result = zuk_Vorell_GetIndexLatchStatus(slot, ch, &latched, nullptr);
  return {result, latched == kSentinel};
}
CallOutcome clear(int slot, int ch) {
  return {zuk_Vorell_ClearLatchedIndex(slot, ch), true};
}
CallOutcome read_position(int slot, int ch) {
  int position = kSentinel;
  const int result = zuk_Vorell_ReadIndexLatchedPosition(slot, ch, &position);
  return {result, position == kSentinel};
}
CallOutcome read_position_null(int slot, int ch) {
  return {zuk_Vorell_ReadIndexLatchedPosition(slot, ch, nullptr), true};
}

const auto kVorell4 = trace::Vorell(4);

// The trace is what the module in the slot sees before the refusal, the last
// column the result.
const trace::Refusal kRefusals[] = {
    // Not a Vorell: the enable and status functions fail without an access.
    {"SetStatusOnMarden", trace::kMarden, kSlot, 0, set_status, {}, -1},
    {"SetStatusUninitialised", trace::kUninitialised, kSlot, 1, set_status, {}, -1},
    {"GetStatusOnMarden", trace::kMarden, kSlot, 0, get_status, {}, -1},
    {"GetStatusUninitialised", trace::kUninitialised, kSlot, 2, get_status, {}, -1},
    // A Vorell below firmware level 4: only the level is read.
    {"SetStatusFirmware3", trace::Vorell(3), kSlot, 0, set_status, {{R, kVorellFirmware, 3}}, -5},
    {"GetStatusFirmware3", trace::Vorell(3), kSlot, 1, get_status, {{R, kVorellFirmware, 3}}, -5},
    {"ClearFirmware3", trace::Vorell(3), kSlot, 2, clear, {{R, kVorellFirmware, 3}}, -5},
    {"ClearFirmware2", trace::Vorell(2), kSlot, 0, clear, {{R, kVorellFirmware, 2}}, -5},
    // The latched position exists on a Marden only.
    {"ReadPositionOnVorell", kVorell4, kSlot, 0, read_position, {}, -5},
    {"ReadPositionUninitialised", trace::kUninitialised, kSlot, 0, read_position, {}, -5},
    // Slot, channel and output pointers, each on the generation that would
    // otherwise serve the call. Slot 259 has the low byte 3, the slot that
    // holds the module.
    {"SetStatusSlotMinus1", kVorell4, -1, 0, set_status, {}, -5},
    {"SetStatusSlot8", kVorell4, 8, 0, set_status, {}, -5},
    {"SetStatusSlot259", kVorell4, 259, 0, set_status, {}, -5},
    {"SetStatusChannelMinus1", kVorell4, kSlot, -1, set_status, {}, -5},
    {"SetStatusChannel3", kVorell4, kSlot, 3, set_status, {}, -5},
    {"GetStatusSlotMinus1", kVorell4, -1, 0, get_status, {}, -5},
    {"GetStatusSlot8", kVorell4, 8, 0, get_status, {}, -5},
    {"GetStatusSlot259", kVorell4, 259, 0, get_status, {}, -5},
    {"GetStatusChannelMinus1", kVorell4, kSlot, -1, get_status, {}, -5},
    {"GetStatusChannel3", kVorell4, kSlot, 3, get_status, {}, -5},
    {"GetStatusNullLatched", kVorell4, kSlot, 0, get_status_null_latched, {}, -5},
    {"GetStatusNullEnabled", kVorell4, kSlot, 0, get_status_null_enabled, {}, -5},
    {"ClearVorellSlotMinus1", kVorell4, -1, 0, clear, {}, -5},
    {"ClearVorellSlot8", kVorell4, 8, 0, clear, {}, -5},
    {"ClearVorellSlot259", kVorell4, 259, 0, clear, {}, -5},
    {"ClearVorellChannelMinus1", kVorell4, kSlot, -1, clear, {}, -5},
    {"ClearVorellChannel3", kVorell4, kSlot, 3, clear, {}, -5},
    {"ClearMardenSlotMinus1", trace::kMarden, -1, 0, clear, {}, -5},
    {"ClearMardenSlot8", trace::kMarden, 8, 0, clear, {}, -5},
    {"ClearMardenSlot259", trace::kMarden, 259, 0, clear, {}, -5},
    {"ClearMardenChannelMinus1", trace::kMarden, kSlot, -1, clear, {}, -5},
    {"ClearMardenChannel3", trace::kMarden, kSlot, 3, clear, {}, -5},
    {"ReadPositionSlotMinus1", trace::kMarden, -1, 0, read_position, {}, -5},
    {"ReadPositionSlot8", trace::kMarden, 8, 0, read_position, {}, -5},
    {"ReadPositionSlot259", trace::kMarden, 259, 0, read_position, {}, -5},
    {"ReadPositionChannelMinus1", trace::kMarden, kSlot, -1, read_position, {}, -5},
    {"ReadPositionChannel3", trace::kMarden, kSlot, 3, read_position, {}, -5},
    {"ReadPositionNullOutput", trace::kMarden, kSlot, 0, read_position_null, {}, -5},
};

class IndexLatchRefused : public trace::RefusalFixture,
                          public ::testing::WithParamInterface<trace::Refusal> {};

TEST_P(IndexLatchRefused, WritesNothingAndLeavesTheLockFree) {
  expect_refused(GetParam());
}

INSTANTIATE_TEST_SUITE_P(IndexLatch, IndexLatchRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
