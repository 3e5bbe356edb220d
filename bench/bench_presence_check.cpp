// Cost of the dropout check that a live view runs on every cycle, beside the
// readings of one channel that the same cycle takes, over emulated modules on
// the private backplane.
#include <benchmark/benchmark.h>

#include <memory>

#include "quillon/module.hpp"
#include "quillon/presence.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace {

quillon::SlotInfo open_emulated(bool marden) {
  auto clock = std::make_shared<zuksdk::emu::ManualClock>();
  std::shared_ptr<zuksdk::Device> module;
  if (marden) {
    module = std::make_shared<zuksdk::emu::MardenModule>(clock);
  } else {
    module = std::make_shared<zuksdk::emu::VorellModule>(clock, 4);
  }
  zuksdk::Backplane::instance().install(0, module);
  return *quillon::open_slot(0);
}

void BM_PresenceCheck(benchmark::State &state) {
  const quillon::PresenceCheck presence(open_emulated(state.range(0) == 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(presence.check());
  }
  state.SetLabel(state.range(0) == 1 ? "Marden (two reads)" : "Vorell (one read)");
}
BENCHMARK(BM_PresenceCheck)->Arg(1)->Arg(0);

// The readings of one channel, as a live cycle takes them three times.
void BM_ReadChannel(benchmark::State &state) {
  const quillon::SlotInfo info = open_emulated(state.range(0) == 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quillon::read_channel(info.slot, 0));
  }
  state.SetLabel(state.range(0) == 1 ? "Marden" : "Vorell");
}
BENCHMARK(BM_ReadChannel)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
