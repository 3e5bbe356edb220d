// What the program remembers between runs, kept in a settings file of the
// test's own (never the user's): the window's geometry, slot, rate and plot
// window; and the size the window opens at the first time.
#include <QComboBox>
#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "live/live_panel.hpp"
#include "live/trend_plot.hpp"
#include "page/main_page.hpp"
#include "page/session_memory.hpp"
#include "page_harness.hpp"

namespace {

constexpr int kMardenSlot = 0;  // of the default population

}  // namespace

// The settings are redirected once, in initTestCase(), before a page exists. One test then checks
// the first size by itself; the other saves from one page and restores into a second.
class SessionMemoryTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void first_size_gives_the_plot_lanes_room_on_a_1280_by_800_screen();
  void slot_rate_plot_window_and_geometry_come_back();

 private:
  // Has to last as long as the test object, since every QSettings made during the run reads and
  // writes below it.
  QTemporaryDir settings_dir_;
};

void SessionMemoryTest::initTestCase() {
  QVERIFY(settings_dir_.isValid());
  // A QSettings built without arguments finds its file by these two names, so they are set before
  // the first one is made.
  QCoreApplication::setOrganizationName(QStringLiteral("QuillonTest"));
  QCoreApplication::setApplicationName(QStringLiteral("tst_session_memory"));
  QSettings::setDefaultFormat(QSettings::IniFormat);
  // Takes effect only for QSettings objects created later. With the default format set to INI
  // above, plain QSettings() lands in the temporary directory on every platform.
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_dir_.path());
  QSettings().clear();
}

void SessionMemoryTest::first_size_gives_the_plot_lanes_room_on_a_1280_by_800_screen() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  // A 1280x800 screen less a panel of 30 px.
  const QSize size =
      quillon::DefaultWindowSize(QRect(0, 0, 1280, 770), shown.page.minimumSizeHint());
  // 770 is the screen's 800 less the 30 of the panel.
  QVERIFY(size.width() <= 1280 && size.height() <= 770);
  shown.page.resize(size);
  QTRY_COMPARE(shown.page.size(), size);
  QVERIFY(harness::choose(shown.list("SlotList"), kMardenSlot));
  auto *plot = shown.get<quillon::live::TrendPlot>("TrendPlot");
  // Layout happens in the event loop, so the height is waited for before the frame is read.
  QTRY_VERIFY(plot->height() > 0);
  const quillon::live::TrendPlot::Frame frame = plot->frame();
  QCOMPARE(static_cast<int>(frame.lanes.size()), 3);
  for (const auto &lane : frame.lanes) {
    QVERIFY2(lane.area.height() >= 60.0, qPrintable(QString::number(lane.area.height())));
  }
}

void SessionMemoryTest::slot_rate_plot_window_and_geometry_come_back() {
  const QSize size(1100, 700);
  {
    // The inner scope destroys this page before the next is built, so the second can know the
    // values only from the settings file.
    harness::ShownPage shown;
    QVERIFY(shown.ready());
    QVERIFY(harness::choose(shown.list("SlotList"), kMardenSlot));
    QVERIFY(harness::choose(shown.list("LiveRateList"), 3));    // 50 /s
    QVERIFY(harness::choose(shown.list("PlotWindowList"), 3));  // 60 s
    shown.page.resize(size);
    QTRY_COMPARE(shown.page.size(), size);
    quillon::SaveSession(shown.page, shown.page);
  }
  harness::ShownPage again;
  // Restoring comes before ready(), and the slot is waited for because it is opened from the event
  // loop.
  quillon::RestoreSession(again.page, again.page);
  QVERIFY(again.ready());
  QTRY_COMPARE(again.page.selected_slot(), kMardenSlot);
  QTRY_VERIFY(again.page.status()->message().startsWith(QLatin1String("Init OK!!")));
  QCOMPARE(again.list("LiveRateList")->currentText(), QStringLiteral("50 /s"));
  QCOMPARE(again.list("PlotWindowList")->currentText(), QStringLiteral("60 s"));
  // The list's text alone could be right while the monitor still ran at another rate.
  QCOMPARE(again.get<quillon::live::LivePanel>("LivePanel")->monitor().rate(), 50);
  QTRY_COMPARE(again.page.size(), size);
}

QTEST_MAIN(SessionMemoryTest)
#include "tst_session_memory.moc"
