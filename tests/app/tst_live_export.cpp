// Export of the live record to CSV: the file's content, a file that cannot be
// written, and an export from the panel while live monitoring runs.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>

#include "live/live_csv.hpp"
#include "live/live_panel.hpp"
#include "live/live_reading.hpp"
#include "live_harness.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/default_population.hpp"

using namespace std::chrono_literals;
using quillon::live::EventKind;
using quillon::live::LiveEvent;
using quillon::live::Sample;

namespace {

constexpr int kSlot = 6;
constexpr int kFields = 11;

// Lines of a file, each split at its commas (no field of ours has one).
QList<QStringList> ReadCsv(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QList<QStringList> rows;
  const QString text = QString::fromUtf8(file.readAll());
  for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    rows << line.split(QLatin1Char(','));
  }
  return rows;
}

}  // namespace

class LiveExportTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup();

  void text_has_a_header_and_one_row_per_sample_or_event();
  void written_file_reads_back();
  void unwritable_file_gets_a_message_naming_it_data();
  void unwritable_file_gets_a_message_naming_it();
  void export_from_the_panel_holds_the_record();
  void failed_export_leaves_live_running();
};

void LiveExportTest::cleanup() {
  zuksdk::Backplane::instance().install_default_population();
}

void LiveExportTest::text_has_a_header_and_one_row_per_sample_or_event() {
  std::deque<Sample> samples{
      {0, {1, -2, 2147483647}, {}},
      {100, {5, -2147483647 - 1, 0}, {1000.0F, 0.5F, std::nullopt}},
      {200, {9, 0, -7}, {}},
  };
  std::deque<LiveEvent> events{
      {100, 2, EventKind::ExTrigLatched, -123},
      {100, 0, EventKind::IndexLatched, 4},
      {150, 1, EventKind::IndexFlagSet, 77},
  };
  const QStringList lines =
      QString::fromUtf8(quillon::live::CsvText(samples, events)).split(QLatin1Char('\n'));
  const QStringList expected{
      "time_ms,record,position0,position1,position2,frequency0_hz,frequency1_hz,frequency2_hz,"
      "channel,event,value",
      "0,sample,1,-2,2147483647,,,,,,",
      "100,sample,5,-2147483648,0,1000.000,0.500,,,,",
      "100,event,,,,,,,2,external trigger latched,-123",
      "100,event,,,,,,,0,index latched,4",
      "150,event,,,,,,,1,index flag set,77",
      "200,sample,9,0,-7,,,,,,",
      "",  // the last line ends too
  };
  QCOMPARE(lines, expected);
}

void LiveExportTest::written_file_reads_back() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("record.csv"));
  std::deque<Sample> samples;
  for (std::int64_t t = 0; t < 2000; t += 20) {
    samples.push_back({t, {static_cast<std::int32_t>(t), static_cast<std::int32_t>(-t), 3}, {}});
  }
  std::deque<LiveEvent> events{{1000, 1, EventKind::NextMoved, -5}};
  // An existing file is replaced.
  {
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old content that is longer than nothing\n");
  }
  QCOMPARE(quillon::live::WriteCsv(path, samples, events), std::nullopt);
  const QList<QStringList> rows = ReadCsv(path);
  QCOMPARE(rows.size(), 1 + 100 + 1);
  QCOMPARE(rows[0].front(), QStringLiteral("time_ms"));
  int sample_rows = 0;
  for (const QStringList &row : rows) QCOMPARE(row.size(), kFields);
  for (const QStringList &row : rows.mid(1)) {
    if (row[1] == QLatin1String("sample")) {
      QCOMPARE(row[3].toInt(), -row[0].toInt());
      ++sample_rows;
    }
  }
  QCOMPARE(sample_rows, 100);
  QCOMPARE(rows[52], (QStringList{"1000", "event", "", "", "", "", "", "", "1",
                                  "next position moved", "-5"}));
}

void LiveExportTest::unwritable_file_gets_a_message_naming_it_data() {
  QTest::addColumn<QString>("name");
  QTest::newRow("folder that does not exist") << QStringLiteral("missing/record.csv");
  QTest::newRow("a folder, not a file") << QStringLiteral("folder");
}

void LiveExportTest::unwritable_file_gets_a_message_naming_it() {
  QFETCH(QString, name);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
  const QString path = dir.filePath(name);
  const std::optional<QString> message = quillon::live::WriteCsv(path, {{0, {1, 2, 3}, {}}}, {});
  QVERIFY(message.has_value());
  QVERIFY2(message->startsWith(QStringLiteral("Could not write ")), qPrintable(*message));
  QVERIFY2(message->contains(QDir::toNativeSeparators(path)), qPrintable(*message));
  // Something after the name tells why.
  QVERIFY(message->size() > QStringLiteral("Could not write : ").size() + path.size());
  QVERIFY(!QFileInfo(path).isFile());
}

// Live over the emulated Marden, switched off, then exported with the
// button: the file holds exactly the samples and the log rows the panel
// kept, in time order.
void LiveExportTest::export_from_the_panel_holds_the_record() {
  zuksdk::Backplane::instance().install(kSlot, zuksdk::emu::make_default_modules()[0]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("live.csv"));

  quillon::live::LivePanel panel;
  panel.monitor().set_source([] { return quillon::live::ReadSnapshot(kSlot, false); });
  panel.set_path_chooser([&] { return path; });
  panel.set_available(true, QString());
  panel.show();
  QVERIFY(QTest::qWaitForWindowExposed(&panel));
  QVERIFY(!QFileInfo::exists(path));  // nothing is written unasked

  auto *live = panel.findChild<QCheckBox *>(QStringLiteral("LiveSwitch"));
  QTest::mouseClick(live, Qt::LeftButton);
  QTRY_VERIFY(panel.monitor().cycles() >= 5);
  // An index mark passes every 2 to 4 s on each channel.
  QTRY_VERIFY_WITH_TIMEOUT(panel.monitor().log()->rowCount() >= 1, 10000);
  QTest::mouseClick(live, Qt::LeftButton);
  QVERIFY(!panel.monitor().running());
  QVERIFY(!QFileInfo::exists(path));

  QTest::mouseClick(panel.findChild<QPushButton *>(QStringLiteral("ExportButton")), Qt::LeftButton);
  const QList<QStringList> rows = ReadCsv(path);
  const auto &samples = panel.monitor().samples().samples();
  const auto &events = panel.monitor().log()->events();
  QCOMPARE(rows.size(), 1 + static_cast<int>(samples.size() + events.size()));
  QCOMPARE(rows[0].join(QLatin1Char(',')), quillon::live::CsvHeader());
  auto sample = samples.begin();
  auto event = events.begin();
  std::int64_t previous = -1;
  for (const QStringList &row : rows.mid(1)) {
    QCOMPARE(row.size(), kFields);
    const std::int64_t time = row[0].toLongLong();
    QVERIFY(time >= previous);
    previous = time;
    if (row[1] == QLatin1String("sample")) {
      QCOMPARE(time, sample->time_ms);
      for (int c = 0; c < 3; ++c) QCOMPARE(row[2 + c].toInt(), sample->position[c]);
      ++sample;
    } else {
      QCOMPARE(row[1], QStringLiteral("event"));
      QCOMPARE(time, event->time_ms);
      QCOMPARE(row[8].toInt(), event->channel);
      QCOMPARE(row[9], quillon::live::EventKindText(event->kind));
      QCOMPARE(row[10].toInt(), event->value);
      ++event;
    }
  }
  QVERIFY(sample == samples.end() && event == events.end());
  const QString message = panel.findChild<QLabel *>(QStringLiteral("LiveMessageText"))->text();
  QVERIFY2(message.contains(QDir::toNativeSeparators(path)), qPrintable(message));
}

void LiveExportTest::failed_export_leaves_live_running() {
  zuksdk::Backplane::instance().install(kSlot, zuksdk::emu::make_default_modules()[0]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("no/such/folder/live.csv"));

  quillon::live::LivePanel panel;
  panel.monitor().set_source([] { return quillon::live::ReadSnapshot(kSlot, false); });
  panel.set_path_chooser([&] { return path; });
  panel.set_available(true, QString());
  panel.show();
  QVERIFY(QTest::qWaitForWindowExposed(&panel));
  QTest::mouseClick(panel.findChild<QCheckBox *>(QStringLiteral("LiveSwitch")), Qt::LeftButton);
  QTRY_VERIFY(panel.monitor().cycles() >= 2);

  QTest::mouseClick(panel.findChild<QPushButton *>(QStringLiteral("ExportButton")), Qt::LeftButton);
  const QString message = panel.findChild<QLabel *>(QStringLiteral("LiveMessageText"))->text();
  QVERIFY2(message.startsWith(QStringLiteral("Could not write ")), qPrintable(message));
  QVERIFY(panel.monitor().running());
  const std::uint64_t cycles = panel.monitor().cycles();
  QTRY_VERIFY(panel.monitor().cycles() > cycles + 2);
  panel.stop(QString());
}

QTEST_MAIN(LiveExportTest)
#include "tst_live_export.moc"
