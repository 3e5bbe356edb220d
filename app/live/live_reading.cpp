/*
 * Reads one slot channel by channel through the driver and turns a refused call into an empty or
 * zero value, so that one refusal does not cost the rest of the reading.
 */
#include "live/live_reading.hpp"

#include <optional>

#include "quillon/driver_calls.hpp"

namespace quillon::live {

namespace {

// The value of one read, or nothing when the driver refused it.
template <class Read>
std::optional<int> Optional(Read read, int slot, int channel) {
  // Only a Refusal becomes an empty value; any other exception leaves ReadSlot and the reading is
  // lost.
  try {
    return read(slot, channel);
  } catch (const Refusal &) {
    return std::nullopt;
  }
}

}  // namespace

SlotReading ReadSlot(int slot, bool read_frequency) {
  SlotReading reading{};
  for (int c = 0; c < kChannels; ++c) {
    ChannelReading &channel = reading[static_cast<std::size_t>(c)];
    channel.channel = c;
    try {
      const calls::PositionRead position = calls::read_position(slot, c);
      channel.position = position.position;
      channel.status = position.status;
    } catch (const Refusal &) {
      // Position and status come from one call, so a refusal zeroes both.
      channel.position = 0;
      channel.status = 0;
    }
    channel.index = Optional(&calls::get_index, slot, c);
    channel.index_latched_position = Optional(&calls::read_index_latched_position, slot, c);
    channel.ext_trig_latched_position = Optional(&calls::read_ex_trig_latched_position, slot, c);
    channel.next_position = Optional(&calls::read_next_position, slot, c);
  }
  // A separate pass, so the frequency calls do not spread the channels' position reads further
  // apart in time.
  if (read_frequency) {
    for (int c = 0; c < kChannels; ++c) {
      try {
        reading[static_cast<std::size_t>(c)].frequency_hz = calls::read_freq(slot, c);
      } catch (const Refusal &) {
        // No frequency on this module.
      }
    }
  }
  return reading;
}

}  // namespace quillon::live
