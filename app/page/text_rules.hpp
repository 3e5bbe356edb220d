// The page's two text rules: typed decimal numbers, and narrow texts made by
// the page for display.
#pragma once

#include <QString>
#include <cstdint>
#include <stdexcept>

namespace quillon {

// A text that ParseDecimal does not accept.
class ParseError : public std::invalid_argument {
 public:
  enum class Reason { NotAWholeNumber, OutOfRange };

  explicit ParseError(Reason reason);
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// Decimal text to a signed 32-bit number. Leading blanks, tabs and line
// breaks are skipped, one optional '+' or '-' follows, then decimal digits up
// to the end of the text. An empty text gives 0. Anything else is rejected:
// no digits (blanks or a sign alone), anything after the digits, or a number
// outside the signed 32-bit range.
std::int32_t ParseDecimal(const QString &text);

// A narrow text to display text: one UTF-16 unit per byte, of the same value,
// up to the first NUL.
QString ToDisplayText(const char *narrow);

}  // namespace quillon
