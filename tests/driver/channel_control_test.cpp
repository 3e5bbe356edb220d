// Channel control byte: mode and inversion composed from the driver's
// shadows and written as a whole (followed by a count reset), read back into
// the shadows, and the line levels in its high bits.
#define TRACE_RECORD_SLOT_LOOKUPS
#include <climits>
#include <string>

#include "register_trace.hpp"

namespace {

using trace::ServiceCall;
using trace::SlotState;
using trace::slot_calls::L;
using trace::slot_calls::R;
using trace::slot_calls::W;

// Registers, offsets from the slot's base.
constexpr std::uint8_t control(int ch) {
  return static_cast<std::uint8_t>(ch * 5 + 1);
}
constexpr std::uint8_t kGeneration = 45;  // 1 on a Marden

// Configuration bits of the control byte that a reset writes back.
constexpr std::uint8_t kMardenConfig = 0x1F;
constexpr std::uint8_t kVorellConfig = 0x07;

std::uint8_t config_mask(SlotState s) {
  return s.kind == SlotState::Marden ? kMardenConfig : kVorellConfig;
}

// What the module answers when the reset reads the control byte back: line
// levels set beside the configuration, so the masking shows.
constexpr std::uint8_t kReadBack = 0xAD;

// The calls of a setter after its own lookups: the composed byte, then the
// reset (read back, 0, read-back byte masked to the configuration bits).
std::vector<ServiceCall> write_and_reset(int ch, std::uint8_t byte, std::uint8_t mask) {
  return {W(control(ch), byte), L(), R(control(ch), kReadBack), W(control(ch), 0),
          W(control(ch), static_cast<std::uint8_t>(kReadBack & mask))};
}

class ControlTest : public trace::DriverFixture {
 protected:
  // The byte the next setter writes first, with the shadows as they are:
  // found by setting the inversion (or the mode) to what it is asked to be.
  std::uint8_t first_write() {
    for (const auto &call : calls()) {
      if (call.call == trace::Call::Write) return call.value;
    }
    ADD_FAILURE() << "no write";
    return 0;
  }
};

// ---- SetMode and SetXOR -----------------------------------------------------

struct ComposeCase {
  SlotState slot;
  int mode, xor_value;
  std::uint8_t mode_only;  // the byte SetMode writes on a fresh channel
  std::uint8_t xor_only;   // the byte SetXOR writes on a fresh channel
  std::uint8_t both;       // the byte written once both are set
};
void PrintTo(const ComposeCase &c, std::ostream *out) {
  *out << trace::state_name(c.slot) << " mode " << c.mode << " inversion " << c.xor_value;
}

class Compose : public ControlTest, public ::testing::WithParamInterface<ComposeCase> {};

// SetMode first: a fresh channel's inversion is 0; then SetXOR keeps the mode.
TEST_P(Compose, SetModeThenSetXOR) {
  const ComposeCase &c = GetParam();
  prepare(c.slot);
  const std::uint8_t mask = config_mask(c.slot);
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    device->script_reads(control(ch), {kReadBack});
    forget();
    EXPECT_EQ(zuk_Vorell_SetMode(kSlot, ch, c.mode), 0);
    EXPECT_TRUE(trace::Matches(calls(), std::vector{L()} + write_and_reset(ch, c.mode_only, mask)));

    device->script_reads(control(ch), {kReadBack});
    forget();
    EXPECT_EQ(zuk_Vorell_SetXOR(kSlot, ch, c.xor_value), 0);
    EXPECT_TRUE(trace::Matches(calls(), std::vector{L(), L()} + write_and_reset(ch, c.both, mask)));
  }
}

// SetXOR first: a fresh channel's mode is 0; then SetMode keeps the inversion.
TEST_P(Compose, SetXORThenSetMode) {
  const ComposeCase &c = GetParam();
  prepare(c.slot);
  const std::uint8_t mask = config_mask(c.slot);
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    device->script_reads(control(ch), {kReadBack});
    forget();
    EXPECT_EQ(zuk_Vorell_SetXOR(kSlot, ch, c.xor_value), 0);
    EXPECT_TRUE(
        trace::Matches(calls(), std::vector{L(), L()} + write_and_reset(ch, c.xor_only, mask)));

    device->script_reads(control(ch), {kReadBack});
    forget();
    EXPECT_EQ(zuk_Vorell_SetMode(kSlot, ch, c.mode), 0);
    EXPECT_TRUE(trace::Matches(calls(), std::vector{L()} + write_and_reset(ch, c.both, mask)));
  }
}

// Marden: mode * 8 + inversion; otherwise mode * 2 + inversion. The parts are
// added in 8 bits, not merged bitwise, and on a Marden or an uninitialised
// slot the inversion is not range-tested: its low byte is added as it is.
INSTANTIATE_TEST_SUITE_P(
    Control, Compose,
    ::testing::Values(ComposeCase{trace::kMarden, 2, 5, 0x10, 0x05, 0x15},
                      ComposeCase{trace::kMarden, 3, 7, 0x18, 0x07, 0x1F},
                      ComposeCase{trace::kMarden, 1, 2, 0x08, 0x02, 0x0A},
                      ComposeCase{trace::kMarden, 3, 8, 0x18, 0x08, 0x20},
                      ComposeCase{trace::kMarden, 3, 255, 0x18, 0xFF, 0x17},
                      ComposeCase{trace::kMarden, 1, 0x1F2, 0x08, 0xF2, 0xFA},
                      ComposeCase{trace::kMarden, 0, -1, 0x00, 0xFF, 0xFF},
                      ComposeCase{trace::Vorell(4), 3, 1, 0x06, 0x01, 0x07},
                      ComposeCase{trace::Vorell(4), 2, 0, 0x04, 0x00, 0x04},
                      ComposeCase{trace::Vorell(0), 1, 1, 0x02, 0x01, 0x03},
                      ComposeCase{trace::kUninitialised, 3, 7, 0x06, 0x07, 0x0D},
                      ComposeCase{trace::kUninitialised, 2, 0xFF, 0x04, 0xFF, 0x03},
                      ComposeCase{trace::kUninitialised, 1, 2, 0x02, 0x02, 0x04}),
    [](const auto &info) {
      return trace::state_name(info.param.slot) + "_Mode" + std::to_string(info.param.mode) +
             "_Inversion" + std::to_string(static_cast<unsigned>(info.param.xor_value));
    });

class Rejection : public ControlTest, public ::testing::WithParamInterface<SlotState> {};

// A mode outside 0..3 is refused before anything reaches the service, and the
// mode shadow keeps what it had.
TEST_P(Rejection, SetModeOutsideZeroToThree) {
  prepare(GetParam());
  ASSERT_EQ(zuk_Vorell_SetMode(kSlot, 1, 1), 0);
  for (int mode : {4, -1, 256, 257, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    forget();
    EXPECT_EQ(zuk_Vorell_SetMode(kSlot, 1, mode), -5);
    EXPECT_TRUE(trace::Matches(calls(), {}));
  }
  forget();
  ASSERT_EQ(zuk_Vorell_SetXOR(kSlot, 1, 0), 0);
  EXPECT_EQ(first_write(), GetParam().kind == SlotState::Marden ? 0x08 : 0x02);
}

INSTANTIATE_TEST_SUITE_P(Control, Rejection,
                         ::testing::Values(trace::kUninitialised, trace::kMarden, trace::Vorell(4)),
                         [](const auto &info) { return trace::state_name(info.param); });

// On a Vorell an inversion outside 0..1 is refused after the base lookup, with
// no register access, and the inversion shadow keeps what it had.
TEST_F(ControlTest, VorellSetXOROutsideZeroToOne) {
  init_vorell(4);
  ASSERT_EQ(zuk_Vorell_SetXOR(kSlot, 2, 1), 0);
  for (int value : {2, -1, 256, 257, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(::testing::Message() << "inversion " << value);
    forget();
    EXPECT_EQ(zuk_Vorell_SetXOR(kSlot, 2, value), -5);
    EXPECT_TRUE(trace::Matches(calls(), {L()}));
  }
  forget();
  ASSERT_EQ(zuk_Vorell_SetMode(kSlot, 2, 0), 0);
  EXPECT_EQ(first_write(), 0x01);
}

// ---- Shadows ------------------------------------------------------------------

struct ReinitCase {
  std::string name;
  SlotState before;
  bool marden_after;
  std::uint8_t written;  // SetXOR(1) after SetMode(3) and a new Init
};
void PrintTo(const ReinitCase &c, std::ostream *out) {
  *out << c.name;
}

class ShadowAcrossInit : public ControlTest, public ::testing::WithParamInterface<ReinitCase> {};

// A new Init keeps the mode shadow; the byte is composed for the generation
// detected last.
TEST_P(ShadowAcrossInit, ModeSurvivesANewInit) {
  const ReinitCase &c = GetParam();
  prepare(c.before);
  ASSERT_EQ(zuk_Vorell_SetMode(kSlot, 0, 3), 0);
  device->set(kGeneration, c.marden_after ? 1 : 0);
  ASSERT_EQ(zuk_Vorell_Init(kSlot), 0);
  forget();
  ASSERT_EQ(zuk_Vorell_SetXOR(kSlot, 0, 1), 0);
  EXPECT_EQ(first_write(), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Control, ShadowAcrossInit,
    ::testing::Values(ReinitCase{"MardenToMarden", trace::kMarden, true, 0x19},
                      ReinitCase{"VorellToVorell", trace::Vorell(4), false, 0x07},
                      ReinitCase{"MardenToVorell", trace::kMarden, false, 0x07},
                      ReinitCase{"UninitialisedToMarden", trace::kUninitialised, true, 0x19}),
    [](const auto &info) { return info.param.name; });

// The shadows are per channel.
TEST_F(ControlTest, ShadowsArePerChannel) {
  init_marden();
  ASSERT_EQ(zuk_Vorell_SetMode(kSlot, 0, 3), 0);
  ASSERT_EQ(zuk_Vorell_SetXOR(kSlot, 1, 6), 0);
  forget();
  ASSERT_EQ(zuk_Vorell_SetXOR(kSlot, 2, 1), 0);
  EXPECT_EQ(first_write(), 0x01);
  forget();
  ASSERT_EQ(zuk_Vorell_SetMode(kSlot, 1, 1), 0);
  EXPECT_EQ(first_write(), 0x0E);
}

// ---- GetMode and GetXOR ---------------------------------------------------------

struct ReadBackCase {
  SlotState slot;
  std::uint8_t control_byte;
  int mode, xor_value;
};
void PrintTo(const ReadBackCase &c, std::ostream *out) {
  *out << trace::state_name(c.slot) << " control " << int{c.control_byte};
}

class ReadBack : public ControlTest, public ::testing::WithParamInterface<ReadBackCase> {};

// Each getter reads the control byte once and stores what it found in its
// shadow, which the next setter of the other half composes with.
TEST_P(ReadBack, GettersReadTheControlByteIntoTheShadows) {
  const ReadBackCase &c = GetParam();
  prepare(c.slot);
  const bool marden = c.slot.kind == SlotState::Marden;
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    device->set(control(ch), c.control_byte);
    forget();
    int mode = -1;
    EXPECT_EQ(zuk_Vorell_GetMode(kSlot, ch, &mode), 0);
    EXPECT_EQ(mode, c.mode);
    EXPECT_TRUE(trace::Matches(calls(), {L(), R(control(ch), c.control_byte)}));
    forget();
    ASSERT_EQ(zuk_Vorell_SetXOR(kSlot, ch, 0), 0);
    EXPECT_EQ(first_write(), c.mode * (marden ? 8 : 2)) << "mode shadow";

    device->set(control(ch), c.control_byte);
    forget();
    int value = -1;
    EXPECT_EQ(zuk_Vorell_GetXOR(kSlot, ch, &value), 0);
    EXPECT_EQ(value, c.xor_value);
    EXPECT_TRUE(trace::Matches(calls(), {L(), R(control(ch), c.control_byte)}));
    forget();
    ASSERT_EQ(zuk_Vorell_SetMode(kSlot, ch, 0), 0);
    EXPECT_EQ(first_write(), c.xor_value) << "inversion shadow";
  }
}

// Marden: mode in bits 3-4, inversion in bits 0-2. Otherwise: mode in bits
// 1-2, inversion in bit 0.
INSTANTIATE_TEST_SUITE_P(Control, ReadBack,
                         ::testing::Values(ReadBackCase{trace::kMarden, 0xFF, 3, 7},
                                           ReadBackCase{trace::kMarden, 0x15, 2, 5},
                                           ReadBackCase{trace::kMarden, 0xE8, 1, 0},
                                           ReadBackCase{trace::kMarden, 0x06, 0, 6},
                                           ReadBackCase{trace::Vorell(4), 0x05, 2, 1},
                                           ReadBackCase{trace::Vorell(4), 0xFE, 3, 0},
                                           ReadBackCase{trace::Vorell(4), 0xF9, 0, 1},
                                           ReadBackCase{trace::kUninitialised, 0x1B, 1, 1},
                                           ReadBackCase{trace::kUninitialised, 0x1C, 2, 0}),
                         [](const auto &info) {
                           return trace::state_name(info.param.slot) + "_" +
                                  std::to_string(info.param.control_byte);
                         });

// ---- GetLineStatus and GetIndex -----------------------------------------------

struct LineCase {
  SlotState slot;
  std::uint8_t control_byte;
  int a, b, z;
};
void PrintTo(const LineCase &c, std::ostream *out) {
  *out << trace::state_name(c.slot) << " control " << int{c.control_byte};
}

class Lines : public ControlTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Lines, LineStatusReadsTheControlByteOnce) {
  const LineCase &c = GetParam();
  prepare(c.slot);
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    device->set(control(ch), c.control_byte);
    forget();
    int a = -1, b = -1, z = -1;
    EXPECT_EQ(zuk_Vorell_GetLineStatus(kSlot, ch, &a, &b, &z), 0);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(z, c.z);
    EXPECT_TRUE(trace::Matches(calls(), {L(), R(control(ch), c.control_byte)}));
  }
}

TEST_P(Lines, IndexReadsTheControlByteOnce) {
  const LineCase &c = GetParam();
  prepare(c.slot);
  for (int ch = 0; ch < 3; ++ch) {
    SCOPED_TRACE(::testing::Message() << "channel " << ch);
    device->set(control(ch), c.control_byte);
    forget();
    int z = -1;
    EXPECT_EQ(zuk_Vorell_GetIndex(kSlot, ch, &z), 0);
    EXPECT_EQ(z, c.z);
    EXPECT_TRUE(trace::Matches(calls(), {L(), R(control(ch), c.control_byte)}));
  }
}

// Marden: A bit 5, B bit 6, Z bit 7. Otherwise: A bit 3, B bit 4, Z bit 5.
INSTANTIATE_TEST_SUITE_P(
    Control, Lines,
    ::testing::Values(
        LineCase{trace::kMarden, 0xE0, 1, 1, 1}, LineCase{trace::kMarden, 0x20, 1, 0, 0},
        LineCase{trace::kMarden, 0x40, 0, 1, 0}, LineCase{trace::kMarden, 0x80, 0, 0, 1},
        LineCase{trace::kMarden, 0x1F, 0, 0, 0}, LineCase{trace::Vorell(4), 0xE0, 0, 0, 1},
        LineCase{trace::Vorell(4), 0x08, 1, 0, 0}, LineCase{trace::Vorell(4), 0x10, 0, 1, 0},
        LineCase{trace::Vorell(4), 0xC7, 0, 0, 0}, LineCase{trace::kUninitialised, 0x38, 1, 1, 1},
        LineCase{trace::kUninitialised, 0xC0, 0, 0, 0}),
    [](const auto &info) {
      return trace::state_name(info.param.slot) + "_" + std::to_string(info.param.control_byte);
    });

}  // namespace
