// Frequency (Vorell) and input low-pass filter (Marden): exact register
// traces, results and outputs, and every refusal.
#include <climits>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "refusals.hpp"
#include "register_trace.hpp"

namespace {

using trace::byte_of;
using trace::CallOutcome;
using trace::kSlot;
using trace::Matches;
using trace::R;
using trace::W;

// Register offsets from the slot's base.
constexpr std::uint8_t kVorellFirmware = 16;
constexpr std::uint8_t period(int ch) {
  return static_cast<std::uint8_t>(ch * 4 + 17);
}
constexpr std::uint8_t filter(int ch) {
  return static_cast<std::uint8_t>(16 + ch);
}

constexpr float kSentinelFrequency = -123.5f;
constexpr int kSentinelLevel = 77;

// ---- zuk_Vorell_ReadFreq ----------------------------------------------------

struct FrequencyCase {
  const char *name;
  std::uint32_t count;
  float expected;
};

void PrintTo(const FrequencyCase &c, std::ostream *out) {
  *out << c.name;
}

const FrequencyCase kFrequencyCases[] = {
    {"Count1000", 1000, 100000.0f},
    {"Count3RoundedToSingle", 3, 33333334.0f},
    {"Count0IsPositiveInfinity", 0, std::numeric_limits<float>::infinity()},
    // The count is unsigned: all ones is 2^32 after rounding, not -1.
    {"CountAllOnesIsUnsigned", 0xFFFFFFFFu, 0.023283064365386962890625f},
    // 2^24 + 1 becomes 2^24 in single precision before the division; a
    // division in double precision would give 5.960464 (0x1.7d783ep+2).
    {"CountRoundedBeforeDividing", 0x01000001u, 5.9604644775390625f},
};

class ReadFreq : public trace::DriverSlotFixture,
                 public ::testing::WithParamInterface<std::tuple<int, FrequencyCase>> {};

TEST_P(ReadFreq, ReadsThePeriodLeastSignificantFirstAndDividesInSinglePrecision) {
  const auto [firmware, c] = GetParam();
  init_vorell(static_cast<std::uint8_t>(firmware));
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    device->set32(period(ch), c.count);
    device->clear_trace();
    float frequency = kSentinelFrequency;

    EXPECT_EQ(zuk_Vorell_ReadFreq(kSlot, ch, &frequency), 0);

    EXPECT_EQ(frequency, c.expected);
    const std::uint8_t p = period(ch);
    EXPECT_TRUE(
        Matches(device->trace(), {{R, kVorellFirmware, static_cast<std::uint8_t>(firmware)},
                                  {R, p, byte_of(c.count, 0)},
                                  {R, static_cast<std::uint8_t>(p + 1), byte_of(c.count, 1)},
                                  {R, static_cast<std::uint8_t>(p + 2), byte_of(c.count, 2)},
                                  {R, static_cast<std::uint8_t>(p + 3), byte_of(c.count, 3)}}));
  }
  EXPECT_TRUE(trace::LockIsFree());
}

INSTANTIATE_TEST_SUITE_P(FrequencyFilter, ReadFreq,
                         ::testing::Combine(::testing::Values(3, 4, 200),
                                            ::testing::ValuesIn(kFrequencyCases)),
                         trace::numbered_case_name("Firmware"));

// ---- zuk_Vorell_SetLowPassFilter --------------------------------------------

struct LevelCode {
  int level;
  std::uint8_t code;
};

// Levels 0..8 map to no bit or the single bit level - 1; larger levels wrap
// modulo 9.
void PrintTo(const LevelCode &c, std::ostream *out) {
  *out << "level " << c.level;
}

const LevelCode kLevelCodes[] = {
    {0, 0x00},  {1, 0x01},  {2, 0x02},  {3, 0x04},  {4, 0x08},
    {5, 0x10},  {6, 0x20},  {7, 0x40},  {8, 0x80},  {9, 0x00},
    {10, 0x01}, {17, 0x80}, {18, 0x00}, {26, 0x80}, {INT_MAX, 0x01},
};

class SetLowPassFilter : public trace::DriverSlotFixture,
                         public ::testing::WithParamInterface<LevelCode> {};

TEST_P(SetLowPassFilter, WritesTheLevelsCodeToTheChannelsFilterRegister) {
  const LevelCode c = GetParam();
  init_marden();
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    device->clear_trace();
    EXPECT_EQ(zuk_Vorell_SetLowPassFilter(kSlot, ch, c.level), 0);
    EXPECT_TRUE(Matches(device->trace(), {{W, filter(ch), c.code}}));
  }
}

INSTANTIATE_TEST_SUITE_P(FrequencyFilter, SetLowPassFilter, ::testing::ValuesIn(kLevelCodes),
                         [](const auto &info) {
                           return "Level" + std::to_string(static_cast<unsigned>(info.param.level));
                         });

// ---- zuk_Vorell_GetLowPassFilter --------------------------------------------

struct CodeLevel {
  std::uint8_t code;
  int level;  // kSentinelLevel: the output keeps what it held
};

void PrintTo(const CodeLevel &c, std::ostream *out) {
  *out << "code " << int{c.code};
}

const CodeLevel kCodeLevels[] = {
    {0x00, 0},
    {0x01, 1},
    {0x02, 2},
    {0x04, 3},
    {0x08, 4},
    {0x10, 5},
    {0x20, 6},
    {0x40, 7},
    {0x80, 8},
    // More than one bit set: no level of the module's, the output is left alone.
    {0x03, kSentinelLevel},
    {0x81, kSentinelLevel},
    {0x11, kSentinelLevel},
    {0xFF, kSentinelLevel},
};

class GetLowPassFilter : public trace::DriverSlotFixture,
                         public ::testing::WithParamInterface<CodeLevel> {};

TEST_P(GetLowPassFilter, ReportsTheLevelOfAKnownCodeOnly) {
  const CodeLevel c = GetParam();
  init_marden();
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    device->set(filter(ch), c.code);
    device->clear_trace();
    int level = kSentinelLevel;
    EXPECT_EQ(zuk_Vorell_GetLowPassFilter(kSlot, ch, &level), 0);
    EXPECT_EQ(level, c.level);
    EXPECT_TRUE(Matches(device->trace(), {{R, filter(ch), c.code}}));
  }
}

INSTANTIATE_TEST_SUITE_P(FrequencyFilter, GetLowPassFilter, ::testing::ValuesIn(kCodeLevels),
                         [](const auto &info) {
                           return "Code" + std::to_string(static_cast<int>(info.param.code));
                         });

// ---- Refusals ---------------------------------------------------------------

CallOutcome read_freq(int slot, int ch) {
  float frequency = kSentinelFrequency;
  const int result = zuk_Vorell_ReadFreq(slot, ch, &frequency);
  return {result, frequency == kSentinelFrequency};
}
CallOutcome read_freq_null(int slot, int ch) {
  return {zuk_Vorell_ReadFreq(slot, ch, nullptr), true};
}
CallOutcome set_filter(int slot, int ch) {
  return {zuk_Vorell_SetLowPassFilter(slot, ch, 4), true};
}
CallOutcome set_filter_minus_1(int slot, int ch) {
  return {zuk_Vorell_SetLowPassFilter(slot, ch, -1), true};
}
CallOutcome set_filter_minus_9(int slot, int ch) {
  return {zuk_Vorell_SetLowPassFilter(slot, ch, -9), true};
}
CallOutcome set_filter_int_min(int slot, int ch) {
  return {zuk_Vorell_SetLowPassFilter(slot, ch, INT_MIN), true};
}
CallOutcome get_filter(int slot, int ch) {
  int level = kSentinelLevel;
  const int result = zuk_Vorell_GetLowPassFilter(slot, ch, &level);
  return {result, level == kSentinelLevel};
}
CallOutcome get_filter_null(int slot, int ch) {
  return {zuk_Vorell_GetLowPassFilter(slot, ch, nullptr), true};
}

const auto kVorell4 = trace::Vorell(4);

// Refused with -5; the trace is what the module in the slot sees before the
// refusal.
const trace::Refusal kRefusals[] = {
    // Wrong generation, or no Init yet: nothing is touched.
    {"ReadFreqOnMarden", trace::kMarden, kSlot, 0, read_freq, {}},
    {"ReadFreqUninitialised", trace::kUninitialised, kSlot, 0, read_freq, {}},
    {"SetFilterOnVorell", kVorell4, kSlot, 0, set_filter, {}},
    {"SetFilterUninitialised", trace::kUninitialised, kSlot, 0, set_filter, {}},
    {"GetFilterOnVorell", kVorell4, kSlot, 0, get_filter, {}},
    {"GetFilterUninitialised", trace::kUninitialised, kSlot, 0, get_filter, {}},
    // Firmware too old for the frequency: only the level is read.
    {"ReadFreqFirmware2", trace::Vorell(2), kSlot, 1, read_freq, {{R, kVorellFirmware, 2}}},
    {"ReadFreqFirmware0", trace::Vorell(0), kSlot, 2, read_freq, {{R, kVorellFirmware, 0}}},
    // A negative level has no filter code.
    {"SetFilterLevelMinus1", trace::kMarden, kSlot, 0, set_filter_minus_1, {}},
    {"SetFilterLevelMinus9", trace::kMarden, kSlot, 1, set_filter_minus_9, {}},
    {"SetFilterLevelIntMin", trace::kMarden, kSlot, 2, set_filter_int_min, {}},
    // Slot, channel and output pointer, each on the generation that would
    // otherwise serve the call. Slot 259 has the low byte 3, the slot that
    // holds the module.
    {"ReadFreqSlotMinus1", kVorell4, -1, 0, read_freq, {}},
    {"ReadFreqSlot8", kVorell4, 8, 0, read_freq, {}},
    {"ReadFreqSlot259", kVorell4, 259, 0, read_freq, {}},
    {"ReadFreqChannelMinus1", kVorell4, kSlot, -1, read_freq, {}},
    {"ReadFreqChannel3", kVorell4, kSlot, 3, read_freq, {}},
    {"ReadFreqNullOutput", kVorell4, kSlot, 0, read_freq_null, {}},
    {"SetFilterSlotMinus1", trace::kMarden, -1, 0, set_filter, {}},
    {"SetFilterSlot8", trace::kMarden, 8, 0, set_filter, {}},
    {"SetFilterSlot259", trace::kMarden, 259, 0, set_filter, {}},
    {"SetFilterChannelMinus1", trace::kMarden, kSlot, -1, set_filter, {}},
    {"SetFilterChannel3", trace::kMarden, kSlot, 3, set_filter, {}},
    {"GetFilterSlotMinus1", trace::kMarden, -1, 0, get_filter, {}},
    {"GetFilterSlot8", trace::kMarden, 8, 0, get_filter, {}},
    {"GetFilterSlot259", trace::kMarden, 259, 0, get_filter, {}},
    {"GetFilterChannelMinus1", trace::kMarden, kSlot, -1, get_filter, {}},
    {"GetFilterChannel3", trace::kMarden, kSlot, 3, get_filter, {}},
    {"GetFilterNullOutput", trace::kMarden, kSlot, 0, get_filter_null, {}},
};

class Refused : public trace::RefusalFixture,
                public ::testing::WithParamInterface<trace::Refusal> {};

TEST_P(Refused, RejectsWritingNothingAndLeavesTheLockFree) {
  expect_refused(GetParam());
}

INSTANTIATE_TEST_SUITE_P(FrequencyFilter, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
