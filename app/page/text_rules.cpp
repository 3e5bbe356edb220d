#include "page/text_rules.hpp"

#include <limits>

namespace quillon {

namespace {

// The blanks that a C library conversion skips before a number.
bool is_leading_blank(QChar c) {
  const char16_t u = c.unicode();
  return u == u' ' || u == u'\t' || u == u'\n' || u == u'\v' || u == u'\f' || u == u'\r';
}

bool is_digit(QChar c) {
  return c.unicode() >= u'0' && c.unicode() <= u'9';
}

}  // namespace

ParseError::ParseError(Reason reason)
    : std::invalid_argument(reason == Reason::OutOfRange ? "number out of range"
                                                         : "not a whole number"),
      reason_(reason) {}

std::int32_t ParseDecimal(const QString &text) {
  if (text.isEmpty()) return 0;

  qsizetype pos = 0;
  while (pos < text.size() && is_leading_blank(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
    negative = text[pos] == u'-';
    ++pos;
  }
  const qsizetype first_digit = pos;
  // Collected as a magnitude that stops growing once it is out of range, so
  // any number of digits is read without overflow.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[pos].unicode() - u'0');
    ++pos;
  }
  if (pos == first_digit || pos != text.size()) {
    throw ParseError(ParseError::Reason::NotAWholeNumber);
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw ParseError(ParseError::Reason::OutOfRange);
  }
  return static_cast<std::int32_t>(value);
}

QString ToDisplayText(const char *narrow) {
  if (narrow == nullptr) return {};
  return QString::fromLatin1(narrow);
}

}  // namespace quillon
