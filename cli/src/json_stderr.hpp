// With --format json, everything on stderr is JSON, one object a line: the
// error object, the notes of quillon-cli, and the lines the driver and the
// slot I/O service write on their own (a damaged slot, a driver lock that
// cannot be used).
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>

namespace quillon::cli {

// One stderr line as a JSON object (without a line end):
//   a line that is a JSON object already      as it is;
//   "TOOL: note: TEXT" or "TOOL: warning: TEXT" {"program":TOOL,"note"|"warning":TEXT};
//   "quillon-cli: TEXT"                        {"program":"quillon-cli","note":TEXT};
//   "LIBRARY: TEXT" (a name without blanks)    {"program":LIBRARY,"warning":TEXT};
//   anything else                              {"warning":LINE}.
std::string json_diagnostic(std::string_view line);

// A stream buffer that writes each line it is given to `target` as
// json_diagnostic makes it. A last line without a line end is written by
// finish().
class JsonLineBuffer : public std::streambuf {
 public:
  explicit JsonLineBuffer(std::ostream &target) : target_(target) {}
  void finish();

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  std::ostream &target_;
  std::string line_;
};

// For the program: while it lives, whatever is written to file descriptor 2
// (by quillon-cli, the driver or the slot I/O service) passes through a pipe
// and leaves on the real stderr as json_diagnostic lines, in the order it was
// written. Its thread takes no signal.
class StderrRelay {
 public:
  StderrRelay();
  ~StderrRelay();
  StderrRelay(const StderrRelay &) = delete;
  StderrRelay &operator=(const StderrRelay &) = delete;

 private:
  void relay() const;

  int original_ = -1;  // the real stderr
  int read_end_ = -1;
  std::thread thread_;
};

}  // namespace quillon::cli
