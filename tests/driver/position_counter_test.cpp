// Position counter: latch-and-read of a channel's count, the index-latch
// status a Vorell reports with it, reset, and presets held by the module
// (Marden) or by the driver (Vorell).
#define TRACE_RECORD_SLOT_LOOKUPS
#include <climits>
#include <string>

#include "register_trace.hpp"

namespace {

using trace::byte_of;
using trace::ServiceCall;
using trace::SlotState;
using trace::slot_calls::L;
using trace::slot_calls::R;
using trace::slot_calls::W;

// Registers, offsets from the slot's base.
constexpr std::uint8_t control(int ch) {
  return static_cast<std::uint8_t>(ch * 5 + 1);
}
// Count byte 0 (bits 0-7) to 3 (bits 24-31); a write of 0 to byte 0 latches.
constexpr std::uint8_t count(int ch, int byte) {
  return static_cast<std::uint8_t>(ch * 5 + 2 + byte);
}
// Marden preset byte 0 (bits 0-7) to 3 (bits 24-31).
constexpr std::uint8_t preset(int ch, int byte) {
  return static_cast<std::uint8_t>(ch * 4 + 20 + byte);
}
constexpr std::uint8_t kVorellFirmware = 16;
constexpr std::uint8_t kIndexLatch = 29;  // Vorell: enable bit ch, latched flag bit 4 + ch
constexpr std::uint8_t kGeneration = 45;

// The latch write, then the four count bytes most significant first.
std::vector<ServiceCall> latch_and_read(int ch, std::uint32_t value) {
  return {W(count(ch, 0), 0), R(count(ch, 3), byte_of(value, 3)),
          R(count(ch, 2), byte_of(value, 2)), R(count(ch, 1), byte_of(value, 1)),
          R(count(ch, 0), byte_of(value, 0))};
}

// Reset: read the control byte, write 0, write it back masked.
std::vector<ServiceCall> reset(int ch, std::uint8_t control_byte, std::uint8_t mask) {
  return {L(), R(control(ch), control_byte), W(control(ch), 0),
          W(control(ch), static_cast<std::uint8_t>(control_byte & mask))};
}

constexpr std::uint8_t kMardenConfig = 0x1F;
constexpr std::uint8_t kVorellConfig = 0x07;

class PositionTest : public trace::DriverFixture {
 protected:
  // The module's count: held, since a write of 0 latches it and stores nothing.
  void hold_count(int ch, std::uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) device->hold(count(ch, byte), byte_of(value, byte));
  }

  static std::uint32_t count_of(int ch) { return 0xF1E2D3C4u + static_cast<std::uint32_t>(ch); }
};

// ---- Read32BitEncoder ----------------------------------------------------

struct ReadCase {
  SlotState slot;
  std::uint8_t index_latch;  // register 29
  // What follows the latch-and-read, and the result for channels 0, 1, 2.
  std::vector<ServiceCall> status;
  int result[3];
};
void PrintTo(const ReadCase &c, std::ostream *out) {
  *out << trace::state_name(c.slot);
}

class Read32 : public PositionTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Read32, LatchesReadsMostSignificantFirstAndReportsStatus) {
  const ReadCase &c = GetParam();
  prepare(c.slot);
  device->set(kIndexLatch, c.index_latch);
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    hold_count(ch, count_of(ch));
    forget();
    int position = 0;
    EXPECT_EQ(zuk_Vorell_Read32BitEncoder(kSlot, ch, &position), c.result[ch]);
    EXPECT_EQ(position, static_cast<std::int32_t>(count_of(ch)));
    EXPECT_TRUE(
        trace::Matches(calls(), std::vector{L()} + latch_and_read(ch, count_of(ch)) + c.status));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Position, Read32,
    ::testing::Values(
        // A Marden reports nothing beside the count.
        ReadCase{trace::kMarden, 0x77, {}, {0, 0, 0}},
        // An uninitialised slot asks for the base again and stops there.
        ReadCase{trace::kUninitialised, 0x77, {L()}, {0, 0, 0}},
        // Below firmware level 4 a Vorell reads the level only.
        ReadCase{trace::Vorell(0), 0x77, {L(), R(kVorellFirmware, 0)}, {0, 0, 0}},
        ReadCase{trace::Vorell(3), 0x77, {L(), R(kVorellFirmware, 3)}, {0, 0, 0}},
        // From level 4: bit 0 the channel's latch-enable bit, bit 1 its
        // latched flag.
        ReadCase{
            trace::Vorell(4), 0x21, {L(), R(kVorellFirmware, 4), R(kIndexLatch, 0x21)}, {1, 2, 0}},
        ReadCase{
            trace::Vorell(4), 0x42, {L(), R(kVorellFirmware, 4), R(kIndexLatch, 0x42)}, {0, 1, 2}},
        ReadCase{
            trace::Vorell(4), 0x77, {L(), R(kVorellFirmware, 4), R(kIndexLatch, 0x77)}, {3, 3, 3}},
        ReadCase{
            trace::Vorell(4), 0x88, {L(), R(kVorellFirmware, 4), R(kIndexLatch, 0x88)}, {0, 0, 0}},
        // The level is an unsigned byte.
        ReadCase{trace::Vorell(0x80),
                 0x10,
                 {L(), R(kVorellFirmware, 0x80), R(kIndexLatch, 0x10)},
                 {2, 0, 0}},
        ReadCase{trace::Vorell(0xFF),
                 0x04,
                 {L(), R(kVorellFirmware, 0xFF), R(kIndexLatch, 0x04)},
                 {0, 0, 1}}),
    [](const auto &info) {
      return trace::state_name(info.param.slot) + "_Latch" + std::to_string(info.param.index_latch);
    });

// ---- Presets ----------------------------------------------------------------

// On a Vorell the driver adds the preset to the count, modulo 2^32.
TEST_F(PositionTest, VorellPresetIsAddedToTheCount) {
  init_vorell(3);
  struct Case {
    int preset;
    std::uint32_t count;
    int position;
  };
  const Case cases[] = {
      {INT_MAX, 1, INT_MIN},          {-1, 0, -1}, {1000, 0xFFFFFFFF, 999}, {-5, 3, -2},
      {INT_MIN, 0xFFFFFFFF, INT_MAX},
  };
  for (const Case &c : cases) {
    for (int ch = 0; ch < 3; ++ch) {
      SCOPED_TRACE(::testing::Message()
                   << "preset " << c.preset << ", count " << c.count << ", channel " << ch);
      ASSERT_EQ(zuk_Vorell_SetPresetValue(kSlot, ch, c.preset), 0);
      hold_count(ch, c.count);
      int position = 0;
      EXPECT_EQ(zuk_Vorell_Read32BitEncoder(kSlot, ch, &position), 0);
      EXPECT_EQ(position, c.position);
    }
  }
}

// Each channel has its own preset.
TEST_F(PositionTest, VorellPresetsArePerChannel) {
  init_vorell(3);
  const int presets[3] = {100, -200, 300000};
  for (int ch = 0; ch < 3; ++ch) {
    ASSERT_EQ(zuk_Vorell_SetPresetValue(kSlot, ch, presets[ch]), 0);
    hold_count(ch, 5);
  }
  for (int ch = 0; ch < 3; ++ch) {
    int position = 0;
    int value = 0;
    zuk_Vorell_Read32BitEncoder(kSlot, ch, &position);
    EXPECT_EQ(position, presets[ch] + 5) << "channel " << ch;
    EXPECT_EQ(zuk_Vorell_GetPresetValue(kSlot, ch, &value), 0);
    EXPECT_EQ(value, presets[ch]) << "channel " << ch;
  }
}

// A preset kept by the driver for a Vorell is ignored once the slot is
// detected as a Marden: the position is the module's count unchanged.
TEST_F(PositionTest, MardenIgnoresAPresetKeptFromAVorell) {
  init_vorell(4);
  for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(zuk_Vorell_SetPresetValue(kSlot, ch, 5000), 0);
  device->set(kGeneration, 1);
  ASSERT_EQ(zuk_Vorell_Init(kSlot), 0);
  for (int ch = 0; ch < 3; ++ch) {
    hold_count(ch, count_of(ch));
    int position = 0;
    EXPECT_EQ(zuk_Vorell_Read32BitEncoder(kSlot, ch, &position), 0);
    EXPECT_EQ(position, static_cast<std::int32_t>(count_of(ch))) << "channel " << ch;
  }
}

// A new Init leaves the driver's presets alone.
TEST_F(PositionTest, VorellPresetSurvivesANewInit) {
  init_vorell(3);
  ASSERT_EQ(zuk_Vorell_SetPresetValue(kSlot, 1, 1000), 0);
  ASSERT_EQ(zuk_Vorell_Init(kSlot), 0);
  hold_count(1, 7);
  int position = 0;
  zuk_Vorell_Read32BitEncoder(kSlot, 1, &position);
  EXPECT_EQ(position, 1007);
  forget();
  int value = 0;
  EXPECT_EQ(zuk_Vorell_GetPresetValue(kSlot, 1, &value), 0);
  EXPECT_EQ(value, 1000);
  EXPECT_TRUE(calls().empty());
}

struct PresetCase {
  SlotState slot;
  int value;
  std::uint8_t mask;
  bool to_module;  // written to the module's preset registers
};
void PrintTo(const PresetCase &c, std::ostream *out) {
  *out << trace::state_name(c.slot) << " " << c.value;
}

class SetPreset : public PositionTest, public ::testing::WithParamInterface<PresetCase> {};

// The preset bytes go out least significant first (Marden and uninitialised
// slot), then the channel is reset; a Vorell only resets.
TEST_P(SetPreset, WritesThePresetThenResets) {
  const PresetCase &c = GetParam();
  prepare(c.slot);
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    device->set(control(ch), 0xEB);
    forget();
    EXPECT_EQ(zuk_Vorell_SetPresetValue(kSlot, ch, c.value), 0);
    const auto v = static_cast<std::uint32_t>(c.value);
    std::vector<ServiceCall> expected;
    if (c.to_module) {
      expected = {L(), W(preset(ch, 0), byte_of(v, 0)), W(preset(ch, 1), byte_of(v, 1)),
                  W(preset(ch, 2), byte_of(v, 2)), W(preset(ch, 3), byte_of(v, 3))};
    }
    EXPECT_TRUE(trace::Matches(calls(), expected + reset(ch, 0xEB, c.mask)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Position, SetPreset,
    ::testing::Values(PresetCase{trace::kMarden, -1, kMardenConfig, true},
                      PresetCase{trace::kMarden, 0x12345678, kMardenConfig, true},
                      PresetCase{trace::kUninitialised, INT_MIN + 0x0201, kVorellConfig, true},
                      PresetCase{trace::Vorell(4), -1, kVorellConfig, false}),
    [](const auto &info) {
      return trace::state_name(info.param.slot) + "_" +
             std::to_string(static_cast<unsigned>(info.param.value));
    });

class GetPreset : public PositionTest, public ::testing::WithParamInterface<SlotState> {};

// Marden and uninitialised slot: the preset registers, most significant first.
TEST_P(GetPreset, ReadsTheModulesPresetRegisters) {
  prepare(GetParam());
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    const std::uint32_t v = 0x80402010u + static_cast<std::uint32_t>(ch);
    device->set32(preset(ch, 0), v);
    forget();
    int value = 0;
    EXPECT_EQ(zuk_Vorell_GetPresetValue(kSlot, ch, &value), 0);
    EXPECT_EQ(value, static_cast<std::int32_t>(v));
    EXPECT_TRUE(trace::Matches(
        calls(), {L(), R(preset(ch, 3), byte_of(v, 3)), R(preset(ch, 2), byte_of(v, 2)),
                  R(preset(ch, 1), byte_of(v, 1)), R(preset(ch, 0), byte_of(v, 0))}));
  }
}

INSTANTIATE_TEST_SUITE_P(Position, GetPreset,
                         ::testing::Values(trace::kMarden, trace::kUninitialised),
                         [](const auto &info) { return trace::state_name(info.param); });

// A Vorell's preset comes from the driver: nothing is asked of the service.
TEST_F(PositionTest, VorellPresetIsReadFromTheDriver) {
  init_vorell(4);
  device->set32(preset(0, 0), 0x11111111);
  int value = 77;
  EXPECT_EQ(zuk_Vorell_GetPresetValue(kSlot, 0, &value), 0);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(zuk_Vorell_SetPresetValue(kSlot, 0, -1), 0);
  forget();
  EXPECT_EQ(zuk_Vorell_GetPresetValue(kSlot, 0, &value), 0);
  EXPECT_EQ(value, -1);
  EXPECT_TRUE(trace::Matches(calls(), {}));
}

// ---- ResetEncoder -------------------------------------------------------------

struct ResetCase {
  SlotState slot;
  std::uint8_t control_byte;
  std::uint8_t mask;
};
void PrintTo(const ResetCase &c, std::ostream *out) {
  *out << trace::state_name(c.slot);
}

class Reset : public PositionTest, public ::testing::WithParamInterface<ResetCase> {};

// The control byte is read, cleared, and written back with its status bits
// cleared: five configuration bits on a Marden, three otherwise.
TEST_P(Reset, ClearsTheControlByteAndRestoresTheConfiguration) {
  const ResetCase &c = GetParam();
  prepare(c.slot);
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    device->set(control(ch), c.control_byte);
    forget();
    EXPECT_EQ(zuk_Vorell_ResetEncoder(kSlot, ch), 0);
    EXPECT_TRUE(trace::Matches(calls(), reset(ch, c.control_byte, c.mask)));
  }
}

INSTANTIATE_TEST_SUITE_P(Position, Reset,
                         ::testing::Values(ResetCase{trace::kMarden, 0xFF, kMardenConfig},
                                           ResetCase{trace::kMarden, 0xEA, kMardenConfig},
                                           ResetCase{trace::Vorell(4), 0xFF, kVorellConfig},
                                           ResetCase{trace::Vorell(4), 0xEA, kVorellConfig},
                                           ResetCase{trace::kUninitialised, 0xFF, kVorellConfig}),
                         [](const auto &info) {
                           return trace::state_name(info.param.slot) + "_" +
                                  std::to_string(info.param.control_byte);
                         });

}  // namespace
