#include "live/live_reading.hpp"

#include "zuk_Vorell_UWP_x64.h"

namespace quillon::live {

namespace {

// One latched or next position: nothing when the driver refused it. The
// output is read only after the call has returned.
template <class Read>
std::optional<std::int32_t> Reading(Read read, int slot, int channel) {
  int value = 0;
  if (read(slot, channel, &value) != ZUK_OK) return std::nullopt;
  return value;
}

}  // namespace

Snapshot ReadSnapshot(int slot, bool read_frequency) {
  Snapshot snapshot{};
  for (int c = 0; c < kChannels; ++c) {
    ChannelReading &reading = snapshot[static_cast<std::size_t>(c)];
    int value = 0;
    const int status = zuk_Vorell_Read32BitEncoder(slot, c, &value);
    reading.position = value;
    reading.latch_status = status < 0 ? 0 : status;
    int line = 0;
    if (zuk_Vorell_GetIndex(slot, c, &line) == ZUK_OK) reading.index_line = line;
    reading.index_latched = Reading(&zuk_Vorell_ReadIndexLatchedPosition, slot, c);
    reading.ex_trig_latched = Reading(&zuk_Vorell_ReadExTrigLatchedPosition, slot, c);
    reading.next_position = Reading(&zuk_Vorell_ReadNextPosition, slot, c);
  }
  if (read_frequency) {
    for (int c = 0; c < kChannels; ++c) {
      float hertz = 0.0F;
      if (zuk_Vorell_ReadFreq(slot, c, &hertz) == ZUK_OK) {
        snapshot[static_cast<std::size_t>(c)].frequency = hertz;
      }
    }
  }
  return snapshot;
}

}  // namespace quillon::live
