// Text that came from a client (a topic, a metric name, a response topic)
// as it may appear in one of the agent's log lines: every byte that could
// end the line, hide what follows or confuse a terminal is written as an
// escape, and a long text is cut.
//
//   \n \r \t \\        as in C
//   \x00 .. \x1f \x7f  other control bytes, and each byte that is no UTF-8
//   \u0080 .. \u009f   C1 controls, and U+2028, U+2029 (line breaks too)
//
// Past `bound` bytes of the result the rest is left out and named:
// `abc… (1234 more bytes)`, counted in bytes of the text as it came.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon::agent {

inline constexpr std::size_t kShownBytes = 120;

std::string shown(std::string_view text, std::size_t bound = kShownBytes);

}  // namespace quillon::agent
