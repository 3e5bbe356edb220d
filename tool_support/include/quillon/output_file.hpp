// Where a tool writes its output: standard output or a file, with every
// write checked. Shared by quillon-cli, quillon-sim and every export that
// writes a file.
//
// The target, checked when it is opened (before the tool reads anything
// from a module):
//   "-"                standard output
//   a missing file     created (mode 0666 less the umask)
//   a regular file     replaced atomically: the output goes to a temporary
//                      file in the same directory, which is synced and then
//                      renamed over it, keeping the file's mode; a failed or
//                      abandoned output leaves the old file whole
//   a symbolic link    written through: its final target is replaced as above
//                      (or created, for a link to a missing file), the link
//                      itself stays
//   a file without write permission (no w bit), a directory, a device, a
//   FIFO or a socket: refused; nothing that is not a regular file is ever
//   replaced
#pragma once

#include <cstdio>
#include <fstream>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillon {

// Why an output cannot be opened or written: one line naming the target,
// e.g. "/dev/full: a character device, not a regular file".
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Checks the target and opens the temporary file (nothing for "-").
  // Throws OutputError when the target is refused or cannot be written.
  // standard_output is the stream "-" stands for.
  OutputFile(const std::string &target, std::ostream &standard_output);
  // Removes the temporary file when commit() was not reached.
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // The stream to write to.
  std::ostream &stream();
  // True for "-".
  bool is_standard_output() const { return temporary_.empty(); }
  // The target as given, and as messages name it ("standard output" for -).
  const std::string &target() const { return target_; }
  std::string description() const;

  // Flushes and checks everything written so far; throws OutputError when a
  // write failed.
  void check();
  // Completes the output: check(), then for a file sync, the mode, and the
  // rename over the target. Throws OutputError; the old file stays whole.
  void commit();

 private:
  std::string target_;
  std::string destination_;  // the regular file that is replaced (the link's target)
  std::string temporary_;    // empty for standard output
  std::ostream *standard_output_ = nullptr;
  std::ofstream file_;
  bool committed_ = false;
};

// Flushes a stream (standard output, usually) and throws OutputError naming
// it when anything written to it failed.
void check_written(std::ostream &stream, const std::string &name = "standard output");

}  // namespace quillon
