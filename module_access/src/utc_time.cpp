/*
 * Formats nanoseconds since the Unix epoch as UTC text with milliseconds. Both clock-based
 * functions convert to an integer count and end in the first overload, which does the splitting
 * and printing.
 */
#include "quillon/utc_time.hpp"

#include <cstdio>
#include <ctime>

namespace quillon {

std::string utc_text(std::int64_t unix_ns) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  // Floor towards the past for times before the epoch as well.
  std::int64_t seconds = unix_ns / kNanosPerSecond;
  std::int64_t rest = unix_ns % kNanosPerSecond;
  // Integer division truncates towards zero, so -1 ns gives 0 s and rest -1; the borrow makes that
  // -1 s and 999999999 ns, printed as 23:59:59.999.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(rest / kNanosPerMilli));
  return text;
}

std::string utc_text(std::chrono::system_clock::time_point time) {
  return utc_text(static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()));
}

std::string utc_now() {
  return utc_text(std::chrono::system_clock::now());
}

}  // namespace quillon
