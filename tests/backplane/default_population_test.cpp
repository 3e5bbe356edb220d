// The population the service starts with, and the same population on a
// manual clock: what sits in which slot, and that it is alive.
#include "zuksdk/emu/default_population.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>

#include "service_bus.hpp"
#include "zuksdk/emu/encoder.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace {

using namespace std::chrono_literals;
using zuksdk::emu::EmulatedModule;
using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;

constexpr int kModuleId = 0;
constexpr int kGeneration = 45;
constexpr int kVorellFirmware = 16;
constexpr int kMardenFirmware = 82;
constexpr int kExTrigControl = 32;
// Lowest of the four latch registers of a channel: 33, 37 and 41 for channels 0 to 2.
int ex_latch_reg(int ch) {
  return ch * 4 + 33;
}

TEST(ServicePopulation, MardenThenVorell4ThenVorell3ThenFiveEmptySlots) {
  EXPECT_EQ(bus::in(0, kModuleId), 0x32);
  EXPECT_EQ(bus::in(0, kGeneration), 1);
  EXPECT_EQ(bus::in(0, kMardenFirmware), 0x21);
  for (int slot : {1, 2}) {
    EXPECT_EQ(bus::in(slot, kModuleId), 0x32) << "slot " << slot;
    EXPECT_EQ(bus::in(slot, kGeneration), 0) << "slot " << slot;
  }
  EXPECT_EQ(bus::in(1, kVorellFirmware), 4);
  EXPECT_EQ(bus::in(2, kVorellFirmware), 3);
  // An empty slot has a null device, and a read from it gives 0xFF, which cannot be mistaken for
  // the 0x32 of a module.
  for (int slot = 3; slot < zuksdk::kSlotCount; ++slot) {
    EXPECT_EQ(bus::in(slot, kModuleId), 0xFF) << "slot " << slot;
    EXPECT_EQ(zuksdk::Backplane::instance().device(slot), nullptr);
  }
  EXPECT_NE(std::dynamic_pointer_cast<MardenModule>(zuksdk::Backplane::instance().device(0)),
            nullptr);
}

TEST(ServicePopulation, CountersMoveInRealTime) {
  std::int32_t first[3][3];
  for (int slot = 0; slot < 3; ++slot) {
    for (int ch = 0; ch < 3; ++ch) first[slot][ch] = bus::latch_and_read_count(slot, ch);
  }
  // Polls (no sleep) until every counter has moved; they turn at hundreds of
  // counts per second, so this takes milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Nine is three slots times three channels, and starting there lets the loop run at all. Each
  // pass counts afresh, so on a timeout this holds the number of counters still at their first
  // value in the last pass.
  int still = 9;
  while (still > 0 && std::chrono::steady_clock::now() < deadline) {
    still = 0;
    for (int slot = 0; slot < 3; ++slot) {
      for (int ch = 0; ch < 3; ++ch) {
        if (bus::latch_and_read_count(slot, ch) == first[slot][ch]) ++still;
      }
    }
  }
  EXPECT_EQ(still, 0) << "counters that did not move within 10 s";
}

// The same population on a manual clock.
class ManualPopulation : public ::testing::Test {
 protected:
  // Replaces whatever sits in all eight slots, empty ones included, so that only the manual clock
  // moves the modules the bus reaches.
  void SetUp() override {
    modules = zuksdk::emu::make_default_modules(clock);
    for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
      zuksdk::Backplane::instance().install(slot, modules[static_cast<std::size_t>(slot)]);
    }
  }
  void TearDown() override { zuksdk::Backplane::instance().install_default_population(); }

  // For slots 0 to 2 only: the pointers from slot 3 on are null and must not be dereferenced.
  EmulatedModule &module(int slot) {
    return dynamic_cast<EmulatedModule &>(*modules[static_cast<std::size_t>(slot)]);
  }

  // All modules share this clock, so one advance moves every channel by the same time. It has to
  // exist before SetUp builds the modules from it.
  std::shared_ptr<zuksdk::emu::ManualClock> clock = std::make_shared<zuksdk::emu::ManualClock>();
  std::array<std::shared_ptr<zuksdk::Device>, zuksdk::kSlotCount> modules;
};

TEST_F(ManualPopulation, SameSlotsAsTheService) {
  ASSERT_NE(std::dynamic_pointer_cast<MardenModule>(modules[0]), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<VorellModule>(modules[1]), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<VorellModule>(modules[2]), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<VorellModule>(modules[1])->firmware(), 4);
  EXPECT_EQ(std::dynamic_pointer_cast<VorellModule>(modules[2])->firmware(), 3);
  for (int slot = 3; slot < zuksdk::kSlotCount; ++slot) EXPECT_EQ(modules[slot], nullptr);
}

TEST_F(ManualPopulation, EveryChannelTurnsAtItsOwnModestSpeed) {
  std::int32_t before[3][3];
  for (int slot = 0; slot < 3; ++slot) {
    for (int ch = 0; ch < 3; ++ch) before[slot][ch] = bus::latch_and_read_count(slot, ch);
  }
  clock->advance(1s);
  for (int slot = 0; slot < 3; ++slot) {
    std::set<std::int64_t> speeds;
    for (int ch = 0; ch < 3; ++ch) {
      // The clock moved exactly one second, so this difference is the channel's speed in counts
      // per second, negative when it turns backwards.
      const std::int64_t moved = bus::latch_and_read_count(slot, ch) - before[slot][ch];
      EXPECT_NE(moved, 0) << "slot " << slot << " channel " << ch;
      EXPECT_LE(std::llabs(moved), 2000) << "slot " << slot << " channel " << ch;
      speeds.insert(moved);
    }
    // The set drops duplicates, so three entries mean three different speeds. The sign counts: 400
    // and -400 would be two entries.
    EXPECT_EQ(speeds.size(), 3u) << "slot " << slot << ": channels alike";
  }
}

TEST_F(ManualPopulation, EveryChannelPassesItsIndexAtLeastEvery5Seconds) {
  for (int window = 0; window < 8; ++window) {
    std::int64_t start[3][3];
    for (int slot = 0; slot < 3; ++slot) {
      for (int ch = 0; ch < 3; ++ch)
        start[slot][ch] = module(slot).channel_state(ch).encoder_position;
    }
    clock->advance(5s);
    for (int slot = 0; slot < 3; ++slot) {
      for (int ch = 0; ch < 3; ++ch) {
        const auto state = module(slot).channel_state(ch);
        // Serves only to work out marks for this channel's revolution length. Both positions are
        // passed in below, so its own position plays no part.
        const zuksdk::emu::SimulatedEncoder shaft(zuksdk::emu::Nanoseconds(0),
                                                  state.counts_per_revolution);
        // A mark at the start of the window does not count, but one reached exactly at its end
        // does. In the first window, which starts on the mark at 0, a channel must therefore
        // complete a whole revolution.
        EXPECT_TRUE(shaft.last_index_mark(start[slot][ch], state.encoder_position).has_value())
            << "slot " << slot << " channel " << ch << " window " << window;
      }
    }
  }
}

TEST_F(ManualPopulation, MardenTriggerInputsBothPulseAtLeastEvery5Seconds) {
  for (std::uint8_t selection : {0x00, 0x80}) {
    // Bit 7 picks the trigger input and the low three bits switch on the channels, so the two
    // rounds write 0x07 and 0x87.
    bus::out(0, kExTrigControl, selection | 0x07);  // all channels, mode 1
    // Starts again at 0 for each input, so the first window asks for a nonzero capture and each
    // later one for a value that differs from the window before.
    std::int32_t previous[3] = {};
    for (int window = 0; window < 6; ++window) {
      clock->advance(5s);
      for (int ch = 0; ch < 3; ++ch) {
        // The write of 0 moves the captured count into the registers that are read next. Without
        // it they would keep the value of the previous window.
        bus::out(0, ex_latch_reg(ch), 0);
        const auto latched = static_cast<std::int32_t>(bus::read32_msb_first(0, ex_latch_reg(ch)));
        // The counters never stand still, so a new capture is a new value.
        EXPECT_NE(latched, previous[ch])
            << "selection " << int(selection) << " channel " << ch << " window " << window;
        previous[ch] = latched;
      }
    }
  }
}

}  // namespace
