// Export of the live record to CSV: the key lines that say where the record
// came from, the header row, the rows of the samples' span for samples and
// events alike (naming a channel whose oldest events the log dropped), the
// settings read back per generation, a file that cannot be written, and
// exports from the panel.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>

#include "live/live_csv.hpp"
#include "live/live_panel.hpp"
#include "live/module_info.hpp"
#include "live_harness.hpp"
#include "quillon/fields.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/default_population.hpp"
#include "zuksdk/emu/vorell_module.hpp"

using namespace std::chrono_literals;
using quillon::Generation;
using quillon::live::EventKind;
using quillon::live::LiveEvent;
using quillon::live::RecordInfo;
using quillon::live::Sample;

namespace {

// Checks the CSV export at three depths: the text built from hand-made records, the writing of a
// file, and the panel's export button over emulated modules. Expected text and rows are spelled
// out by hand, or the exported text is cut back into keys, header and rows and compared with what
// went in. Tests that need a module put one into the process-wide backplane at one fixed slot and
// open it through the driver before reading; the backplane's default modules are put back after
// each test. The panel tests also compare the file with the samples and events the panel still
// holds, so the record must not change between export and comparison.
constexpr int kSlot = 6;
// Time and record kind, three positions, three frequencies, then channel, event and value: 2 + 3 +
// 3 + 3. Sample and event rows both have all of them, leaving empty what does not apply.
constexpr int kFields = 11;

struct Parsed {
  QList<QPair<QString, QString>> keys;  // the "# key: value" lines, in order
  QString header;
  QList<QStringList> rows;  // each split at its commas (no field has one)
  // Gives the first match. An absent key yields a text of its own, so a test can tell it from a
  // key with an empty value and can also expect the absence, as the events_from rows do.
  QString value(const QString &key) const {
    for (const auto &pair : keys) {
      if (pair.first == key) return pair.second;
    }
    return QStringLiteral("<missing>");
  }
};

// One index runs through three stretches of the text: key lines up to the first line without "# ",
// then one header line, then the rows. A key line that came after the header would be taken for a
// row.
Parsed Parse(const QByteArray &text) {
  Parsed parsed;
  const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
  int k = 0;
  for (; k < lines.size() && lines[k].startsWith(QLatin1String("# ")); ++k) {
    const QString line = lines[k].mid(2);
    // Only the first ": " separates, so a value may hold colons itself, as the start time does.
    const qsizetype colon = line.indexOf(QLatin1String(": "));
    parsed.keys.append({line.left(colon), line.mid(colon + 2)});
  }
  if (k < lines.size()) parsed.header = lines[k++];
  for (; k < lines.size(); ++k) {
    // The text ends with a line break, so the split leaves an empty last string, which is no row.
    // Empty fields inside a row are kept by the split, so the field count still holds.
    if (!lines[k].isEmpty()) parsed.rows << lines[k].split(QLatin1Char(','));
  }
  return parsed;
}

// A file that cannot be opened gives empty text; parsed, it has no keys, and the first comparison
// of a value then fails with "<missing>".
QByteArray ReadFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Qt Test finds the tests as private slots and runs them in the order declared. A slot ending in
// _data is not a test itself: it fills the table for the slot of the same name without the suffix,
// so the two names must change together.
class LiveExportTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanup();

  void text_has_key_lines_then_header_then_rows();
  void span_is_the_samples_and_a_thinned_channel_is_named_data();
  void span_is_the_samples_and_a_thinned_channel_is_named();
  void settings_are_read_back_per_generation_data();
  void settings_are_read_back_per_generation();
  void written_file_replaces_the_old_one();
  void unwritable_file_gets_a_message_naming_it_data();
  void unwritable_file_gets_a_message_naming_it();
  void export_from_the_panel_holds_the_record();
  void failed_export_leaves_live_running();
};

// Qt Test calls this after each test and each data row, also after a failed one. The backplane is
// shared by the whole process, so a module left in the slot would otherwise reach the next test.
void LiveExportTest::cleanup() {
  zuksdk::Backplane::instance().install_default_population();
}

void LiveExportTest::text_has_key_lines_then_header_then_rows() {
  RecordInfo info;
  info.module = {3, Generation::Marden, 0x21};
  info.started_utc = QDateTime(QDate(2026, 12, 16), QTime(20, 58, 4, 7), Qt::UTC);
  info.rate = 50;
  info.plot_window_s = 30;
  info.settings = {{QStringLiteral("ch0.mode"), QStringLiteral("2")},
                   {QStringLiteral("ext_signal"), QStringLiteral("--")}};
  info.settings_read_ms = 1234;
  // The positions include both ends of the 32-bit range. The smallest is written as -2147483647 -
  // 1 because 2147483648 does not fit an int before the minus is applied. Samples without
  // frequencies, and the single missing one at 100 ms, must come out as empty fields rather than
  // zeros.
  std::deque<Sample> samples{
      {0, {1, -2, 2147483647}, {}},
      {100, {5, -2147483647 - 1, 0}, {1000.0F, 0.5F, std::nullopt}},
      {200, {9, 0, -7}, {}},
  };
  // Two events share the time of the sample at 100 ms, and channel 2 is listed before channel 0.
  // The expected rows put the sample first at equal times and keep the events in the order given,
  // not sorted by channel.
  std::deque<LiveEvent> events{
      {100, 2, EventKind::ExtTrigLatched, -123},
      {100, 0, EventKind::IndexLatched, 4},
      {150, 1, EventKind::IndexFlagSet, 77},
  };
  const quillon::live::CsvRecord record = quillon::live::MakeCsv(info, samples, events);
  QCOMPARE(record.samples, 3u);
  QCOMPARE(record.events, 3u);
  const QStringList lines = QString::fromUtf8(record.text).split(QLatin1Char('\n'));
  // The whole text is compared line by line, so the order of the keys, the three decimals of the
  // times and the number of commas are all fixed here. Milliseconds become seconds: 1234 is
  // written as 1.234.
  const QStringList expected{
      "# slot: 3",
      "# generation: Marden",
      "# firmware: 0x21",
      "# start_time: 2026-12-16T20:58:04.007Z",
      "# rate_per_s: 50",
      "# plot_window_s: 30",
      "# span_start_s: 0.000",
      "# span_end_s: 0.200",
      "# samples: 3",
      "# events: 3",
      "# settings_read_at_s: 1.234",
      "# ch0.mode: 2",
      "# ext_signal: --",
      "time_s,record,position0,position1,position2,frequency0_hz,frequency1_hz,frequency2_hz,"
      "channel,event,value",
      "0.000,sample,1,-2,2147483647,,,,,,",
      "0.100,sample,5,-2147483648,0,1000.000,0.500,,,,",
      "0.100,event,,,,,,,2,external trigger latched,-123",
      "0.100,event,,,,,,,0,index latched,4",
      "0.150,event,,,,,,,1,index flag set,77",
      "0.200,sample,9,0,-7,,,,,,",
      "",  // the last line ends too
  };
  QCOMPARE(lines, expected);

  // A start time given in another zone is written in UTC; a Vorell's
  // firmware level keeps two hex digits.
  info.started_utc = QDateTime(QDate(2026, 12, 16), QTime(21, 58, 4, 7), Qt::OffsetFromUTC, 3600);
  info.module = {1, Generation::Vorell, 4};
  const Parsed parsed = Parse(quillon::live::MakeCsv(info, samples, events).text);
  // 21:58:04.007 at an offset of 3600 s is the same instant as 20:58:04.007 UTC, so the text
  // equals the one above.
  QCOMPARE(parsed.value(QStringLiteral("start_time")), QStringLiteral("2026-12-16T20:58:04.007Z"));
  QCOMPARE(parsed.value(QStringLiteral("firmware")), QStringLiteral("0x04"));
  QCOMPARE(parsed.value(QStringLiteral("generation")), QStringLiteral("Vorell"));
}

void LiveExportTest::span_is_the_samples_and_a_thinned_channel_is_named_data() {
  QTest::addColumn<int>("channel");  // whose events the log dropped
  QTest::addColumn<qint64>("dropped_through_ms");
  QTest::addColumn<QString>("key");  // the key that names it, if any
  QTest::addColumn<QString>("events_from");
  // Samples at 2, 3, 4 and 5 s; events at 1 s (its sample gone from the
  // store), 3 s on channel 1 and 4.5 s on channel 2.
  QTest::newRow("every event known") << 0 << qint64{-1} << "ch0.events_from_s"
                                     << "<missing>";
  // The log dropped channel 2's events up to 3 s: the file says so, and its
  // span and rows stay those of the samples.
  QTest::newRow("channel 2 dropped through 3 s") << 2 << qint64{3000} << "ch2.events_from_s"
                                                 << "3.001";
  // All that was dropped lies before the span's start at 2 s, so no row is lacking from the file
  // and no key is due.
  QTest::newRow("channel 0 dropped before the oldest sample")
      << 0 << qint64{1500} << "ch0.events_from_s"
      << "<missing>";
  // The key gives the first millisecond from which the channel's events are complete, 6000 + 1,
  // even though that lies after the span's end at 5 s.
  QTest::newRow("channel 1 dropped past the newest sample")
      << 1 << qint64{6000} << "ch1.events_from_s"
      << "6.001";
  // Index 3, after the three channels, stands for events that belong to no channel and has a key
  // name of its own.
  QTest::newRow("events of no channel dropped") << 3 << qint64{2500} << "no_channel.events_from_s"
                                                << "2.501";
}

void LiveExportTest::span_is_the_samples_and_a_thinned_channel_is_named() {
  QFETCH(int, channel);
  QFETCH(qint64, dropped_through_ms);
  QFETCH(QString, key);
  QFETCH(QString, events_from);
  std::deque<Sample> samples;
  for (std::int64_t t = 2000; t <= 5000; t += 1000) samples.push_back({t, {1, 2, 3}, {}});
  std::deque<LiveEvent> events{{1000, 0, EventKind::NextMoved, 1},
                               {3000, 1, EventKind::NextMoved, 2},
                               {4500, 2, EventKind::NextMoved, 3}};
  RecordInfo info;
  // Only one entry is set; the others keep their default, which must count as nothing dropped,
  // since the check below allows no other channel to be named.
  info.events_complete_after_ms[static_cast<std::size_t>(channel)] = dropped_through_ms;
  const quillon::live::CsvRecord record = quillon::live::MakeCsv(info, samples, events);
  const Parsed parsed = Parse(record.text);
  QStringList got;
  for (const QStringList &row : parsed.rows) {
    QCOMPARE(row.size(), kFields);
    got << row[0] + QLatin1Char(' ') + row[1];
  }
  // The event at 1 s is older than the first sample and gets no row. The one at 3 s shares its
  // time with a sample and follows it.
  const QStringList rows{"2.000 sample", "3.000 sample", "3.000 event",
                         "4.000 sample", "4.500 event",  "5.000 sample"};
  QCOMPARE(got, rows);
  QCOMPARE(parsed.value(QStringLiteral("span_start_s")), QStringLiteral("2.000"));
  QCOMPARE(parsed.value(QStringLiteral("span_end_s")), QStringLiteral("5.000"));
  QCOMPARE(parsed.value(key), events_from);
  // No other channel is named.
  int named = 0;
  for (const auto &pair : parsed.keys)
    named += pair.first.endsWith(QLatin1String(".events_from_s"));
  // Counting the keys by their ending catches a wrongly named channel that a lookup of the
  // expected key alone would miss.
  QCOMPARE(named, events_from == QLatin1String("<missing>") ? 0 : 1);
  QCOMPARE(static_cast<int>(record.samples + record.events), rows.size());
  // The key lines must give the rows written, not the entries passed in: 4 samples, but 2 events
  // out of the 3 handed over.
  QCOMPARE(parsed.value(QStringLiteral("samples")), QString::number(record.samples));
  QCOMPARE(parsed.value(QStringLiteral("events")), QString::number(record.events));
}

void LiveExportTest::settings_are_read_back_per_generation_data() {
  QTest::addColumn<int>("vorell_firmware");  // 0: the emulated Marden
  QTest::addColumn<QStringList>("channel_keys");
  QTest::addColumn<QStringList>("slot_keys");
  // These lists are written out by hand, in the order the settings are read back. A field added
  // for one of these modules needs its key here too.
  QTest::newRow("Marden") << 0
                          << QStringList{"mode",
                                         "xor",
                                         "preset",
                                         "filter",
                                         "ext_trig_mode",
                                         "trigger_out",
                                         "first_trig_position",
                                         "trig_distance",
                                         "distance_selector"}
                          << QStringList{"ext_signal"};
  QTest::newRow("Vorell 4") << 4 << QStringList{"mode", "xor", "preset", "index_latch_enable"}
                            << QStringList{};
  QTest::newRow("Vorell 3") << 3 << QStringList{"mode", "xor", "preset"} << QStringList{};
}

// Settings made through the driver come back under their keys, channel by
// channel; nothing the generation lacks is listed. The keys are the field
// table's, in its order: exactly the fields the module has.
void LiveExportTest::settings_are_read_back_per_generation() {
  QFETCH(int, vorell_firmware);
  QFETCH(QStringList, channel_keys);
  QFETCH(QStringList, slot_keys);
  if (vorell_firmware == 0) {
    zuksdk::Backplane::instance().install(kSlot, zuksdk::emu::make_default_modules()[0]);
  } else {
    // The firmware level decides which fields exist: level 4 has index_latch_enable, level 3 does
    // not.
    zuksdk::Backplane::instance().install(kSlot, std::make_shared<zuksdk::emu::VorellModule>(
                                                     std::make_shared<zuksdk::emu::ManualClock>(),
                                                     static_cast<std::uint8_t>(vorell_firmware)));
  }
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  // Each setting goes to a different channel, so values read from the wrong channel show up in the
  // checks at the end.
  QCOMPARE(zuk_Vorell_SetMode(kSlot, 1, 2), 0);
  QCOMPARE(zuk_Vorell_SetPresetValue(kSlot, 2, -500), 0);
  QCOMPARE(zuk_Vorell_SetXOR(kSlot, 0, 1), 0);

  const quillon::live::ModuleInfo module = quillon::live::ReadModuleInfo(kSlot);
  QCOMPARE(module.slot, kSlot);
  QCOMPARE(module.generation,
           std::optional(vorell_firmware == 0 ? Generation::Marden : Generation::Vorell));
  // For the Marden row the 0 is only a marker in the table, not a firmware level to compare with.
  if (vorell_firmware != 0) QCOMPARE(module.firmware, vorell_firmware);
  const std::vector<quillon::live::Setting> settings = quillon::live::ReadSettings(module);
  QStringList expected;
  for (int c = 0; c < 3; ++c) {
    // All keys of channel 0 come first, then those of channels 1 and 2, then the slot's. For the
    // Marden that makes 3 * 9 + 1 = 28 keys.
    for (const QString &key : channel_keys) expected << QStringLiteral("ch%1.%2").arg(c).arg(key);
  }
  expected << slot_keys;
  QStringList keys;
  for (const auto &setting : settings) {
    keys << setting.first;
    QVERIFY2(setting.second != QLatin1String("--"), qPrintable(setting.first));
  }
  QCOMPARE(keys, expected);
  // The same list is built a second time from the field table, filtered by generation and
  // firmware. A field that is in the table but not read back fails here even if the handwritten
  // lists lack it as well.
  QStringList table;
  const auto in_table = [&](const quillon::Field *field, const QString &prefix) {
    // The generation is optional; taking its value is fine here because the comparison above has
    // already ended the test if it were empty.
    if (!quillon::available_on(*field, module.generation.value(), module.firmware)) return;
    // The key's length is passed along, so its characters need no terminating zero.
    table << prefix +
                 QString::fromLatin1(field->key.data(), static_cast<qsizetype>(field->key.size()));
  };
  for (int c = 0; c < 3; ++c) {
    for (const quillon::Field *field : quillon::channel_fields()) {
      in_table(field, QStringLiteral("ch%1.").arg(c));
    }
  }
  for (const quillon::Field *field : quillon::slot_fields()) in_table(field, QString());
  QCOMPARE(keys, table);
  const auto value = [&](const char *key) {
    for (const auto &setting : settings) {
      if (setting.first == QLatin1String(key)) return setting.second;
    }
    // An unknown key gives an empty string, which equals none of the values expected below.
    return QString();
  };
  QCOMPARE(value("ch1.mode"), QStringLiteral("2"));
  // Mode was set on channel 1 only; channel 0 must still show 0.
  QCOMPARE(value("ch0.mode"), QStringLiteral("0"));
  QCOMPARE(value("ch2.preset"), QStringLiteral("-500"));
  QCOMPARE(value("ch0.xor"), QStringLiteral("1"));
}

void LiveExportTest::written_file_replaces_the_old_one() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("record.csv"));
  {
    // The inner scope closes the old file, and so flushes it, before the export writes to the same
    // path.
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // The old content has to be the longer one: were the file overwritten without being cut, its
    // tail would remain after the new text.
    old.write("old content that is longer than the new one\n");
  }
  // No value means success; a failure would return the message.
  QCOMPARE(quillon::live::WriteCsv(path, QByteArray("a,b\n1,2\n")), std::nullopt);
  QCOMPARE(ReadFile(path), QByteArray("a,b\n1,2\n"));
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
  // Made for both rows, though only the second one uses it as its target. The first row fails
  // because the parent folder "missing" is not there.
  QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
  const QString path = dir.filePath(name);
  const std::optional<QString> message = quillon::live::WriteCsv(path, QByteArray("x\n"));
  // Must come before the checks below, which dereference the message.
  QVERIFY(message.has_value());
  QVERIFY2(message->startsWith(QStringLiteral("Could not write ")), qPrintable(*message));
  // Converting the separators replaces characters one for one, so the shown path is as long as the
  // original. The length check that follows relies on that.
  QVERIFY2(message->contains(QDir::toNativeSeparators(path)), qPrintable(*message));
  // Something after the name tells why.
  QVERIFY(message->size() > QStringLiteral("Could not write : ").size() + path.size());
  // Asks for a file rather than for existence, because in the second row a folder does exist at
  // this path.
  QVERIFY(!QFileInfo(path).isFile());
}

// Live over the emulated Marden, switched off, then exported with the
// button: the key lines name the slot, module, start time, rate, window and
// settings; the rows are exactly the samples and log rows the panel kept.
void LiveExportTest::export_from_the_panel_holds_the_record() {
  zuksdk::Backplane::instance().install(kSlot, zuksdk::emu::make_default_modules()[0]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  // Set before live starts, on one channel and with a negative value, to be found again among the
  // exported settings.
  QCOMPARE(zuk_Vorell_SetFirstTrigPosition(kSlot, 2, -77), 0);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("live.csv"));

  quillon::live::LivePanel panel;
  panel.monitor().set_source([] { return live_harness::ReadSlot(kSlot, false); });
  panel.set_slot_source([] { return kSlot; });
  // The chooser answers at once with the fixed path. It captures the path by reference, so the
  // path is declared before the panel and outlives it.
  panel.set_path_chooser([&] { return path; });
  panel.set_available(true, QString());
  panel.show();
  QVERIFY(QTest::qWaitForWindowExposed(&panel));
  QVERIFY(!QFileInfo::exists(path));  // nothing is written unasked

  // The times before and after the click bracket the start of live, which the exported start_time
  // is checked against.
  const QDateTime before = QDateTime::currentDateTimeUtc();
  auto *live = panel.findChild<QCheckBox *>(QStringLiteral("LiveSwitch"));
  QTest::mouseClick(live, Qt::LeftButton);
  const QDateTime after = QDateTime::currentDateTimeUtc();
  // The waiting macros keep processing events, which lets the readings go on meanwhile.
  QTRY_VERIFY(panel.monitor().cycles() >= 5);
  // An index mark passes every 2 to 4 s on each channel.
  QTRY_VERIFY_WITH_TIMEOUT(panel.monitor().log()->rowCount() >= 1, 10000);
  // The second click switches live off. From here the record no longer grows, so the file can be
  // compared with what the panel holds.
  QTest::mouseClick(live, Qt::LeftButton);
  QVERIFY(!panel.monitor().running());
  QVERIFY(!QFileInfo::exists(path));

  QTest::mouseClick(panel.findChild<QPushButton *>(QStringLiteral("ExportButton")), Qt::LeftButton);
  const Parsed parsed = Parse(ReadFile(path));
  QCOMPARE(parsed.value(QStringLiteral("slot")), QString::number(kSlot));
  QCOMPARE(parsed.value(QStringLiteral("generation")), QStringLiteral("Marden"));
  QCOMPARE(parsed.value(QStringLiteral("firmware")), QStringLiteral("0x21"));
  // The test picks neither a rate nor a window, so these two are the panel's defaults.
  QCOMPARE(parsed.value(QStringLiteral("rate_per_s")), QStringLiteral("10"));
  QCOMPARE(parsed.value(QStringLiteral("plot_window_s")), QStringLiteral("30"));
  QCOMPARE(parsed.value(QStringLiteral("ch2.first_trig_position")), QStringLiteral("-77"));
  QCOMPARE(parsed.value(QStringLiteral("ext_signal")), QStringLiteral("0"));
  const QString start = parsed.value(QStringLiteral("start_time"));
  QVERIFY2(
      QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
          .match(start)
          .hasMatch(),
      qPrintable(start));
  // The text is parsed back with its milliseconds and the trailing Z as UTC. The comparison leaves
  // one millisecond of slack at either end.
  const QDateTime started = QDateTime::fromString(start, Qt::ISODateWithMs);
  QVERIFY(started >= before.addMSecs(-1) && started <= after.addMSecs(1));
  // The first keys in their order: where the record came from, then what it
  // holds.
  QStringList first_keys;
  for (int k = 0; k < 11; ++k) first_keys << parsed.keys[k].first;
  QCOMPARE(first_keys, (QStringList{"slot", "generation", "firmware", "start_time", "rate_per_s",
                                    "plot_window_s", "span_start_s", "span_end_s", "samples",
                                    "events", "settings_read_at_s"}));
  // The 11 keys above, then 9 settings for each of the 3 channels, then ext_signal: 39 in all.
  QCOMPARE(parsed.keys.size(), 11 + 3 * 9 + 1);
  QCOMPARE(parsed.header, quillon::live::CsvHeader());

  const auto &samples = panel.monitor().samples().samples();
  const auto &events = panel.monitor().log()->events();
  QCOMPARE(parsed.rows.size(), static_cast<int>(samples.size() + events.size()));
  // One cursor runs through the samples and one through the events. Each row moves only the cursor
  // of its own kind, so both sequences are checked in order, whatever way they are interleaved.
  auto sample = samples.begin();
  auto event = events.begin();
  for (const QStringList &row : parsed.rows) {
    QCOMPARE(row.size(), kFields);
    if (row[1] == QLatin1String("sample")) {
      QCOMPARE(row[0], quillon::live::SecondsText(sample->time_ms));
      // Positions start at the third field, after time and record kind; for events, channel, kind
      // and value are the last three fields, 8 to 10.
      for (int c = 0; c < 3; ++c) QCOMPARE(row[2 + c].toInt(), sample->position[c]);
      ++sample;
    } else {
      QCOMPARE(row[1], QStringLiteral("event"));
      QCOMPARE(row[0], quillon::live::SecondsText(event->time_ms));
      QCOMPARE(row[8].toInt(), event->channel);
      QCOMPARE(row[9], quillon::live::EventKindText(event->kind));
      QCOMPARE(row[10].toInt(), event->value);
      ++event;
    }
  }
  // Both cursors must have reached their ends: the total alone would not show a sample missing in
  // exchange for an event too many.
  QVERIFY(sample == samples.end() && event == events.end());
  QCOMPARE(parsed.value(QStringLiteral("span_start_s")),
           quillon::live::SecondsText(samples.front().time_ms));
  QCOMPARE(parsed.value(QStringLiteral("span_end_s")),
           quillon::live::SecondsText(samples.back().time_ms));
  const QString message = panel.findChild<QLabel *>(QStringLiteral("LiveMessageText"))->text();
  QVERIFY2(message.contains(QDir::toNativeSeparators(path)), qPrintable(message));
}

void LiveExportTest::failed_export_leaves_live_running() {
  zuksdk::Backplane::instance().install(kSlot, zuksdk::emu::make_default_modules()[0]);
  QCOMPARE(zuk_Vorell_Init(kSlot), 0);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // Several folders on the way are missing, so the write fails unless the export were to create
  // them.
  const QString path = dir.filePath(QStringLiteral("no/such/folder/live.csv"));

  quillon::live::LivePanel panel;
  panel.monitor().set_source([] { return live_harness::ReadSlot(kSlot, false); });
  panel.set_path_chooser([&] { return path; });
  panel.set_available(true, QString());
  panel.show();
  QVERIFY(QTest::qWaitForWindowExposed(&panel));
  QTest::mouseClick(panel.findChild<QCheckBox *>(QStringLiteral("LiveSwitch")), Qt::LeftButton);
  QTRY_VERIFY(panel.monitor().cycles() >= 2);

  // Unlike in the test above, the export happens while live is on, to see what a failure does to
  // the running readings.
  QTest::mouseClick(panel.findChild<QPushButton *>(QStringLiteral("ExportButton")), Qt::LeftButton);
  const QString message = panel.findChild<QLabel *>(QStringLiteral("LiveMessageText"))->text();
  QVERIFY2(message.startsWith(QStringLiteral("Could not write ")), qPrintable(message));
  QVERIFY(panel.monitor().running());
  const std::uint64_t cycles = panel.monitor().cycles();
  // The running flag alone would not prove that readings still happen, so at least three more must
  // complete after the failed export.
  QTRY_VERIFY(panel.monitor().cycles() > cycles + 2);
  panel.stop(QString());
}

// Provides main with the application object the widgets need. The class is declared in a source
// file, so the generated moc code has to be included after it.
QTEST_MAIN(LiveExportTest)
#include "tst_live_export.moc"
