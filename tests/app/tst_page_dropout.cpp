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
#include <cstdio>
#include <cstdlib>

#include "live/live_panel.hpp"
#include "page/main_page.hpp"
#include "page_harness.hpp"

namespace {

constexpr int kSlot = 0;  // a Marden on the default backplane

// The named backplane of this test run, when it runs on one.
QString SharedPath() {
  return qEnvironmentVariable("QUILLON_BACKPLANE").startsWith(QLatin1Char('/'))
             ? qEnvironmentVariable("QUILLON_BACKPLANE")
             : QString();
}

// Runs quillon-sim on the test's shared backplane; its output when it
// fails.
QString Sim(const QStringList &arguments) {
  QProcess sim;
  sim.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
  sim.start(QStringLiteral(QUILLON_SIM), arguments);
  if (!sim.waitForFinished(30000)) return QStringLiteral("quillon-sim did not finish");
  if (sim.exitStatus() == QProcess::NormalExit && sim.exitCode() == 0) return {};
  return QString::fromLocal8Bit(sim.readAllStandardError());
}

}  // namespace

class PageDropoutTest : public QObject {
  Q_OBJECT

 private slots:
  void cleanupTestCase();
  void dropout_during_live_is_reported_within_one_cycle();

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
