// quillon-cli's and quillon-sim's option parsing: an argument list built
// from the input, parsed by the tool's own parser. The input is the
// arguments separated by NULs; the first names the tool (quillon-sim, or
// quillon-cli for anything else) and is not passed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "harness/driver_calls.hpp"

namespace fuzzing {

// The parse never throws: it gives help text, a usage error of one line, or
// a request whose every value lies in its range (slots 0 to 7, channels 0
// to 2, settings within the field table, a profile that reads back the
// same, quillon-sim's speeds, firmware levels and trigger inputs within
// theirs). Arguments naming a file that is neither regular nor a directory
// (a terminal, a FIFO) are not parsed: apply would wait on them.
void RunToolArguments(const std::uint8_t *data, std::size_t size, const FailureHandler &failure);

// quillon-sim's parser alone (args exclude the program name): empty, or the
// first broken rule.
std::string SimArgumentsProblem(const std::vector<std::string> &args);

}  // namespace fuzzing
