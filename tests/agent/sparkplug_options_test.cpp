// --sparkplug-group, --sparkplug-primary-host and --json / --no-json, from
// the command line as CLI11 reads it and then checked.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "sparkplug/cli_options.hpp"

namespace quillon::agent::sparkplug {
namespace {

// Each row's arguments go through CLI11 into a SparkplugOptionText, which finish_options then
// turns into SparkplugOptions or into an error message. The test has two branches: an accepted row
// compares the finished options, a refused one looks for a part of the message and for the absence
// of a line break. The rows cover group alone, group with host, the JSON flags with and without a
// value, and refused combinations and names.
struct OptionCase {
  std::vector<std::string> args;
  std::string error;  // a part of the one-line message; empty: accepted
  // Compared only when error is empty, so the refused rows leave it as {}.
  SparkplugOptions expected;
};

void PrintTo(const OptionCase &c, std::ostream *out) {
  for (const std::string &arg : c.args) *out << arg << ' ';
}

class SparkplugOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(SparkplugOption, IsCheckedInOneLine) {
  CLI::App app;
  SparkplugOptionText text;
  add_options(app, text);
  // CLI11 takes a vector of arguments last first and reads it from the back; in plain order
  // "plant1" would be read before its option.
  std::vector<std::string> reversed(GetParam().args.rbegin(), GetParam().args.rend());
  // CLI11 throws on what it rejects itself, which would fail the row, so "--json=maybe" must get
  // through here and be refused by finish_options.
  app.parse(reversed);
  SparkplugOptions options;
  const auto error = finish_options(text, options);
  if (GetParam().error.empty()) {
    ASSERT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(options.group, GetParam().expected.group);
    EXPECT_EQ(options.primary_host, GetParam().expected.primary_host);
    EXPECT_EQ(options.json, GetParam().expected.json);
    EXPECT_EQ(options.enabled(), !GetParam().expected.group.empty());
  } else {
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(GetParam().error), std::string::npos) << *error;
    EXPECT_EQ(error->find('\n'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sparkplug, SparkplugOption,
    ::testing::Values(
        OptionCase{{}, "", {"", "", true}},
        OptionCase{{"--sparkplug-group", "plant1"}, "", {"plant1", "", true}},
        OptionCase{{"--sparkplug-group", "plant1", "--no-json"}, "", {"plant1", "", false}},
        OptionCase{{"--sparkplug-group", "plant1", "--json"}, "", {"plant1", "", true}},
        OptionCase{{"--sparkplug-group", "plant1", "--sparkplug-primary-host", "scada-1"},
                   "",
                   {"plant1", "scada-1", true}},
        OptionCase{{"--sparkplug-group", "plant1", "--json=off"}, "", {"plant1", "", false}},
        OptionCase{{"--sparkplug-group", "plant1", "--no-json=false"}, "", {"plant1", "", true}},
        OptionCase{{"--sparkplug-group", "plant1", "--json=maybe"},
                   "--json must be on or off (true, false, 1, 0, on, off), not \"maybe\"",
                   {}},
        OptionCase{{"--no-json"}, "--no-json leaves nothing to publish", {}},
        OptionCase{{"--sparkplug-primary-host", "scada"}, "needs --sparkplug-group", {}},
        OptionCase{{"--sparkplug-group", "plant/1"}, "--sparkplug-group must be", {}},
        OptionCase{{"--sparkplug-group", "plant+"}, "--sparkplug-group must be", {}},
        OptionCase{{"--sparkplug-group", "p1", "--sparkplug-primary-host", "a#"},
                   "--sparkplug-primary-host must be",
                   {}},
        OptionCase{{"--sparkplug-group", std::string(65, 'g')}, "1 to 64", {}}));

}  // namespace
}  // namespace quillon::agent::sparkplug
