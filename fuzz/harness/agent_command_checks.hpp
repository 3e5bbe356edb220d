// quillon-agent's command path: a command as it arrives from the broker
// (the topic's slot level, the MQTT 5 response topic and correlation data,
// the retain flag, the payload) handed to the agent's own handler, on an
// agent serving slots 0 to 3 (the emulated modules and an empty slot).
//
// Input: one byte of flags (bit 0: published with the retain flag; bit 1:
// the agent runs with --read-only), then the slot level, the response topic
// and the correlation data, each ended by a NUL, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "harness/driver_calls.hpp"

namespace fuzzing {

// Nothing may crash or throw, and every command is counted once, as done or
// refused. A refused command writes no register. A retained command, one to
// a read-only agent, one whose response topic has a wildcard, lies in the
// quillon/ tree or is a broker $ topic, and one to a slot that is not
// served or is empty is never carried out. A command carried out writes to
// its slot alone; a change leaves the module holding what it gives, within
// the field table, and every module in its model's range. No log line holds
// a line end.
void RunAgentCommand(const std::uint8_t *data, std::size_t size, const FailureHandler &failure);

}  // namespace fuzzing
