// File > Save configuration... and Load configuration... over the emulated
// modules of the default backplane (a Marden in slot 0, a Vorell of
// firmware 4 in slot 1): a profile brings the settings back; a bad or
// foreign file is refused, named, before anything is sent.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <memory>

#include "../module_access/bad_profile_texts.hpp"
#include "page/main_page.hpp"
#include "page_harness.hpp"
#include "quillon/json_input.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/default_population.hpp"

namespace {

constexpr int kMardenSlot = 0;
constexpr int kVorellSlot = 1;

// The lookup goes by object name at each call. findChild gives null for a name the page does not
// carry and the tests trigger the result at once, so the names used here must match the object
// names set in the page.
QAction *Action(harness::ShownPage &shown, const char *name) {
  return shown.page.findChild<QAction *>(QString::fromLatin1(name));
}

// WriteOnly empties an existing file first, so data rows can reuse one file name. The text is
// flushed when QFile goes out of scope, before the page opens the same path. A failed QVERIFY
// leaves only this helper: the test is marked failed but its caller runs on.
void Write(const QString &path, const QByteArray &text) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(text);
}

}  // namespace

// Each test drives the page through its two menu actions and judges it by the status line, by a
// count of bus accesses and, in the round trip, by the module itself. init() sets up the modules
// and the counter, Start() answers the page's dialogs from the fields below, and the test then
// sets path_ and triggers an action.
class PageProfilesTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void saved_profile_brings_the_settings_back();
  void bad_file_is_named_and_nothing_is_sent_data();
  void bad_file_is_named_and_nothing_is_sent();
  void refused_text_gets_the_line_every_program_gives_data();
  void refused_text_gets_the_line_every_program_gives();
  void cancelled_choice_sends_nothing();
  void declined_load_sends_nothing();
  void saved_profile_gets_its_json_name();

 private:
  bool Start(harness::ShownPage &shown, int slot);

  // One directory serves the whole run, since QTest uses a single test object. Each test function
  // therefore keeps to a file name of its own; saved_profile_gets_its_json_name also needs its
  // plain name not to exist yet.
  QTemporaryDir dir_;
  // Built anew by init() before each test function and each data row, so settings sent in one test
  // do not reach the next.
  std::array<std::shared_ptr<zuksdk::Device>, zuksdk::kSlotCount> modules_;
  // Raised by the observer that init() installs. Tests compare it before and after an action;
  // being atomic, it can be read here even if an access comes from another thread.
  std::atomic<int> bus_accesses_{0};
  // What the page asked for and what it is given.
  QString title_;
  // An empty path plays the user who closes the file dialog without choosing.
  QString path_;
  // The question Load configuration asks before it applies, and the answer.
  QString question_;
  // Start() sets this back to true, so a test that declines must clear it after calling Start().
  bool apply_ = true;
};

// QTest calls this before every test function and every data row. If a check fails here, the test
// function itself is skipped.
void PageProfilesTest::init() {
  QVERIFY(dir_.isValid());
  modules_ = zuksdk::emu::make_default_modules(std::make_shared<zuksdk::emu::ManualClock>());
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
    zuksdk::Backplane::instance().install(slot, modules_[static_cast<std::size_t>(slot)]);
  }
  // The counter is cleared before the observer goes in, so a test starts from zero.
  bus_accesses_ = 0;
  // The observer holds a pointer to this object, so cleanup() has to remove it before the object
  // goes away.
  zuksdk::Backplane::instance().set_observer(
      [this](const zuksdk::BusAccess &) { bus_accesses_.fetch_add(1); });
}

// The observer goes first, so that putting the default modules back is not counted. QTest runs
// this after a failed test too, which keeps one failure from leaving the observer behind.
void PageProfilesTest::cleanup() {
  zuksdk::Backplane::instance().set_observer({});
  zuksdk::Backplane::instance().install_default_population();
}

// Puts scripted answers in place of both dialogs, then opens the slot. The steps in the return run
// left to right and stop at the first that fails: the page must be ready before a slot can be
// chosen, and the choice must have been made before the status line can say that the module
// opened.
bool PageProfilesTest::Start(harness::ShownPage &shown, int slot) {
  // The path is read when the page asks, not now, so tests can set path_ after Start() or change
  // it between two actions.
  shown.page.set_path_chooser([this](bool, const QString &title) {
    title_ = title;
    return path_;
  });
  // Fields outlive a single test, so the last question and answer are cleared; otherwise a
  // question asked in an earlier test could pass for one asked in this one.
  question_.clear();
  apply_ = true;
  shown.page.set_confirmer([this](const QString &, const QString &body) {
    question_ = body;
    return apply_;
  });
  return shown.ready() && harness::choose(shown.list("SlotList"), slot) &&
         shown.page.status()->message().startsWith(QLatin1String("Init OK!!"));
}

// A round trip: set, save, change everything, load, then compare both the module and the controls
// with what was saved.
void PageProfilesTest::saved_profile_brings_the_settings_back() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  QVERIFY(harness::choose(shown.list("ModeList1"), 2));
  harness::retype(shown.box("PresetBox1"), QStringLiteral("-40"));
  QVERIFY(harness::choose(shown.list("FilterList1"), 3));
  QVERIFY(shown.click("ApplyButton1"));
  // The signal is chosen after the click on Apply, so it does not depend on that button.
  QVERIFY(harness::choose(shown.list("ExSignalList"), 1));
  path_ = dir_.filePath(QStringLiteral("slot0.json"));

  // The status line and the file are checked right after trigger() returns, so saving has to be
  // finished within the call.
  Action(shown, "SaveConfigurationAction")->trigger();

  QCOMPARE(shown.page.status()->message(),
           QStringLiteral("Configuration of slot 0 saved to ") + path_);
  QFile file(path_);
  QVERIFY(file.open(QIODevice::ReadOnly));
  // Text that does not parse gives an empty object, whose version reads as 0 and generation as
  // empty, so the two comparisons below fail on it as well.
  const QJsonObject document = QJsonDocument::fromJson(file.readAll()).object();
  QCOMPARE(document.value(QStringLiteral("version")).toInt(), 1);
  QCOMPARE(document.value(QStringLiteral("generation")).toString(), QStringLiteral("Marden"));

  // Other settings, then the profile again.
  QVERIFY(harness::choose(shown.list("ModeList1"), 0));
  // Every setting moves away from its saved value: mode 2 to 0, preset -40 to 5, filter 3 to 8,
  // signal 1 to 0. A load that did nothing could then not pass the checks that follow.
  harness::retype(shown.box("PresetBox1"), QStringLiteral("5"));
  QVERIFY(harness::choose(shown.list("FilterList1"), 8));
  QVERIFY(shown.click("ApplyButton1"));
  // Apply reset the count to the preset and shows it.
  QCOMPARE(shown.text("PositionBox1"), QStringLiteral("5"));
  QVERIFY(harness::choose(shown.list("ExSignalList"), 0));

  // path_ still names slot0.json, so the chooser hands the saved file back.
  Action(shown, "LoadConfigurationAction")->trigger();

  // Asked before anything was sent, with what applying resets.
  QVERIFY2(question_.contains(QLatin1String("slot0.json")) &&
               question_.contains(QLatin1String("resets the count")),
           qPrintable(question_));
  QVERIFY2(shown.page.status()->message().startsWith(
               QStringLiteral("Configuration from %1 applied to slot 0").arg(path_)),
           qPrintable(shown.page.status()->message()));
  // None of these starting values is the expected one, so a getter that returned ZUK_OK without
  // filling its argument would be caught.
  int mode = -1;
  int preset = 0;
  int filter = -1;
  unsigned char signal = 0;
  // Read through the library and not from the page, so that controls showing the right values
  // cannot hide a module that was never set.
  QCOMPARE(zuk_Vorell_GetMode(kMardenSlot, 1, &mode), ZUK_OK);
  QCOMPARE(zuk_Vorell_GetPresetValue(kMardenSlot, 1, &preset), ZUK_OK);
  QCOMPARE(zuk_Vorell_GetLowPassFilter(kMardenSlot, 1, &filter), ZUK_OK);
  QCOMPARE(zuk_Vorell_GetExSignal(kMardenSlot, &signal), ZUK_OK);
  QCOMPARE(mode, 2);
  QCOMPARE(preset, -40);
  QCOMPARE(filter, 3);
  QCOMPARE(signal, 1);
  // The controls show what the module holds now.
  QCOMPARE(shown.list("ModeList1")->currentIndex(), 2);
  QCOMPARE(shown.text("PresetBox1"), QStringLiteral("-40"));
  QCOMPARE(shown.list("FilterList1")->currentIndex(), 3);
  QCOMPARE(shown.list("ExSignalList")->currentIndex(), 1);
  // The count reset to the profile's preset shows, not the one before.
  QCOMPARE(shown.text("PositionBox1"), QStringLiteral("-40"));
}

// The column "named" holds the text that the error message has to contain, which ties each refusal
// to its cause.
void PageProfilesTest::bad_file_is_named_and_nothing_is_sent_data() {
  QTest::addColumn<int>("slot");
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QString>("named");
  // The text becomes JSON only once the word MODE, in channel 1, is replaced; each row puts in the
  // value it needs.
  const QByteArray marden =
      R"({"version": 1, "generation": "Marden", "firmware": 31, "ext_signal": 0, "channels": [)"
      R"({"channel": 0, "mode": 0, "xor": 0, "preset": 0, "filter": 0, "ext_trig_mode": 0,)"
      R"( "trigger_out": 0, "first_trig_position": 0, "trig_distance": 0, "distance_selector": 0},)"
      R"({"channel": 1, "mode": MODE, "xor": 0, "preset": 0, "filter": 0, "ext_trig_mode": 0,)"
      R"( "trigger_out": 0, "first_trig_position": 0, "trig_distance": 0, "distance_selector": 0},)"
      R"({"channel": 2, "mode": 0, "xor": 0, "preset": 0, "filter": 0, "ext_trig_mode": 0,)"
      R"( "trigger_out": 0, "first_trig_position": 0, "trig_distance": 0, "distance_selector": 0}]})";
  // replace() changes the array in place, so each row works on a copy. The 9 lands in the second
  // entry of the list, hence channels[1] in the expected name.
  QTest::newRow("mode out of range")
      << kMardenSlot << QByteArray(marden).replace("MODE", "9") << "channels[1].mode";
  QTest::newRow("not JSON") << kMardenSlot << QByteArray("{\"version\": 1,") << "JSON";
  // The mode is now 1 instead of the refused 9, and the Marden profile goes to the Vorell slot,
  // where the message has to name the filter.
  QTest::newRow("made for the other generation")
      << kVorellSlot << QByteArray(marden).replace("MODE", "1") << "filter";
}

void PageProfilesTest::bad_file_is_named_and_nothing_is_sent() {
  QFETCH(int, slot);
  QFETCH(QByteArray, text);
  QFETCH(QString, named);
  harness::ShownPage shown;
  QVERIFY(Start(shown, slot));
  path_ = dir_.filePath(QStringLiteral("bad.json"));
  Write(path_, text);
  // Taken after Start(), so that accesses made while opening the slot are left out.
  const int before = bus_accesses_;

  Action(shown, "LoadConfigurationAction")->trigger();

  QCOMPARE(bus_accesses_.load(), before);
  const QString message = shown.page.status()->message();
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Error);
  // Both halves matter: what was wrong with the file, and the assurance that the module was left
  // alone.
  QVERIFY2(message.contains(named) && message.endsWith(QLatin1String("nothing was sent")),
           qPrintable(message));
}

void PageProfilesTest::refused_text_gets_the_line_every_program_gives_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QString>("line");
  // The rows come from a shared table, so a text added there is tested against the page without a
  // change here.
  for (const quillon::test::BadProfileText &row : quillon::test::bad_profile_texts()) {
    QTest::newRow(row.name.c_str())
        << QByteArray::fromStdString(row.text) << QString::fromStdString(row.message);
  }
  // A file over the limit.
  QTest::newRow("larger_than_the_limit")
      << QByteArray(static_cast<qsizetype>(quillon::kProfileLimits.max_bytes) * 2, ' ')
      << QStringLiteral("the profile is larger than 1048576 bytes, the most that is read");
}

// The same line as quillon-cli apply gives after the file's name.
void PageProfilesTest::refused_text_gets_the_line_every_program_gives() {
  QFETCH(QByteArray, text);
  QFETCH(QString, line);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  path_ = dir_.filePath(QStringLiteral("refused.json"));
  Write(path_, text);
  const int before = bus_accesses_;

  Action(shown, "LoadConfigurationAction")->trigger();

  QCOMPARE(bus_accesses_.load(), before);
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Error);
  // The whole message is compared, not a part of it. Passing both values to one arg() fills them
  // in a single pass, so a percent sign in the path is not taken for a place marker.
  QCOMPARE(shown.page.status()->message(),
           QStringLiteral("Load configuration: %1: %2; nothing was sent").arg(path_, line));
}

// The status line keeps only the last message, so it is checked for the save; the access count
// covers both actions.
void PageProfilesTest::cancelled_choice_sends_nothing() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  path_.clear();
  const int before = bus_accesses_;
  Action(shown, "LoadConfigurationAction")->trigger();
  Action(shown, "SaveConfigurationAction")->trigger();
  QCOMPARE(bus_accesses_.load(), before);
  QCOMPARE(shown.page.status()->message(),
           QStringLiteral("Save configuration: no file chosen; nothing was saved"));
}

void PageProfilesTest::declined_load_sends_nothing() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  // A profile saved by the page itself is sure to be well formed, so the load gets as far as
  // asking.
  path_ = dir_.filePath(QStringLiteral("kept.json"));
  Action(shown, "SaveConfigurationAction")->trigger();
  QVERIFY(QFile::exists(path_));
  apply_ = false;
  // Counted from here, after the save, so that accesses made by saving do not matter.
  const int before = bus_accesses_;

  Action(shown, "LoadConfigurationAction")->trigger();

  // Without this check, a load that stopped before asking would also leave the bus quiet.
  QVERIFY(!question_.isEmpty());
  QCOMPARE(bus_accesses_.load(), before);
  QCOMPARE(shown.page.status()->message(),
           QStringLiteral("Load configuration: %1 not applied; nothing was sent").arg(path_));
}

// The page adds .json to a name without an extension. The second check makes sure that no file was
// left under the bare name, and the status line has to give the name really used.
void PageProfilesTest::saved_profile_gets_its_json_name() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  path_ = dir_.filePath(QStringLiteral("no-extension"));

  Action(shown, "SaveConfigurationAction")->trigger();

  QVERIFY(QFile::exists(path_ + QStringLiteral(".json")));
  QVERIFY(!QFile::exists(path_));
  QCOMPARE(shown.page.status()->message(),
           QStringLiteral("Configuration of slot 0 saved to %1.json").arg(path_));
}

QTEST_MAIN(PageProfilesTest)
#include "tst_page_profiles.moc"
