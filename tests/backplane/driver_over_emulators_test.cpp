// End to end: the driver's public functions over the default population of
// emulated modules, on a manual clock so that time moves only when the test
// says so. Every case runs in its own process: the driver starts with all
// slots uninitialised.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/default_population.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace {

using namespace std::chrono_literals;
using zuksdk::emu::EmulatedModule;
using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;

constexpr int kMarden = 0;
constexpr int kVorell4 = 1;
constexpr int kVorell3 = 2;

// The starting value is one that no test expects, so a call that stores nothing cannot pass for a
// count of 0. The result code is dropped because it is not a plain success flag: with an index
// latch enabled on a Vorell it is 1 or 3.
int position(int slot, int ch) {
  int value = 0x7EADBEEF;
  zuk_Vorell_Read32BitEncoder(slot, ch, &value);
  return value;
}

TEST(DriverOverServicePopulation, InitFindsMardenVorellVorellAndFiveEmptySlots) {
  const int expected[8] = {ZUK_OK,     ZUK_OK,     ZUK_OK,     ZUK_FAILED,
                           ZUK_FAILED, ZUK_FAILED, ZUK_FAILED, ZUK_FAILED};
  // Every slot gets its Init before anything else is asked of the driver, since the calls below
  // depend on what Init found there.
  for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(zuk_Vorell_Init(slot), expected[slot]) << slot;
  EXPECT_EQ(zuk_Vorell_GetFirmwareVersion(kMarden), 0x21);
  EXPECT_EQ(zuk_Vorell_GetFirmwareVersion(kVorell4), 4);
  EXPECT_EQ(zuk_Vorell_GetFirmwareVersion(kVorell3), 3);
  // The generation shows in what each slot accepts.
  int latched = 0;
  // The two generations are told apart by opposite answers: the Marden gives a latched index
  // position and rejects the frequency, while the Vorells tried here do the reverse.
  EXPECT_EQ(zuk_Vorell_ReadIndexLatchedPosition(kMarden, 0, &latched), ZUK_OK);
  EXPECT_EQ(zuk_Vorell_ReadIndexLatchedPosition(kVorell4, 0, &latched), ZUK_REJECTED);
  float frequency = 0;
  EXPECT_EQ(zuk_Vorell_ReadFreq(kMarden, 0, &frequency), ZUK_REJECTED);
  EXPECT_EQ(zuk_Vorell_ReadFreq(kVorell3, 0, &frequency), ZUK_OK);
}

class DriverOverEmulators : public ::testing::Test {
 protected:
  // The modules must be in their slots before Init runs, because Init looks at what the backplane
  // holds at that moment. The ASSERT stops a test whose driver did not accept one of the three
  // modules.
  void SetUp() override {
    modules = zuksdk::emu::make_default_modules(clock);
    for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
      zuksdk::Backplane::instance().install(slot, modules[static_cast<std::size_t>(slot)]);
    }
    for (int slot : {kMarden, kVorell4, kVorell3}) ASSERT_EQ(zuk_Vorell_Init(slot), ZUK_OK);
  }
  void TearDown() override { zuksdk::Backplane::instance().install_default_population(); }

  EmulatedModule &module(int slot) {
    return dynamic_cast<EmulatedModule &>(*modules[static_cast<std::size_t>(slot)]);
  }
  MardenModule &marden() { return dynamic_cast<MardenModule &>(*modules[kMarden]); }
  // Signed counts per second as the emulator holds them, so the expected values below follow the
  // default population instead of repeating its numbers.
  std::int64_t speed(int slot, int ch) { return module(slot).channel_state(ch).speed; }

  std::shared_ptr<zuksdk::emu::ManualClock> clock = std::make_shared<zuksdk::emu::ManualClock>();
  std::array<std::shared_ptr<zuksdk::Device>, zuksdk::kSlotCount> modules;
};

TEST_F(DriverOverEmulators, InitFindsTheSameSlotsOnTheManualPopulation) {
  for (int slot = 3; slot < 8; ++slot) EXPECT_EQ(zuk_Vorell_Init(slot), ZUK_FAILED) << slot;
  EXPECT_EQ(zuk_Vorell_GetFirmwareVersion(kMarden), 0x21);
  EXPECT_EQ(zuk_Vorell_GetFirmwareVersion(kVorell4), 4);
  EXPECT_EQ(zuk_Vorell_GetFirmwareVersion(kVorell3), 3);
}

TEST_F(DriverOverEmulators, PositionsAdvanceWithSimulatedTimeOnly) {
  for (int slot = 0; slot < 3; ++slot) {
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(position(slot, ch), 0) << slot << "/" << ch;
  }
  clock->advance(1500ms);
  for (int slot = 0; slot < 3; ++slot) {
    for (int ch = 0; ch < 3; ++ch) {
      const int at = position(slot, ch);
      // At 400 counts per second this is 600, at -300 it is -450. The division rounds toward zero
      // while the encoder rounds down, so the two agree for a negative speed only if it is even.
      EXPECT_EQ(at, speed(slot, ch) * 3 / 2) << slot << "/" << ch;
      EXPECT_EQ(position(slot, ch), at) << "moved without time passing";
    }
  }
}

// Counts after one second at the channel's speed, per counting mode.
TEST_F(DriverOverEmulators, CountingModeSetThroughTheDriverActsOnBothGenerations) {
  // Indexed by mode. The Marden's channel 0 turns at 400 counts per second, so one second gives
  // 400, 100, 200 and 100. Pulse counting goes up whichever way the shaft turns, so the last entry
  // fits only a channel that turns forward.
  const int divisor[4] = {1, 4, 2, 4};  // x4, x1, x2, pulses on A
  for (int mode = 0; mode < 4; ++mode) {
    for (int slot = 0; slot < 3; ++slot) {
      // Because setting the mode clears the count, each round starts from 0 and the expected value
      // covers just the one second that follows.
      ASSERT_EQ(zuk_Vorell_SetMode(slot, 0, mode), ZUK_OK);  // also resets the count
    }
    clock->advance(1s);
    for (int slot = 0; slot < 3; ++slot) {
      EXPECT_EQ(position(slot, 0), speed(slot, 0) / divisor[mode])
          << "mode " << mode << " slot " << slot;
      int read_back = -1;
      zuk_Vorell_GetMode(slot, 0, &read_back);
      EXPECT_EQ(read_back, mode);
    }
  }
}

TEST_F(DriverOverEmulators, ResetClearsTheCountAndKeepsModeAndInversion) {
  for (int slot = 0; slot < 3; ++slot) {
    ASSERT_EQ(zuk_Vorell_SetMode(slot, 0, 1), ZUK_OK);
    ASSERT_EQ(zuk_Vorell_SetXOR(slot, 0, 1), ZUK_OK);
  }
  clock->advance(2s);
  for (int slot = 0; slot < 3; ++slot) {
    // Makes sure there is a count to clear, or the check for 0 after the reset would prove
    // nothing.
    ASSERT_NE(position(slot, 0), 0);
    EXPECT_EQ(zuk_Vorell_ResetEncoder(slot, 0), ZUK_OK);
    EXPECT_EQ(position(slot, 0), 0) << slot;
  }
  clock->advance(1s);
  // With the Marden's 400 counts per second, x1 leaves 100 and the inverted A makes it -100. A
  // reset that lost the mode would give -400, one that lost the inversion 100.
  for (int slot = 0; slot < 3; ++slot) {
    int mode = -1, inversion = -1;
    zuk_Vorell_GetMode(slot, 0, &mode);
    zuk_Vorell_GetXOR(slot, 0, &inversion);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(inversion, 1);
    // x1, and inverting A turns the direction round.
    EXPECT_EQ(position(slot, 0), -speed(slot, 0) / 4) << slot;
  }
}

TEST_F(DriverOverEmulators, MardenPresetLivesInTheModule) {
  clock->advance(1s);
  ASSERT_EQ(zuk_Vorell_SetPresetValue(kMarden, 1, 5000), ZUK_OK);
  // Setting the preset loads it at once: the count accumulated in the first second is gone without
  // a separate reset.
  EXPECT_EQ(position(kMarden, 1), 5000);
  clock->advance(2s);
  // Channel 1 turns backwards at 300 counts per second, so two seconds take the count from 5000 to
  // 4400.
  EXPECT_EQ(position(kMarden, 1), 5000 + 2 * speed(kMarden, 1));
  int preset = 0;
  EXPECT_EQ(zuk_Vorell_GetPresetValue(kMarden, 1, &preset), ZUK_OK);
  EXPECT_EQ(preset, 5000);
  // A reset returns to the preset and not to 0, and the preset itself survives it.
  EXPECT_EQ(zuk_Vorell_ResetEncoder(kMarden, 1), ZUK_OK);
  EXPECT_EQ(position(kMarden, 1), 5000);
}

TEST_F(DriverOverEmulators, VorellPresetIsAddedByTheDriverToACountResetToZero) {
  clock->advance(1s);
  ASSERT_EQ(zuk_Vorell_SetPresetValue(kVorell4, 0, -700), ZUK_OK);
  // The clock has not moved since the preset was set, so exactly -700 shows that the second
  // already counted was discarded.
  EXPECT_EQ(position(kVorell4, 0), -700);
  clock->advance(1s);
  EXPECT_EQ(position(kVorell4, 0), -700 + speed(kVorell4, 0));
  EXPECT_EQ(zuk_Vorell_ResetEncoder(kVorell4, 0), ZUK_OK);
  EXPECT_EQ(position(kVorell4, 0), -700);
}

TEST_F(DriverOverEmulators, MardenIndexLatchHoldsTheCountAtTheIndexMark) {
  // A stopped channel moves only through turn_by, which keeps the counts below exact.
  module(kMarden).set_speed(2, 0);
  module(kMarden).set_position(2, 1990);  // 2000 counts per revolution
  // The count becomes 0 while the shaft stays at 1990, so count and shaft position differ by 1990
  // from here on.
  ASSERT_EQ(zuk_Vorell_ResetEncoder(kMarden, 2), ZUK_OK);
  ASSERT_EQ(zuk_Vorell_ClearLatchedIndex(kMarden, 2), ZUK_OK);
  int latched = -1;
  ASSERT_EQ(zuk_Vorell_ReadIndexLatchedPosition(kMarden, 2, &latched), ZUK_OK);
  EXPECT_EQ(latched, 0);
  module(kMarden).turn_by(2, 25);  // the mark at 2000 is passed at count 10
  ASSERT_EQ(zuk_Vorell_ReadIndexLatchedPosition(kMarden, 2, &latched), ZUK_OK);
  EXPECT_EQ(latched, 10);
  // The latch keeps 10 while the count runs on to 25, with the shaft at 2015.
  EXPECT_EQ(position(kMarden, 2), 25);
}

TEST_F(DriverOverEmulators, MardenIndexLatchesFillWhileTheChannelsTurn) {
  for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(zuk_Vorell_ClearLatchedIndex(kMarden, ch), ZUK_OK);
  clock->advance(5s);
  for (int ch = 0; ch < 3; ++ch) {
    int latched = 0;
    ASSERT_EQ(zuk_Vorell_ReadIndexLatchedPosition(kMarden, ch, &latched), ZUK_OK);
    const auto state = module(kMarden).channel_state(ch);
    // A whole number of revolutions from the start, and no further than now.
    EXPECT_NE(latched, 0) << ch;
    // Count and shaft both started at 0 and every edge counts, so a mark always falls on a
    // multiple of the revolution. Zero would pass this too, which is why it is ruled out first.
    EXPECT_EQ(latched % state.counts_per_revolution, 0) << ch;
    // Absolute values, because channel 1 turns backwards and both of its numbers are negative.
    EXPECT_LE(std::abs(latched), std::abs(position(kMarden, ch))) << ch;
  }
}

TEST_F(DriverOverEmulators, VorellIndexLatchFlagShowsInStatusAndInThePositionResult) {
  int latched = -1, enabled = -1;
  ASSERT_EQ(zuk_Vorell_SetIndexLatchStatus(kVorell4, 1, 1), ZUK_OK);
  ASSERT_EQ(zuk_Vorell_GetIndexLatchStatus(kVorell4, 1, &latched, &enabled), ZUK_OK);
  EXPECT_EQ(latched, 0);
  EXPECT_EQ(enabled, 1);
  int at = 0;
  // The position result carries the latch state: 1 means enabled, 3 enabled and latched, 0
  // neither.
  EXPECT_EQ(zuk_Vorell_Read32BitEncoder(kVorell4, 1, &at), 1);

  clock->advance(5s);  // channel 1 passes its index every 4 s
  ASSERT_EQ(zuk_Vorell_GetIndexLatchStatus(kVorell4, 1, &latched, &enabled), ZUK_OK);
  EXPECT_EQ(latched, 1);
  // Still 3 although the status was read just before: reading does not clear the flag.
  EXPECT_EQ(zuk_Vorell_Read32BitEncoder(kVorell4, 1, &at), 3);
  EXPECT_EQ(zuk_Vorell_Read32BitEncoder(kVorell4, 0, &at), 0);  // never enabled

  ASSERT_EQ(zuk_Vorell_ClearLatchedIndex(kVorell4, 1), ZUK_OK);
  // Clearing removes the latched flag but leaves the latch enabled, so the result drops from 3 to
  // 1.
  EXPECT_EQ(zuk_Vorell_Read32BitEncoder(kVorell4, 1, &at), 1);
  ASSERT_EQ(zuk_Vorell_SetIndexLatchStatus(kVorell4, 1, 0), ZUK_OK);
  clock->advance(5s);
  // Channel 1 passed its index again in these five seconds, but with the latch disabled nothing is
  // flagged.
  EXPECT_EQ(zuk_Vorell_Read32BitEncoder(kVorell4, 1, &at), 0);

  // Firmware level 3 has no index latch.
  EXPECT_EQ(zuk_Vorell_SetIndexLatchStatus(kVorell3, 1, 1), ZUK_REJECTED);
  EXPECT_EQ(zuk_Vorell_GetIndexLatchStatus(kVorell3, 1, &latched, &enabled), ZUK_REJECTED);
  EXPECT_EQ(zuk_Vorell_ClearLatchedIndex(kVorell3, 1), ZUK_REJECTED);
}

TEST_F(DriverOverEmulators, ExternalTriggerLatchPerModeAndSignal) {
  for (int input : {0, 1}) marden().set_external_trigger_period(input, 0s);  // by hand here
  for (int ch = 0; ch < 3; ++ch) module(kMarden).set_speed(ch, 0);
  ASSERT_EQ(zuk_Vorell_SetExTrigMode(kMarden, 0, 1), ZUK_OK);
  ASSERT_EQ(zuk_Vorell_SetExTrigMode(kMarden, 1, 2), ZUK_OK);
  ASSERT_EQ(zuk_Vorell_SetExTrigMode(kMarden, 2, 0), ZUK_OK);
  ASSERT_EQ(zuk_Vorell_SetExSignal(kMarden, 0), ZUK_OK);
  // Uses EXPECT because the lambda returns a value, and ASSERT works only in functions that return
  // void. Each read also re-arms a mode 2 channel, so the order of reads and pulses in this test
  // matters.
  const auto latched = [](int ch) {
    int value = -1;
    EXPECT_EQ(zuk_Vorell_ReadExTrigLatchedPosition(kMarden, ch, &value), ZUK_OK);
    return value;
  };
  const auto turn_all = [&](int counts) {
    for (int ch = 0; ch < 3; ++ch) module(kMarden).turn_by(ch, counts);
  };

  turn_all(10);
  marden().fire_external_trigger(0);
  // One pulse after re-arming looks the same in modes 1 and 2; the difference needs the two pulses
  // that follow.
  EXPECT_EQ(latched(0), 10);
  EXPECT_EQ(latched(1), 10);
  EXPECT_EQ(latched(2), 0);  // mode 0: off

  // Two pulses between reads: mode 1 keeps the last, mode 2 the first.
  turn_all(5);
  marden().fire_external_trigger(0);
  turn_all(5);
  marden().fire_external_trigger(0);
  // The pulses came at counts 15 and 20. Channel 1 was re-armed by the read above, so it took 15
  // and ignored 20.
  EXPECT_EQ(latched(0), 20);
  EXPECT_EQ(latched(1), 15);

  // The other signal selection.
  ASSERT_EQ(zuk_Vorell_SetExSignal(kMarden, 1), ZUK_OK);
  turn_all(5);
  marden().fire_external_trigger(0);
  // The pulse at count 25 came on input 0, which is no longer selected, so the old capture stays.
  EXPECT_EQ(latched(0), 20);
  marden().fire_external_trigger(1);
  EXPECT_EQ(latched(0), 25);
  // The read that gave 15 re-armed this channel, and the ignored pulse on input 0 did not use that
  // up.
  EXPECT_EQ(latched(1), 25);
}

TEST_F(DriverOverEmulators, ExternalTriggerLatchesFillWhileAnOperatorWatches) {
  for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(zuk_Vorell_SetExTrigMode(kMarden, ch, 1), ZUK_OK);
  for (unsigned char signal : {0, 1}) {
    ASSERT_EQ(zuk_Vorell_SetExSignal(kMarden, signal), ZUK_OK);
    int before[3];
    // Read after the signal was switched, so a different value later can only come from a pulse on
    // the newly selected input.
    for (int ch = 0; ch < 3; ++ch) zuk_Vorell_ReadExTrigLatchedPosition(kMarden, ch, &before[ch]);
    clock->advance(5s);
    for (int ch = 0; ch < 3; ++ch) {
      int now = 0;
      ASSERT_EQ(zuk_Vorell_ReadExTrigLatchedPosition(kMarden, ch, &now), ZUK_OK);
      EXPECT_NE(now, before[ch]) << "signal " << int(signal) << " channel " << ch;
      // Each channel keeps turning one way, so a count captured earlier cannot lie further from 0
      // than the present one.
      EXPECT_LE(std::abs(now), std::abs(position(kMarden, ch)));
    }
  }
}

TEST_F(DriverOverEmulators, TriggerOutputNextPositionMovesOnByTheDistanceAndReArms) {
  const auto next = [](int ch) {
    int value = 0;
    EXPECT_EQ(zuk_Vorell_ReadNextPosition(kMarden, ch, &value), ZUK_OK);
    return value;
  };
  // Channel 0 turns forward at 400 counts/s, channel 1 backward at 300.
  ASSERT_EQ(zuk_Vorell_ConfigTriggerOut(kMarden, 0, 1), ZUK_OK);
  ASSERT_EQ(zuk_Vorell_SetFirstTrigPosition(kMarden, 0, 1000), ZUK_OK);
  ASSERT_EQ(zuk_Vorell_SetTrigDistance(kMarden, 0, 0, 500), ZUK_OK);
  EXPECT_EQ(next(0), 1000);
  clock->advance(2500ms);  // count 1000
  // Reaching the position exactly is enough: at count 1000 the output fires and the next position
  // moves on by 500.
  EXPECT_EQ(next(0), 1500);
  clock->advance(2500ms);  // count 2000: past 1500 and onto 2000
  EXPECT_EQ(next(0), 2500);
  // Goes back to the first position even though the count, now 2000, has long passed it.
  ASSERT_EQ(zuk_Vorell_ClearNextPosition(kMarden, 0), ZUK_OK);
  EXPECT_EQ(next(0), 1000);

  ASSERT_EQ(zuk_Vorell_ConfigTriggerOut(kMarden, 1, 1), ZUK_OK);
  // Channel 1 has been turning for five seconds and stands at -1500, so -1600 still lies ahead of
  // it.
  ASSERT_EQ(zuk_Vorell_SetFirstTrigPosition(kMarden, 1, -1600), ZUK_OK);
  ASSERT_EQ(zuk_Vorell_SetTrigDistance(kMarden, 1, 1, 100), ZUK_OK);  // selector 1: downwards
  EXPECT_EQ(next(1), -1600);
  clock->advance(400ms);  // count -1620
  EXPECT_EQ(next(1), -1700);

  // A disabled output keeps its next position and is not re-armed.
  ASSERT_EQ(zuk_Vorell_ConfigTriggerOut(kMarden, 0, 0), ZUK_OK);
  // A new first position takes effect only on a re-arm. With the output disabled there is none, so
  // the next position stays at 1000 and does not become 0.
  ASSERT_EQ(zuk_Vorell_SetFirstTrigPosition(kMarden, 0, 0), ZUK_OK);
  clock->advance(5s);
  EXPECT_EQ(next(0), 1000);
}

TEST_F(DriverOverEmulators, FrequencyIsTheLineFrequencyOfEachVorellChannel) {
  for (int slot : {kVorell4, kVorell3}) {
    for (int ch = 0; ch < 3; ++ch) {
      float frequency = -1;
      ASSERT_EQ(zuk_Vorell_ReadFreq(slot, ch, &frequency), ZUK_OK);
      // One full cycle of a line takes four counts, and direction does not matter: 400 or -400
      // counts per second are both 100 Hz.
      const double expected = std::abs(static_cast<double>(speed(slot, ch))) / 4.0;
      EXPECT_NEAR(frequency, expected, expected * 1e-5) << slot << "/" << ch;
    }
  }
  module(kVorell4).set_speed(2, 0);
  float stopped = -1;
  ASSERT_EQ(zuk_Vorell_ReadFreq(kVorell4, 2, &stopped), ZUK_OK);
  // A stopped channel does not read 0 but 1.0e8 divided by the largest unsigned 32-bit value,
  // about 0.023.
  EXPECT_NEAR(stopped, 1.0e8 / 4294967295.0, 1e-6);
}

TEST_F(DriverOverEmulators, LineLevelsAndIndexLineFollowTheShaft) {
  struct Case {
    std::int64_t position;
    int a, b, z;
  };
  // Lines A and B repeat every four counts, so positions 0 and 4 differ only in Z, which is high
  // at the index mark alone.
  const Case cases[] = {{0, 0, 0, 1}, {1, 1, 0, 0}, {2, 1, 1, 0}, {3, 0, 1, 0}, {4, 0, 0, 0}};
  for (int slot : {kMarden, kVorell4}) {
    module(slot).set_speed(0, 0);
    for (const Case &c : cases) {
      module(slot).set_position(0, c.position);
      int a = -1, b = -1, z = -1, index = -1;
      ASSERT_EQ(zuk_Vorell_GetLineStatus(slot, 0, &a, &b, &z), ZUK_OK);
      ASSERT_EQ(zuk_Vorell_GetIndex(slot, 0, &index), ZUK_OK);
      EXPECT_EQ(a, c.a) << "slot " << slot << " position " << c.position;
      EXPECT_EQ(b, c.b) << "slot " << slot << " position " << c.position;
      EXPECT_EQ(z, c.z) << "slot " << slot << " position " << c.position;
      // GetIndex and the third line level must tell the same story about the index line.
      EXPECT_EQ(index, c.z) << "slot " << slot << " position " << c.position;
    }
  }
}

}  // namespace
