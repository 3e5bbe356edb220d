// The agent's state file is read as every outside JSON text is: a file the
// reader refuses keeps no settings and names the fault; a good one gives
// its slots' profiles back.
#include "state_file.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"

namespace quillon::agent::test {
namespace {

// One refused state file. The rows of the suite at the end fill it in, and name becomes the last
// part of the test's name.
struct BadStateFile {
  std::string name;
  // May hold the word PROFILE, which the test replaces with the JSON of a whole Marden profile
  // before it writes the file.
  std::string text;
  std::string problem;  // after the file's name
};

class BadStateFileTest : public ::testing::TestWithParam<BadStateFile> {};

// The fault is compared as a whole sentence, file name included, so a change of wording in the
// reader has to be made in the rows too.
TEST_P(BadStateFileTest, KeepsNothingAndNamesTheFault) {
  const fs::path path = make_temp_dir("state-file") / "state.json";
  const std::string profile = marden_profile().dump();
  std::string text = GetParam().text;
  // Each search starts again at the front, so the loop ends only as long as the profile's own JSON
  // does not contain the word PROFILE.
  for (std::size_t at = text.find("PROFILE"); at != std::string::npos; at = text.find("PROFILE"))
    text.replace(at, 7, profile);
  write_file(path, text);
  std::string problem;
  const KeptSettings kept = load_kept_settings(path.string(), problem);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(problem, "the state file \"" + path.string() + "\" " + GetParam().problem);
  fs::remove_all(path.parent_path());
}

// Each row breaks one thing. 1e400 lies beyond the largest double, about 1.8e308; the not_json
// text is cut off after its 21st byte, which is the position the message gives; no_slots is valid
// JSON without the slots key, so no place in it is named.
INSTANTIATE_TEST_SUITE_P(
    Agent, BadStateFileTest,
    ::testing::Values(
        BadStateFile{"slot_twice", R"({"version":1,"slots":{"0":PROFILE,"0":PROFILE}})",
                     R"(is not one this agent wrote (slots.0: the key "0" appears twice; give )"
                     "each key once); it is left alone"},
        BadStateFile{"number_beyond_a_double", R"({"version":1,"slots":{"0":{"firmware":1e400}}})",
                     "is not one this agent wrote (slots.0.firmware: the number 1e400 is outside "
                     "the range of a double); it is left alone"},
        BadStateFile{"not_json", R"({"version":1,"slots":)",
                     "is not one this agent wrote (the state file is not valid JSON (at byte 21): "
                     "syntax error while parsing value - unexpected end of input; expected '[', "
                     "'{', or a literal); it is left alone"},
        BadStateFile{"no_slots", R"({"version":1})",
                     "is not one this agent wrote; it is left alone"}),
    [](const auto &info) { return info.param.name; });

// Slots are string keys in the file and whole numbers in the result: "2" comes back as 2.
TEST(StateFileTest, AGoodFileGivesItsSlotsProfilesBack) {
  const fs::path path = make_temp_dir("state-file") / "state.json";
  write_file(path, nlohmann::json{{"version", 1},
                                  {"slots", {{"2", marden_profile({nlohmann::json{{"mode", 3}}})}}}}
                       .dump(2));
  std::string problem;
  const KeptSettings kept = load_kept_settings(path.string(), problem);
  EXPECT_EQ(problem, "");
  // Asserted, not just expected: the lines below call at(2), which throws when the slot is absent.
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(kept.count(2), 1u);
  EXPECT_EQ(kept.at(2).channels[0].mode, 3);
  EXPECT_EQ(kept.at(2).generation, quillon::Generation::Marden);
  fs::remove_all(path.parent_path());
}

}  // namespace
}  // namespace quillon::agent::test
