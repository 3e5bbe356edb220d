/*
 * Turns text of unknown content into something that fits on one log line. It walks the text a
 * character at a time, decoding UTF-8 strictly, and turns each character into a piece that is
 * either a copy or an escape; pieces are added whole until the next would pass the bound.
 */
#include "outside_text.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace quillon::agent {

namespace {

constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9f;
constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;

std::string hex_escape(const char *form, unsigned value) {
  std::array<char, 8> text{};
  std::snprintf(text.data(), text.size(), form, value);
  return text.data();
}

// The length of the UTF-8 sequence at the start of `text` and its code
// point; 0 when the bytes there are no UTF-8 (then the first byte is
// escaped on its own).
std::size_t utf8_sequence(std::string_view text, char32_t &code) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t first = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  // 0xc0 and 0xc1 could only start overlong forms, and lead bytes above 0xf4 only code points past
  // U+10FFFF, so they are refused at once.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
    code = first & 0x1fU;
    min = 0x80;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    code = first & 0x0fU;
    min = 0x800;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    code = first & 0x07U;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0U) != 0x80) return 0;
    code = (code << 6U) | (byte(i) & 0x3fU);
  }
  // The bytes e0 80 80 decode to 0, below the 0x800 a three-byte form needs, and ed a0 80 to the
  // surrogate 0xd800; both are refused.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string shown(std::string_view text, std::size_t bound) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    const auto first = static_cast<std::uint8_t>(rest.front());
    std::string piece;
    std::size_t taken = 1;
    switch (rest.front()) {
      case '\n':
        piece = "\\n";
        break;
      case '\r':
        piece = "\\r";
        break;
      case '\t':
        piece = "\\t";
        break;
      case '\\':
        piece = "\\\\";
        break;
      default:
        if (first < 0x20 || first == 0x7f) {
          piece = hex_escape("\\x%02x", first);
        } else if (first < 0x80) {
          piece = rest.substr(0, 1);
        } else {
          char32_t code = 0;
          taken = utf8_sequence(rest, code);
          if (taken == 0) {
            taken = 1;
            piece = hex_escape("\\x%02x", first);
          } else if ((code >= kFirstC1 && code <= kLastC1) || code == kLineSeparator ||
                     code == kParagraphSeparator) {
            piece = hex_escape("\\u%04x", static_cast<unsigned>(code));
          } else {
            piece = rest.substr(0, taken);
          }
        }
    }
    // The bound does not cover the note added below. With bound 5, "ab\ncdef" gives `ab\nc` and "3
    // more bytes".
    if (out.size() + piece.size() > bound) break;
    out += piece;
    at += taken;
  }
  if (at < text.size()) out += "\xe2\x80\xa6 (" + std::to_string(text.size() - at) + " more bytes)";
  return out;
}

}  // namespace quillon::agent
