// quillon-cli capture: positions sampled at a steady rate into a CSV file,
// through the capture library.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli.hpp"

namespace quillon::cli {

// True when args (without the program name) ask for the capture command.
bool is_capture_command(const std::vector<std::string> &args);

// Runs `capture ...`; args start with "capture". Bad arguments give exit
// code 2 before the slot is opened; Ctrl-C or SIGTERM (through stop) end the
// capture with every sample taken written, and exit code 0.
int run_capture(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                StopSignal &stop);

}  // namespace quillon::cli
