#include "page/text_rules.hpp"

#include <QByteArray>
#include <limits>
#include <string_view>

#include "quillon/integer_text.hpp"

namespace quillon {

ParseError::ParseError(Reason reason)
    : std::invalid_argument(reason == Reason::OutOfRange ? "number out of range"
                                                         : "not a whole number"),
      reason_(reason) {}

std::int32_t ParseDecimal(const QString &text) {
  // The page's boxes take what the C library's conversion takes: blanks
  // before the number, a sign, decimal digits to the end; an empty box is 0.
  IntegerRules rules;
  rules.plus_sign = true;
  rules.leading_blanks = true;
  rules.hexadecimal = false;
  rules.empty_is_zero = true;
  const QByteArray bytes = text.toUtf8();
  const IntegerText parsed = parse_integer(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
      std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), rules);
  switch (parsed.problem) {
    case IntegerProblem::None:
      return static_cast<std::int32_t>(*parsed.value);
    case IntegerProblem::OutOfRange:
      throw ParseError(ParseError::Reason::OutOfRange);
    case IntegerProblem::NotAWholeNumber:
      break;
  }
  throw ParseError(ParseError::Reason::NotAWholeNumber);
}

QString ToDisplayText(const char *narrow) {
  if (narrow == nullptr) return {};
  return QString::fromLatin1(narrow);
}

}  // namespace quillon
