// Replays the fuzz targets' inputs kept in fuzz/corpus/<target>/ through the
// same checks the targets make, in this build (AddressSanitizer and
// UndefinedBehaviorSanitizer under the dev preset).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/agent_command_checks.hpp"
#include "harness/driver_calls.hpp"
#include "harness/json_input_checks.hpp"
#include "harness/profile_apply_checks.hpp"
#include "harness/replay_record_checks.hpp"
#include "harness/segment_checks.hpp"
#include "harness/sparkplug_checks.hpp"
#include "harness/tool_arguments_checks.hpp"
#ifdef QUILLON_HAVE_TEXT_RULES
#include "harness/parse_decimal_check.hpp"
#endif

namespace {

struct Input {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Input> corpus(const std::string &target) {
  std::vector<Input> inputs;
  const std::filesystem::path dir = std::filesystem::path(FUZZ_CORPUS_DIR) / target;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream file(entry.path(), std::ios::binary);
    inputs.push_back({entry.path().filename().string(),
                      std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {})});
  }
  return inputs;
}

void replay(const std::string &target,
            void (*run)(const std::uint8_t *, std::size_t, const fuzzing::FailureHandler &)) {
  const auto inputs = corpus(target);
  ASSERT_FALSE(inputs.empty()) << "no seed inputs for " << target;
  for (const Input &input : inputs) {
    SCOPED_TRACE(target + "/" + input.name);
    run(input.bytes.data(), input.bytes.size(),
        [](const std::string &problem) { ADD_FAILURE() << problem; });
  }
}

TEST(FuzzCorpusReplay, DriverCallsOverEmulatedModules) {
  replay("fuzz_driver_emulated", fuzzing::RunOverEmulatedModules);
}

TEST(FuzzCorpusReplay, DriverCallsOverRandomBus) {
  replay("fuzz_driver_random_bus", fuzzing::RunOverRandomBus);
}

TEST(FuzzCorpusReplay, DamagedBackplaneSegments) {
  replay("fuzz_backplane_segment", fuzzing::RunOverSegment);
}

TEST(FuzzCorpusReplay, OutsideJsonAndProfiles) {
  replay("fuzz_json_input", fuzzing::RunJsonInput);
}

TEST(FuzzCorpusReplay, ReplayRecordsReadAndPlayed) {
  replay("fuzz_replay_record", fuzzing::RunReplayRecord);
}

TEST(FuzzCorpusReplay, ProfilesAppliedToBothGenerations) {
  replay("fuzz_profile_apply", fuzzing::RunProfileApply);
}

TEST(FuzzCorpusReplay, AgentCommandPath) {
  replay("fuzz_agent_command", fuzzing::RunAgentCommand);
}

TEST(FuzzCorpusReplay, SparkplugCommandsAndState) {
  replay("fuzz_sparkplug_command", fuzzing::RunSparkplugCommand);
}

TEST(FuzzCorpusReplay, ToolArgumentParsing) {
  replay("fuzz_tool_arguments", fuzzing::RunToolArguments);
}

// Inputs that found a fault, each replayed by name.
using Run = void (*)(const std::uint8_t *, std::size_t, const fuzzing::FailureHandler &);

struct Finding {
  const char *test;    // what the fault was
  const char *target;  // fuzz/corpus/<target>/<input>
  const char *input;
  Run run;
};

class FuzzFinding : public ::testing::TestWithParam<Finding> {};

TEST_P(FuzzFinding, StaysFixed) {
  const Finding &finding = GetParam();
  const std::filesystem::path path =
      std::filesystem::path(FUZZ_CORPUS_DIR) / finding.target / finding.input;
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
  finding.run(bytes.data(), bytes.size(),
              [](const std::string &problem) { ADD_FAILURE() << problem; });
}

INSTANTIATE_TEST_SUITE_P(Fixed, FuzzFinding,
                         ::testing::Values(
                             // The slot level's raw bytes went into the error reply, whose JSON
                             // then threw out of the agent's command handler.
                             Finding{"AgentSlotLevelNotUtf8", "fuzz_agent_command",
                                     "slot_level_not_utf8", fuzzing::RunAgentCommand},
                             // A line end in an unknown command word ended the usage error early.
                             Finding{"UsageErrorWithALineEnd", "fuzz_tool_arguments",
                                     "unknown_command_with_a_line_end", fuzzing::RunToolArguments},
                             // A line end in the name of a profile file that cannot be read
                             // ended the usage error early.
                             Finding{"ProfileFileNameWithALineEnd", "fuzz_tool_arguments",
                                     "apply_file_name_with_a_line_end", fuzzing::RunToolArguments},
                             // capture after another word reached a lookup that threw.
                             Finding{"CaptureNotFirst", "fuzz_tool_arguments", "capture_not_first",
                                     fuzzing::RunToolArguments},
                             // A record spanning the whole clock overflowed the play's due times.
                             Finding{"ReplaySpanOfTheWholeClock", "fuzz_replay_record",
                                     "span_of_the_whole_clock_looped", fuzzing::RunReplayRecord}),
                         [](const ::testing::TestParamInfo<Finding> &info) {
                           return std::string(info.param.test);
                         });

#ifdef QUILLON_HAVE_TEXT_RULES
TEST(FuzzCorpusReplay, ParseDecimalAgainstCConversion) {
  const auto inputs = corpus("fuzz_parse_decimal");
  ASSERT_FALSE(inputs.empty());
  for (const Input &input : inputs) {
    EXPECT_EQ(
        fuzzing::CheckParseDecimal(fuzzing::DecodeText(input.bytes.data(), input.bytes.size())), "")
        << "fuzz_parse_decimal/" << input.name;
  }
}
#endif

}  // namespace
