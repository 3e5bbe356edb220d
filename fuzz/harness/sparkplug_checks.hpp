// The Sparkplug B node's handling of what the broker delivers to it: NCMD
// and DCMD payloads (protobuf) and the primary host's STATE (JSON), handed
// to the node's own handler, then the queued writes carried out as the
// agent carries them out, on the emulated modules.
//
// Input: one byte naming the topic (low two bits: 0 NCMD, 1 DCMD to the
// device named next, 2 STATE of the primary host, 3 a topic given next;
// bit 2: the agent runs with --read-only; bit 3: no primary host is
// configured), then for 1 the device name and for 3 the topic, ended by a
// NUL, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "harness/driver_calls.hpp"

namespace fuzzing {

// Nothing may crash or throw. NCMD and STATE write no register; a DCMD
// writes only inside the write it hands to the agent, to the slot its
// device names, and never on a read-only node. A write refused writes
// nothing; one carried out leaves the module holding what it gives, within
// the field table, and every module in its model's range. No log line holds
// a line end.
void RunSparkplugCommand(const std::uint8_t *data, std::size_t size, const FailureHandler &failure);

}  // namespace fuzzing
