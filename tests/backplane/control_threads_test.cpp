// The test-side control interface used from one thread while another reads
// through the bus. Run under the thread sanitizer preset as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "service_bus.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace {

using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;

constexpr int kIndexLatchControl = 29;

class ControlWhileReading : public bus::ModuleFixture<MardenModule> {};

// The main thread turns channel 0 forward one count at a time while the reader latches and reads
// it. The count only climbs from 0 to 2000, so a torn read would show as a step back or as a value
// above kTurns.
TEST_F(ControlWhileReading, CountsSeenThroughTheBusNeverTearOrGoBack) {
  constexpr int kTurns = 2000;
  std::atomic<bool> done{false};
  std::vector<std::int32_t> seen;
  std::thread reader([&] {
    while (!done.load()) seen.push_back(bus::latch_and_read_count(kSlot, 0));
    // This read starts after done was seen, hence after the last turn. It makes seen.back() equal
    // kTurns and guarantees at least one entry.
    seen.push_back(bus::latch_and_read_count(kSlot, 0));
  });
  for (int i = 0; i < kTurns; ++i) {
    module->turn_by(0, 1);
    if (i % 100 == 0) {
      module->fire_index_pulse(1);
      (void)module->channel_state(0);
      clock->advance(std::chrono::milliseconds(1));  // channel 0 stands still
    }
  }
  done = true;
  // The vector has no lock of its own, so the checks below must wait for the join.
  reader.join();
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LE(seen[i - 1], seen[i]) << "read " << i;
    ASSERT_LE(seen[i], kTurns) << "read " << i;
  }
  EXPECT_EQ(seen.back(), kTurns);
}

TEST(ControlWhileReadingVorell, IndexPulsesFromAnotherThreadAllLand) {
  auto clock = std::make_shared<zuksdk::emu::ManualClock>();
  auto module = std::make_shared<VorellModule>(clock);
  zuksdk::Backplane::instance().install(5, module);
  bus::out(5, kIndexLatchControl, 0x07);
  std::atomic<bool> done{false};
  std::thread pulses([&] {
    for (int i = 0; i < 1000; ++i) module->fire_index_pulse(i % 3);
    done = true;
  });
  while (!done.load()) (void)bus::in(5, kIndexLatchControl);
  pulses.join();
  // The three low bits written above stay set, and the pulses of channels 0 to 2 add one high bit
  // each: 0x07 | 0x70 = 0x77.
  EXPECT_EQ(module->index_latch_register(), 0x77);
  EXPECT_EQ(bus::in(5, kIndexLatchControl), 0x77);
  zuksdk::Backplane::instance().install_default_population();
}

}  // namespace
