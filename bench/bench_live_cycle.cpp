// One live-monitoring cycle of the operator page over an emulated Marden:
// the page's read-all through the driver (five readings of each of the three
// channels), the fifteen displays given the reading, the sample kept, latch
// events looked for and logged, and the trend plot told. The displays show a
// reading at most ten times a second of real time, so cycles run back to
// back here mostly leave their texts to the page's display timer, as four
// readings in five do at 50 a second. The store starts full (60 s
// at 50 readings a second), as after a minute of live running, and the
// module's manual clock moves 20 ms per cycle, so counters turn and latches
// fire as they would at 50 a second. The argument is the plot window in
// seconds.
//
// BM_LiveCycle is the cycle as the monitor times it. BM_LiveCycleAndRepaint
// adds the next pass of the event loop (the displays painted, offscreen) and
// a full repaint of the plot's lanes on every cycle: the plot itself repaints
// only when its picture moved by a pixel column or gained a mark, at most 25
// times a second, so this is the worst case of a cycle.
//
// BM_LiveFrame is 40 ms of Live as the program runs it: two cycles, then the
// event loop until the plot has painted what it asked for itself (the columns
// that changed, and once the window scrolls, the lanes' pixels moved), at its
// own frame rate. The store is full, so the window scrolls. Its CPU time is
// that of two cycles, the displays painted and one frame of the plot.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "live/live_panel.hpp"
#include "live/trend_plot.hpp"
#include "page/main_page.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/default_population.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kSlot = 0;
constexpr auto kPeriod = 20ms;  // 50 readings a second

// Index of a plot window in the panel's list.
int WindowEntry(int seconds) {
  const auto &windows = quillon::live::LivePanel::kWindows;
  return static_cast<int>(std::find(windows.begin(), windows.end(), seconds) - windows.begin());
}

struct LivePage {
  std::shared_ptr<zuksdk::emu::ManualClock> clock = std::make_shared<zuksdk::emu::ManualClock>();
  quillon::MainPage page;
  quillon::live::LiveMonitor *monitor = nullptr;
  quillon::live::TrendPlot *plot = nullptr;

  // Shows the page, binds the slot and switches Live on; false when the
  // page did not get that far.
  bool start(int window_s) {
    auto modules = zuksdk::emu::make_default_modules(clock);
    zuksdk::Backplane::instance().install(kSlot, modules[0]);
    page.resize(1280, 760);
    page.show();
    QCoreApplication::processEvents();
    if (!page.started()) return false;
    page.findChild<QComboBox *>(QStringLiteral("SlotList"))->setCurrentIndex(kSlot);
    // All three channels latch the external trigger, as well as the index.
    for (int ch = 0; ch < 3; ++ch) {
      if (zuk_Vorell_SetExTrigMode(kSlot, ch, 1) != ZUK_OK) return false;
    }
    auto *panel = page.findChild<quillon::live::LivePanel *>(QStringLiteral("LivePanel"));
    if (panel == nullptr) return false;
    monitor = &panel->monitor();
    plot = panel->plot();
    monitor->set_clock([clock = clock] { return clock->now(); });
    page.findChild<QComboBox *>(QStringLiteral("LiveRateList"))->setCurrentIndex(3);
    page.findChild<QComboBox *>(QStringLiteral("PlotWindowList"))
        ->setCurrentIndex(WindowEntry(window_s));
    page.findChild<QCheckBox *>(QStringLiteral("LiveSwitch"))->setChecked(true);
    if (!monitor->running() || monitor->rate() != 50) return false;
    // The cycles are driven here, on the manual clock, not by the
    // monitor's own timer.
    for (QTimer *timer : monitor->findChildren<QTimer *>()) timer->stop();
    for (int k = 0; k < 60 * 50; ++k) Cycle();
    QCoreApplication::processEvents();
    // 60 s of samples, 20 ms apart.
    return monitor->samples().size() == 3000;
  }
  void Cycle() {
    clock->advance(kPeriod);
    monitor->run_cycle();
  }
  ~LivePage() { zuksdk::Backplane::instance().install_default_population(); }
};

void BM_LiveCycle(benchmark::State &state) {
  LivePage live;
  if (!live.start(static_cast<int>(state.range(0)))) {
    state.SkipWithError("live monitoring did not start on slot 0");
    return;
  }
  for (auto _ : state) {
    live.Cycle();
    // The page leaves painting to the event loop; drop that work here so it
    // does not pile up outside the timing.
    state.PauseTiming();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["samples"] = static_cast<double>(live.monitor->samples().size());
  state.counters["log_rows"] = static_cast<double>(live.monitor->log()->events().size());
}

void BM_LiveCycleAndRepaint(benchmark::State &state) {
  LivePage live;
  if (!live.start(static_cast<int>(state.range(0)))) {
    state.SkipWithError("live monitoring did not start on slot 0");
    return;
  }
  const std::uint64_t paints = live.plot->paints();
  for (auto _ : state) {
    live.Cycle();
    QCoreApplication::processEvents();
    live.plot->repaint();
  }
  state.counters["samples"] = static_cast<double>(live.monitor->samples().size());
  state.counters["plot_paints"] = benchmark::Counter(
      static_cast<double>(live.plot->paints() - paints), benchmark::Counter::kAvgIterations);
}

void BM_LiveFrame(benchmark::State &state) {
  LivePage live;
  if (!live.start(static_cast<int>(state.range(0)))) {
    state.SkipWithError("live monitoring did not start on slot 0");
    return;
  }
  const std::uint64_t paints = live.plot->paints();
  for (auto _ : state) {
    live.Cycle();
    live.Cycle();
    QCoreApplication::processEvents();
    // Waits (without CPU) for the plot's turn under its frame rate.
    while (live.plot->repaint_waiting()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
  state.counters["plot_paints"] = benchmark::Counter(
      static_cast<double>(live.plot->paints() - paints), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_LiveCycle)
    ->Arg(30)
    ->Arg(60)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LiveCycleAndRepaint)
    ->Arg(30)
    ->Arg(60)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LiveFrame)
    ->Arg(30)
    ->Arg(60)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
