// Text from a client as the agent's log lines show it: escaped so that it
// cannot end a line or hide bytes, and cut past a bound.
#include "outside_text.hpp"

#include <gtest/gtest.h>

namespace quillon::agent {
namespace {

using namespace std::string_literals;

struct ShownCase {
  const char *label;
  std::string text;
  // Limit on the escaped output in bytes, not on the input: "abcd\n" becomes 4 + 2 = 6 bytes and
  // just fits a bound of 6. The note about what was cut comes on top of it.
  std::size_t bound;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ShownCase; a failure then names the row by its label.
void PrintTo(const ShownCase &c, std::ostream *out) {
  *out << c.label;
}

class Shown : public ::testing::TestWithParam<ShownCase> {};

TEST_P(Shown, EscapesAndCuts) {
  const ShownCase &c = GetParam();
  EXPECT_EQ(shown(c.text, c.bound), c.expected);
}

// The NUL row needs the s suffix, since a plain literal would end at the NUL. Literals are split
// after \x85 and \xa8 because a hex escape would swallow the following b or c.
INSTANTIATE_TEST_SUITE_P(
    OutsideText, Shown,
    ::testing::Values(
        ShownCase{"plain text stays", "Channel 1/Settings/Preset", 120,
                  "Channel 1/Settings/Preset"},
        ShownCase{"a forged line stays on this one", "x\nquillon-agent: FAKE LINE", 120,
                  "x\\nquillon-agent: FAKE LINE"},
        ShownCase{"carriage return, tab", "a\rb\tc", 120, "a\\rb\\tc"},
        ShownCase{"NUL and other control bytes", "a\0b\x1b[2Jc\x7f"s, 120, "a\\x00b\\x1b[2Jc\\x7f"},
        ShownCase{"a backslash cannot pass for an escape", "\\n\"", 120, "\\\\n\""},
        ShownCase{"UTF-8 stays", "Z\xc3\xa4hler \xe2\x82\xac", 120, "Z\xc3\xa4hler \xe2\x82\xac"},
        ShownCase{"bytes that are no UTF-8", "a\xff\xc3(\xed\xa0\x80", 120,
                  "a\\xff\\xc3(\\xed\\xa0\\x80"},
        ShownCase{"C1 controls and Unicode line breaks",
                  "a\xc2\x85"
                  "b\xe2\x80\xa8"
                  "c",
                  120, "a\\u0085b\\u2028c"},
        ShownCase{"cut past the bound, naming what was left out", std::string(200, 'm'), 10,
                  "mmmmmmmmmm\xe2\x80\xa6 (190 more bytes)"},
        ShownCase{"an escape is never cut in two", "abcdefghi\n", 10,
                  "abcdefghi\xe2\x80\xa6 (1 more bytes)"},
        ShownCase{"exactly the bound: nothing cut", "abcd\n", 6, "abcd\\n"},
        ShownCase{"empty", "", 120, ""}));

TEST(OutsideText, TheDefaultBoundHoldsForAnyText) {
  const std::string text = std::string(100'000, '\n') + std::string(100'000, '\0');
  const std::string line = shown(text);
  // The 40 spare bytes cover the cut note: 3 for the ellipsis and 20 for the text with a six-digit
  // count.
  EXPECT_LE(line.size(), kShownBytes + 40);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\0'), std::string::npos);
  // The count is in input bytes: each newline shown takes two output bytes, so only kShownBytes /
  // 2 of them fit.
  EXPECT_NE(line.find("(" + std::to_string(text.size() - kShownBytes / 2) + " more bytes)"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace quillon::agent
