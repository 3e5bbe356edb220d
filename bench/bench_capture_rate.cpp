// A timed capture at the highest rate over the emulated Marden of a private
// backplane, with the module's presence checked as every capture does
// (every QUILLON_CAPTURE_PRESENCE_EVERY(rate) samples): how late sample 0 and
// the others were read, and how many deadlines were missed. Normal
// scheduling; on a loaded machine the lateness says more about the machine
// than about the capture (bench/capture_vs_cyclictest.sh compares the two).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "quillon_capture.h"

namespace {

struct Rows {
  std::vector<quillon_capture_sample> samples;
};

void collect(void *user, const quillon_capture_info * /*info*/,
             const quillon_capture_sample *samples, size_t count) {
  auto &rows = *static_cast<Rows *>(user);
  rows.samples.insert(rows.samples.end(), samples, samples + count);
}

void BM_Capture10kHzOfTheEmulatedMarden(benchmark::State &state) {
  double first_read_us = 0;
  double p99_us = 0;
  double missed = 0;
  double checks = 0;
  for (auto _ : state) {
    quillon_capture_config config{};
    config.slot = 0;
    config.channels = 7;
    config.rate = QUILLON_CAPTURE_MAX_RATE;
    config.count = static_cast<std::uint64_t>(state.range(0)) * config.rate / 1000;
    Rows rows;
    rows.samples.reserve(config.count);
    char error[200] = "";
    quillon_capture *capture =
        quillon_capture_start(&config, collect, &rows, error, sizeof error, nullptr, 0);
    if (capture == nullptr) {
      state.SkipWithError(error);
      return;
    }
    quillon_capture_wait(capture, -1);
    quillon_capture_summary summary{};
    quillon_capture_get_summary(capture, &summary);
    quillon_capture_end end{};
    quillon_capture_get_end(capture, &end);
    quillon_capture_close(capture);
    if (end.reason != QUILLON_CAPTURE_END_COMPLETE || rows.samples.empty()) {
      state.SkipWithError(end.text);
      return;
    }
    const quillon_capture_sample &first = rows.samples.front();
    first_read_us += static_cast<double>(first.done_ns - first.deadline_ns) / 1000.0;
    p99_us += static_cast<double>(summary.lateness_p99_us);
    missed += static_cast<double>(summary.missed);
    checks += static_cast<double>(config.count / QUILLON_CAPTURE_PRESENCE_EVERY(config.rate));
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["sample0_read_us"] = first_read_us / runs;
  state.counters["wake_p99_us"] = p99_us / runs;
  state.counters["missed"] = missed / runs;
  state.counters["presence_checks"] = checks / runs;
}

BENCHMARK(BM_Capture10kHzOfTheEmulatedMarden)
    ->Arg(500)  // milliseconds
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char **argv) {
  // The private backplane for this process, whatever the caller's
  // environment says.
  ::setenv("QUILLON_BACKPLANE", "private", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
