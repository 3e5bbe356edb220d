// The one change of a module's settings: which registers it writes in which
// order, the other half of the control byte kept, every value checked
// against the module before the first bus access, and a refusal stopping it.
// Register offsets are declared here, not taken from the code under test.
#include "quillon/change.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/driver_calls.hpp"
#include "quillon/module.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"
#include "zuksdk/scripted_register_file.hpp"

namespace {

using quillon::ChangeRefused;
using quillon::SlotChange;
using zuksdk::emu::ManualClock;
using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;

// Marden register map.
constexpr std::uint8_t kModuleId = 0;
constexpr std::uint8_t kGeneration = 45;
constexpr std::uint8_t kMardenFirmware = 82;
constexpr std::uint8_t control(int ch) {
  return static_cast<std::uint8_t>(ch * 5 + 1);
}

// What a written register is, for the order of a change.
std::string region(int offset) {
  struct Region {
    int first;
    int last;
    const char *name;
  };
  static const Region kRegions[] = {
      {1, 1, "control"},       {6, 6, "control"},         {11, 11, "control"},
      {2, 5, "count"},         {7, 10, "count"},          {12, 15, "count"},
      {16, 18, "filter"},      {19, 19, "init"},          {20, 31, "preset"},
      {32, 32, "ext-trig"},    {33, 44, "ext-latch"},     {46, 81, "trigger-block"},
      {83, 94, "index-latch"}, {95, 95, "distance-mode"},
  };
  for (const Region &r : kRegions) {
    if (offset >= r.first && offset <= r.last) return r.name;
  }
  return "register " + std::to_string(offset);
}

class Change : public ::testing::Test {
 protected:
  void SetUp() override {
    zuksdk::Backplane::instance().clear();
    zuksdk::Backplane::instance().set_observer([this](const zuksdk::BusAccess &access) {
      const std::lock_guard lock(mutex_);
      bus_.push_back(access);
    });
  }
  void TearDown() override {
    zuksdk::Backplane::instance().set_observer({});
    zuksdk::Backplane::instance().install_default_population();
  }

  quillon::SlotInfo open(int slot, std::shared_ptr<zuksdk::Device> module) {
    zuksdk::Backplane::instance().install(slot, std::move(module));
    const std::optional<quillon::SlotInfo> info = quillon::open_slot(slot);
    EXPECT_TRUE(info.has_value());
    forget();
    return info.value_or(quillon::SlotInfo{slot, quillon::Generation::Vorell, 0});
  }
  void forget() {
    const std::lock_guard lock(mutex_);
    bus_.clear();
  }
  std::vector<zuksdk::BusAccess> bus() {
    const std::lock_guard lock(mutex_);
    return bus_;
  }
  // The written regions in order, a run of writes to one region counted once.
  std::vector<std::string> written_regions() {
    std::vector<std::string> regions;
    for (const zuksdk::BusAccess &access : bus()) {
      if (access.kind != zuksdk::BusAccess::Kind::Write) continue;
      const std::string name = region(access.offset);
      if (regions.empty() || regions.back() != name) regions.push_back(name);
    }
    return regions;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();

 private:
  std::mutex mutex_;
  std::vector<zuksdk::BusAccess> bus_;
};

TEST_F(Change, EverySettingOfAMardenChannelIsWrittenInTheOneOrder) {
  const quillon::SlotInfo info = open(0, std::make_shared<MardenModule>(clock_));
  SlotChange change;
  quillon::ChannelChange &channel = change.channel(1);
  channel.filter = 3;
  channel.ext_trig_mode = 1;
  channel.xor_value = 5;
  channel.mode = 2;
  channel.preset = 77;
  channel.clear_latched_index = true;
  channel.trigger_out = 1;
  channel.first_trig_position = 400;
  channel.trig_distance = 10;
  channel.distance_selector = 1;
  change.ext_signal = 1;
  quillon::apply_change(change, info);

  // Filter, trigger mode, inversion then mode (the two control writes and
  // the count reset each makes run together), preset and the reset it
  // makes, the latched index cleared, then the trigger unit (output, first
  // position and distance in its block, the distance mode, the re-arm
  // pulse), the slot's signal last.
  const std::vector<std::string> expected{
      "filter",      "ext-trig",      "control",       "preset",        "control",
      "index-latch", "trigger-block", "distance-mode", "trigger-block", "ext-trig"};
  EXPECT_EQ(written_regions(), expected);

  EXPECT_EQ(quillon::calls::get_low_pass_filter(0, 1), 3);
  EXPECT_EQ(quillon::calls::get_ex_trig_mode(0, 1), 1);
  EXPECT_EQ(quillon::calls::get_xor(0, 1), 5);
  EXPECT_EQ(quillon::calls::get_mode(0, 1), 2);
  EXPECT_EQ(quillon::calls::get_preset_value(0, 1), 77);
  EXPECT_EQ(quillon::calls::get_trigger_out_config(0, 1), 1);
  EXPECT_EQ(quillon::calls::get_first_trig_position(0, 1), 400);
  EXPECT_EQ(quillon::calls::get_trig_distance(0, 1).distance, 10);
  EXPECT_EQ(quillon::calls::get_trig_distance(0, 1).selector, 1);
  EXPECT_EQ(quillon::calls::get_ex_signal(0), 1);
  // The other channels were not touched.
  EXPECT_EQ(quillon::calls::get_low_pass_filter(0, 0), 0);
  EXPECT_EQ(quillon::calls::get_mode(0, 2), 0);
}

TEST_F(Change, OnlyTheModeKeepsTheInversionAnotherProgramSet) {
  auto file = std::make_shared<zuksdk::ScriptedRegisterFile>();
  file->set(kModuleId, 0x32);
  file->set(kGeneration, 1);
  file->set(kMardenFirmware, 0x21);
  const quillon::SlotInfo info = open(3, file);
  // Set by another process after this one opened the slot: inversion 6,
  // mode 0.
  file->set(control(1), 0x06);
  SlotChange change;
  change.channel(1).mode = 3;
  quillon::apply_change(change, info);
  // Mode 3 at bit 3 over the inversion the module held.
  EXPECT_EQ(file->value(control(1)) & 0x1F, 0x1E);
}

TEST_F(Change, TheInversionAloneKeepsTheMode) {
  auto module = std::make_shared<VorellModule>(clock_, 4);
  const quillon::SlotInfo info = open(1, module);
  // Mode 2 set behind this process's driver, as another program would.
  module->write(control(0), 0x04);  // Vorell: mode at bit 1
  SlotChange change;
  change.channel(0).xor_value = 1;
  quillon::apply_change(change, info);
  EXPECT_EQ(quillon::calls::get_mode(1, 0), 2);
  EXPECT_EQ(quillon::calls::get_xor(1, 0), 1);
}

struct Refused {
  std::string name;
  bool marden;
  int firmware;
  SlotChange change;
  std::string field;
  int channel;
  std::string message;
};

SlotChange one(int channel, std::optional<int> quillon::ChannelChange::*member, int value) {
  SlotChange change;
  change.channel(channel).*member = value;
  return change;
}

class ChangeRefusals : public Change, public ::testing::WithParamInterface<Refused> {};

TEST_P(ChangeRefusals, AreFoundBeforeAnyBusAccess) {
  const Refused &c = GetParam();
  std::shared_ptr<zuksdk::Device> module;
  if (c.marden) {
    module = std::make_shared<MardenModule>(clock_);
  } else {
    module = std::make_shared<VorellModule>(clock_, static_cast<std::uint8_t>(c.firmware));
  }
  const quillon::SlotInfo info = open(2, module);
  // A valid setting of another channel comes first and is not sent either.
  SlotChange change = c.change;
  change.channel(0).preset = 5;
  try {
    quillon::apply_change(change, info);
    FAIL() << "the change was made";
  } catch (const ChangeRefused &refused) {
    EXPECT_EQ(refused.problem.field, c.field);
    EXPECT_EQ(refused.problem.channel, c.channel);
    EXPECT_EQ(refused.problem.message, c.message);
  }
  EXPECT_TRUE(bus().empty());
}

using C = quillon::ChannelChange;
INSTANTIATE_TEST_SUITE_P(
    Table, ChangeRefusals,
    ::testing::Values(
        Refused{"VorellInversionAbove1", false, 4, one(1, &C::xor_value, 6), "xor", 1,
                "xor must be 0 or 1, not 6 on a Vorell"},
        Refused{"FilterOnAVorell", false, 4, one(2, &C::filter, 3), "filter", 2,
                "filter: Marden only; slot 2 holds a Vorell with firmware 0x04"},
        Refused{"TriggerOutputOnAVorell", false, 4, one(1, &C::trigger_out, 1), "trigger_out", 1,
                "trigger_out: Marden only; slot 2 holds a Vorell with firmware 0x04"},
        Refused{"IndexLatchOnAnOlderVorell", false, 3, one(1, &C::index_latch_enable, 1),
                "index_latch_enable", 1,
                "index_latch_enable: Vorell from firmware 0x04; slot 2 holds a Vorell with "
                "firmware 0x03"},
        Refused{"IndexLatchOnAMarden", true, 0x21, one(1, &C::index_latch_enable, 1),
                "index_latch_enable", 1,
                "index_latch_enable: Vorell from firmware 0x04; slot 2 holds a Marden with "
                "firmware 0x21"},
        Refused{"ModeOutOfRange", true, 0x21, one(1, &C::mode, 4), "mode", 1,
                "mode must be an integer from 0 to 3, not 4"},
        Refused{"DistanceAbove24Bits", true, 0x21, one(2, &C::trig_distance, 0x1000000),
                "trig_distance", 2,
                "trig_distance must be an integer from 0 to 16777215, not 16777216"},
        Refused{"ExternalSignalOnAVorell", false, 4,
                [] {
                  SlotChange change;
                  change.ext_signal = 1;
                  return change;
                }(),
                "ext_signal", -1,
                "ext_signal: Marden only; slot 2 holds a Vorell with firmware 0x04"}),
    [](const auto &info) { return info.param.name; });

TEST_F(Change, ADriverRefusalIsThrownNamingTheCall) {
  // Every value passes the table; the driver refuses the slot.
  const quillon::SlotInfo info = open(0, std::make_shared<MardenModule>(clock_));
  quillon::SlotInfo outside = info;
  outside.slot = 9;
  SlotChange change;
  change.channel(0).preset = 3;
  try {
    quillon::apply_change(change, outside);
    FAIL() << "the change was made";
  } catch (const quillon::Refusal &refusal) {
    EXPECT_EQ(refusal.call, "zuk_Vorell_SetPresetValue(slot 9, channel 0, value 3)");
    EXPECT_EQ(refusal.code, -5);
  }
  EXPECT_TRUE(bus().empty());
}

TEST_F(Change, AnEmptyChangeNamesNothing) {
  SlotChange change;
  EXPECT_TRUE(change.empty());
  change.channel(2);
  EXPECT_TRUE(change.empty());
  change.channel(2).clear_latched_index = true;
  EXPECT_FALSE(change.empty());
  SlotChange signal;
  signal.ext_signal = 0;
  EXPECT_FALSE(signal.empty());
}

}  // namespace
