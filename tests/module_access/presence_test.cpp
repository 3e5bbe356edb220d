// The dropout check over the private backplane: a module that stays, one
// that is unplugged, and one replaced by another generation or firmware; the
// reads it costs, and the blind spot its header documents.
#include "quillon/presence.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quillon/module.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace {

using quillon::PresenceCheck;
using State = PresenceCheck::State;
using zuksdk::emu::ManualClock;
using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;
using Make = std::function<std::shared_ptr<zuksdk::Device>()>;

std::shared_ptr<ManualClock> clock() {
  static const auto shared = std::make_shared<ManualClock>();
  return shared;
}

Make marden(std::uint8_t firmware = MardenModule::kDefaultFirmware) {
  return [firmware] { return std::make_shared<MardenModule>(clock(), firmware); };
}
Make vorell(std::uint8_t firmware) {
  return [firmware] { return std::make_shared<VorellModule>(clock(), firmware); };
}
Make empty() {
  return [] { return std::shared_ptr<zuksdk::Device>(); };
}

struct Case {
  std::string name;
  Make opened;  // what the slot held when it was opened
  Make now;     // what it holds at the check; null: the same module
  State state;
  std::string reason;
};

class Presence : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { zuksdk::Backplane::instance().clear(); }
  void TearDown() override {
    zuksdk::Backplane::instance().set_observer({});
    zuksdk::Backplane::instance().install_default_population();
  }
};

TEST_P(Presence, IsReportedFromOneOrTwoReadsWithoutAWrite) {
  constexpr int kSlot = 4;
  zuksdk::Backplane::instance().install(kSlot, GetParam().opened());
  const std::optional<quillon::SlotInfo> info = quillon::open_slot(kSlot);
  ASSERT_TRUE(info.has_value());
  const PresenceCheck presence(*info);
  if (GetParam().now) zuksdk::Backplane::instance().install(kSlot, GetParam().now());

  std::mutex mutex;
  std::vector<zuksdk::BusAccess> bus;
  zuksdk::Backplane::instance().set_observer([&](const zuksdk::BusAccess &access) {
    const std::lock_guard lock(mutex);
    bus.push_back(access);
  });
  const PresenceCheck::Result result = presence.check();
  zuksdk::Backplane::instance().set_observer({});

  EXPECT_EQ(result.state, GetParam().state);
  EXPECT_EQ(result.reason, GetParam().reason);
  // One read of the firmware level, and on a Marden whose level still
  // matches one of channel 0's filter register, then, when that holds a
  // filter code, the detection's three (identification, generation, setup);
  // nothing written.
  const bool marden = info->generation == quillon::Generation::Marden;
  const bool detection =
      marden && (GetParam().state == State::Present || GetParam().state == State::PoweredUp);
  const bool second_read =
      detection || (marden && GetParam().reason.find("filter") != std::string::npos);
  ASSERT_EQ(bus.size(), detection ? 5u : second_read ? 2u : 1u);
  // An access to an empty slot reaches no module: the backplane reports it
  // without a slot.
  const bool unplugged = GetParam().state == State::NotAnswering;
  for (const auto &access : bus) {
    EXPECT_EQ(access.kind, zuksdk::BusAccess::Kind::Read);
    EXPECT_EQ(access.slot, unplugged ? -1 : kSlot);
  }
  if (unplugged) return;
  EXPECT_EQ(bus[0].offset, info->generation == quillon::Generation::Marden ? 82 : 16);
  if (second_read) {
    EXPECT_EQ(bus[1].offset, 16);
  }
  if (detection) {
    EXPECT_EQ(bus[2].offset, 0);
    EXPECT_EQ(bus[3].offset, 45);
    EXPECT_EQ(bus[4].offset, 19);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Slots, Presence,
    ::testing::Values(
        Case{"MardenStillThere", marden(), nullptr, State::Present, ""},
        Case{"VorellStillThere", vorell(4), nullptr, State::Present, ""},
        Case{"MardenWithAFilterSetStillThere",
             [] {
               auto module = std::make_shared<MardenModule>(clock());
               module->write(16, 0x80);  // filter level 8 on channel 0
               return module;
             },
             nullptr, State::Present, ""},
        Case{"MardenUnplugged", marden(), empty(), State::NotAnswering,
             "slot 4: no module answers: the firmware level reads 0xFF, as an empty slot does "
             "(the Marden had 0x21)"},
        Case{"VorellUnplugged", vorell(3), empty(), State::NotAnswering,
             "slot 4: no module answers: the firmware level reads 0xFF, as an empty slot does "
             "(the Vorell had 0x03)"},
        Case{"MardenOfFirmware0xFFUnplugged", marden(0xFF), empty(), State::NotAnswering,
             "slot 4: no module answers: the firmware level and channel 0's filter read as an "
             "empty slot does"},
        Case{"MardenReplacedByAVorell", marden(), vorell(4), State::Replaced,
             "slot 4: another module answers: the firmware level reads 0x00 where the Marden "
             "had 0x21"},
        Case{"VorellReplacedByAMarden", vorell(3), marden(), State::Replaced,
             "slot 4: another module answers: the firmware level reads 0x00 where the Vorell "
             "had 0x03"},
        Case{"VorellReplacedByAnotherFirmware", vorell(4), vorell(3), State::Replaced,
             "slot 4: another module answers: the firmware level reads 0x03 where the Vorell "
             "had 0x04"},
        Case{"MardenReplacedByAnotherFirmware", marden(0x21), marden(0x22), State::Replaced,
             "slot 4: another module answers: the firmware level reads 0x22 where the Marden "
             "had 0x21"},
        Case{"MardenOfFirmware0x00ReplacedByAVorellOfFirmware3", marden(0x00), vorell(3),
             State::Replaced,
             "slot 4: no Marden answers: channel 0's filter register holds no filter level"},
        // A new Marden has not been set up: it shows as powered up.
        Case{"MardenReplacedByANewOneOfTheSameFirmware", marden(), marden(), State::PoweredUp,
             "slot 4: the Marden was powered up since it was opened: it is no longer set up, "
             "and its settings are back at their power-up values"},
        // Documented blind spots: the same Vorell again, and a Marden whose
        // channel-0 filter code reads like the Vorell's firmware level.
        Case{"ReplacedByTheSameGenerationAndFirmwareIsNotNoticed", vorell(4), vorell(4),
             State::Present, ""},
        Case{"VorellReplacedByAMardenWithFilterLevel3IsNotNoticed", vorell(4),
             [] {
               auto module = std::make_shared<MardenModule>(clock());
               module->write(16, 0x04);  // filter level 3 on channel 0
               return module;
             },
             State::Present, ""}),
    [](const auto &info) { return info.param.name; });

// A Marden put back has powered up: it answers, but no longer set up, until
// the slot is opened again. A Vorell put back answers as before.
TEST(PresenceRecovery, AModulePutBackAnswersAgain) {
  for (const bool is_marden : {true, false}) {
    SCOPED_TRACE(is_marden ? "Marden" : "Vorell");
    const Make make = is_marden ? marden() : vorell(4);
    zuksdk::Backplane::instance().clear();
    zuksdk::Backplane::instance().install(0, make());
    const PresenceCheck presence(*quillon::attach_slot(0));
    zuksdk::Backplane::instance().install(0, nullptr);
    EXPECT_EQ(presence.check().state, State::NotAnswering);
    zuksdk::Backplane::instance().install(0, make());
    EXPECT_EQ(presence.check().state, is_marden ? State::PoweredUp : State::Present);
    ASSERT_TRUE(quillon::attach_slot(0).has_value());
    EXPECT_EQ(presence.check().state, State::Present);
  }
  zuksdk::Backplane::instance().install_default_population();
}

}  // namespace

namespace {

TEST(PresenceRequire, ThrowsModuleGoneNamingTheSlotOnceTheModuleIsOut) {
  zuksdk::Backplane::instance().clear();
  zuksdk::Backplane::instance().install(5, marden()());
  const std::optional<quillon::SlotInfo> info = quillon::open_slot(5);
  ASSERT_TRUE(info.has_value());
  const PresenceCheck presence(*info);
  EXPECT_NO_THROW(presence.require());
  zuksdk::Backplane::instance().install(5, nullptr);
  try {
    presence.require();
    ADD_FAILURE() << "no ModuleGone";
  } catch (const quillon::ModuleGone &gone) {
    EXPECT_EQ(gone.opened().slot, 5);
    EXPECT_EQ(gone.state(), State::NotAnswering);
    EXPECT_EQ(std::string(gone.what()).rfind("slot 5: no module answers", 0), 0U) << gone.what();
  }
  zuksdk::Backplane::instance().install_default_population();
}

}  // namespace
