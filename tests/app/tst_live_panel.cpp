// The live panel as the operator uses it: the Live switch, the rate and plot
// window choices, and what the trend plot shows of the readings.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTest>
#include <QValueAxis>
#include <chrono>
#include <memory>

#include "live/live_panel.hpp"
#include "live/live_reading.hpp"
#include "live/trend_plot.hpp"
#include "live_harness.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/default_population.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

using namespace std::chrono_literals;
using live_harness::Hold32;
using quillon::live::EventKind;
using quillon::live::LivePanel;

namespace {

constexpr int kSlot = 5;

// A panel shown in its own window, reading the module in kSlot.
class ShownPanel {
 public:
  explicit ShownPanel(bool read_frequency = false) {
    panel.monitor().set_source(
        [read_frequency] { return quillon::live::ReadSnapshot(kSlot, read_frequency); });
    panel.resize(900, 600);
    panel.show();
  }
  bool ready() { return QTest::qWaitForWindowExposed(&panel); }
  QCheckBox *live_switch() { return panel.findChild<QCheckBox *>(QStringLiteral("LiveSwitch")); }
  QComboBox *list(const char *name) { return panel.findChild<QComboBox *>(QLatin1String(name)); }
  QString message() { return panel.findChild<QLabel *>(QStringLiteral("LiveMessageText"))->text(); }
  quillon::live::TrendPlot *plot() { return panel.plot(); }

  LivePanel panel;
};

}  // namespace

class LivePanelTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void live_switch_turns_readings_on_and_off();
  void live_switch_waits_for_a_module();
  void rate_choice_sets_the_rate_data();
  void rate_choice_sets_the_rate();
  void window_choice_sets_the_plot_span_data();
  void window_choice_sets_the_plot_span();
  void plot_shows_frequency_only_where_the_module_measures_it_data();
  void plot_shows_frequency_only_where_the_module_measures_it();
  void plot_marks_events_on_their_channel_curve();
  void plot_scrolls_and_keeps_only_the_window_data();
  void plot_scrolls_and_keeps_only_the_window();

 private:
  std::shared_ptr<zuksdk::emu::ManualClock> clock_;
  std::array<std::shared_ptr<zuksdk::Device>, zuksdk::kSlotCount> modules_;
};

void LivePanelTest::init() {
  clock_ = std::make_shared<zuksdk::emu::ManualClock>();
  modules_ = zuksdk::emu::make_default_modules(clock_);
}

void LivePanelTest::cleanup() {
  zuksdk::Backplane::instance().install_default_population();
}

void LivePanelTest::live_switch_turns_readings_on_and_off() {
  auto marden = std::dynamic_pointer_cast<zuksdk::emu::MardenModule>(
      zuksdk::emu::make_default_modules()[0]);  // on the steady clock: it moves
  zuksdk::Backplane::instance().install(kSlot, marden);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  shown.panel.set_available(true, QString());
  QVERIFY(!shown.panel.monitor().running());

  QTest::mouseClick(shown.live_switch(), Qt::LeftButton);
  QVERIFY(shown.live_switch()->isChecked());
  QVERIFY(shown.panel.monitor().running());
  QTRY_VERIFY(shown.panel.monitor().cycles() >= 3);
  // Every reading reaches the plot; channel 1 turns backwards.
  QTRY_VERIFY(shown.plot()->position_series(1)->count() >= 3);
  QLineSeries *series = shown.plot()->position_series(1);
  QVERIFY(series->at(series->count() - 1).y() < series->at(0).y());

  QTest::mouseClick(shown.live_switch(), Qt::LeftButton);
  QVERIFY(!shown.live_switch()->isChecked());
  QVERIFY(!shown.panel.monitor().running());
  QVERIFY(!shown.message().isEmpty());
}

void LivePanelTest::live_switch_waits_for_a_module() {
  zuksdk::Backplane::instance().install(kSlot, modules_[0]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  QVERIFY(!shown.live_switch()->isEnabled());
  QTest::mouseClick(shown.live_switch(), Qt::LeftButton);
  QVERIFY(!shown.panel.monitor().running());

  shown.panel.set_available(true, QString());
  QTest::mouseClick(shown.live_switch(), Qt::LeftButton);
  QVERIFY(shown.panel.monitor().running());

  // Taken away while running: live stops and says why.
  shown.panel.set_available(false, QStringLiteral("No module answered in slot 5"));
  QVERIFY(!shown.panel.monitor().running());
  QVERIFY(!shown.live_switch()->isChecked());
  QVERIFY(!shown.live_switch()->isEnabled());
  QCOMPARE(shown.message(), QStringLiteral("No module answered in slot 5"));
}

void LivePanelTest::rate_choice_sets_the_rate_data() {
  QTest::addColumn<int>("entry");
  QTest::addColumn<int>("rate");
  QTest::newRow("5 /s") << 0 << 5;
  QTest::newRow("10 /s") << 1 << 10;
  QTest::newRow("20 /s") << 2 << 20;
  QTest::newRow("50 /s") << 3 << 50;
}

// Chosen while live runs: the new rate applies at once and live goes on.
void LivePanelTest::rate_choice_sets_the_rate() {
  QFETCH(int, entry);
  QFETCH(int, rate);
  zuksdk::Backplane::instance().install(kSlot, modules_[0]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  shown.panel.set_available(true, QString());
  QTest::mouseClick(shown.live_switch(), Qt::LeftButton);
  QVERIFY(shown.panel.monitor().running());
  // Away from the entry first, so that choosing it is a change.
  QVERIFY(harness::choose(shown.list("LiveRateList"), entry == 0 ? 1 : 0));
  QVERIFY(harness::choose(shown.list("LiveRateList"), entry));
  QCOMPARE(shown.panel.monitor().rate(), rate);
  QVERIFY(shown.panel.monitor().running());
  const std::uint64_t cycles = shown.panel.monitor().cycles();
  QTRY_VERIFY(shown.panel.monitor().cycles() > cycles);
}

void LivePanelTest::window_choice_sets_the_plot_span_data() {
  QTest::addColumn<int>("entry");
  QTest::addColumn<int>("seconds");
  QTest::newRow("10 s") << 0 << 10;
  QTest::newRow("20 s") << 1 << 20;
  QTest::newRow("30 s") << 2 << 30;
  QTest::newRow("60 s") << 3 << 60;
}

void LivePanelTest::window_choice_sets_the_plot_span() {
  QFETCH(int, entry);
  QFETCH(int, seconds);
  ShownPanel shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("PlotWindowList"), entry == 3 ? 0 : 3));
  QVERIFY(harness::choose(shown.list("PlotWindowList"), entry));
  QCOMPARE(shown.panel.monitor().window(), std::chrono::seconds(seconds));
  QCOMPARE(shown.plot()->window(), std::chrono::seconds(seconds));
  const QValueAxis *axis = shown.plot()->time_axis();
  QCOMPARE(axis->max() - axis->min(), static_cast<double>(seconds));
}

void LivePanelTest::plot_shows_frequency_only_where_the_module_measures_it_data() {
  QTest::addColumn<int>("vorell_firmware");  // 0: the emulated Marden
  QTest::addColumn<bool>("shown_frequency");
  QTest::newRow("Marden") << 0 << false;
  QTest::newRow("Vorell 2") << 2 << false;
  QTest::newRow("Vorell 3") << 3 << true;
  QTest::newRow("Vorell 4") << 4 << true;
}

void LivePanelTest::plot_shows_frequency_only_where_the_module_measures_it() {
  QFETCH(int, vorell_firmware);
  QFETCH(bool, shown_frequency);
  std::shared_ptr<zuksdk::emu::EmulatedModule> module;
  if (vorell_firmware == 0) {
    module = std::dynamic_pointer_cast<zuksdk::emu::EmulatedModule>(modules_[0]);
  } else {
    module = std::make_shared<zuksdk::emu::VorellModule>(
        clock_, static_cast<std::uint8_t>(vorell_firmware));
  }
  module->set_speed(0, 4000);  // a line frequency of 1000 Hz
  zuksdk::Backplane::instance().install(kSlot, module);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown(true);
  QVERIFY(shown.ready());
  quillon::live::LiveMonitor &monitor = shown.panel.monitor();
  monitor.set_clock([this] { return clock_->now(); });
  QVERIFY(monitor.start());
  for (int k = 0; k < 5; ++k) {
    clock_->advance(100ms);
    monitor.run_cycle();
  }
  QCOMPARE(shown.plot()->frequency_shown(), shown_frequency);
  QCOMPARE(shown.plot()->frequency_axis()->isVisible(), shown_frequency);
  QCOMPARE(shown.plot()->frequency_series(0)->count(), shown_frequency ? 5 : 0);
  if (shown_frequency) {
    QCOMPARE(shown.plot()->frequency_series(0)->at(4).y(), 1000.0);
    QVERIFY(shown.plot()->frequency_axis()->max() >= 1000.0);
  }
  monitor.stop(QString());
}

void LivePanelTest::plot_marks_events_on_their_channel_curve() {
  auto device = harness::make_marden();
  for (int c = 0; c < 3; ++c) {
    Hold32(*device, live_harness::Count(c), static_cast<std::uint32_t>(-1000 * (c + 1)));
  }
  zuksdk::Backplane::instance().install(kSlot, device);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  live_harness::ManualTime time;
  quillon::live::LiveMonitor &monitor = shown.panel.monitor();
  monitor.set_clock(time.clock());
  QVERIFY(monitor.start());
  monitor.run_cycle();
  time.now += 1500ms;
  Hold32(*device, live_harness::ExTrigLatched(2), 12345);
  Hold32(*device, live_harness::NextPosition(0), 7);
  monitor.run_cycle();

  QScatterSeries *ex_trig = shown.plot()->marker_series(EventKind::ExTrigLatched);
  QCOMPARE(ex_trig->count(), 1);
  QCOMPARE(ex_trig->at(0), QPointF(1.5, -3000.0));
  QScatterSeries *next = shown.plot()->marker_series(EventKind::NextMoved);
  QCOMPARE(next->count(), 1);
  QCOMPARE(next->at(0), QPointF(1.5, -1000.0));
  QCOMPARE(shown.plot()->marker_series(EventKind::IndexLatched)->count(), 0);
  // The event log beside the plot has the two rows.
  QCOMPARE(monitor.log()->rowCount(), 2);
  monitor.stop(QString());
}

void LivePanelTest::plot_scrolls_and_keeps_only_the_window_data() {
  QTest::addColumn<int>("window_entry");
  QTest::addColumn<int>("window_s");
  QTest::addColumn<int>("period_ms");
  QTest::addColumn<int>("least_points");
  QTest::addColumn<int>("most_points");
  // Every reading has its point while they are sparse enough...
  QTest::newRow("10 s at 20 a second") << 0 << 10 << 50 << 201 << 201;
  // ...and at most about 300 points span the window otherwise.
  QTest::newRow("60 s at 50 a second") << 3 << 60 << 20 << 290 << 302;
}

// Two minutes of readings on a manual clock: each curve spans the last
// window and ends at the newest reading, the time axis shows that window, the
// position axis holds every point, and no marker is older than the window.
void LivePanelTest::plot_scrolls_and_keeps_only_the_window() {
  QFETCH(int, window_entry);
  QFETCH(int, window_s);
  QFETCH(int, period_ms);
  QFETCH(int, least_points);
  QFETCH(int, most_points);
  auto marden = std::dynamic_pointer_cast<zuksdk::emu::MardenModule>(modules_[0]);
  zuksdk::Backplane::instance().install(kSlot, marden);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  ShownPanel shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("PlotWindowList"), window_entry == 0 ? 3 : 0));
  QVERIFY(harness::choose(shown.list("PlotWindowList"), window_entry));
  quillon::live::LiveMonitor &monitor = shown.panel.monitor();
  monitor.set_clock([this] { return clock_->now(); });
  QVERIFY(monitor.start());
  for (int k = 0; k < 120'000 / period_ms; ++k) {
    clock_->advance(std::chrono::milliseconds(period_ms));
    monitor.run_cycle();
  }
  const quillon::live::Sample &newest = monitor.samples().samples().back();
  QCOMPARE(newest.time_ms, 120'000);
  const double right = 120.0;
  const double left = right - window_s;
  const quillon::live::TrendPlot *plot = shown.plot();
  QCOMPARE(plot->time_axis()->min(), left);
  QCOMPARE(plot->time_axis()->max(), right);
  for (int c = 0; c < 3; ++c) {
    const QLineSeries *series = plot->position_series(c);
    QVERIFY2(series->count() >= least_points && series->count() <= most_points,
             qPrintable(QString::number(series->count())));
    QVERIFY(series->at(0).x() >= left);
    QVERIFY(series->at(0).x() < left + 0.25);
    QCOMPARE(series->at(series->count() - 1), QPointF(right, newest.position[c]));
    for (const QPointF &point : series->points()) {
      QVERIFY(point.y() >= plot->position_axis()->min());
      QVERIFY(point.y() <= plot->position_axis()->max());
    }
  }
  // The index marks of the window, and no older ones.
  QScatterSeries *index = plot->marker_series(EventKind::IndexLatched);
  QVERIFY(index->count() > 0);
  QVERIFY(index->at(0).x() >= left);
  QVERIFY(monitor.log()->rowCount() > index->count());
  monitor.stop(QString());
}

QTEST_MAIN(LivePanelTest)
#include "tst_live_panel.moc"
