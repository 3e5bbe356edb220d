// The Vorell emulator through the three service functions, on a manual clock.
#include "zuksdk/emu/vorell_module.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "service_bus.hpp"

namespace {

using namespace std::chrono_literals;
using zuksdk::emu::VorellModule;

// Register map, written out here on purpose.
constexpr int kModuleId = 0;
constexpr int kFirmware = 16;
constexpr int kIndexLatchControl = 29;
constexpr int kIndexLatchClear = 30;
constexpr int kGeneration = 45;
int period_reg(int ch) {
  return ch * 4 + 17;
}

constexpr std::uint8_t kConfigMask = 0x07;
constexpr std::uint8_t kLineA = 0x08, kLineB = 0x10, kLineZ = 0x20;

class Vorell : public bus::ModuleFixture<VorellModule> {
 protected:
  void use_firmware(std::uint8_t firmware) {
    install(std::make_shared<VorellModule>(clock, firmware));
  }
  std::uint32_t period(int ch) const { return bus::read32_lsb_first(kSlot, period_reg(ch)); }
};

TEST_F(Vorell, IdentifiesItselfWithItsFirmwareLevel) {
  EXPECT_EQ(in(kModuleId), 0x32);
  EXPECT_EQ(in(kGeneration), 0);
  EXPECT_EQ(in(kFirmware), 4);
  use_firmware(3);
  out(kFirmware, 9);  // read only
  EXPECT_EQ(in(kFirmware), 3);
}

TEST_F(Vorell, CountsLatchesAndResetsToZero) {
  module->set_speed(0, 700);
  module->set_speed(2, -40);
  clock->advance(2s);
  EXPECT_EQ(count(0), 1400);
  EXPECT_EQ(count(2), -80);
  clock->advance(1s);
  EXPECT_EQ(bus::read32_msb_first(kSlot, bus::count_reg(0)), 1400u);  // held until latched

  out(bus::control_reg(0), 0x05);  // mode 2, inverted: not a reset
  EXPECT_EQ(count(0), 2100);
  bus::reset_sequence(kSlot, 0, kConfigMask);
  EXPECT_EQ(count(0), 0);
  EXPECT_EQ(in(bus::control_reg(0)) & kConfigMask, 0x05);
  // Mode 2 (x2) with A inverted: half the speed, backwards.
  clock->advance(1s);
  EXPECT_EQ(count(0), -350);
}

TEST_F(Vorell, ControlByteKeepsThreeConfigurationBitsAndShowsTheLines) {
  module->set_counts_per_revolution(1, 8);
  out(bus::control_reg(1), 0xFE);  // only bits 0-2 are configuration
  module->set_position(1, 8);      // on the index mark: A 0, B 0, Z 1
  EXPECT_EQ(in(bus::control_reg(1)), 0x06 | kLineZ);
  module->set_position(1, 2);
  EXPECT_EQ(in(bus::control_reg(1)), 0x06 | kLineA | kLineB);
  out(bus::control_reg(1), 0x01);  // inversion applies to line A
  module->set_position(1, 3);
  EXPECT_EQ(in(bus::control_reg(1)), 0x01 | kLineA | kLineB);
  EXPECT_EQ(count(1), 0);
}

struct PeriodCase {
  const char *name;
  std::int64_t speed;   // counts per second
  std::uint32_t count;  // 100 MHz ticks per cycle of line A
};

class VorellPeriod : public Vorell, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(VorellPeriod, PeriodCountIsOneCycleOfLineAIn100MHzTicks) {
  const PeriodCase &c = GetParam();
  module->set_speed(2, c.speed);
  EXPECT_EQ(period(2), c.count);
  EXPECT_EQ(period(0), 0xFFFFFFFFu);  // channel 0 stands still
}

INSTANTIATE_TEST_SUITE_P(Speeds, VorellPeriod,
                         ::testing::Values(PeriodCase{"KiloHertz", 4000, 100'000},
                                           PeriodCase{"Backwards", -400, 1'000'000},
                                           PeriodCase{"Rounded", 3, 133'333'333},
                                           PeriodCase{"SlowestTimed", 1, 400'000'000},
                                           PeriodCase{"Stopped", 0, 0xFFFFFFFF},
                                           PeriodCase{"Fastest", 1'000'000'000, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vorell, PeriodBytesBelongTogetherWhenTheSpeedChangesMidRead) {
  module->set_speed(1, 4000);          // 100000 = 0x000186A0
  EXPECT_EQ(in(period_reg(1)), 0xA0);  // low byte first: snapshot
  module->set_speed(1, 400);           // 1000000 = 0x000F4240
  EXPECT_EQ(in(period_reg(1) + 1), 0x86);
  EXPECT_EQ(in(period_reg(1) + 2), 0x01);
  EXPECT_EQ(in(period_reg(1) + 3), 0x00);
  EXPECT_EQ(period(1), 1'000'000u);
}

TEST_F(Vorell, IndexPulseSetsTheFlagOfAnEnabledChannelOnly) {
  for (int ch = 0; ch < 3; ++ch) {
    module->set_counts_per_revolution(ch, 100);
    module->set_speed(ch, 100);
  }
  out(kIndexLatchControl, 0x01);
  EXPECT_EQ(in(kIndexLatchControl), 0x01);
  clock->advance(900ms);
  EXPECT_EQ(in(kIndexLatchControl), 0x01);  // no mark reached yet
  clock->advance(200ms);
  EXPECT_EQ(in(kIndexLatchControl), 0x11);

  // Rewriting the enable bits with the flags written as 0 keeps the flag.
  out(kIndexLatchControl, 0x06);
  EXPECT_EQ(in(kIndexLatchControl), 0x16);
  module->fire_index_pulse(1);
  EXPECT_EQ(in(kIndexLatchControl), 0x36);
  out(kIndexLatchControl, 0xF8);  // bits 3 to 7 are not stored
  EXPECT_EQ(in(kIndexLatchControl), 0x30);
}

TEST_F(Vorell, ClearStrobeClearsAndHoldsTheFlagUntilReleased) {
  out(kIndexLatchControl, 0x07);
  for (int ch = 0; ch < 3; ++ch) module->fire_index_pulse(ch);
  ASSERT_EQ(in(kIndexLatchControl), 0x77);

  out(kIndexLatchClear, 0x02);
  EXPECT_EQ(in(kIndexLatchControl), 0x57);
  module->fire_index_pulse(1);  // held clear while the strobe bit is set
  EXPECT_EQ(in(kIndexLatchControl), 0x57);
  EXPECT_EQ(in(kIndexLatchClear), 0x02);
  out(kIndexLatchClear, 0x00);
  EXPECT_EQ(in(kIndexLatchControl), 0x57);  // releasing does not set it
  module->fire_index_pulse(1);
  EXPECT_EQ(in(kIndexLatchControl), 0x77);
}

TEST_F(Vorell, IndexMarksPassedBackwardsAndByTurningSetTheFlag) {
  out(kIndexLatchControl, 0x07);
  module->set_counts_per_revolution(0, 400);
  module->set_position(0, 10);
  module->set_speed(0, -100);
  clock->advance(90ms);  // position 1: not yet on the mark
  EXPECT_EQ(in(kIndexLatchControl), 0x07);
  clock->advance(10ms);
  EXPECT_EQ(in(kIndexLatchControl), 0x17);

  module->turn_by(2, 3999);  // default 4000 counts per revolution
  EXPECT_EQ(in(kIndexLatchControl), 0x17);
  module->turn_by(2, 1);
  EXPECT_EQ(in(kIndexLatchControl), 0x57);
}

TEST_F(Vorell, DisablingKeepsTheFlagAndADisabledChannelDoesNotLatch) {
  out(kIndexLatchControl, 0x01);
  module->fire_index_pulse(0);
  out(kIndexLatchControl, 0x00);
  EXPECT_EQ(in(kIndexLatchControl), 0x10);
  module->fire_index_pulse(2);
  EXPECT_EQ(in(kIndexLatchControl), 0x10);
}

// What a firmware level has: period counts from 3, the index latch from 4.
TEST_F(Vorell, OlderFirmwareLacksTheIndexLatchAndThePeriodCounter) {
  use_firmware(3);
  module->set_speed(0, 4000);
  out(kIndexLatchControl, 0x07);
  module->fire_index_pulse(0);
  out(kIndexLatchClear, 0x07);
  EXPECT_EQ(in(kIndexLatchControl), 0x00);
  EXPECT_EQ(in(kIndexLatchClear), 0x00);
  EXPECT_EQ(period(0), 100'000u);

  use_firmware(2);
  module->set_speed(0, 4000);
  EXPECT_EQ(period(0), 0u);
  clock->advance(1s);
  EXPECT_EQ(count(0), 4000);  // counting is the same at every level
}

// Registers a Vorell does not have read 0 and ignore writes.
class VorellAbsent : public Vorell, public ::testing::WithParamInterface<int> {};

TEST_P(VorellAbsent, ReadsZeroAndIgnoresWrites) {
  const int reg = GetParam();
  EXPECT_EQ(in(reg), 0x00);
  out(reg, 0xFF);
  out(reg, 0x00);
  out(reg, 0x01);
  EXPECT_EQ(in(reg), 0x00);
}

INSTANTIATE_TEST_SUITE_P(Registers, VorellAbsent,
                         ::testing::Values(31, 32, 33, 44, 46, 53, 57, 82, 83, 94, 95),
                         [](const auto &info) { return "reg" + std::to_string(info.param); });

}  // namespace
