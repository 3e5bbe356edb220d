/*
 * Runs one text through ParseDecimal and through wcstol, and puts into words any way the two
 * disagree. A text is not a whole number, out of range, or a 32-bit value, and ParseDecimal must
 * settle on the same one of these, by returning or by the reason in its ParseError.
 */
#include "harness/parse_decimal_check.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cwchar>
#include <limits>
#include <sstream>
#include <vector>

#include "page/text_rules.hpp"

namespace fuzzing {

namespace {

// Characters with a meaning for the rule, or close to one.
constexpr std::array<char16_t, 32> kSpecial = {u'0',   u'1',  u'9',  u'+',  u'-',  u' ',
                                               u'\t',  u'\n', u'\v', u'\f', u'\r', u'\0',
                                               u'x',   u'e',  u'.',  u',',
                                               0x00A0,  // no-break space
                                               0x0085,  // next line
                                               0x2003,  // em space
                                               0x2028,  // line separator
                                               0x3000,  // ideographic space
                                               0xFF11,  // fullwidth digit one
                                               0x0661,  // Arabic-Indic digit one
                                               0x2212,  // minus sign
                                               0xFF0B,  // fullwidth plus
                                               0xD800,  // lone high surrogate
                                               0xDC00,  // lone low surrogate
                                               0x00B2,  // superscript two
                                               u'2',   u'7',  u'4',  u'8'};

// The value is filled in only when out_of_range is false, and it counts only when accepted is true
// as well.
struct Reference {
  bool accepted;
  bool out_of_range;
  std::int32_t value;
};

// wcstol with a 32-bit long: the host's long is wider, so its result is
// clamped again to the 32-bit range, which gives what a 32-bit wcstol
// returns. Where it stops does not depend on the width.
Reference reference(const QString &text) {
  std::vector<wchar_t> wide;
  wide.reserve(static_cast<std::size_t>(text.size()) + 1);
  // One wide character per UTF-16 unit, surrogates included, keeps positions in the buffer equal
  // to positions in the text, which the stop comparison relies on.
  for (QChar c : text) wide.push_back(static_cast<wchar_t>(c.unicode()));
  wide.push_back(L'\0');
  wchar_t *last_interpreted = nullptr;
  // wcstol sets errno on overflow but does not clear it on success, so an old ERANGE would look
  // like one from this text.
  errno = 0;
  const long converted = std::wcstol(wide.data(), &last_interpreted, 10);
  const bool overflow = errno == ERANGE;
  const auto stop = static_cast<qsizetype>(last_interpreted - wide.data());
  Reference r{};
  // "12 " stops at 2 of 3 units and is not accepted, while " 12" stops at 3 and is. An embedded
  // NUL ends the conversion early, so such a text is not accepted. The empty text stops at 0 of 0
  // and counts as accepted with value 0.
  r.accepted = stop == text.size();
  // 2147483648 fits a 64-bit long without setting errno, so only the comparisons catch it; with a
  // 32-bit long only errno would.
  r.out_of_range = overflow || converted > std::numeric_limits<std::int32_t>::max() ||
                   converted < std::numeric_limits<std::int32_t>::min();
  if (!r.out_of_range) r.value = static_cast<std::int32_t>(converted);
  return r;
}

std::string show(const QString &text) {
  std::ostringstream out;
  out << "text [";
  for (qsizetype i = 0; i < text.size(); ++i) {
    out << (i == 0 ? "" : " ") << "U+" << std::hex << static_cast<unsigned>(text[i].unicode());
  }
  out << "]";
  return out.str();
}

}  // namespace

QString DecodeText(const std::uint8_t *data, std::size_t size) {
  QString text;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (b < 0x80) {
      text.append(QChar(static_cast<char16_t>(b)));
    } else {
      // Bytes from 0x80 up wrap round the 32 entries, so each entry has four bytes that give it:
      // 0x90 is 144, and 144 % 32 = 16 picks the no-break space.
      text.append(QChar(kSpecial[b % kSpecial.size()]));
    }
  }
  return text;
}

std::string CheckParseDecimal(const QString &text) {
  const Reference want = reference(text);
  std::ostringstream problem;
  try {
    const std::int32_t got = quillon::ParseDecimal(text);
    // For "99999999999x" the reference is both unaccepted and out of range, so accepted is tested
    // first: such a text has to be rejected as not a number.
    if (!want.accepted) {
      problem << show(text) << ": accepted as " << got << ", the C conversion stops early";
    } else if (want.out_of_range) {
      problem << show(text) << ": accepted as " << got << ", but it is out of range";
    } else if (got != want.value) {
      problem << show(text) << ": gave " << got << ", the C conversion gives " << want.value;
    }
  } catch (const quillon::ParseError &error) {
    const bool out_of_range = error.reason() == quillon::ParseError::Reason::OutOfRange;
    if (want.accepted && !want.out_of_range) {
      problem << show(text) << ": rejected (" << error.what() << "), the C conversion gives "
              << want.value;
    } else if (want.accepted && !out_of_range) {
      problem << show(text) << ": rejected as not a number, but it is one out of range";
    } else if (!want.accepted && out_of_range) {
      problem << show(text) << ": rejected as out of range, but it is not a whole number";
    }
  } catch (const std::exception &error) {
    problem << show(text) << ": threw something else than the rule's rejection: " << error.what();
  }
  return problem.str();
}

}  // namespace fuzzing
