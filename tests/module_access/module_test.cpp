// The typed module access over register files whose offsets are declared
// here: what each generation gives, line levels, the index-latch enable, the
// firmware text and a refusal's description.
#include "quillon/module.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "quillon/driver_calls.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/scripted_register_file.hpp"

namespace {

// Installs scripted register files in backplane slots and checks what the typed calls make of the
// bytes. A test builds a file with the three identifying registers, adds others if it needs them,
// installs it and opens the slot before reading channels, settings or lines. The backplane is a
// single shared instance, so the fixture empties it before each test and puts the default
// population back afterwards.
constexpr std::uint8_t kModuleId = 0;     // 0x32 when a module answers
constexpr std::uint8_t kGeneration = 45;  // 1 on a Marden
constexpr std::uint8_t kMardenFirmware = 82;
constexpr std::uint8_t kVorellFirmware = 16;
constexpr std::uint8_t kIndexLatchControl = 29;  // Vorell: enable bits 0-2
// Control registers lie five apart: channels 0, 1 and 2 give offsets 1, 6 and 11.
constexpr std::uint8_t control(int ch) {
  return static_cast<std::uint8_t>(ch * 5 + 1);
}

using Registers = zuksdk::ScriptedRegisterFile;

// The firmware level goes to a different offset per generation, so the flag picks both the
// generation byte and where the level is stored. The caller keeps a shared pointer and can set
// more registers before installing.
std::shared_ptr<Registers> module(bool marden, int firmware) {
  auto file = std::make_shared<Registers>();
  file->set(kModuleId, 0x32);
  file->set(kGeneration, marden ? 1 : 0);
  file->set(marden ? kMardenFirmware : kVorellFirmware, static_cast<std::uint8_t>(firmware));
  return file;
}

class ModuleAccess : public ::testing::Test {
 protected:
  void SetUp() override { zuksdk::Backplane::instance().clear(); }
  void TearDown() override { zuksdk::Backplane::instance().install_default_population(); }
};

TEST_F(ModuleAccess, OpenSlotTellsTheGenerationAndFirmwareOrNothingForAnEmptySlot) {
  zuksdk::Backplane::instance().install(2, module(true, 0x21));
  zuksdk::Backplane::instance().install(3, module(false, 4));
  const auto marden = quillon::open_slot(2);
  ASSERT_TRUE(marden.has_value());
  EXPECT_EQ(marden->generation, quillon::Generation::Marden);
  EXPECT_EQ(marden->firmware, 0x21);
  const auto vorell = quillon::open_slot(3);
  ASSERT_TRUE(vorell.has_value());
  EXPECT_EQ(vorell->generation, quillon::Generation::Vorell);
  EXPECT_EQ(vorell->firmware, 4);
  // Nothing was installed in slot 4 after the fixture's clear, so it counts as empty.
  EXPECT_FALSE(quillon::open_slot(4).has_value());
}

TEST_F(ModuleAccess, ReadingsAndSettingsAModuleLacksAreEmpty) {
  zuksdk::Backplane::instance().install(0, module(true, 0x21));
  auto vorell = module(false, 4);
  // 0x02 sets bit 1 alone, so channel 1 must read 1 and channel 0 must read 0 below; a mix-up of
  // channels would show.
  vorell->set(kIndexLatchControl, 0x02);  // channel 1's latch enabled
  zuksdk::Backplane::instance().install(1, vorell);
  ASSERT_TRUE(quillon::open_slot(0) && quillon::open_slot(1));

  const quillon::ChannelReading marden_reading = quillon::read_channel(0, 1);
  EXPECT_TRUE(marden_reading.next_position.has_value());
  EXPECT_FALSE(marden_reading.frequency_hz.has_value());
  EXPECT_FALSE(marden_reading.latched.has_value());
  const quillon::ChannelReading vorell_reading = quillon::read_channel(1, 1);
  EXPECT_FALSE(vorell_reading.next_position.has_value());
  EXPECT_TRUE(vorell_reading.frequency_hz.has_value());
  EXPECT_EQ(vorell_reading.latch_enabled, 1);
  EXPECT_EQ(vorell_reading.status, 1);  // bit 0: latch enabled

  const quillon::ChannelSettings marden_settings = quillon::channel_settings(0, 1);
  // An empty optional does not equal 0, so this also proves that a Marden has the setting, with
  // its value at zero.
  EXPECT_EQ(marden_settings.filter, 0);
  EXPECT_FALSE(marden_settings.index_latch_enable.has_value());
  const quillon::ChannelSettings vorell_settings = quillon::channel_settings(1, 1);
  EXPECT_FALSE(vorell_settings.filter.has_value());
  EXPECT_FALSE(vorell_settings.trig_distance.has_value());
  EXPECT_EQ(vorell_settings.index_latch_enable, 1);
  EXPECT_EQ(quillon::channel_settings(1, 0).index_latch_enable, 0);
  EXPECT_EQ(quillon::ext_signal(0), 0);
  EXPECT_FALSE(quillon::ext_signal(1).has_value());
}

struct Lines {
  bool marden;
  std::uint8_t control;
  int a, b, z;
};

// ModuleAccess is already a gtest Test, so only the parameter interface is added; the fixture's
// clearing and restoring still apply.
class LineLevels : public ModuleAccess, public ::testing::WithParamInterface<Lines> {};

TEST_P(LineLevels, ComeFromEachGenerationsBitsOfTheControlByte) {
  auto file = module(GetParam().marden, 4);
  file->hold(control(2), GetParam().control);
  zuksdk::Backplane::instance().install(0, file);
  ASSERT_TRUE(quillon::open_slot(0).has_value());
  const auto lines = quillon::read_lines(0, 2);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->a, GetParam().a);
  EXPECT_EQ(lines->b, GetParam().b);
  EXPECT_EQ(lines->z, GetParam().z);
}

// On a Marden 0x20 (bit 5) raises a, and 0xC0 (bits 6 and 7) raises b and z. On a Vorell the same
// lines sit two bits lower: 0x08, then 0x30.
INSTANTIATE_TEST_SUITE_P(Generations, LineLevels,
                         ::testing::Values(Lines{true, 0x20, 1, 0, 0}, Lines{true, 0xC0, 0, 1, 1},
                                           Lines{false, 0x08, 1, 0, 0},
                                           Lines{false, 0x30, 0, 1, 1}));

TEST_F(ModuleAccess, ARefusalNamesTheCallAndItsResult) {
  zuksdk::Backplane::instance().install(1, module(false, 4));
  ASSERT_TRUE(quillon::open_slot(1).has_value());
  try {
    // Slot, channel and level all differ, so swapped arguments would show in the description.
    quillon::calls::set_low_pass_filter(1, 2, 3);
    ADD_FAILURE() << "a Vorell took a filter level";
  } catch (const quillon::Refusal &refusal) {
    EXPECT_EQ(quillon::describe(refusal),
              "zuk_Vorell_SetLowPassFilter(slot 1, channel 2, level 3) returned Rejected (-5)");
  }
  EXPECT_EQ(quillon::result_name(ZUK_FAILED), "Failed");
  // A code without a name falls back to its number.
  EXPECT_EQ(quillon::result_name(7), "result 7");
}

TEST(FirmwareText, IsTwoUppercaseHexDigitsAfter0x) {
  EXPECT_EQ(quillon::firmware_text(0x21), "0x21");
  // A level below 0x10 is padded with a zero to keep two digits.
  EXPECT_EQ(quillon::firmware_text(4), "0x04");
  EXPECT_EQ(quillon::firmware_text(0xAB), "0xAB");
  EXPECT_EQ(quillon::firmware_text(0), "0x00");
}

}  // namespace
