/*
 * Reads whole numbers and on/off words strictly from text, and words a range for messages.
 * parse_integer takes an optional sign, an optional 0x and digits that must run to the end of the
 * text; its rules say which of the looser forms are allowed. It tells text that is no number apart
 * from a number outside min and max.
 */
#include "quillon/integer_text.hpp"

#include <cctype>

namespace quillon {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

}  // namespace

IntegerText parse_integer(std::string_view text, long long min, long long max,
                          IntegerRules rules) {
  // Empty text is zero only by rule, and even then zero has to lie within min and max.
  if (text.empty()) {
    if (rules.empty_is_zero && min <= 0 && max >= 0) return {0, IntegerProblem::None};
    if (rules.empty_is_zero) return {std::nullopt, IntegerProblem::OutOfRange};
    return {std::nullopt, IntegerProblem::NotAWholeNumber};
  }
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
  // "0x" alone leaves no digits and fails below; without the rule, "0x10" stops at the x and fails
  // too.
  if (rules.hexadecimal && text.size() - pos >= 2 && text[pos] == '0' &&
      (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  const std::size_t first = pos;
  // The magnitude stops growing once it is beyond any long long, so any
  // number of digits is read without overflow.
  constexpr unsigned long long kCap = 1ULL << 63U;
  unsigned long long magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const int digit = digit_value(text[pos], base);
    if (digit < 0) break;
    const auto radix = static_cast<unsigned long long>(base);
    // At or below kCap / radix the next step fits in 64 bits; above it the value sticks at kCap +
    // 1. In decimal, 9223372036854775808 lands exactly on kCap, which only a negative number may
    // have.
    magnitude = magnitude > kCap / radix ? kCap + 1
                                         : magnitude * radix + static_cast<unsigned long long>(digit);
  }
  if (pos == first || pos != text.size()) return {std::nullopt, IntegerProblem::NotAWholeNumber};
  if (negative) {
    if (magnitude > kCap) return {std::nullopt, IntegerProblem::OutOfRange};
    // -2^63 has no positive long long counterpart, so it is reached as -(2^63 - 1) - 1.
    const long long value = magnitude == kCap ? -static_cast<long long>(kCap - 1) - 1
                                              : -static_cast<long long>(magnitude);
    if (value < min || value > max) return {std::nullopt, IntegerProblem::OutOfRange};
    return {value, IntegerProblem::None};
  }
  if (magnitude >= kCap) return {std::nullopt, IntegerProblem::OutOfRange};
  const auto value = static_cast<long long>(magnitude);
  if (value < min || value > max) return {std::nullopt, IntegerProblem::OutOfRange};
  return {value, IntegerProblem::None};
}

std::optional<bool> parse_on_off(std::string_view text) {
  std::string word(text);
  // tolower needs a value in the range of unsigned char, so a char that may be negative is cast
  // first.
  for (char &c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "1" || word == "true" || word == "on" || word == "yes") return true;
  if (word == "0" || word == "false" || word == "off" || word == "no") return false;
  return std::nullopt;
}

std::string integer_range_text(long long min, long long max) {
  if (max - min == 1) return std::to_string(min) + " or " + std::to_string(max);
  return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace quillon
