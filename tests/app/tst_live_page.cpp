// Live monitoring on the operator page: off until the operator switches it
// on, the page's read-all at the chosen rate while on, the latch events the
// page's readings show, skipped readings behind a slow module, the stop on
// a slot change or a failed Init, the other commands while live, an export
// from the page, and the reading boxes shown at most ten times a second.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>

#include "live/live_csv.hpp"
#include "live/live_panel.hpp"
#include "live/trend_plot.hpp"
#include "live_harness.hpp"
#include "page/main_page.hpp"
#include "page/page_commands.hpp"
#include "page_harness.hpp"
#include "quillon/presence.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/default_population.hpp"
#include "zuksdk/emu/marden_module.hpp"

using namespace std::chrono_literals;
using live_harness::Hold32;
using quillon::live::LivePanel;

namespace {

constexpr int kSlot = 3;
constexpr int kOtherSlot = 4;
constexpr int kEmptySlot = 7;

// The page shown and started, with its live panel at hand.
class LivePage : public harness::ShownPage {
 public:
  bool start(int slot) {
    return ready() && harness::choose(list("SlotList"), slot) &&
           page.status()->message().startsWith(QLatin1String("Init OK!!"));
  }
  LivePanel *panel() { return get<LivePanel>("LivePanel"); }
  quillon::live::LiveMonitor &monitor() { return panel()->monitor(); }
  QCheckBox *live_switch() { return get<QCheckBox>("LiveSwitch"); }
  void click_live() { QTest::mouseClick(live_switch(), Qt::LeftButton); }
  QString message() { return get<QLabel>("LiveMessageText")->text(); }
  QString plot_title() { return get<QLabel>("PlotTitleText")->text(); }
  quillon::PageCommands *commands() { return page.findChild<quillon::PageCommands *>(); }
  // Every reading box of Monitoring, by name, with its text.
  std::map<QString, QString> reading_boxes() {
    std::map<QString, QString> texts;
    for (const char *stem : {"PositionBox", "IndexStatusBox", "IndexLatchedBox", "ExTrigLatchedBox",
                             "NextPositionBox", "LineLevelsBox", "FrequencyBox"}) {
      for (int c = 0; c < 3; ++c) {
        const QString name = QString::fromLatin1(stem) + QString::number(c);
        texts[name] = text(name);
      }
    }
    return texts;
  }
  // The index flag of each channel as Monitoring shows it.
  QStringList flags() {
    QStringList shown;
    for (int c = 0; c < 3; ++c) shown << text(QStringLiteral("IndexFlagBox%1").arg(c));
    return shown;
  }
  // The event log as the operator reads it, one "time channel kind value"
  // line per row, without the time.
  QStringList log_rows() {
    auto *view = get<QTableView>("EventLogView");
    QStringList rows;
    for (int r = 0; r < view->model()->rowCount(); ++r) {
      QStringList cells;
      for (int c = 1; c < view->model()->columnCount(); ++c) {
        cells << view->model()->index(r, c).data().toString();
      }
      rows << cells.join(QLatin1Char(' '));
    }
    return rows;
  }
};

// Runs the event loop until a timer of the given length has fired.
bool LetTimePass(std::chrono::milliseconds span) {
  bool fired = false;
  QTimer::singleShot(span, [&fired] { fired = true; });
  return QTest::qWaitFor([&fired] { return fired; }, 10000);
}

}  // namespace

class LivePageTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void live_is_off_and_reads_nothing_until_switched_on();
  void live_runs_the_read_all_and_fills_the_displays();
  void reading_time_says_live_while_live_runs();
  void page_readings_show_each_latch_event_data();
  void page_readings_show_each_latch_event();
  void power_cycle_is_one_module_reset_row_and_live_goes_on();
  void slow_module_makes_skipped_readings_until_the_rate_is_lowered();
  void slot_change_or_failed_init_stops_live_data();
  void slot_change_or_failed_init_stops_live();
  void other_commands_work_while_live_and_are_no_latch_events();
  void plot_offers_what_the_slot_module_produces_data();
  void plot_offers_what_the_slot_module_produces();
  void export_from_the_page_while_live_runs();
  void index_flag_shows_in_monitoring_data();
  void index_flag_shows_in_monitoring();
  void plot_title_and_record_follow_the_slot();
  void live_readings_show_at_most_ten_times_a_second();
  void reading_kept_back_shows_the_newest_once_its_turn_comes();
  void reading_kept_back_never_overwrites_what_came_after_it_data();
  void reading_kept_back_never_overwrites_what_came_after_it();

 private:
  std::shared_ptr<zuksdk::ScriptedRegisterFile> device_;
};

void LivePageTest::init() {
  zuksdk::Backplane::instance().clear();
  device_ = harness::make_marden();
  for (int c = 0; c < 3; ++c) Hold32(*device_, live_harness::Count(c), 0);
  zuksdk::Backplane::instance().install(kSlot, device_);
  zuksdk::Backplane::instance().install(kOtherSlot, harness::make_vorell(4));
}

void LivePageTest::cleanup() {
  zuksdk::Backplane::instance().install_default_population();
}

void LivePageTest::live_is_off_and_reads_nothing_until_switched_on() {
  LivePage shown;
  QVERIFY(shown.ready());
  QVERIFY(!shown.live_switch()->isChecked());
  QVERIFY(!shown.live_switch()->isEnabled());  // no slot yet
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QVERIFY(shown.live_switch()->isEnabled());
  QVERIFY(!shown.live_switch()->isChecked());

  // Idle with live off: the module is not touched and the displays stay.
  device_->clear_trace();
  QVERIFY(LetTimePass(300ms));
  QCOMPARE(device_->trace().size(), 0u);
  QCOMPARE(shown.text("PositionBox0"), QStringLiteral("--"));
  QCOMPARE(shown.monitor().cycles(), 0u);
}

// A Read click with live off checks the module, reads the channels and
// reads the settings back. Each live reading makes the same accesses up to
// the settings; one reading in every second of readings (every rate-th)
// follows the settings as well, and then makes exactly the Read's accesses.
// After each reading comes the presence check that catches a power-up
// during it. The displays follow the module without a click.
void LivePageTest::live_runs_the_read_all_and_fills_the_displays() {
  using Access = zuksdk::ScriptedRegisterFile::Access;
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  device_->clear_trace();
  QVERIFY(shown.click("ReadButton"));
  const std::vector<Access> read = device_->trace();
  QVERIFY(!read.empty());
  const auto same_accesses = [](const std::vector<Access> &a, const std::vector<Access> &b,
                                std::size_t count) {
    if (a.size() < count || b.size() < count) return false;
    for (std::size_t k = 0; k < count; ++k) {
      if (a[k].op != b[k].op || a[k].reg != b[k].reg) return false;
    }
    return true;
  };

  // The accesses of one presence check, which writes nothing.
  const std::optional<quillon::SlotInfo> opened = quillon::attach_slot(kSlot);
  QVERIFY(opened.has_value());
  device_->clear_trace();
  QCOMPARE(quillon::PresenceCheck(*opened).check().state, quillon::PresenceCheck::State::Present);
  const std::vector<Access> check = device_->trace();
  QVERIFY(!check.empty());
  for (const Access &access : check) QCOMPARE(access.op, zuksdk::ScriptedRegisterFile::Op::Read);

  Hold32(*device_, live_harness::Count(2), static_cast<std::uint32_t>(-4242));
  Hold32(*device_, live_harness::NextPosition(1), 31337);
  shown.click_live();
  QVERIFY(shown.monitor().running());
  QTRY_COMPARE(shown.text("PositionBox2"), QStringLiteral("-4242"));
  QTRY_COMPARE(shown.text("NextPositionBox1"), QStringLiteral("31337"));
  // Counted per reading: what the switch itself asks of the module (its
  // generation at the start, its settings at the stop) is not a reading.
  std::vector<std::pair<std::uint64_t, std::vector<Access>>> cycles;
  const QMetaObject::Connection counting =
      connect(&shown.monitor(), &quillon::live::LiveMonitor::sampled, this, [&] {
        cycles.emplace_back(shown.monitor().cycles(), device_->trace());
        device_->clear_trace();
      });
  device_->clear_trace();
  const int rate = shown.monitor().rate();
  QTRY_VERIFY_WITH_TIMEOUT(cycles.size() >= static_cast<std::size_t>(2 * rate + 1), 20000);
  disconnect(counting);
  shown.click_live();
  QVERIFY(!shown.monitor().running());

  // The first entry holds what came before the first counted reading.
  cycles.erase(cycles.begin());
  std::size_t reading_only = 0;
  int follows = 0;
  for (auto [cycle, accesses] : cycles) {
    // The check after the reading ends every cycle.
    QVERIFY(accesses.size() > check.size());
    const std::vector<Access> tail(accesses.end() - static_cast<std::ptrdiff_t>(check.size()),
                                   accesses.end());
    QVERIFY2(same_accesses(tail, check, check.size()), qPrintable(QString::number(cycle)));
    accesses.resize(accesses.size() - check.size());
    if (accesses.size() == read.size()) {
      QVERIFY2(same_accesses(accesses, read, read.size()), qPrintable(QString::number(cycle)));
      ++follows;
      continue;
    }
    if (reading_only == 0) reading_only = accesses.size();
    QCOMPARE(accesses.size(), reading_only);
    QVERIFY(same_accesses(accesses, read, reading_only));
  }
  QVERIFY(reading_only > 0 && reading_only < read.size());
  // One follow in every rate readings.
  QVERIFY2(follows >= 1 && follows <= static_cast<int>(cycles.size()) / rate + 1,
           qPrintable(QStringLiteral("%1 follows in %2 readings").arg(follows).arg(cycles.size())));
  QCOMPARE(shown.monitor().samples().samples().back().position[2], -4242);
}

void LivePageTest::page_readings_show_each_latch_event_data() {
  QTest::addColumn<bool>("vorell");
  QTest::addColumn<int>("reg");
  QTest::addColumn<quint32>("value");
  QTest::addColumn<QString>("row");
  using namespace live_harness;
  QTest::newRow("index latched") << false << int{IndexLatched(1)} << 0xFFFFFF00u
                                 << QStringLiteral("1 index latched -256");
  QTest::newRow("external trigger latched") << false << int{ExTrigLatched(0)} << 123456u
                                            << QStringLiteral("0 external trigger latched 123456");
  QTest::newRow("next position moved")
      << false << int{NextPosition(2)} << 2000u << QStringLiteral("2 next position moved 2000");
  QTest::newRow("index flag set on a Vorell")
      << true << int{kIndexLatchControl} << 0x44u << QStringLiteral("2 index flag set 0");
}

void LivePageTest::page_readings_show_each_latch_event() {
  QFETCH(bool, vorell);
  QFETCH(int, reg);
  QFETCH(quint32, value);
  QFETCH(QString, row);
  std::shared_ptr<zuksdk::ScriptedRegisterFile> device = device_;
  if (vorell) {
    device = harness::make_vorell(4);
    for (int c = 0; c < 3; ++c) Hold32(*device, live_harness::Count(c), 0);
    zuksdk::Backplane::instance().install(kSlot, device);
  }
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  shown.click_live();
  QTRY_VERIFY(shown.monitor().cycles() >= 2);
  QCOMPARE(shown.log_rows(), QStringList());

  if (vorell) {
    device->set(static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(value));
  } else {
    Hold32(*device, static_cast<std::uint8_t>(reg), value);
  }
  QTRY_COMPARE(shown.log_rows(), QStringList{row});
  shown.click_live();
}

// A Marden power-cycled while Live runs: one module reset row in the log, no
// latch row for its next position dropping to 0, and Live goes on with the
// module set up again.
void LivePageTest::power_cycle_is_one_module_reset_row_and_live_goes_on() {
  auto marden =
      std::make_shared<zuksdk::emu::MardenModule>(std::make_shared<zuksdk::emu::ManualClock>());
  zuksdk::Backplane::instance().install(kSlot, marden);
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  shown.click_live();
  QTRY_VERIFY(shown.monitor().cycles() >= 2);
  QCOMPARE(zuk_Vorell_SetFirstTrigPosition(kSlot, 0, 500), ZUK_OK);
  QCOMPARE(zuk_Vorell_ConfigTriggerOut(kSlot, 0, 1), ZUK_OK);
  const QStringList moved{QStringLiteral("0 next position moved 500")};
  QTRY_COMPARE(shown.log_rows(), moved);

  marden->power_up_reset();
  const QStringList reset{moved.front(), QStringLiteral("0 module reset (powered up) 0")};
  QTRY_COMPARE(shown.log_rows(), reset);
  const std::uint64_t cycles = shown.monitor().cycles();
  QTRY_VERIFY(shown.monitor().cycles() >= cycles + 3);
  QVERIFY(shown.monitor().running());
  QCOMPARE(shown.log_rows(), reset);
  shown.click_live();
}

// A module whose reading takes 70 ms, read 20 times a second: every other
// timer tick is skipped and counted beside the log. At 5 a second no more
// are skipped.
void LivePageTest::slow_module_makes_skipped_readings_until_the_rate_is_lowered() {
  auto slow = live_harness::Identify(std::make_shared<live_harness::SlowRegisterFile>(), 0);
  zuksdk::Backplane::instance().install(kSlot, slow);
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  QVERIFY(harness::choose(shown.list("LiveRateList"), 2));  // 20 /s
  slow->set_delay(70ms);
  shown.click_live();
  QTRY_VERIFY_WITH_TIMEOUT(shown.monitor().skipped() >= 3, 10000);
  const std::uint64_t cycles = shown.monitor().cycles();
  const std::uint64_t skipped = shown.monitor().skipped();
  QVERIFY2(skipped == cycles || skipped + 1 == cycles,
           qPrintable(QStringLiteral("%1 readings, %2 skipped").arg(cycles).arg(skipped)));
  QCOMPARE(shown.get<QLabel>("SkippedCyclesText")->text(),
           QStringLiteral("Skipped readings: %1").arg(skipped));

  QVERIFY(harness::choose(shown.list("LiveRateList"), 0));  // 5 /s
  QTRY_VERIFY_WITH_TIMEOUT(shown.monitor().cycles() >= cycles + 2, 10000);
  const std::uint64_t skipped_at_five = shown.monitor().skipped();
  const std::uint64_t cycles_at_five = shown.monitor().cycles();
  QTRY_VERIFY_WITH_TIMEOUT(shown.monitor().cycles() >= cycles_at_five + 3, 10000);
  QCOMPARE(shown.monitor().skipped(), skipped_at_five);
  shown.click_live();
}

void LivePageTest::slot_change_or_failed_init_stops_live_data() {
  QTest::addColumn<int>("next_slot");
  QTest::addColumn<bool>("available");
  QTest::addColumn<QString>("message");
  QTest::newRow("to a working module")
      << kOtherSlot << true << QStringLiteral("Live stopped: slot changed to %1").arg(kOtherSlot);
  QTest::newRow("to an empty slot")
      << kEmptySlot << false
      << QStringLiteral("Live stopped: Init failed in slot %1").arg(kEmptySlot);
}

void LivePageTest::slot_change_or_failed_init_stops_live() {
  QFETCH(int, next_slot);
  QFETCH(bool, available);
  QFETCH(QString, message);
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  shown.click_live();
  QTRY_VERIFY(shown.monitor().cycles() >= 2);

  QVERIFY(harness::choose(shown.list("SlotList"), next_slot));
  QVERIFY(!shown.monitor().running());
  QVERIFY(!shown.live_switch()->isChecked());
  QCOMPARE(shown.live_switch()->isEnabled(), available);
  QCOMPARE(shown.message(), message);
  QVERIFY(shown.page.status()->message().startsWith(available ? QLatin1String("Init OK!!")
                                                              : QLatin1String("Init Failed!!")));
  const std::uint64_t cycles = shown.monitor().cycles();
  QVERIFY(LetTimePass(300ms));
  QCOMPARE(shown.monitor().cycles(), cycles);
}

// Clearing the latched index while live: the command does its work, live
// goes on, and the cleared value is not logged as a latch; a real latch
// afterwards is.
void LivePageTest::other_commands_work_while_live_and_are_no_latch_events() {
  device_->set32(live_harness::IndexLatched(0), 0x1234);
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  shown.click_live();
  QTRY_COMPARE(shown.text("IndexLatchedBox0"), QStringLiteral("4660"));

  QVERIFY(shown.click("ClearIndexButton"));
  QCOMPARE(device_->value(live_harness::IndexLatched(0)), 0);  // the command's clear
  QCOMPARE(shown.text("IndexLatchedBox0"), QStringLiteral("4608"));
  QVERIFY(shown.monitor().running());
  const std::uint64_t cycles = shown.monitor().cycles();
  QTRY_VERIFY(shown.monitor().cycles() >= cycles + 2);
  QCOMPARE(shown.log_rows(), QStringList());

  Hold32(*device_, live_harness::IndexLatched(0), 99);
  QTRY_COMPARE(shown.log_rows(), QStringList{QStringLiteral("0 index latched 99")});
  shown.click_live();
}

// Over the Monitoring box: when a Read took the readings, "live" with the
// rate while Live runs, and the time of the last live reading once it stops.
void LivePageTest::reading_time_says_live_while_live_runs() {
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  auto *label = shown.get<QLabel>("ReadingTimeText");
  QCOMPARE(label->text(), QStringLiteral("not read yet"));
  QVERIFY(shown.click("ReadButton"));
  const QString read = label->text();
  QVERIFY2(read.startsWith(QLatin1String("read at ")), qPrintable(read));

  shown.click_live();
  QCOMPARE(label->text(), QStringLiteral("live, 10/s"));
  QVERIFY(harness::choose(shown.list("LiveRateList"), 3));
  QTRY_COMPARE(label->text(), QStringLiteral("live, 50/s"));
  // One millisecond past the Read at least, so that the time must change.
  const std::uint64_t cycles = shown.monitor().cycles();
  QTRY_VERIFY(shown.monitor().cycles() >= cycles + 2);

  shown.click_live();
  QVERIFY(!shown.monitor().running());
  const QString stopped = label->text();
  QVERIFY2(stopped.startsWith(QLatin1String("read at ")) && stopped != read, qPrintable(stopped));
}

void LivePageTest::plot_offers_what_the_slot_module_produces_data() {
  QTest::addColumn<int>("slot");
  QTest::addColumn<bool>("frequency");
  QTest::addColumn<QStringList>("marks");
  const QStringList marden{
      QStringLiteral("index latched"), QStringLiteral("external trigger latched"),
      QStringLiteral("next position moved"), QStringLiteral("module reset (powered up)")};
  QTest::newRow("Marden") << 0 << false << marden;
  QTest::newRow("Vorell 4") << 1 << true << QStringList{QStringLiteral("index flag set")};
  QTest::newRow("Vorell 3") << 2 << true << QStringList();
}

// The default population: the legend of the plot lists the frequency curves
// and the kinds of mark of the module in the chosen slot, and the lanes show
// the page's readings up to the newest.
void LivePageTest::plot_offers_what_the_slot_module_produces() {
  QFETCH(int, slot);
  QFETCH(bool, frequency);
  QFETCH(QStringList, marks);
  zuksdk::Backplane::instance().install_default_population();
  LivePage shown;
  QVERIFY(shown.start(slot));
  shown.click_live();
  QTRY_VERIFY(shown.monitor().cycles() >= 3);
  shown.click_live();
  auto *plot = shown.get<quillon::live::TrendPlot>("TrendPlot");
  QCOMPARE(plot->module().slot, slot);
  QStringList frequencies;
  QStringList kinds;
  for (const auto &entry : plot->legend()) {
    if (entry.item == quillon::live::TrendPlot::Item::Frequency) frequencies << entry.text;
    if (entry.item == quillon::live::TrendPlot::Item::Marks) kinds << entry.text;
  }
  QCOMPARE(frequencies.size(), frequency ? 3 : 0);
  QCOMPARE(kinds, marks);
  const quillon::live::TrendPlot::Frame frame = plot->frame();
  QCOMPARE(frame.lanes.size(), 3u);
  for (const auto &lane : frame.lanes) {
    QVERIFY(!lane.position_line.empty());
    QCOMPARE(lane.frequency_shown, frequency);
    QCOMPARE(lane.frequency_line.empty(), !frequency);
  }
}

// Export from the page while live runs: the file names the page's slot,
// its module and firmware and the settings read back from the module,
// among them one the operator changed before the export.
void LivePageTest::export_from_the_page_while_live_runs() {
  zuksdk::Backplane::instance().install_default_population();
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("page.csv"));
  LivePage shown;
  QVERIFY(shown.start(0));
  shown.panel()->set_path_chooser([&] { return path; });
  shown.click_live();
  QTRY_VERIFY(shown.monitor().cycles() >= 5);
  QCOMPARE(zuk_Vorell_SetExTrigMode(0, 1, 2), 0);
  QVERIFY(shown.click("ExportButton"));
  QVERIFY(shown.monitor().running());
  QVERIFY2(shown.message().startsWith(QStringLiteral("Exported ")), qPrintable(shown.message()));
  // And in the page's messages.
  QCOMPARE(shown.page.status()->message(), shown.message());

  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QStringList lines =
      QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  QVERIFY(lines.contains(QStringLiteral("# slot: 0")));
  QVERIFY(lines.contains(QStringLiteral("# generation: Marden")));
  QVERIFY(lines.contains(QStringLiteral("# firmware: 0x21")));
  QVERIFY(lines.contains(QStringLiteral("# ch1.ext_trig_mode: 2")));
  QVERIFY(lines.contains(QStringLiteral("# ch0.ext_trig_mode: 0")));
  const qsizetype header = lines.indexOf(quillon::live::CsvHeader());
  QVERIFY(header > 0);
  // Slot 0's channel 1 turns backwards: its positions fall row by row.
  int previous = 0;
  int rows = 0;
  for (const QString &line : lines.mid(header + 1)) {
    const QStringList fields = line.split(QLatin1Char(','));
    QCOMPARE(fields.size(), 11);
    if (fields[1] != QLatin1String("sample")) continue;
    bool ok = false;
    const int position = fields[3].toInt(&ok);
    QVERIFY(ok);
    QVERIFY(rows == 0 || position <= previous);
    previous = position;
    ++rows;
  }
  QVERIFY(rows >= 5);
  shown.click_live();
}

void LivePageTest::index_flag_shows_in_monitoring_data() {
  QTest::addColumn<int>("vorell_firmware");  // 0: a Marden
  QTest::addColumn<bool>("offered");
  QTest::newRow("Vorell, firmware 4") << 4 << true;
  QTest::newRow("Vorell, firmware 3") << 3 << false;
  QTest::newRow("Marden") << 0 << false;
}

// The index flag a Vorell of firmware 4 sets per channel, already set when
// the slot is chosen: shown at the slot choice, on Read, while live runs and
// after Clear latched index, each time as the module holds it. Modules
// without the flag show none and say why.
void LivePageTest::index_flag_shows_in_monitoring() {
  QFETCH(int, vorell_firmware);
  QFETCH(bool, offered);
  auto device = vorell_firmware > 0
                    ? harness::make_vorell(static_cast<std::uint8_t>(vorell_firmware))
                    : harness::make_marden();
  for (int c = 0; c < 3; ++c) Hold32(*device, live_harness::Count(c), 0);
  // Channel 0's latch on and its index seen, channel 1's on and waiting,
  // channel 2's off.
  device->set(live_harness::kIndexLatchControl, 0x13);
  zuksdk::Backplane::instance().install(kSlot, device);
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  for (int c = 0; c < 3; ++c) {
    QLineEdit *box = shown.box(QStringLiteral("IndexFlagBox%1").arg(c));
    QCOMPARE(box->isEnabled(), offered);
    if (!offered) {
      QVERIFY2(box->toolTip().contains(QLatin1String("Vorell from firmware 0x04")),
               qPrintable(box->toolTip()));
    }
  }
  if (!offered) {
    QVERIFY(shown.click("ReadButton"));
    QCOMPARE(shown.flags(), (QStringList{"--", "--", "--"}));
    QVERIFY(!shown.box("IndexFlagBox0")->property("flagged").toBool());
    return;
  }
  const QStringList before{"seen", "armed", "off"};
  QCOMPARE(shown.flags(), before);
  QVERIFY(shown.box("IndexFlagBox0")->property("flagged").toBool());
  QVERIFY(!shown.box("IndexFlagBox1")->property("flagged").toBool());

  // Read shows what the module holds now, from the position reads.
  device->set(live_harness::kIndexLatchControl, 0x07);
  QVERIFY(shown.click("ReadButton"));
  QCOMPARE(shown.flags(), (QStringList{"armed", "armed", "armed"}));
  QVERIFY(!shown.box("IndexFlagBox0")->property("flagged").toBool());

  // Channel 1's index comes while live runs.
  shown.click_live();
  QTRY_VERIFY(shown.monitor().cycles() >= 2);
  device->set(live_harness::kIndexLatchControl, 0x27);
  QTRY_COMPARE(shown.flags(), (QStringList{"armed", "seen", "armed"}));
  QVERIFY(shown.box("IndexFlagBox1")->property("flagged").toBool());
  shown.click_live();
  QVERIFY(!shown.monitor().running());

  // Clear latched index reads the flags back after clearing them.
  device->set(live_harness::kIndexLatchControl, 0x05);
  QVERIFY(shown.click("ClearIndexButton"));
  QVERIFY2(shown.page.status()->message().startsWith(QLatin1String("Latched index cleared")),
           qPrintable(shown.page.status()->message()));
  QCOMPARE(shown.flags(), (QStringList{"armed", "off", "armed"}));
  QVERIFY(!shown.box("IndexFlagBox1")->property("flagged").toBool());
}

// After a slot change the plot, the event log and an export hold nothing of
// the slot before, and the plot's title names the slot and module shown;
// choosing the same module again keeps its record.
void LivePageTest::plot_title_and_record_follow_the_slot() {
  LivePage shown;
  QVERIFY(shown.ready());
  QCOMPARE(shown.plot_title(), QStringLiteral("No slot chosen"));
  QVERIFY(shown.start(kSlot));
  QCOMPARE(shown.plot_title(), QStringLiteral("Slot 3, Marden, firmware 0x1F"));
  shown.click_live();
  QTRY_VERIFY(shown.monitor().cycles() >= 3);
  Hold32(*device_, live_harness::NextPosition(0), 500);
  QTRY_COMPARE(shown.log_rows().size(), 1);
  shown.click_live();
  const std::size_t samples = shown.monitor().samples().samples().size();
  QVERIFY(samples >= 3);

  // The same slot chosen again: the record is still this module's.
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QCOMPARE(shown.monitor().samples().samples().size(), samples);
  QCOMPARE(shown.log_rows().size(), 1);
  QCOMPARE(shown.plot_title(), QStringLiteral("Slot 3, Marden, firmware 0x1F"));

  auto *plot = shown.get<quillon::live::TrendPlot>("TrendPlot");
  QVERIFY(harness::choose(shown.list("SlotList"), kOtherSlot));
  QCOMPARE(shown.plot_title(), QStringLiteral("Slot 4, Vorell, firmware 0x04"));
  QCOMPARE(shown.page.windowTitle(), QStringLiteral("Quillon \u2014 slot 4, Vorell"));
  QVERIFY(shown.monitor().samples().samples().empty());
  QCOMPARE(shown.log_rows(), QStringList());
  QCOMPARE(plot->module().slot, kOtherSlot);
  QCOMPARE(plot->module().generation, std::optional(quillon::Generation::Vorell));
  for (const auto &lane : plot->frame().lanes) QVERIFY(lane.position_line.empty());
  QCOMPARE(shown.get<QLabel>("SkippedCyclesText")->text(), QStringLiteral("Skipped readings: 0"));

  // A record taken there is the new slot's.
  shown.click_live();
  QTRY_VERIFY(shown.monitor().cycles() >= 2);
  shown.click_live();
  QCOMPARE(shown.panel()->module().slot, kOtherSlot);

  QVERIFY(harness::choose(shown.list("SlotList"), kEmptySlot));
  QCOMPARE(shown.plot_title(), QStringLiteral("Slot 7: no module"));
  QVERIFY(shown.monitor().samples().samples().empty());
}

// Live at 50 readings a second on a module whose channel 1 turns: its
// position box changes no more than ten times a second, yet keeps up, and
// once Live stops it shows the last reading taken. The first reading after
// a pause shows at once.
void LivePageTest::live_readings_show_at_most_ten_times_a_second() {
  zuksdk::Backplane::instance().install(kSlot, zuksdk::emu::make_default_modules()[0]);
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  QVERIFY(harness::choose(shown.list("LiveRateList"), 3));  // 50 /s
  QLineEdit *box = shown.box("PositionBox1");
  int changes = 0;
  connect(box, &QLineEdit::textChanged, this, [&changes] { ++changes; });
  QElapsedTimer span;
  span.start();
  shown.click_live();
  QTRY_VERIFY_WITH_TIMEOUT(shown.monitor().cycles() >= 100, 20000);
  shown.click_live();
  QVERIFY(!shown.monitor().running());
  const std::int64_t elapsed = span.elapsed();
  const std::uint64_t cycles = shown.monitor().cycles();
  const QString last = QString::number(shown.monitor().samples().samples().back().position[1]);
  QTRY_COMPARE_WITH_TIMEOUT(box->text(), last, 1000);
  QVERIFY(!shown.commands()->reading_pending());
  // The last one may come after the stop.
  const auto most = static_cast<int>(elapsed / 100 + 2);
  QVERIFY2(changes >= 5 && changes <= most,
           qPrintable(QStringLiteral("%1 changes of the box in %2 readings over %3 ms")
                          .arg(changes)
                          .arg(cycles)
                          .arg(elapsed)));

  // After a pause of more than a tenth of a second, a reading shows at once.
  QVERIFY(LetTimePass(150ms));
  shown.monitor().run_cycle();
  QCOMPARE(box->text(), QString::number(shown.monitor().samples().samples().back().position[1]));
  QVERIFY(!shown.commands()->reading_pending());
}

// Readings taken before the display interval has passed are kept back, the
// newest replacing the one before, and shown when it has passed.
void LivePageTest::reading_kept_back_shows_the_newest_once_its_turn_comes() {
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  quillon::PageCommands *commands = shown.commands();
  QVERIFY(commands != nullptr);
  QCOMPARE(commands->display_interval(), 100ms);
  commands->set_display_interval(1h);
  Hold32(*device_, live_harness::Count(0), 100);
  Hold32(*device_, live_harness::NextPosition(2), 7);
  shown.monitor().run_cycle();
  QCOMPARE(shown.text("PositionBox0"), QStringLiteral("100"));
  QVERIFY(!commands->reading_pending());

  Hold32(*device_, live_harness::Count(0), 200);
  Hold32(*device_, live_harness::NextPosition(2), 8);
  shown.monitor().run_cycle();
  Hold32(*device_, live_harness::Count(0), 300);
  shown.monitor().run_cycle();
  QCOMPARE(shown.text("PositionBox0"), QStringLiteral("100"));
  QCOMPARE(shown.text("NextPositionBox2"), QStringLiteral("7"));
  QVERIFY(commands->reading_pending());
  // The plot and the record have every reading.
  QCOMPARE(shown.monitor().samples().samples().back().position[0], 300);

  commands->set_display_interval(50ms);
  QTRY_VERIFY(!commands->reading_pending());
  QCOMPARE(shown.text("PositionBox0"), QStringLiteral("300"));
  QCOMPARE(shown.text("NextPositionBox2"), QStringLiteral("8"));
}

void LivePageTest::reading_kept_back_never_overwrites_what_came_after_it_data() {
  QTest::addColumn<QString>("action");
  QTest::addColumn<QString>("box");
  QTest::addColumn<QString>("expected");  // what the box shows after the action
  QTest::newRow("Read") << "ReadButton"
                        << "PositionBox0"
                        << "300";
  QTest::newRow("Reset all & read") << "ResetReadButton"
                                    << "PositionBox0"
                                    << "300";
  QTest::newRow("Clear latched index") << "ClearIndexButton"
                                       << "IndexLatchedBox1"
                                       << "33";
  QTest::newRow("Clear next position") << "ClearNextButton"
                                       << "NextPositionBox2"
                                       << "9";
  // Apply reads the count it reset once its settings are sent.
  QTest::newRow("Apply") << "ApplyButton0"
                         << "PositionBox0"
                         << "300";
  QTest::newRow("Set trigger") << "TrigOutButton2"
                               << "NextPositionBox2"
                               << "9";
  QTest::newRow("the same slot chosen again") << "slot"
                                              << "PositionBox0"
                                              << "--";
  QTest::newRow("an empty slot chosen") << "empty slot"
                                        << "PositionBox0"
                                        << "--";
  QTest::newRow("the module lost") << "unplug"
                                   << "PositionBox0"
                                   << "--";
}

// A reading kept back from the boxes is older than what a command or the
// page writes there after it: it is dropped, and the boxes keep what the
// command left.
void LivePageTest::reading_kept_back_never_overwrites_what_came_after_it() {
  QFETCH(QString, action);
  QFETCH(QString, box);
  QFETCH(QString, expected);
  LivePage shown;
  QVERIFY(shown.start(kSlot));
  quillon::PageCommands *commands = shown.commands();
  commands->set_display_interval(1h);
  const auto hold = [this](int count, int latched, int next) {
    Hold32(*device_, live_harness::Count(0), static_cast<std::uint32_t>(count));
    Hold32(*device_, live_harness::IndexLatched(1), static_cast<std::uint32_t>(latched));
    Hold32(*device_, live_harness::NextPosition(2), static_cast<std::uint32_t>(next));
  };
  hold(100, 11, 7);
  shown.monitor().run_cycle();
  hold(200, 22, 8);
  shown.monitor().run_cycle();
  QVERIFY(commands->reading_pending());
  hold(300, 33, 9);

  if (action == QLatin1String("slot")) {
    QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  } else if (action == QLatin1String("empty slot")) {
    QVERIFY(harness::choose(shown.list("SlotList"), kEmptySlot));
  } else if (action == QLatin1String("unplug")) {
    zuksdk::Backplane::instance().install(kSlot, nullptr);
    QVERIFY(shown.click("ReadButton"));
    QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Module lost")));
  } else {
    QVERIFY(shown.click(action));
  }
  QVERIFY(!commands->reading_pending());
  QCOMPARE(shown.text(box), expected);
  const std::map<QString, QString> after = shown.reading_boxes();

  // Had the reading been kept, it would now be shown.
  commands->set_display_interval(0ms);
  QVERIFY(LetTimePass(20ms));
  QVERIFY(shown.reading_boxes() == after);
}

QTEST_MAIN(LivePageTest)
#include "tst_live_page.moc"
