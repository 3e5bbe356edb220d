// A program reading one channel's position as fast as it can, for the
// multi-process torn-read test. The channel's encoder turns forward at a
// known speed, so between two reads the position may only grow, and by no
// more than the speed allows for the time between them. A position put
// together from two different latches (another process latching between this
// one's byte reads) breaks that: it is off by a multiple of 256.
//
//   driver_torn_read_reader SLOT CHANNEL COUNTS_PER_SECOND MILLISECONDS
//
// Prints "reads N" and exits 0, or prints the first wrong steps and exits 1;
// exits 2 when the slot does not initialise.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zuk_Vorell_UWP_x64.h"

namespace {
std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fputs("usage: driver_torn_read_reader SLOT CHANNEL COUNTS_PER_SECOND MILLISECONDS\n",
               stderr);
    return 2;
  }
  const int slot = std::atoi(argv[1]);
  const int ch = std::atoi(argv[2]);
  const std::int64_t speed = std::atoll(argv[3]);
  const std::int64_t duration = std::atoll(argv[4]) * 1'000'000;
  if (zuk_Vorell_Init(slot) != ZUK_OK) {
    std::fprintf(stderr, "slot %d does not initialise\n", slot);
    return 2;
  }
  // Each read's latch falls between the time taken before it and the time
  // taken after it.
  std::int64_t previous_start = now_ns();
  int previous = 0;
  zuk_Vorell_Read32BitEncoder(slot, ch, &previous);
  const std::int64_t end = previous_start + duration;
  long reads = 0;
  int wrong = 0;
  while (wrong < 5) {
    const std::int64_t start = now_ns();
    if (start >= end) break;
    int position = 0;
    zuk_Vorell_Read32BitEncoder(slot, ch, &position);
    const std::int64_t finish = now_ns();
    ++reads;
    const auto step = static_cast<std::int32_t>(static_cast<std::uint32_t>(position) -
                                                static_cast<std::uint32_t>(previous));
    const std::int64_t allowed = speed * (finish - previous_start) / 1'000'000'000 + 2;
    if (step < 0 || step > allowed) {
      std::printf("read %ld: %d after %d, a step of %d where 0 to %lld is possible\n", reads,
                  position, previous, step, static_cast<long long>(allowed));
      ++wrong;
    }
    previous = position;
    previous_start = start;
  }
  std::printf("reads %ld\n", reads);
  return wrong == 0 ? 0 : 1;
}
