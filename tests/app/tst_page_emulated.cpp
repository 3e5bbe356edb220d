// What the page shows over the emulated modules of the default backplane: a
// Marden in slot 0, Vorells of firmware levels 4 and 3 in slots 1 and 2.
// Most tests run the modules on a manual clock, so the displays can be
// compared with the modules' own state; the last ones use real time.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <chrono>
#include <memory>

#include "page/main_page.hpp"
#include "page_harness.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/default_population.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

using namespace std::chrono_literals;

namespace {

constexpr int kMardenSlot = 0;
// The default set leaves this slot without a module, which empty_slot_fails_init relies on.
constexpr int kEmptySlot = 3;

// Plain decimal text without grouping, the form the boxes are compared in. The 64-bit parameter
// takes counts, 32-bit latches and 0/1 line levels alike.
QString Number(std::int64_t value) {
  return QString::number(value);
}

}  // namespace

class PageEmulatedTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs init and cleanup around every test function and again for every data row, so no
  // row sees counts or settings left by another.
  void init();
  void cleanup();

  void marden_shows_its_counters_and_latches();
  void marden_latches_external_trigger_and_steps_next_position();
  void vorell_shows_positions_and_dashes_for_what_it_lacks_data();
  void vorell_shows_positions_and_dashes_for_what_it_lacks();
  void empty_slot_fails_init();
  void positions_move_on_the_running_backplane_data();
  void positions_move_on_the_running_backplane();

 private:
  // Returns a bool because a failing QVERIFY leaves only the function it stands in; callers wrap
  // the call in QVERIFY so that the test itself stops.
  bool Start(harness::ShownPage &shown, int slot);

  // One clock drives all the modules of a test. Time stands still until a test advances it, so a
  // value read from a module stays comparable with what the page shows.
  std::shared_ptr<zuksdk::emu::ManualClock> clock_;
  // The same objects that init puts on the backplane, indexed by slot, so a test can read a
  // module's state without going through the page.
  std::array<std::shared_ptr<zuksdk::Device>, zuksdk::kSlotCount> modules_;
};

void PageEmulatedTest::init() {
  clock_ = std::make_shared<zuksdk::emu::ManualClock>();
  modules_ = zuksdk::emu::make_default_modules(clock_);
  // Goes through every slot, so whatever an earlier installation left in any of them is replaced.
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
    zuksdk::Backplane::instance().install(slot, modules_[static_cast<std::size_t>(slot)]);
  }
}

void PageEmulatedTest::cleanup() {
  // The backplane is shared by the whole process; this takes the modules tied to the manual clock
  // off it again.
  zuksdk::Backplane::instance().install_default_population();
}

bool PageEmulatedTest::Start(harness::ShownPage &shown, int slot) {
  // The order matters: the page must be ready before its slot list is used, and the status line
  // tells the outcome of Init only after the slot is chosen.
  return shown.ready() && harness::choose(shown.list("SlotList"), slot) &&
         shown.page.status()->message().startsWith(QLatin1String("Init OK!!"));
}

void PageEmulatedTest::marden_shows_its_counters_and_latches() {
  auto marden = std::dynamic_pointer_cast<zuksdk::emu::MardenModule>(modules_[kMardenSlot]);
  QVERIFY(marden != nullptr);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  QCOMPARE(shown.text("FirmwareVersionBox"), QStringLiteral("0x21"));
  QCOMPARE(shown.page.windowTitle(), QStringLiteral("Quillon \u2014 slot 0, Marden"));

  // One second at 400, -300 and 1000 counts per second.
  clock_->advance(1s);
  QVERIFY(shown.click("ReadButton"));
  QCOMPARE(shown.text("PositionBox0"), QStringLiteral("400"));
  QCOMPARE(shown.text("PositionBox1"), QStringLiteral("-300"));
  QCOMPARE(shown.text("PositionBox2"), QStringLiteral("1000"));

  // Long enough for every channel to pass its index mark.
  clock_->advance(4500ms);
  QVERIFY(shown.click("ReadButton"));
  for (int c = 0; c < 3; ++c) {
    const QString n = QString::number(c);
    const zuksdk::emu::ChannelState state = marden->channel_state(c);
    QCOMPARE(shown.text("PositionBox" + n), Number(state.count));
    QCOMPARE(shown.text("IndexStatusBox" + n), Number(state.line_z ? 1 : 0));
    // Without this check, a latch that never fired would pass the next comparison as 0 against 0.
    QVERIFY(marden->index_latched_position(c) != 0);
    QCOMPARE(shown.text("IndexLatchedBox" + n), Number(marden->index_latched_position(c)));
    // Neither the external-trigger latch nor the trigger output is set up.
    QCOMPARE(shown.text("ExTrigLatchedBox" + n), QStringLiteral("0"));
    QCOMPARE(shown.text("NextPositionBox" + n), QStringLiteral("0"));
  }

  // The boxes must show 0 without a further Read. The clock stands still here, so no index mark
  // can refill a latch in between.
  QVERIFY(shown.click("ClearIndexButton"));
  for (int c = 0; c < 3; ++c) {
    QCOMPARE(shown.text(QStringLiteral("IndexLatchedBox%1").arg(c)), QStringLiteral("0"));
  }
}

void PageEmulatedTest::marden_latches_external_trigger_and_steps_next_position() {
  auto marden = std::dynamic_pointer_cast<zuksdk::emu::MardenModule>(modules_[kMardenSlot]);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  // Channel 0: external-trigger mode 1 on input 0, which pulses every 2 s.
  QVERIFY(harness::choose(shown.list("ExTrigModeList0"), 1));
  QVERIFY(shown.click("ApplyButton0"));
  // Trigger output from position 100 every 50 counts upwards.
  harness::reveal(shown.get<QCheckBox>("TrigOutCheck0"));
  QTest::mouseClick(shown.get<QCheckBox>("TrigOutCheck0"), Qt::LeftButton);
  harness::retype(shown.box("FirstTrigBox0"), QStringLiteral("100"));
  harness::retype(shown.box("DistanceBox0"), QStringLiteral("50"));
  QVERIFY(shown.click("TrigOutButton0"));
  QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Trigger of channel 0 set")));

  // Longer than the 2 s pulse period, so a pulse falls inside it. At 400 counts per second the
  // count also gains 1000, well past the first trigger position of 100.
  clock_->advance(2500ms);
  const std::int32_t capture = marden->external_trigger_capture(0);
  const std::int32_t next = marden->next_position(0);
  QVERIFY(capture > 0);
  QVERIFY(next > 100);
  QVERIFY(shown.click("ReadButton"));
  QCOMPARE(shown.text("ExTrigLatchedBox0"), Number(capture));
  QCOMPARE(shown.text("NextPositionBox0"), Number(next));

  // Re-arming puts the next position back to the first.
  QVERIFY(shown.click("ClearNextButton"));
  QCOMPARE(shown.text("NextPositionBox0"), QStringLiteral("100"));
}

// Channel 0 starts from its preset of 1000, so 1500 means 500 counts in the second and 1200 means
// 200. The other channels start from 0 and show their movement alone, such as -800.
void PageEmulatedTest::vorell_shows_positions_and_dashes_for_what_it_lacks_data() {
  QTest::addColumn<int>("slot");
  QTest::addColumn<QString>("firmware");
  QTest::addColumn<QStringList>("after_one_second");
  QTest::newRow("slot 1, firmware 4") << 1 << "0x04" << QStringList{"1500", "250", "-800"};
  QTest::newRow("slot 2, firmware 3") << 2 << "0x03" << QStringList{"1200", "-600", "1200"};
}

void PageEmulatedTest::vorell_shows_positions_and_dashes_for_what_it_lacks() {
  QFETCH(int, slot);
  QFETCH(QString, firmware);
  QFETCH(QStringList, after_one_second);
  auto vorell = std::dynamic_pointer_cast<zuksdk::emu::VorellModule>(
      modules_[static_cast<std::size_t>(slot)]);
  QVERIFY(vorell != nullptr);
  harness::ShownPage shown;
  QVERIFY(Start(shown, slot));
  QCOMPARE(shown.text("FirmwareVersionBox"), firmware);
  QCOMPARE(shown.page.windowTitle(), QStringLiteral("Quillon \u2014 slot %1, Vorell").arg(slot));
  // Channel 0 gets a preset of 1000, the others 0; each apply resets the count.
  for (int c = 0; c < 3; ++c) {
    // The channels are applied one after another, yet all start counting at the same instant
    // because the clock is stopped.
    harness::retype(shown.box(QStringLiteral("PresetBox%1").arg(c)),
                    c == 0 ? QStringLiteral("1000") : QStringLiteral("0"));
    QVERIFY(shown.click(QStringLiteral("ApplyButton%1").arg(c)));
  }

  clock_->advance(1s);
  QVERIFY(shown.click("ReadButton"));

  for (int c = 0; c < 3; ++c) {
    const QString n = QString::number(c);
    QCOMPARE(shown.text("PositionBox" + n), after_one_second[c]);
    QCOMPARE(shown.text("IndexStatusBox" + n), Number(vorell->channel_state(c).line_z ? 1 : 0));
    // A function the module lacks shows dashes, unlike the Marden's unused latches, which show 0.
    QCOMPARE(shown.text("IndexLatchedBox" + n), QStringLiteral("--"));
    QCOMPARE(shown.text("ExTrigLatchedBox" + n), QStringLiteral("--"));
    QCOMPARE(shown.text("NextPositionBox" + n), QStringLiteral("--"));
  }

  // No time passes after the reset, so the boxes show exactly the presets, with no counts added.
  QVERIFY(shown.click("ResetReadButton"));
  QCOMPARE(shown.text("PositionBox0"), QStringLiteral("1000"));
  QCOMPARE(shown.text("PositionBox1"), QStringLiteral("0"));
}

// Start is not used here, since it demands a successful Init.
void PageEmulatedTest::empty_slot_fails_init() {
  harness::ShownPage shown;
  QVERIFY(shown.ready());
  QVERIFY(harness::choose(shown.list("SlotList"), kEmptySlot));
  QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Init Failed!!")));
  QCOMPARE(shown.text("FirmwareVersionBox"), QStringLiteral("--"));
  QVERIFY(!shown.button("ReadButton")->isEnabled());
}

void PageEmulatedTest::positions_move_on_the_running_backplane_data() {
  QTest::addColumn<int>("slot");
  QTest::newRow("Marden") << 0;
  QTest::newRow("Vorell") << 1;
}

void PageEmulatedTest::positions_move_on_the_running_backplane() {
  QFETCH(int, slot);
  // Replaces the modules from init, whose clock nobody advances in this test; on them the position
  // would never move.
  zuksdk::Backplane::instance().install_default_population();
  harness::ShownPage shown;
  QVERIFY(Start(shown, slot));
  QVERIFY(shown.click("ReadButton"));
  const QString first = shown.text("PositionBox0");
  bool number = false;
  // Rules out dashes as the first reading; otherwise a later change from "--" to a number would
  // pass as movement.
  first.toInt(&number);
  QVERIFY(number);
  // Each retry clicks Read again before comparing, since the box is refreshed by a reading. The
  // inner parentheses keep the comma expression a single macro argument.
  QTRY_VERIFY((shown.click("ReadButton"), shown.text("PositionBox0") != first));
}

QTEST_MAIN(PageEmulatedTest)
#include "tst_page_emulated.moc"
