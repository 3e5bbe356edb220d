// A replay record is outside input: any bytes are read as one, and a record
// that reads is played on a module of a private backplane, on a manual
// clock, for a bounded number of steps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "harness/driver_calls.hpp"

namespace fuzzing {

// A record must be refused with ReplayError or played; nothing else may
// happen, and the play leaves the module within its model's range. A first
// line "map=..." is read as a channel map, as --channels gives one.
void RunReplayRecord(const std::uint8_t *data, std::size_t size, const FailureHandler &failure);

}  // namespace fuzzing
