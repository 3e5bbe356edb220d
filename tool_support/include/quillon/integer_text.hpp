// The one reading of integers and on/off values typed by a person: command
// line options of every tool, JSON-free text fields, the page's text boxes.
// Every program calls these, so "+1", " 7", "0x1F" or "yes" get the same
// answer wherever they are typed (within the rules the caller asks for).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

struct IntegerRules {
  // A leading '+' sign.
  bool plus_sign = true;
  // Blanks (space, tab, line ends, vertical tab, form feed) before the
  // number, as the C library's conversion skips them: the page's boxes.
  bool leading_blanks = false;
  // A 0x or 0X prefix for hexadecimal (after the sign).
  bool hexadecimal = false;
  // An empty text reads as 0: the page's boxes.
  bool empty_is_zero = false;
};

enum class IntegerProblem {
  None,
  NotAWholeNumber,  // empty (unless empty_is_zero), stray characters, no digits
  OutOfRange,       // a whole number outside [min, max]
};

struct IntegerText {
  std::optional<long long> value;  // set exactly when problem is None
  IntegerProblem problem = IntegerProblem::None;
};

// Reads the whole text as one integer within [min, max]. Any number of
// digits is read without overflow: a long number is OutOfRange, not an
// error of another kind.
IntegerText parse_integer(std::string_view text, long long min, long long max,
                          IntegerRules rules = {});

// "1", "true", "on", "yes" and "0", "false", "off", "no" (any letter case);
// nothing otherwise, an empty text included (never read as on).
std::optional<bool> parse_on_off(std::string_view text);

// "an integer from 0 to 7", "0 or 1" (any two neighbours), "an integer from -2147483648 to
// 2147483647": the allowed values as messages write them.
std::string integer_range_text(long long min, long long max);

}  // namespace quillon
