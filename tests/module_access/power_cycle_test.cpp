// Opening a slot without changing what the module holds, and a power cycle
// seen as one: emulated modules on the private backplane, register offsets
// declared here.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/latch_events.hpp"
#include "quillon/module.hpp"
#include "quillon/presence.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace {

constexpr std::uint8_t kMardenSetup = 19;        // Init writes 7, power-up clears it
constexpr std::uint8_t kDistanceSelector = 95;   // Init writes 0: bit ch per channel
constexpr std::uint8_t kIndexLatchControl = 29;  // Vorell: enable bits 0-2
constexpr int kSlot = 2;

using quillon::Generation;
using quillon::LatchEvent;
using quillon::LatchEventKind;
using quillon::PresenceCheck;
using State = PresenceCheck::State;
using zuksdk::BusAccess;
using zuksdk::emu::EmulatedModule;
using zuksdk::emu::ManualClock;
using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;

std::shared_ptr<EmulatedModule> make(Generation generation) {
  static const auto clock = std::make_shared<ManualClock>();
  if (generation == Generation::Marden) return std::make_shared<MardenModule>(clock);
  return std::make_shared<VorellModule>(clock, 4);
}

class PowerCycle : public ::testing::Test {
 protected:
  void SetUp() override { zuksdk::Backplane::instance().clear(); }
  void TearDown() override {
    zuksdk::Backplane::instance().set_observer({});
    zuksdk::Backplane::instance().install_default_population();
  }

  std::shared_ptr<EmulatedModule> plug(Generation generation) {
    auto module = make(generation);
    zuksdk::Backplane::instance().install(kSlot, module);
    return module;
  }

  // What reaches the bus while `action` runs.
  template <typename Action>
  std::vector<BusAccess> bus_during(Action action) {
    std::mutex mutex;
    std::vector<BusAccess> bus;
    zuksdk::Backplane::instance().set_observer([&](const BusAccess &access) {
      const std::lock_guard lock(mutex);
      bus.push_back(access);
    });
    action();
    zuksdk::Backplane::instance().set_observer({});
    return bus;
  }

  static std::vector<std::pair<int, int>> writes(const std::vector<BusAccess> &bus) {
    std::vector<std::pair<int, int>> written;
    for (const BusAccess &access : bus) {
      if (access.kind == BusAccess::Kind::Write) written.emplace_back(access.offset, access.value);
    }
    return written;
  }

  // Every channel's selector 1, distance 40, first position 500, trigger
  // output on (its next position becomes 500); a Vorell's index latch on.
  static void set_everything(const quillon::SlotInfo &info) {
    for (int c = 0; c < quillon::kChannelCount; ++c) {
      if (info.generation == Generation::Marden) {
        ASSERT_EQ(zuk_Vorell_SetFirstTrigPosition(kSlot, c, 500), ZUK_OK);
        ASSERT_EQ(zuk_Vorell_SetTrigDistance(kSlot, c, 1, 40), ZUK_OK);
        ASSERT_EQ(zuk_Vorell_ConfigTriggerOut(kSlot, c, 1), ZUK_OK);
      } else {
        ASSERT_EQ(zuk_Vorell_SetIndexLatchStatus(kSlot, c, 1), ZUK_OK);
      }
    }
  }

  static quillon::SlotReading reading() {
    quillon::SlotReading slot{};
    for (int c = 0; c < quillon::kChannelCount; ++c) {
      slot[static_cast<std::size_t>(c)] = quillon::read_channel(kSlot, c);
    }
    return slot;
  }
};

TEST_F(PowerCycle, AttachingASetUpMardenWritesNothingAndKeepsEverySetting) {
  plug(Generation::Marden);
  const auto first = quillon::attach_slot(kSlot);
  ASSERT_TRUE(first.has_value());
  set_everything(*first);
  const quillon::SlotSettings before = quillon::slot_settings(kSlot);
  ASSERT_EQ(before.channels[1].distance_selector, 1);

  std::optional<quillon::SlotInfo> again;
  const auto bus = bus_during([&] { again = quillon::attach_slot(kSlot); });

  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->generation, Generation::Marden);
  EXPECT_EQ(again->firmware, MardenModule::kDefaultFirmware);
  EXPECT_FALSE(bus.empty());
  EXPECT_TRUE(writes(bus).empty());
  EXPECT_EQ(quillon::slot_settings(kSlot), before);
}

TEST_F(PowerCycle, AttachingANeverSetUpMardenSetsItUpAsInitDoes) {
  plug(Generation::Marden);
  std::optional<quillon::SlotInfo> info;
  const auto bus = bus_during([&] { info = quillon::attach_slot(kSlot); });
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->generation, Generation::Marden);
  const std::vector<std::pair<int, int>> expected = {{kMardenSetup, 7}, {kDistanceSelector, 0}};
  EXPECT_EQ(writes(bus), expected);
  // And it is then set up: the next attach writes nothing.
  EXPECT_TRUE(writes(bus_during([] { quillon::attach_slot(kSlot); })).empty());
}

TEST_F(PowerCycle, AttachingAVorellWritesNothingAndKeepsItsIndexLatch) {
  auto module = plug(Generation::Vorell);
  set_everything(*quillon::attach_slot(kSlot));
  std::optional<quillon::SlotInfo> info;
  const auto bus = bus_during([&] { info = quillon::attach_slot(kSlot); });
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->generation, Generation::Vorell);
  EXPECT_TRUE(writes(bus).empty());
  EXPECT_EQ(module->read(kIndexLatchControl) & 0x07, 0x07);
}

TEST_F(PowerCycle, AttachingAnEmptySlotFindsNothing) {
  EXPECT_FALSE(quillon::attach_slot(kSlot).has_value());
  EXPECT_EQ(quillon::empty_slot_text(kSlot),
            "slot 2 is empty: zuk_DetectModule(slot 2) returned Failed (-1), no module answers");
}

// What a power cycle looks like, per generation: to the presence check, and
// to the one detector fed with a reading taken after the power cycle and the
// check made after that reading.
struct CycleCase {
  std::string name;
  Generation generation;
  State after_cycle;
  std::vector<LatchEvent> events;
};

void PrintTo(const CycleCase &c, std::ostream *out) {
  *out << c.name;
}

class PowerCycleSeen : public PowerCycle, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(PowerCycleSeen, GivesOneResetEventAndNoLatchEvents) {
  const CycleCase &c = GetParam();
  auto module = plug(c.generation);
  const auto info = quillon::attach_slot(kSlot);
  ASSERT_TRUE(info.has_value());
  set_everything(*info);
  const PresenceCheck presence(*info);
  quillon::LatchEventDetector detector;
  ASSERT_EQ(presence.check().state, State::Present);
  EXPECT_TRUE(detector.feed(reading(), State::Present).empty());
  const quillon::SlotReading before = *detector.reference();

  module->power_up_reset();
  const quillon::SlotReading after = reading();
  const PresenceCheck::Result seen = presence.check();
  EXPECT_EQ(seen.state, c.after_cycle) << seen.reason;
  EXPECT_EQ(detector.feed(after, seen.state), c.events);
  if (c.generation == Generation::Marden) {
    // Compared as two readings, the cycle would pass for latch events.
    EXPECT_FALSE(quillon::latch_events(before, after).empty());
    EXPECT_EQ(seen.reason,
              "slot 2: the Marden was powered up since it was opened: it is no longer set up, "
              "and its settings are back at their power-up values");
  }

  // Opened again, the module is present and the next readings give nothing.
  const auto reopened = quillon::attach_slot(kSlot);
  ASSERT_TRUE(reopened.has_value());
  const PresenceCheck again(*reopened);
  EXPECT_EQ(again.check().state, State::Present);
  EXPECT_TRUE(detector.feed(reading(), State::Present).empty());
  EXPECT_TRUE(detector.feed(reading(), State::Present).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Generations, PowerCycleSeen,
    ::testing::Values(CycleCase{"Marden",
                                Generation::Marden,
                                State::PoweredUp,
                                {{quillon::kSlotWideChannel, LatchEventKind::ModuleReset, 0}}},
                      // No register of a Vorell tells: the cycle is not seen, and nothing
                      // in its readings drops in a way that passes for a latch event.
                      CycleCase{"VorellIsNotSeen", Generation::Vorell, State::Present, {}}),
    [](const auto &info) { return info.param.name; });

TEST_F(PowerCycle, RequireThrowsModuleGoneForAPoweredUpMarden) {
  auto module = plug(Generation::Marden);
  const PresenceCheck presence(*quillon::attach_slot(kSlot));
  EXPECT_NO_THROW(presence.require());
  module->power_up_reset();
  try {
    presence.require();
    ADD_FAILURE() << "no ModuleGone";
  } catch (const quillon::ModuleGone &gone) {
    EXPECT_EQ(gone.state(), State::PoweredUp);
  }
}

// The detector on its own: what each presence state does to the reference.
struct FeedCase {
  std::string name;
  State presence;
  std::vector<LatchEvent> events;
};

void PrintTo(const FeedCase &c, std::ostream *out) {
  *out << c.name;
}

class DetectorFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(DetectorFeed, GivesItsEventsAndKeepsOrDropsTheReference) {
  quillon::SlotReading first{};
  quillon::SlotReading moved{};
  first[1].next_position = 10;
  moved[1].next_position = 20;
  quillon::LatchEventDetector detector;
  EXPECT_TRUE(detector.feed(first).empty());
  EXPECT_EQ(detector.feed(moved, GetParam().presence), GetParam().events);
  const bool kept = GetParam().presence == State::Present;
  EXPECT_EQ(detector.reference().has_value(), kept);
  // With the reference dropped, the next reading only becomes it.
  EXPECT_EQ(detector.feed(first).empty(), !kept);
}

INSTANTIATE_TEST_SUITE_P(
    States, DetectorFeed,
    ::testing::Values(FeedCase{"Present", State::Present, {{1, LatchEventKind::NextMoved, 20}}},
                      FeedCase{"PoweredUp",
                               State::PoweredUp,
                               {{quillon::kSlotWideChannel, LatchEventKind::ModuleReset, 0}}},
                      FeedCase{"NotAnswering", State::NotAnswering, {}},
                      FeedCase{"Replaced", State::Replaced, {}}),
    [](const auto &info) { return info.param.name; });

TEST(ModuleResetText, HasItsKeyAndTheOperatorsWords) {
  EXPECT_EQ(quillon::latch_event_key(LatchEventKind::ModuleReset), "module_reset");
  EXPECT_EQ(quillon::latch_event_words(LatchEventKind::ModuleReset), "module reset (powered up)");
}

}  // namespace
