// The project's one notation for a moment in time: ISO 8601 in UTC with
// milliseconds and a Z, e.g. "2026-12-16T21:40:05.123Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quillon {

// Nanoseconds since the Unix epoch as text; milliseconds are truncated, not
// rounded, so a time never reads as later than it was.
std::string utc_text(std::int64_t unix_ns);

std::string utc_text(std::chrono::system_clock::time_point time);

// The wall-clock time now.
std::string utc_now();

}  // namespace quillon
