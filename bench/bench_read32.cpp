// Cost of a counter read through the driver, beside the bare slot I/O
// service calls it is made of, on a module that does nothing. After the run
// the driver's time is printed as a multiple of the bare calls' time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk_uwp.h"

namespace {

// Registers, offsets from the slot's base.
constexpr std::uint8_t kModuleId = 0;
constexpr std::uint8_t kVorellFirmware = 16;
constexpr std::uint8_t kIndexLatch = 29;
constexpr std::uint8_t kGeneration = 45;
// Channel 0's count bytes 0 (bits 0-7) to 3; a write of 0 to byte 0 latches.
constexpr unsigned kCount0 = 2;

constexpr int kMardenSlot = 1;
constexpr int kVorellSlot = 2;

// A module that answers with fixed bytes and drops every write: a Marden or
// a Vorell of firmware level 4 (so that the read reports the latch status).
class FixedModule : public zuksdk::Device {
 public:
  explicit FixedModule(bool marden) : marden_(marden) {}
  std::uint8_t read(std::uint8_t offset) override {
    switch (offset) {
      case kModuleId:
        return 0x32;
      case kGeneration:
        return marden_ ? 1 : 0;
      case kVorellFirmware:
        return 4;
      default:
        return 0;
    }
  }
  void write(std::uint8_t, std::uint8_t) override {}

 private:
  bool marden_;
};

bool install_modules() {
  auto &backplane = zuksdk::Backplane::instance();
  backplane.install(kMardenSlot, std::make_shared<FixedModule>(true));
  backplane.install(kVorellSlot, std::make_shared<FixedModule>(false));
  return zuk_Vorell_Init(kMardenSlot) == 0 && zuk_Vorell_Init(kVorellSlot) == 0;
}

bool modules_ready() {
  static const bool ready = install_modules();
  return ready;
}

void read_through_driver(benchmark::State &state, int slot) {
  if (!modules_ready()) {
    state.SkipWithError("Init failed");
    return;
  }
  int position = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zuk_Vorell_Read32BitEncoder(slot, 0, &position));
    benchmark::DoNotOptimize(position);
  }
}

// The latch write and the four count reads, most significant first.
inline std::uint32_t bare_latch_and_read(unsigned base) {
  _zuk_outp(base + kCount0, 0);
  std::uint32_t count = 0;
  for (unsigned byte = 4; byte-- > 0;) {
    count |= static_cast<std::uint32_t>(_zuk_inp(base + kCount0 + byte) & 0xFF) << (8 * byte);
  }
  return count;
}

void BM_Read32_Marden_Driver(benchmark::State &state) {
  read_through_driver(state, kMardenSlot);
}

void BM_Read32_Marden_Bare(benchmark::State &state) {
  if (!modules_ready()) {
    state.SkipWithError("Init failed");
    return;
  }
  for (auto _ : state) {
    const auto base = static_cast<unsigned>(_zuk_get_slot_offset(kMardenSlot));
    benchmark::DoNotOptimize(bare_latch_and_read(base));
  }
}

void BM_Read32_Vorell_Driver(benchmark::State &state) {
  read_through_driver(state, kVorellSlot);
}

// On a Vorell the read asks for the base again and reads the firmware level
// and the index-latch register.
void BM_Read32_Vorell_Bare(benchmark::State &state) {
  if (!modules_ready()) {
    state.SkipWithError("Init failed");
    return;
  }
  for (auto _ : state) {
    auto base = static_cast<unsigned>(_zuk_get_slot_offset(kVorellSlot));
    benchmark::DoNotOptimize(bare_latch_and_read(base));
    base = static_cast<unsigned>(_zuk_get_slot_offset(kVorellSlot));
    benchmark::DoNotOptimize(_zuk_inp(base + kVorellFirmware));
    benchmark::DoNotOptimize(_zuk_inp(base + kIndexLatch));
  }
}

BENCHMARK(BM_Read32_Marden_Driver)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Read32_Marden_Bare)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Read32_Vorell_Driver)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Read32_Vorell_Bare)->Unit(benchmark::kNanosecond);

// The console output, plus each benchmark's CPU time per iteration kept for
// the ratios: the median over repetitions when they are aggregated, else the
// median of the runs seen. CPU time rather than wall time, so that other
// work on the machine does not count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration) {
        runs_[name].push_back(run.GetAdjustedCPUTime());
      } else if (run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedCPUTime();
      }
    }
  }

  // Time of a benchmark in nanoseconds, or a negative value when it did not run.
  double time_of(const std::string &name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = runs_.find(name);
    if (it == runs_.end() || it->second.empty()) return -1;
    std::vector<double> times = it->second;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> runs_;
  std::map<std::string, double> medians_;
};

void print_ratio(const RatioReporter &reporter, const char *generation) {
  const std::string prefix = std::string("BM_Read32_") + generation;
  const double driver = reporter.time_of(prefix + "_Driver");
  const double bare = reporter.time_of(prefix + "_Bare");
  if (driver <= 0 || bare <= 0) return;
  std::printf(
      "Read32BitEncoder on a %s: driver %.1f ns, bare service calls %.1f ns (CPU time), ratio "
      "%.2f\n",
      generation, driver, bare, driver / bare);
}

}  // namespace

int main(int argc, char **argv) {
  // The fixed modules are C++ devices, which only a private backplane takes;
  // with it the driver lock is the process's own. (Before the backplane
  // followed this variable, the same program measured the machine-wide
  // lock object: its uncontended cost was the same within the noise.)
  setenv("QUILLON_BACKPLANE", "private", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Colours only on a terminal.
  RatioReporter reporter(isatty(fileno(stdout)) != 0 ? RatioReporter::OO_Defaults
                                                     : RatioReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "Marden");
  print_ratio(reporter, "Vorell");
  benchmark::Shutdown();
  return 0;
}
