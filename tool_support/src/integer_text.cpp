/*
 * Turns text into whole numbers or on/off values, and puts a range into words. Bad input is
 * reported in the return value: parse_integer gives a problem code without a value, parse_on_off
 * an empty optional. Calls share no state.
 */
#include "quillon/integer_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

namespace quillon {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Starting from 99, above both bases in use, lets the last comparison reject non-digits as well as
// digits too large for the base: 'b' gives 11 in base 16 but -1 in base 10.
int digit_value(char c, int base) {
  int value = 99;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

}  // namespace

IntegerText parse_integer(std::string_view text, long long min, long long max, IntegerRules rules) {
  const auto result = [&](long long value) {
    if (value < min || value > max) return IntegerText{std::nullopt, IntegerProblem::OutOfRange};
    return IntegerText{value, IntegerProblem::None};
  };
  const IntegerText not_a_number{std::nullopt, IntegerProblem::NotAWholeNumber};
  // The zero for empty text must still lie in min..max. Text of blanks alone is not empty here and
  // fails later for want of a digit.
  if (text.empty()) return rules.empty_is_zero ? result(0) : not_a_number;

  std::size_t pos = 0;
  if (rules.leading_blanks) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || (rules.plus_sign && text[pos] == '+'))) {
    negative = text[pos] == '-';
    ++pos;
  }
  int base = 10;
  // More than two characters must remain, so a bare "0x" stays decimal and fails at the 'x'.
  if (rules.hexadecimal && text.size() - pos > 2 && text[pos] == '0' &&
      (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  const std::size_t first_digit = pos;
  // The magnitude stops growing once it is past every long long, so any
  // number of digits is read without overflow.
  constexpr unsigned long long kCap = 1ULL << 63U;
  unsigned long long magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const int digit = digit_value(text[pos], base);
    // Scanning goes on past the cap, so a bad character late in a long number, even a trailing
    // blank, gives NotAWholeNumber rather than OutOfRange.
    if (digit < 0) return not_a_number;
    if (magnitude <= kCap) {
      // Past kCap / base the product would wrap (16 * 2^63 is 0 again).
      magnitude = magnitude > kCap / static_cast<unsigned>(base)
                      ? kCap + 1
                      : magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
  }
  if (pos == first_digit) return not_a_number;
  // A magnitude of exactly 2^63 fits long long only as its minimum, which is returned directly
  // below because +2^63 cannot be cast and then negated.
  if (magnitude > kCap || (!negative && magnitude == kCap)) {
    return {std::nullopt, IntegerProblem::OutOfRange};
  }
  const long long value = negative ? (magnitude == kCap ? std::numeric_limits<long long>::min()
                                                        : -static_cast<long long>(magnitude))
                                   : static_cast<long long>(magnitude);
  return result(value);
}

std::optional<bool> parse_on_off(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 4> kOn{"1", "true", "on", "yes"};
  static constexpr std::array<std::string_view, 4> kOff{"0", "false", "off", "no"};
  if (std::find(kOn.begin(), kOn.end(), lower) != kOn.end()) return true;
  if (std::find(kOff.begin(), kOff.end(), lower) != kOff.end()) return false;
  return std::nullopt;
}

std::string integer_range_text(long long min, long long max) {
  if (max - min == 1) return std::to_string(min) + " or " + std::to_string(max);
  return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace quillon
