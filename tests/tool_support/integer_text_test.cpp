// The one reading of typed integers and on/off words.
#include "quillon/integer_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using quillon::IntegerProblem;
using quillon::IntegerRules;

// The limits of int are held as long long, the type parse_integer takes and returns, so a row can
// use them directly as bounds and as expected values.
constexpr long long kMin = std::numeric_limits<int>::min();
constexpr long long kMax = std::numeric_limits<int>::max();

// Both text-box rules at once: an empty text reads as 0 and " \t7" as 7. The plus sign stays
// allowed, since that is the default of IntegerRules.
IntegerRules page() {
  IntegerRules rules;
  rules.leading_blanks = true;
  rules.empty_is_zero = true;
  return rules;
}
// With this rule "0x1F" reads as 1 * 16 + 15 = 31; under the default rules the x is a stray
// character and the same text is refused.
IntegerRules hex() {
  IntegerRules rules;
  rules.hexadecimal = true;
  return rules;
}
IntegerRules no_plus() {
  IntegerRules rules;
  rules.plus_sign = false;
  return rules;
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores. A row with a value has the problem None, and a refused row has
// no value and one of the other two problems.
struct Case {
  std::string name;
  std::string text;
  IntegerRules rules;
  long long min;
  long long max;
  std::optional<long long> value;
  IntegerProblem problem;
};

class ParseInteger : public ::testing::TestWithParam<Case> {};

// Value and problem are compared separately, so a text refused for the wrong reason fails too.
TEST_P(ParseInteger, ReadsTheWholeTextOrSaysWhyNot) {
  const Case &c = GetParam();
  const quillon::IntegerText result = quillon::parse_integer(c.text, c.min, c.max, c.rules);
  EXPECT_EQ(result.value, c.value);
  EXPECT_EQ(result.problem, c.problem);
}

constexpr auto kNone = IntegerProblem::None;
constexpr auto kNaN = IntegerProblem::NotAWholeNumber;
constexpr auto kRange = IntegerProblem::OutOfRange;
// The rows probe the edges of each rule. 400 nines must end as OutOfRange, which a reader that let
// its total wrap around could miss. The lowest long long has a magnitude one above the highest, so
// it cannot be read as a positive number and then negated.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseInteger,
    ::testing::Values(
        Case{"Plain", "42", {}, kMin, kMax, 42, kNone},
        Case{"Negative", "-17", {}, kMin, kMax, -17, kNone}, Case{"Plus", "+3", {}, 0, 7, 3, kNone},
        Case{"PlusRefusedWhenAsked", "+3", no_plus(), 0, 7, std::nullopt, kNaN},
        Case{"EmptyIsNoNumber", "", {}, kMin, kMax, std::nullopt, kNaN},
        Case{"EmptyIsZeroInABox", "", page(), kMin, kMax, 0, kNone},
        Case{"LeadingBlanksOnlyWhereAsked", " \t7", {}, kMin, kMax, std::nullopt, kNaN},
        Case{"LeadingBlanksInABox", " \t7", page(), kMin, kMax, 7, kNone},
        Case{"TrailingBlankIsNoNumber", "7 ", page(), kMin, kMax, std::nullopt, kNaN},
        Case{"SignAloneIsNoNumber", "-", {}, kMin, kMax, std::nullopt, kNaN},
        Case{"DigitsThenLetter", "12a", {}, kMin, kMax, std::nullopt, kNaN},
        Case{"HexOnlyWhereAsked", "0x1F", {}, 0, 255, std::nullopt, kNaN},
        Case{"Hex", "0x1F", hex(), 0, 255, 31, kNone},
        Case{"HexUpperCasePrefix", "0XfF", hex(), 0, 255, 255, kNone},
        Case{"HexWithoutDigits", "0x", hex(), 0, 255, std::nullopt, kNaN},
        Case{"LowestInt", "-2147483648", {}, kMin, kMax, kMin, kNone},
        Case{"AboveTheRange", "2147483648", {}, kMin, kMax, std::nullopt, kRange},
        Case{"BelowTheRange", "-1", {}, 0, 7, std::nullopt, kRange},
        Case{"ManyDigitsAreOutOfRangeNotOverflow",
             std::string(400, '9'),
             {},
             kMin,
             kMax,
             std::nullopt,
             kRange},
        Case{"LowestLongLong",
             "-9223372036854775808",
             {},
             std::numeric_limits<long long>::min(),
             0,
             std::numeric_limits<long long>::min(),
             kNone},
        Case{"AboveLongLong",
             "9223372036854775808",
             {},
             0,
             std::numeric_limits<long long>::max(),
             std::nullopt,
             kRange},
        Case{"NonAsciiDigitIsNoNumber", "\xd9\xa3", {}, kMin, kMax, std::nullopt, kNaN}),
    [](const auto &info) { return info.param.name; });

TEST(ParseOnOff, TakesTheSameWordsEverywhereInAnyCase) {
  // An empty optional equals neither true nor false, so these comparisons also fail when a word is
  // not recognised at all.
  for (const char *on : {"1", "true", "TRUE", "on", "On", "yes"}) {
    EXPECT_EQ(quillon::parse_on_off(on), true) << on;
  }
  for (const char *off : {"0", "false", "Off", "no", "NO"}) {
    EXPECT_EQ(quillon::parse_on_off(off), false) << off;
  }
  // Near misses: "tru" shows that a shortened word is not accepted, " true" that blanks are not
  // skipped, and "2" that a nonzero number does not count as on.
  for (const char *neither : {"", "2", "enable", "tru", " true"}) {
    EXPECT_FALSE(quillon::parse_on_off(neither).has_value()) << neither;
  }
}

// 0 and 1 are neighbours and read as a choice; 0 and 7 have values between them and read as a
// range.
TEST(IntegerRangeText, NamesTwoNeighboursAsAChoice) {
  EXPECT_EQ(quillon::integer_range_text(0, 1), "0 or 1");
  EXPECT_EQ(quillon::integer_range_text(0, 7), "an integer from 0 to 7");
}

}  // namespace
