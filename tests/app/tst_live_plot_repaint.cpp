// The trend plot repaints only what a new frame changes, and moves the
// lanes' pixels on the screen as the window scrolls: what the screen shows
// after many such frames must be what one paint of the whole frame draws.
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <memory>

#include "live/live_panel.hpp"
#include "live/trend_plot.hpp"
#include "live_harness.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/default_population.hpp"

using namespace std::chrono_literals;
using quillon::live::TrendPlot;

namespace {

constexpr int kSlot = 5;

// What the plot's pixels are on the screen now (the window's backing store
// on the offscreen platform).
QImage OnScreen(TrendPlot *plot) {
  // (TrendPlot::window() is its time span.)
  QWidget *window = plot->QWidget::window();
  const QPoint at = plot->mapTo(window, QPoint(0, 0));
  return plot->screen()
      ->grabWindow(window->winId(), at.x(), at.y(), plot->width(), plot->height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// The plot painted whole, from its record as it is now.
QImage PaintedWhole(TrendPlot *plot) {
  return plot->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

class LivePlotRepaintTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void screen_after_partial_repaints_is_the_whole_frame_data();
  void screen_after_partial_repaints_is_the_whole_frame();

 private:
  std::shared_ptr<zuksdk::emu::ManualClock> clock_;
  std::array<std::shared_ptr<zuksdk::Device>, zuksdk::kSlotCount> modules_;
};

void LivePlotRepaintTest::init() {
  clock_ = std::make_shared<zuksdk::emu::ManualClock>();
  modules_ = zuksdk::emu::make_default_modules(clock_);
}

void LivePlotRepaintTest::cleanup() {
  zuksdk::Backplane::instance().install_default_population();
}

void LivePlotRepaintTest::screen_after_partial_repaints_is_the_whole_frame_data() {
  QTest::addColumn<int>("module");
  QTest::addColumn<bool>("frequency");
  // The Marden's channels latch index and trigger positions every 2 to 4 s:
  // marks pass the lanes' left edge as the window scrolls. The Vorell of
  // firmware 3 adds frequency curves on their own axes.
  QTest::newRow("Marden, marks") << 0 << false;
  QTest::newRow("Vorell firmware 3, frequency") << 2 << true;
}

// Readings at 50 a second into a 10 s window, for 14 s: the curves grow
// towards the right edge, then the window scrolls. At times before and after
// the window is full, the screen must hold exactly what a paint of the whole
// plot draws.
void LivePlotRepaintTest::screen_after_partial_repaints_is_the_whole_frame() {
  QFETCH(int, module);
  QFETCH(bool, frequency);
  zuksdk::Backplane::instance().install(kSlot, modules_[static_cast<std::size_t>(module)]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  quillon::live::LivePanel panel;
  panel.monitor().set_source([frequency] { return live_harness::ReadSlot(kSlot, frequency); });
  panel.set_slot_source([] { return kSlot; });
  panel.resize(900, 600);
  panel.show();
  QVERIFY(QTest::qWaitForWindowExposed(&panel));
  panel.findChild<QComboBox *>(QStringLiteral("PlotWindowList"))
      ->setCurrentText(QStringLiteral("10 s"));
  TrendPlot *plot = panel.plot();
  QCOMPARE(plot->window(), std::chrono::seconds(10));

  live_harness::ManualTime time;
  panel.set_available(true, QString());
  panel.monitor().set_clock(time.clock());
  QTest::mouseClick(panel.findChild<QCheckBox *>(QStringLiteral("LiveSwitch")), Qt::LeftButton);
  // Readings come from run_cycle(), not from the timer.
  panel.monitor().stop(QString());

  const std::uint64_t paints_before = plot->paints();
  for (int reading = 1; reading <= 700; ++reading) {
    clock_->advance(20ms);
    time.now += 20ms;
    panel.monitor().run_cycle();
    // Every few readings the plot gets its turn, as under the timer.
    if (reading % 4 == 0) QTRY_VERIFY(!plot->repaint_waiting());
    if (reading == 150 || reading == 560 || reading == 700) {
      QTRY_VERIFY(!plot->repaint_waiting());
      const QImage screen = OnScreen(plot);
      QVERIFY2(!screen.isNull(), "the screen's pixels cannot be read on this platform");
      const QImage whole = PaintedWhole(plot);
      QVERIFY2(screen == whole, qPrintable(QStringLiteral("after %1 readings").arg(reading)));
    }
  }
  // The plot painted many frames on the way.
  QVERIFY(plot->paints() - paints_before >= 100);
  if (!frequency) QVERIFY(!panel.monitor().marks().events().empty());
}

QTEST_MAIN(LivePlotRepaintTest)
#include "tst_live_plot_repaint.moc"
