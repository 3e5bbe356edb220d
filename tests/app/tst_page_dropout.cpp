// A module that goes away while live monitoring runs: noticed within one
// cycle through the driver's public functions, Live stops, the readings show
// "--", a red status names the slot and the time, and choosing the slot
// again brings the module back. On the private backplane (the slot emptied
// through its control side) and, with QUILLON_DROPOUT_SHARED set, on a named
// shared backplane emptied by `quillon-sim unplug` from another process.
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "live/live_panel.hpp"
#include "page/main_page.hpp"
#include "page_harness.hpp"
#include "zuk_Vorell_UWP_x64.h"

namespace {

constexpr int kSlot = 0;  // a Marden on the default backplane

// The named backplane of this test run, when it runs on one.
QString SharedPath() {
  return qEnvironmentVariable("QUILLON_BACKPLANE").startsWith(QLatin1Char('/'))
             ? qEnvironmentVariable("QUILLON_BACKPLANE")
             : QString();
}

// Runs a program of the project on the test's shared backplane; its output
// when it fails.
QString Run(const QString &program, const QStringList &arguments) {
  QProcess process;
  process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
  process.start(program, arguments);
  if (!process.waitForFinished(30000)) return program + QStringLiteral(" did not finish");
  if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0) return {};
  return QString::fromLocal8Bit(process.readAllStandardError());
}

QString Sim(const QStringList &arguments) {
  return Run(QStringLiteral(QUILLON_SIM), arguments);
}

// Counts the writes this process makes on the bus.
class WriteCounter {
 public:
  WriteCounter() {
    zuksdk::Backplane::instance().set_observer([this](const zuksdk::BusAccess &access) {
      if (access.kind == zuksdk::BusAccess::Kind::Write) writes_.fetch_add(1);
    });
  }
  ~WriteCounter() { zuksdk::Backplane::instance().set_observer({}); }
  WriteCounter(const WriteCounter &) = delete;
  WriteCounter &operator=(const WriteCounter &) = delete;
  int writes() const { return writes_.load(); }

 private:
  std::atomic<int> writes_{0};
};

}  // namespace

class PageDropoutTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanupTestCase();
  void dropout_during_live_is_reported_within_one_cycle();
  void commands_on_an_unplugged_module_send_nothing_data();
  void commands_on_an_unplugged_module_send_nothing();
  void setting_changed_outside_shows_after_read();
  void gone_note_clears_on_recovery_or_another_slot_data();
  void gone_note_clears_on_recovery_or_another_slot();

 private:
  void Unplug();
  void Plug();
  std::shared_ptr<zuksdk::Device> unplugged_;
};

void PageDropoutTest::cleanupTestCase() {
  const QString path = SharedPath();
  if (path.isEmpty()) return;
  std::remove(path.toLocal8Bit().constData());
  std::remove((path + QStringLiteral(".lock")).toLocal8Bit().constData());
}

void PageDropoutTest::Unplug() {
  if (SharedPath().isEmpty()) {
    unplugged_ = zuksdk::Backplane::instance().device(kSlot);
    zuksdk::Backplane::instance().install(kSlot, nullptr);
  } else {
    const QString failed =
        Sim({QStringLiteral("unplug"), QStringLiteral("--slot"), QString::number(kSlot)});
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
  }
}

void PageDropoutTest::Plug() {
  if (SharedPath().isEmpty()) {
    zuksdk::Backplane::instance().install(kSlot, unplugged_);
  } else {
    const QString failed =
        Sim({QStringLiteral("plug"), QStringLiteral("--slot"), QString::number(kSlot)});
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
  }
}

void PageDropoutTest::dropout_during_live_is_reported_within_one_cycle() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Init OK!!")));
  auto *panel = shown.get<quillon::live::LivePanel>("LivePanel");
  QTest::mouseClick(shown.get<QCheckBox>("LiveSwitch"), Qt::LeftButton);
  QTRY_VERIFY(panel->monitor().cycles() >= 2);
  QTRY_VERIFY(shown.text("PositionBox0") != QLatin1String("--"));

  // No cycle runs while the module is taken out: the event loop waits.
  const std::uint64_t cycles = panel->monitor().cycles();
  Unplug();
  QTRY_VERIFY(!panel->monitor().running());

  // Noticed at the first cycle after: that cycle took no reading.
  QCOMPARE(panel->monitor().cycles(), cycles);
  QVERIFY(!shown.get<QCheckBox>("LiveSwitch")->isChecked());
  for (const char *name : {"PositionBox0", "PositionBox2", "IndexStatusBox1", "NextPositionBox0",
                           "LineLevelsBox2", "FirmwareVersionBox"}) {
    QCOMPARE(shown.text(QString::fromLatin1(name)), QStringLiteral("--"));
  }
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Error);
  const QString message = shown.page.status()->message();
  QVERIFY2(message.startsWith(QLatin1String("Module lost in slot 0")), qPrintable(message));
  const QString line = shown.get<QLabel>("StatusText")->text();
  QVERIFY2(
      QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "))
          .match(line)
          .hasMatch(),
      qPrintable(line));
  QVERIFY(shown.get<QLabel>("StatusText")->property("error").toBool());
  QVERIFY(!shown.button("ReadButton")->isEnabled());

  // The module back, the same slot chosen again.
  Plug();
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QVERIFY2(shown.page.status()->message().startsWith(QLatin1String("Init OK!!")),
           qPrintable(shown.page.status()->message()));
  QVERIFY(shown.button("ReadButton")->isEnabled());
  QVERIFY(shown.click("ReadButton"));
  QVERIFY(shown.text("PositionBox0") != QLatin1String("--"));
}

void PageDropoutTest::commands_on_an_unplugged_module_send_nothing_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("command");
  QTest::newRow("Read") << "ReadButton"
                        << "Read";
  QTest::newRow("Apply") << "ApplyButton1"
                         << "Apply of channel 1";
  QTest::newRow("Reset all & read") << "ResetReadButton"
                                    << "Reset all & read";
  QTest::newRow("Set trigger") << "TrigOutButton2"
                               << "Set trigger of channel 2";
  QTest::newRow("Clear next position") << "ClearNextButton"
                                       << "Clear next position";
}

// Live off, the module taken out by another program: the command checks
// the module first, sends nothing, shows "--" and says so in red.
void PageDropoutTest::commands_on_an_unplugged_module_send_nothing() {
  QFETCH(QString, button);
  QFETCH(QString, command);
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Init OK!!")));
  QVERIFY(shown.click("ReadButton"));
  QVERIFY(shown.text("PositionBox0") != QLatin1String("--"));

  Unplug();
  {
    const WriteCounter counter;
    QVERIFY(shown.click(button));
    QCOMPARE(counter.writes(), 0);
  }

  for (const char *name : {"PositionBox0", "PositionBox2", "IndexStatusBox1", "LineLevelsBox2",
                           "FirmwareVersionBox"}) {
    QCOMPARE(shown.text(QString::fromLatin1(name)), QStringLiteral("--"));
  }
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Error);
  const QString message = shown.page.status()->message();
  QVERIFY2(message.startsWith(QLatin1String("Module lost in slot 0")), qPrintable(message));
  QVERIFY2(message.contains(command + QStringLiteral(" sent nothing")), qPrintable(message));
  QVERIFY(shown.get<QLabel>("StatusText")->property("error").toBool());
  QVERIFY(!shown.button("ReadButton")->isEnabled());

  Plug();
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QVERIFY2(shown.page.status()->message().startsWith(QLatin1String("Init OK!!")),
           qPrintable(shown.page.status()->message()));
}

// Settings changed outside the page (a power cycle by quillon-sim, or
// another program's driver calls) show after Read; a box being edited keeps
// the operator's text and is marked as differing; choosing the slot again
// shows the module's settings.
void PageDropoutTest::setting_changed_outside_shows_after_read() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Init OK!!")));
  QVERIFY(harness::choose(shown.list("ModeList1"), 3));
  QLineEdit *preset = shown.box("PresetBox1");
  harness::retype(preset, QStringLiteral("-500"));
  QVERIFY(shown.click("ApplyButton1"));
  QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Channel 1 applied")));
  harness::retype(preset, QStringLiteral("123"));
  QVERIFY(preset->property("edited").toBool());

  if (SharedPath().isEmpty()) {
    QCOMPARE(zuk_Vorell_SetMode(kSlot, 1, 0), ZUK_OK);
    QCOMPARE(zuk_Vorell_SetPresetValue(kSlot, 1, 0), ZUK_OK);
  } else {
    const QString failed =
        Sim({QStringLiteral("reset"), QStringLiteral("--slot"), QString::number(kSlot)});
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
  }
  int mode = -1;
  int held = -1;
  QCOMPARE(zuk_Vorell_GetMode(kSlot, 1, &mode), ZUK_OK);
  QCOMPARE(zuk_Vorell_GetPresetValue(kSlot, 1, &held), ZUK_OK);
  QVERIFY(mode != 3 && held != -500);

  QVERIFY(shown.click("ReadButton"));

  QCOMPARE(shown.list("ModeList1")->currentIndex(), mode);
  const QString message = shown.page.status()->message();
  QVERIFY2(message.contains(QStringLiteral("channel 1 counting mode is now %1").arg(mode)) &&
               message.contains(QStringLiteral("channel 1 preset is now %1").arg(held)) &&
               message.startsWith(QLatin1String("Changed outside Quillon: ")),
           qPrintable(message));
  QCOMPARE(preset->text(), QStringLiteral("123"));
  QVERIFY(preset->property("differs").toBool());
  QVERIFY2(preset->toolTip().contains(QStringLiteral("holds %1").arg(held)),
           qPrintable(preset->toolTip()));

  // The same slot chosen again: Init, and every control shows the module.
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Init OK!!")));
  QCOMPARE(preset->text(), QString::number(held));
  QVERIFY(!preset->property("edited").toBool());
  QVERIFY(!preset->property("differs").toBool());
}

void PageDropoutTest::gone_note_clears_on_recovery_or_another_slot_data() {
  QTest::addColumn<int>("other_slot");  // -1: the module comes back
  QTest::newRow("module back") << -1;
  QTest::newRow("another slot chosen") << 1;
}

// The note that Live stopped because the module went away lasts while that
// holds: it goes when the module answers again (the page then says how to
// use it, and binds nothing by itself) or when another slot is chosen.
void PageDropoutTest::gone_note_clears_on_recovery_or_another_slot() {
  QFETCH(int, other_slot);
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  auto *panel = shown.get<quillon::live::LivePanel>("LivePanel");
  auto *note = shown.get<QLabel>("LiveMessageText");
  QTest::mouseClick(shown.get<QCheckBox>("LiveSwitch"), Qt::LeftButton);
  QTRY_VERIFY(panel->monitor().cycles() >= 2);

  Unplug();
  QTRY_VERIFY(!panel->monitor().running());
  const QString gone = QStringLiteral("Live stopped: the module in slot 0 is gone");
  QCOMPARE(note->text(), gone);

  if (other_slot < 0) {
    {
      const WriteCounter counter;
      Plug();
      QTRY_COMPARE(note->text(), QString());
      QCOMPARE(counter.writes(), 0);
    }
    QCOMPARE(shown.page.status()->message(),
             QStringLiteral("The module in slot 0 answers again; choose slot 0 again to use it"));
    QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Info);
    QVERIFY(!shown.button("ReadButton")->isEnabled());
    QVERIFY(harness::choose(shown.list("SlotList"), kSlot));
  } else {
    QVERIFY(harness::choose(shown.list("SlotList"), other_slot));
    QCOMPARE(note->text(), QString());
    Plug();
  }
  QVERIFY2(shown.page.status()->message().startsWith(QLatin1String("Init OK!!")),
           qPrintable(shown.page.status()->message()));
  QCOMPARE(note->text(), QString());
}

int main(int argc, char *argv[]) {
  // The shared run names its own backplane before anything reaches one.
  if (qEnvironmentVariableIsSet("QUILLON_DROPOUT_SHARED")) {
    const QString tmp = qEnvironmentVariableIsEmpty("TMPDIR") ? QStringLiteral("/tmp")
                                                              : qEnvironmentVariable("TMPDIR");
    const QString path =
        QStringLiteral("%1/quillon-test-tst_page_dropout-%2").arg(tmp).arg(::getpid());
    std::remove(path.toLocal8Bit().constData());
    std::remove((path + QStringLiteral(".lock")).toLocal8Bit().constData());
    qputenv("QUILLON_BACKPLANE", path.toLocal8Bit());
  }
  QApplication app(argc, argv);
  PageDropoutTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_page_dropout.moc"
