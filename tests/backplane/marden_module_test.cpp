// The Marden emulator through the three service functions, on a manual clock.
#include "zuksdk/emu/marden_module.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service_bus.hpp"

namespace {

using namespace std::chrono_literals;
using zuksdk::emu::MardenModule;

// Register map, written out here on purpose.
constexpr int kModuleId = 0;
constexpr int kFilter0 = 16;
constexpr int kIndexLatchEnable = 19;
constexpr int kExTrigControl = 32;
constexpr int kGeneration = 45;
constexpr int kFirmware = 82;
constexpr int kDistanceSelector = 95;
int preset_reg(int ch) {
  return ch * 4 + 20;
}
int ex_latch_reg(int ch) {
  return ch * 4 + 33;
}
int first_trig_reg(int ch) {
  return ch * 12 + 46;
}
int distance_reg(int ch) {
  return ch * 12 + 50;
}
int trig_control_reg(int ch) {
  return ch * 12 + 53;
}
int next_reg(int ch) {
  return ch * 12 + 54;
}
int index_latched_reg(int ch) {
  return ch * 4 + 83;
}

constexpr std::uint8_t kConfigMask = 0x1F;
constexpr std::uint8_t kLineA = 0x20, kLineB = 0x40, kLineZ = 0x80;

class Marden : public bus::ModuleFixture<MardenModule> {
 protected:
  std::int32_t next_position(int ch) const {
    return static_cast<std::int32_t>(bus::read32_msb_first(kSlot, next_reg(ch)));
  }
  std::int32_t index_latched(int ch) const {
    return static_cast<std::int32_t>(bus::read32_msb_first(kSlot, index_latched_reg(ch)));
  }
  std::int32_t ex_latched(int ch) const {
    out(ex_latch_reg(ch), 0);
    return static_cast<std::int32_t>(bus::read32_msb_first(kSlot, ex_latch_reg(ch)));
  }
  void set_preset(int ch, std::int32_t value) const {
    bus::write_le(kSlot, preset_reg(ch), static_cast<std::uint32_t>(value));
  }
  void arm_trigger(int ch, std::int32_t first, std::uint32_t distance) const {
    bus::write_le(kSlot, first_trig_reg(ch), static_cast<std::uint32_t>(first));
    bus::write_le(kSlot, distance_reg(ch), distance, 3);
    out(trig_control_reg(ch), 0xFE);
    out(trig_control_reg(ch), 0xFF);
  }
};

TEST_F(Marden, IdentifiesItselfAndIgnoresWritesToIdentification) {
  install(std::make_shared<MardenModule>(clock, 0x35));
  for (int reg : {kModuleId, kGeneration, kFirmware}) out(reg, 0x00);
  EXPECT_EQ(in(kModuleId), 0x32);
  EXPECT_EQ(in(kGeneration), 1);
  EXPECT_EQ(in(kFirmware), 0x35);
  install(std::make_shared<MardenModule>(clock));
  EXPECT_EQ(in(kFirmware), 0x21);
}

TEST_F(Marden, PowersUpWithEverythingClear) {
  module->set_speed(0, 500);
  clock->advance(1s);
  module->power_up_reset();
  for (int reg = 1; reg < 96; ++reg) {
    if (reg == kGeneration || reg == kFirmware) continue;
    // Control bytes show live line levels; everything else reads 0.
    const std::uint8_t mask = (reg == 1 || reg == 6 || reg == 11) ? kConfigMask : 0xFF;
    EXPECT_EQ(in(reg)&mask, 0) << "register " << reg;
  }
  EXPECT_EQ(count(0), 0);
}

TEST_F(Marden, CountFollowsTheEncoderOverTime) {
  module->set_speed(0, 1000);
  module->set_speed(1, -250);
  module->set_speed(2, 3);
  clock->advance(1500ms);
  EXPECT_EQ(count(0), 1500);
  EXPECT_EQ(count(1), -375);
  EXPECT_EQ(count(2), 4);  // 4.5 counts: only whole edges count
  clock->advance(500ms);
  EXPECT_EQ(count(0), 2000);
}

TEST_F(Marden, CountRegistersHoldTheLatchedValueUntilTheNextLatch) {
  module->set_speed(0, 1000);
  clock->advance(1s);
  EXPECT_EQ(count(0), 1000);
  clock->advance(1s);
  EXPECT_EQ(bus::read32_msb_first(kSlot, bus::count_reg(0)), 1000u);
  out(bus::count_reg(0), 0x55);  // only a write of 0 latches
  out(bus::count_reg(0) + 1, 0);
  EXPECT_EQ(bus::read32_msb_first(kSlot, bus::count_reg(0)), 1000u);
  EXPECT_EQ(count(0), 2000);
}

// Counts for a sequence of instant turns, from position 0, per mode and
// inversion field (bit 0 A, bit 1 B, bit 2 Z).
struct CountingCase {
  const char *name;
  int mode;
  int inversion;
  std::vector<std::int64_t> turns;
  std::vector<std::int32_t> counts;  // after each turn
};

class MardenCounting : public Marden, public ::testing::WithParamInterface<CountingCase> {};

TEST_P(MardenCounting, CountsTheEdgesItsModeSelects) {
  const CountingCase &c = GetParam();
  const int ch = 1;
  out(bus::control_reg(ch), static_cast<std::uint8_t>(c.mode << 3 | c.inversion));
  bus::reset_sequence(kSlot, ch, kConfigMask);
  ASSERT_EQ(in(bus::control_reg(ch)) & kConfigMask, c.mode << 3 | c.inversion);
  for (std::size_t i = 0; i < c.turns.size(); ++i) {
    module->turn_by(ch, c.turns[i]);
    EXPECT_EQ(count(ch), c.counts[i]) << "after turn " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(ModesAndInversion, MardenCounting,
                         ::testing::Values(
                             // x4: every edge, with direction.
                             CountingCase{"x4", 0, 0, {1, 1, 38, -60}, {1, 2, 40, -20}},
                             // x1: the rising edge of A going forward (0 -> 1), the same edge back.
                             CountingCase{"x1", 1, 0, {1, 3, 1, 36, -40, -1}, {1, 1, 2, 11, 1, 0}},
                             // x2: both edges of A.
                             CountingCase{"x2", 2, 0, {1, 1, 1, 37, -80}, {1, 1, 2, 20, -20}},
                             // Pulse counting: rising edges of A, always up.
                             CountingCase{"pulse", 3, 0, {1, 39, -40, -40}, {1, 10, 20, 30}},
                             // Inverting A or B reverses the direction, both keep it, Z does not
                             // touch counting.
                             CountingCase{"x4_invA", 0, 1, {40}, {-40}},
                             CountingCase{"x4_invB", 0, 2, {40}, {-40}},
                             CountingCase{"x4_invAB", 0, 3, {40}, {40}},
                             CountingCase{"x4_invZ", 0, 4, {40}, {40}},
                             CountingCase{"x1_invA", 1, 1, {40, -80}, {-10, 10}},
                             CountingCase{"x2_invAB", 2, 3, {40}, {20}},
                             // Inverted A rises where A falls (entering phase 0 from phase 1), so
                             // pulse counting going backwards counts there.
                             CountingCase{"pulse_invA", 3, 1, {-1, -3, -40}, {0, 1, 11}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Marden, ControlWriteOfZeroLoadsThePresetAndTheResetKeepsTheConfiguration) {
  module->set_speed(2, 100);
  clock->advance(5s);
  out(bus::control_reg(2), 0x15);  // mode 2, inversion 5: a write that is not 0 keeps the count
  EXPECT_EQ(count(2), 500);

  bus::reset_sequence(kSlot, 2, kConfigMask);  // no preset: back to 0
  EXPECT_EQ(count(2), 0);
  EXPECT_EQ(in(bus::control_reg(2)) & kConfigMask, 0x15);

  set_preset(2, -123456);
  bus::reset_sequence(kSlot, 2, kConfigMask);
  EXPECT_EQ(count(2), -123456);
  out(bus::control_reg(2), 0x00);  // mode 0 now: x4 from the preset
  clock->advance(1s);
  EXPECT_EQ(count(2), -123456 + 100);
  EXPECT_EQ(static_cast<std::int32_t>(bus::read32_msb_first(kSlot, preset_reg(2))), -123456);
}

struct LineCase {
  const char *name;
  std::int64_t position;
  int inversion;
  std::uint8_t lines;  // A, B, Z status bits expected
};

class MardenLines : public Marden, public ::testing::WithParamInterface<LineCase> {};

TEST_P(MardenLines, ControlByteShowsTheLinesAsTheChannelSeesThem) {
  const LineCase &c = GetParam();
  module->set_counts_per_revolution(0, 400);
  out(bus::control_reg(0), static_cast<std::uint8_t>(0x08 | c.inversion));  // mode 1
  module->set_position(0, c.position);
  EXPECT_EQ(in(bus::control_reg(0)), (0x08 | c.inversion) | c.lines);
  EXPECT_EQ(count(0), 0);  // setting the position does not count
}

INSTANTIATE_TEST_SUITE_P(
    Phases, MardenLines,
    ::testing::Values(LineCase{"at0", 0, 0, kLineZ}, LineCase{"at1", 1, 0, kLineA},
                      LineCase{"at2", 2, 0, kLineA | kLineB}, LineCase{"at3", 3, 0, kLineB},
                      LineCase{"at4", 4, 0, 0}, LineCase{"at400", 400, 0, kLineZ},
                      LineCase{"atMinus400", -400, 0, kLineZ}, LineCase{"atMinus1", -1, 0, kLineB},
                      LineCase{"at401", 401, 0, kLineA},
                      LineCase{"at0_invABZ", 0, 7, kLineA | kLineB},
                      LineCase{"at2_invA", 2, 1, kLineB}, LineCase{"at2_invB", 2, 2, kLineA},
                      LineCase{"at5_invZ", 5, 4, kLineA | kLineZ}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Marden, IndexLatchedPositionCapturesTheCountAtEachIndexWhileEnabled) {
  module->set_counts_per_revolution(0, 1000);
  module->set_counts_per_revolution(1, 1000);
  set_preset(0, 100);
  bus::reset_sequence(kSlot, 0, kConfigMask);  // count = 100 + position
  out(kIndexLatchEnable, 0x01);                // channel 0 only
  module->set_speed(0, 1000);
  module->set_speed(1, 1000);

  clock->advance(2500ms);  // marks at 1000 and 2000: the latest wins
  EXPECT_EQ(index_latched(0), 2100);
  EXPECT_EQ(index_latched(1), 0);

  out(index_latched_reg(0) + 1, 0);  // only a write of 0 to the lowest byte clears
  out(index_latched_reg(0), 1);
  EXPECT_EQ(index_latched(0), 2100);
  out(index_latched_reg(0), 0);
  EXPECT_EQ(index_latched(0), 0);

  clock->advance(600ms);  // mark at 3000
  EXPECT_EQ(index_latched(0), 3100);

  module->set_speed(0, -1000);  // backwards into the mark at 2000
  clock->advance(1200ms);
  EXPECT_EQ(index_latched(0), 2100);

  module->set_speed(0, 0);
  module->turn_by(0, 5);
  module->fire_index_pulse(0);  // a pulse off the mark latches the count now
  EXPECT_EQ(index_latched(0), count(0));
  EXPECT_EQ(count(0), 1900 + 100 + 5);
}

TEST_F(Marden, IndexLatchedPositionReadsAsOneValueWhileItChanges) {
  out(kIndexLatchEnable, 0x07);
  module->turn_by(0, 0x1FF);
  module->fire_index_pulse(0);
  EXPECT_EQ(in(index_latched_reg(0) + 3), 0x00);  // top byte first: snapshot
  module->turn_by(0, 1);
  module->fire_index_pulse(0);  // now 0x200
  EXPECT_EQ(in(index_latched_reg(0) + 2), 0x00);
  EXPECT_EQ(in(index_latched_reg(0) + 1), 0x01);
  EXPECT_EQ(in(index_latched_reg(0) + 0), 0xFF);
  EXPECT_EQ(index_latched(0), 0x200);
}

TEST_F(Marden, ExternalTriggerMode1KeepsTheLatestPulseMode2TheFirstAfterReArming) {
  out(kExTrigControl, 0x01 | 0x02 | 0x20);  // ch0 mode 1, ch1 mode 2, ch2 off; input 0
  for (int ch = 0; ch < 3; ++ch) module->turn_by(ch, 100);
  module->fire_external_trigger(0);
  for (int ch = 0; ch < 3; ++ch) module->turn_by(ch, 100);
  module->fire_external_trigger(0);

  // Before the write of 0 the latch registers still hold the old value.
  EXPECT_EQ(bus::read32_msb_first(kSlot, ex_latch_reg(0)), 0u);
  EXPECT_EQ(ex_latched(0), 200);
  EXPECT_EQ(ex_latched(1), 100);
  EXPECT_EQ(ex_latched(2), 0);

  // The write of 0 re-armed mode 2.
  for (int ch = 0; ch < 3; ++ch) module->turn_by(ch, 100);
  module->fire_external_trigger(0);
  module->turn_by(1, 100);
  module->fire_external_trigger(0);
  EXPECT_EQ(ex_latched(1), 300);
  EXPECT_EQ(ex_latched(1), 300);  // nothing new captured: reads the same again
}

TEST_F(Marden, ExternalTriggerListensOnlyToTheSelectedInput) {
  module->turn_by(0, 10);
  out(kExTrigControl, 0x01);  // input 0
  module->fire_external_trigger(1);
  EXPECT_EQ(ex_latched(0), 0);
  module->fire_external_trigger(0);
  EXPECT_EQ(ex_latched(0), 10);

  module->turn_by(0, 10);
  out(kExTrigControl, 0x81);  // input 1
  module->fire_external_trigger(0);
  EXPECT_EQ(ex_latched(0), 10);
  module->fire_external_trigger(1);
  EXPECT_EQ(ex_latched(0), 20);
}

TEST_F(Marden, PeriodicTriggerPulsesCaptureTheCountAtTheirOwnTime) {
  module->set_external_trigger_period(0, 1s);  // pulses at +1 s, +2 s, ...
  module->set_external_trigger_period(1, 700ms);
  out(kExTrigControl, 0x01 | 0x02 | 0x20);  // ch0 mode 1, ch1 mode 2
  module->set_speed(0, 1000);
  module->set_speed(1, 1000);
  clock->advance(2500ms);
  EXPECT_EQ(ex_latched(0), 2000);  // the pulse at 2 s
  EXPECT_EQ(ex_latched(1), 1000);  // the first pulse, at 1 s
  clock->advance(1s);
  EXPECT_EQ(ex_latched(1), 3000);  // re-armed at 2.5 s: the pulse at 3 s

  out(kExTrigControl, 0x81);  // input 1: pulses at 0.7 s, 1.4 s, ... 3.5 s, 4.2 s
  clock->advance(1s);
  EXPECT_EQ(ex_latched(0), 4200);
}

TEST_F(Marden, TriggerUnitMovesTheNextPositionOnEachTimeTheCountReachesIt) {
  arm_trigger(0, 100, 50);
  EXPECT_EQ(next_position(0), 100);
  module->turn_by(0, 99);
  EXPECT_EQ(next_position(0), 100);
  module->turn_by(0, 1);  // reaches 100
  EXPECT_EQ(next_position(0), 150);
  module->set_speed(0, 1000);
  clock->advance(120ms);  // count 220: passes 150 and 200
  EXPECT_EQ(next_position(0), 250);
  EXPECT_EQ(module->trigger_output_pulses(0), 3u);

  module->set_speed(0, 0);
  module->turn_by(0, -100);  // going down moves away from it
  EXPECT_EQ(next_position(0), 250);
  module->turn_by(0, 130);  // 250 reached going up again
  EXPECT_EQ(next_position(0), 300);
}

TEST_F(Marden, SelectorBitMakesTriggerPositionsRunDownwards) {
  out(kDistanceSelector, 0x02);  // channel 1
  arm_trigger(1, -100, 0x010000);
  module->turn_by(1, -99);
  EXPECT_EQ(next_position(1), -100);
  module->turn_by(1, -1 - 2 * 0x010000);  // reaches -100, then two more
  EXPECT_EQ(next_position(1), -100 - 3 * 0x010000);
  module->turn_by(1, 0x040000);  // up past them all: no effect going the other way
  EXPECT_EQ(next_position(1), -100 - 3 * 0x010000);
  EXPECT_EQ(in(kDistanceSelector), 0x02);
}

TEST_F(Marden, ReArmPulseReturnsToTheFirstPositionAndADisabledUnitStaysPut) {
  arm_trigger(2, 10, 10);
  module->turn_by(2, 35);
  EXPECT_EQ(next_position(2), 40);

  out(trig_control_reg(2), 0xFF);  // already enabled: no edge, no re-arm
  EXPECT_EQ(next_position(2), 40);
  out(trig_control_reg(2), 0xFE);
  out(trig_control_reg(2), 0xFF);
  EXPECT_EQ(next_position(2), 10);

  out(trig_control_reg(2), 0xFE);  // disabled
  module->turn_by(2, -30);
  module->turn_by(2, 30);
  EXPECT_EQ(next_position(2), 10);
  EXPECT_EQ(in(trig_control_reg(2)), 0xFE);

  bus::write_le(kSlot, first_trig_reg(2), static_cast<std::uint32_t>(-7));
  EXPECT_EQ(next_position(2), 10);  // a new first position waits for the re-arm
  out(trig_control_reg(2), 0xFF);   // enabling is an edge too
  EXPECT_EQ(next_position(2), -7);
}

TEST_F(Marden, DistanceZeroFiresWithoutMoving) {
  arm_trigger(0, 5, 0);
  module->turn_by(0, 20);
  EXPECT_EQ(next_position(0), 5);
  EXPECT_EQ(module->trigger_output_pulses(0), 1u);
}

TEST_F(Marden, NextPositionReadsAsOneValueWhileItMoves) {
  arm_trigger(0, 0x1FF, 1);
  module->turn_by(0, 0x1FE);
  EXPECT_EQ(in(next_reg(0) + 3), 0x00);  // snapshot of 0x1FF
  module->turn_by(0, 1);                 // next is now 0x200
  EXPECT_EQ(in(next_reg(0) + 2), 0x00);
  EXPECT_EQ(in(next_reg(0) + 1), 0x01);
  EXPECT_EQ(in(next_reg(0) + 0), 0xFF);
  EXPECT_EQ(next_position(0), 0x200);
}

// Configuration registers read back what was written, within their width.
struct StorageCase {
  int reg;
  std::uint8_t written;
  std::uint8_t read_back;
};

class MardenStorage : public Marden, public ::testing::WithParamInterface<StorageCase> {};

TEST_P(MardenStorage, ReadsBackWhatWasWrittenWithinItsWidth) {
  const StorageCase &c = GetParam();
  out(c.reg, c.written);
  EXPECT_EQ(in(c.reg), c.read_back);
}

INSTANTIATE_TEST_SUITE_P(Registers, MardenStorage,
                         ::testing::Values(StorageCase{kFilter0, 0x40, 0x40},
                                           StorageCase{kFilter0 + 2, 0x03, 0x03},
                                           StorageCase{kIndexLatchEnable, 0xFF, 0x07},
                                           StorageCase{preset_reg(1) + 3, 0x80, 0x80},
                                           StorageCase{kExTrigControl, 0xFF, 0xFF},
                                           StorageCase{first_trig_reg(2) + 1, 0xA5, 0xA5},
                                           StorageCase{distance_reg(1) + 2, 0x7E, 0x7E},
                                           StorageCase{trig_control_reg(0), 0xFE, 0xFE},
                                           StorageCase{kDistanceSelector, 0xFF, 0x07},
                                           // Read only: latched values, next position.
                                           StorageCase{bus::count_reg(0) + 1, 0x12, 0x00},
                                           StorageCase{ex_latch_reg(0) + 1, 0x12, 0x00},
                                           StorageCase{next_reg(1) + 3, 0x12, 0x00},
                                           StorageCase{index_latched_reg(2) + 1, 0x12, 0x00}),
                         [](const auto &info) { return "reg" + std::to_string(info.param.reg); });

TEST_F(Marden, ControlCallsRefuseBadChannelsAndInputs) {
  EXPECT_THROW(module->set_speed(3, 1), std::out_of_range);
  EXPECT_THROW(module->fire_index_pulse(-1), std::out_of_range);
  EXPECT_THROW(module->fire_external_trigger(2), std::out_of_range);
  EXPECT_THROW(module->set_counts_per_revolution(0, 6), std::invalid_argument);
  auto steady = std::make_shared<MardenModule>();
  EXPECT_THROW(steady->advance_clock(1s), std::logic_error);
}

}  // namespace
