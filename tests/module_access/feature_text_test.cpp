// Where a feature starts on a Vorell, and the sentence that says why a
// module lacks one: both must agree with has_feature.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillon/module.hpp"

namespace {

using quillon::Feature;
using quillon::Generation;

// Each row pairs a feature with the first Vorell firmware level that has it and with whether a
// Marden has it. The test below holds vorell_firmware_from, has_feature and lacking_text against
// the same row, so a change to one of them alone fails here.
struct Start {
  Feature feature;
  std::optional<int> vorell_from;  // nothing: a Marden's alone
  bool on_marden;
};

class FeatureStart : public ::testing::TestWithParam<Start> {};

TEST_P(FeatureStart, IsTheFirstVorellLevelThatHasItAndTheSentenceFollows) {
  const Start start = GetParam();
  EXPECT_EQ(quillon::vorell_firmware_from(start.feature), start.vorell_from);
  EXPECT_EQ(quillon::has_feature(start.feature, Generation::Marden, 0x21), start.on_marden);
  // An empty sentence means that the module has the feature, so emptiness must equal on_marden.
  EXPECT_EQ(quillon::lacking_text(start.feature, Generation::Marden, 0x21).empty(),
            start.on_marden);
  // Without a starting level even the latest firmware must lack the feature. The return below also
  // keeps the empty optional from being dereferenced.
  if (!start.vorell_from) {
    EXPECT_FALSE(quillon::has_feature(start.feature, Generation::Vorell, quillon::kLatestFirmware));
    EXPECT_NE(quillon::lacking_text(start.feature, Generation::Vorell, quillon::kLatestFirmware),
              "");
    return;
  }
  const int from = *start.vorell_from;
  EXPECT_TRUE(quillon::has_feature(start.feature, Generation::Vorell, from));
  EXPECT_EQ(quillon::lacking_text(start.feature, Generation::Vorell, from), "");
  // Level 0 has no level below it to try.
  if (from == 0) return;
  EXPECT_FALSE(quillon::has_feature(start.feature, Generation::Vorell, from - 1));
  // The sentence names the level it takes and the level the module has.
  const std::string why = quillon::lacking_text(start.feature, Generation::Vorell, from - 1);
  // Frequency starts at 3, so at level 2 the sentence must name 3 as needed and 2 as present. Only
  // these two parts are searched for; the rest of the wording is free.
  EXPECT_NE(why.find("firmware " + quillon::firmware_text(from)), std::string::npos) << why;
  EXPECT_NE(why.find("(this one has " + quillon::firmware_text(from - 1) + ")"), std::string::npos)
      << why;
}

INSTANTIATE_TEST_SUITE_P(Features, FeatureStart,
                         ::testing::Values(Start{Feature::Counter, 0, true},
                                           Start{Feature::LowPassFilter, {}, true},
                                           Start{Feature::ExternalTrigger, {}, true},
                                           Start{Feature::TriggerOutput, {}, true},
                                           Start{Feature::IndexLatchedPosition, {}, true},
                                           Start{Feature::ClearLatchedIndex, 4, true},
                                           Start{Feature::IndexLatchEnable, 4, false},
                                           Start{Feature::Frequency, 3, false}));

// The table only asks that a Marden's sentence is not empty; the exact words are held here.
TEST(LackingText, NamesWhatAMardenLacksAndWhereItIs) {
  EXPECT_EQ(quillon::lacking_text(Feature::IndexLatchEnable, Generation::Marden, 0x21),
            "A Marden latches every index pulse; only a Vorell from firmware 0x04 has this switch");
  EXPECT_EQ(quillon::lacking_text(Feature::Frequency, Generation::Marden, 0x21),
            "A Marden does not measure frequency");
}

}  // namespace
