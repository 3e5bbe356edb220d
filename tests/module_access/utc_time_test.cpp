// The one timestamp notation every program writes.
#include "quillon/utc_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

namespace {

struct UtcCase {
  std::int64_t unix_ns;
  const char *text;
};

class UtcText : public ::testing::TestWithParam<UtcCase> {};

TEST_P(UtcText, IsIso8601WithMillisecondsAndZ) {
  EXPECT_EQ(quillon::utc_text(GetParam().unix_ns), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, UtcText,
    ::testing::Values(UtcCase{0, "1970-01-01T00:00:00.000Z"},
                      // Milliseconds are cut, never rounded up into the next second.
                      UtcCase{1'999'999'999, "1970-01-01T00:00:01.999Z"},
                      UtcCase{1'797'457'205'123'456'789, "2026-12-16T21:40:05.123Z"},
                      // Before the epoch the time still floors towards the past.
                      UtcCase{-1, "1969-12-31T23:59:59.999Z"},
                      UtcCase{-1'000'000'000, "1969-12-31T23:59:59.000Z"}));

TEST(UtcNow, HasTheNotationsShape) {
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(quillon::utc_now(), shape)) << quillon::utc_now();
}

}  // namespace
