// quillon-cli as a function, so that tests can run it in-process against
// modules they put into the backplane.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

namespace quillon::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // a driver refusal, or an empty slot
inline constexpr int kExitUsage = 2;    // a bad argument; nothing was sent
inline constexpr int kExitGaps = 3;     // a capture lost or skipped rows (see --allow-gaps)

// How `watch` tells the time, waits between lines and learns that it should
// stop.
class StopSignal {
 public:
  virtual ~StopSignal() = default;
  // The clock that paces the lines.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  // Called once before `watch` takes its first sample.
  virtual void arm() {}
  // Waits until the deadline; true when a stop was asked for (at once if one
  // is already pending), false when the deadline passed.
  virtual bool wait_until(std::chrono::steady_clock::time_point deadline) = 0;
  // What asked for the stop, for the message that ends the command: "SIGTERM",
  // "SIGHUP" or "Ctrl-C (SIGINT)".
  virtual std::string stop_name() const { return "Ctrl-C (SIGINT)"; }
};

// Runs one command; args excludes the program name. Returns the exit code.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
        StopSignal &stop);

}  // namespace quillon::cli
