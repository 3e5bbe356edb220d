// Checks the page's decimal text rule against the C library's wide-character
// conversion in base 10 (wcstol) with a 32-bit long: the text is accepted
// when the conversion stops exactly at the end of the text, and then gives
// the converted value. Where a 32-bit wcstol would clamp, the page rejects
// the text as out of range instead.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// A text from raw bytes, weighted towards what the rule treats specially:
// digits, signs, C blanks, NUL, and blanks and digits of other scripts that
// the C conversion does not take.
QString DecodeText(const std::uint8_t *data, std::size_t size);

// Empty when ParseDecimal agrees with the reference for this text,
// otherwise what differs.
std::string CheckParseDecimal(const QString &text);

}  // namespace fuzzing
