// quillon-cli capture: positions sampled at a steady rate into a CSV file,
// through the capture library.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli.hpp"
#include "quillon/command_line.hpp"

namespace quillon::cli {

// True when args (without the program name) ask for the capture command.
bool is_capture_command(const std::vector<std::string> &args);

// The options of capture, kept as text until they are checked.
struct CaptureOptions {
  command_line::TextOption slot;
  command_line::TextOption channels;
  command_line::TextOption rate;
  command_line::TextOption seconds;
  command_line::TextOption count;
  command_line::TextOption file;
  command_line::TextOption start_on;
  command_line::TextOption start_channel;
  command_line::TextOption start_timeout;
  command_line::FlagOption latches;
  command_line::FlagOption levels;
  command_line::FlagOption realtime;
  command_line::FlagOption allow_gaps;
  command_line::FlagOption quiet;
  command_line::TextOption cpu;
};

// Declares capture's options, help and examples on the command (also for
// quillon-cli's manual page and completion).
void add_capture_options(CLI::App &app, CaptureOptions &o);

// Runs `capture ...`; args start with "capture". Bad arguments give exit
// code 2 before the slot is opened; Ctrl-C or SIGTERM (through stop) end the
// capture with every sample taken written, and exit code 0.
int run_capture(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                StopSignal &stop);

}  // namespace quillon::cli
