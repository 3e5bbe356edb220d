// One "read all" over an emulated Marden: for each of the three channels the
// five readings the operator's refresh makes (position, index line,
// index-latched position, external-trigger latched position, next position),
// through the driver, the slot I/O service and the backplane. Repeated so
// that the median of the repetitions can be quoted.
//
// Two clocks: the steady clock the service's own modules run on (each access
// reads it), and a manual clock that never moves (no clock read, no motion),
// which shows what the clock and the motion cost.
//
// And the two kinds of backplane in the same run: the private one (the
// module in process memory) and a named shared one (the module in a shared
// memory segment, each access under the segment's process-shared lock, on a
// private copy of the slot published with one store). The shared one runs on
// a segment of its own in ${TMPDIR:-/tmp}, removed afterwards; never on the
// machine's backplane.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/shared_backplane.hpp"

namespace {

using namespace std::chrono_literals;
using zuksdk::emu::MardenModule;

constexpr int kSlot = 0;

// A Marden turning on all channels, with its latches and trigger unit in use.
std::shared_ptr<MardenModule> install_marden(std::shared_ptr<zuksdk::emu::Clock> clock) {
  auto marden = std::make_shared<MardenModule>(std::move(clock));
  const std::int64_t speeds[3] = {400, -300, 1000};
  for (int ch = 0; ch < 3; ++ch) {
    marden->set_counts_per_revolution(ch, 1000);
    marden->set_speed(ch, speeds[ch]);
  }
  marden->set_external_trigger_period(0, 2s);
  zuksdk::Backplane::instance().install(kSlot, marden);
  if (zuk_Vorell_Init(kSlot) != ZUK_OK) return nullptr;
  for (int ch = 0; ch < 3; ++ch) {
    zuk_Vorell_SetExTrigMode(kSlot, ch, 1);
    zuk_Vorell_ConfigTriggerOut(kSlot, ch, 1);
    zuk_Vorell_SetFirstTrigPosition(kSlot, ch, 100);
    zuk_Vorell_SetTrigDistance(kSlot, ch, 0, 250);
  }
  return marden;
}

// The operator's refresh of all three channels.
void read_all_channels(benchmark::State &state) {
  for (auto _ : state) {
    for (int ch = 0; ch < 3; ++ch) {
      int position = 0, index = 0, index_latched = 0, ex_latched = 0, next = 0;
      benchmark::DoNotOptimize(zuk_Vorell_Read32BitEncoder(kSlot, ch, &position));
      benchmark::DoNotOptimize(zuk_Vorell_GetIndex(kSlot, ch, &index));
      benchmark::DoNotOptimize(zuk_Vorell_ReadIndexLatchedPosition(kSlot, ch, &index_latched));
      benchmark::DoNotOptimize(zuk_Vorell_ReadExTrigLatchedPosition(kSlot, ch, &ex_latched));
      benchmark::DoNotOptimize(zuk_Vorell_ReadNextPosition(kSlot, ch, &next));
      benchmark::DoNotOptimize(position + index + index_latched + ex_latched + next);
    }
  }
}

void read_all(benchmark::State &state, std::shared_ptr<zuksdk::emu::Clock> clock) {
  const auto marden = install_marden(std::move(clock));
  if (!marden) {
    state.SkipWithError("Init found no Marden");
    return;
  }
  read_all_channels(state);
  zuksdk::Backplane::instance().install_default_population();
}

// The same Marden, set up the same way, in a shared segment.
void BM_ReadAllEmulatedMarden_SharedBackplane(benchmark::State &state) {
  const char *tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                           "/quillon-bench-read-all-" + std::to_string(::getpid());
  auto &backplane = zuksdk::Backplane::instance();
  backplane.use_segment(path);
  auto &shared = *backplane.shared();
  shared.populate(kSlot, zuksdk::emu::Generation::Marden, MardenModule::kDefaultFirmware);
  const std::int64_t speeds[3] = {400, -300, 1000};
  for (int ch = 0; ch < 3; ++ch) shared.set_speed(kSlot, ch, speeds[ch]);
  if (zuk_Vorell_Init(kSlot) == ZUK_OK) {
    for (int ch = 0; ch < 3; ++ch) {
      zuk_Vorell_SetExTrigMode(kSlot, ch, 1);
      zuk_Vorell_ConfigTriggerOut(kSlot, ch, 1);
      zuk_Vorell_SetFirstTrigPosition(kSlot, ch, 100);
      zuk_Vorell_SetTrigDistance(kSlot, ch, 0, 250);
    }
    read_all_channels(state);
  } else {
    state.SkipWithError("Init found no Marden");
  }
  backplane.use_private();
  std::remove(path.c_str());
}

void BM_ReadAllEmulatedMarden_SteadyClock(benchmark::State &state) {
  read_all(state, zuksdk::emu::SteadyClock::shared());
}
void BM_ReadAllEmulatedMarden_ManualClock(benchmark::State &state) {
  read_all(state, std::make_shared<zuksdk::emu::ManualClock>());
}

BENCHMARK(BM_ReadAllEmulatedMarden_SteadyClock)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadAllEmulatedMarden_ManualClock)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadAllEmulatedMarden_SharedBackplane)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
  // The private backplane for this process, whatever the caller's
  // environment says; the shared benchmark names a segment of its own.
  ::setenv("QUILLON_BACKPLANE", "private", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
