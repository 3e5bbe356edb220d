// The panel an operator can trust, over the emulated modules of the default
// backplane (a Marden in slot 0, Vorells of firmware 4 and 3 in slots 1 and
// 2, slot 3 empty): every value shown belongs to the chosen module, every
// command says what happened, and what a control lacks is said.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QWheelEvent>
#include <memory>

#include "live/live_panel.hpp"
#include "page/main_page.hpp"
#include "page_harness.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/default_population.hpp"

namespace {

constexpr int kMardenSlot = 0;
constexpr int kVorell4Slot = 1;
constexpr int kVorell3Slot = 2;
constexpr int kEmptySlot = 3;
// Not part of the default population: init() fills this slot from a second set of modules, so a
// test can switch between two Mardens that hold different settings.
constexpr int kSecondMardenSlot = 4;

// Builds widget names by stem first and channel second: {"ModeList", "FilterList"} gives
// ModeList0, ModeList1, ModeList2, FilterList0 and so on. The stems must match the object names
// the page gives its controls, because the harness finds the controls by these names.
QStringList PerChannel(std::initializer_list<const char *> stems) {
  QStringList names;
  for (const char *stem : stems) {
    for (int c = 0; c < 3; ++c) names << QString::fromLatin1(stem) + QString::number(c);
  }
  return names;
}

// Seven stems for three channels make 21 boxes. They show "--" when they hold no value, unlike the
// edit boxes for the settings, which go empty.
const QStringList kReadings =
    PerChannel({"PositionBox", "IndexStatusBox", "IndexLatchedBox", "NextPositionBox",
                "ExTrigLatchedBox", "LineLevelsBox", "FrequencyBox"});

// Settings put into the Marden of a slot with the driver, as another
// program would.
void ConfigureMarden(int slot) {
  // A failed check in here returns from this helper alone. Qt Test marks the running test as
  // failed, but the calling function goes on by default.
  QVERIFY(zuk_Vorell_Init(slot) == ZUK_OK);
  for (int c = 0; c < 3; ++c) {
    // The values differ by channel where the setting allows it, so a page that mixes up channels
    // is caught: modes 1, 2, 3, presets -100, -200, -300, filters 1, 3, 5. The trigger output is
    // on for channel 1 alone, which a check box read from the wrong channel would show.
    QCOMPARE(zuk_Vorell_SetMode(slot, c, c + 1), ZUK_OK);
    QCOMPARE(zuk_Vorell_SetPresetValue(slot, c, -100 * (c + 1)), ZUK_OK);
    QCOMPARE(zuk_Vorell_SetLowPassFilter(slot, c, 2 * c + 1), ZUK_OK);
    QCOMPARE(zuk_Vorell_SetExTrigMode(slot, c, static_cast<unsigned char>(c)), ZUK_OK);
    QCOMPARE(zuk_Vorell_ConfigTriggerOut(slot, c, c == 1 ? 1 : 0), ZUK_OK);
    QCOMPARE(zuk_Vorell_SetFirstTrigPosition(slot, c, 1000 + c), ZUK_OK);
    QCOMPARE(zuk_Vorell_SetTrigDistance(slot, c, c == 2 ? 1 : 0, 50 + c), ZUK_OK);
  }
  // The inversion field has one bit per line: 1 for A, 2 for B, 4 for Z. So 5 inverts A and Z of
  // channel 1 and leaves B as it is.
  QCOMPARE(zuk_Vorell_SetXOR(slot, 1, 5), ZUK_OK);
  // This call takes no channel: the signal choice belongs to the whole module, and the page has a
  // single ExSignalList for it.
  QCOMPARE(zuk_Vorell_SetExSignal(slot, 1), ZUK_OK);
}

// "2026-12-16T21:40:05.123Z  text"
const QRegularExpression kTimed(
    QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z  \\S"));

}  // namespace

// Drives the real page through its widgets and checks the result on two sides: what the page
// shows, and what the driver reads back from the emulated module. Functions ending in _data fill
// the table for the test of the same name, which then runs once per row. A test normally builds
// its own ShownPage, calls Start() to select a module, acts on controls by object name and
// compares. No page outlives its test; the backplane does, so init() refills it.
class PagePanelTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test knows init() and cleanup() by name and runs them around each test function, and around
  // each row of a data-driven one. A row therefore never sees settings that an earlier row wrote.
  void init();
  void cleanup();

  void init_shows_the_settings_the_module_holds();
  void slot_change_clears_every_reading_before_init();
  void nothing_of_the_previous_module_stays_data();
  void nothing_of_the_previous_module_stays();
  void unapplied_edit_gives_way_to_the_module_setting();
  void slot_choice_with_unsent_edits_asks_data();
  void slot_choice_with_unsent_edits_asks();
  void edited_control_is_marked_until_sent_data();
  void edited_control_is_marked_until_sent();
  void controls_the_module_lacks_say_why_data();
  void controls_the_module_lacks_say_why();
  void marden_inversion_boxes_round_trip_the_field();
  void vorell_inversion_is_one_box();
  void vorell_index_latch_switch_is_sent_and_read_back();
  void every_command_reports_its_outcome_with_the_time_data();
  void every_command_reports_its_outcome_with_the_time();
  void refused_call_is_named_with_its_channel_in_red();
  void status_line_keeps_the_whole_text_and_the_last_50_messages();
  void live_cycles_leave_the_status_line_alone();
  void monitoring_shows_line_levels_and_frequency();
  void mouse_wheel_does_not_change_the_slot();
  void buttons_say_what_they_change();
  void about_names_the_versions();

 private:
  bool Start(harness::ShownPage &shown, int slot);

  // The index is the slot number, and a null pointer stands for an empty slot.
  std::array<std::shared_ptr<zuksdk::Device>, zuksdk::kSlotCount> modules_;
};

void PagePanelTest::init() {
  auto clock = std::make_shared<zuksdk::emu::ManualClock>();
  modules_ = zuksdk::emu::make_default_modules(clock);
  // A second population is built because putting modules_[kMardenSlot] into slot 4 as well would
  // share one device between two slots. A setting written to one would then appear in the other,
  // and the tests that switch between the two Mardens would prove nothing.
  const auto second = zuksdk::emu::make_default_modules(clock);
  modules_[kEmptySlot] = nullptr;
  modules_[kSecondMardenSlot] = second[kMardenSlot];
  // The backplane is one object for the whole process. Installing all slots, the null one
  // included, replaces whatever the previous test left there.
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
    zuksdk::Backplane::instance().install(slot, modules_[static_cast<std::size_t>(slot)]);
  }
}

void PagePanelTest::cleanup() {
  // An observer set by a test captures that test's local variables by reference. If a check fails
  // before the test removes its observer, this call does so, and no later bus access reaches
  // variables that are gone.
  zuksdk::Backplane::instance().set_observer({});
  zuksdk::Backplane::instance().install_default_population();
}

// Choosing a slot makes the page run its Init, so success is read from the status message. The
// steps stop at the first that fails. The result is returned rather than checked here because
// QVERIFY would leave this function alone; callers wrap the call in QVERIFY so that a failed start
// ends their test.
bool PagePanelTest::Start(harness::ShownPage &shown, int slot) {
  return shown.ready() && harness::choose(shown.list("SlotList"), slot) &&
         shown.page.status()->message().startsWith(QLatin1String("Init OK!!"));
}

// The settings are written with the driver before the page exists, so what the page shows can only
// come from reading the module during Init.
void PagePanelTest::init_shows_the_settings_the_module_holds() {
  ConfigureMarden(kSecondMardenSlot);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kSecondMardenSlot));
  QCOMPARE(shown.text("GenerationBox"), QStringLiteral("Marden"));
  for (int c = 0; c < 3; ++c) {
    const QString n = QString::number(c);
    QCOMPARE(shown.list("ModeList" + n)->currentIndex(), c + 1);
    QCOMPARE(shown.text("PresetBox" + n), QString::number(-100 * (c + 1)));
    // The list index equals the driver's value, so filters 1, 3 and 5 appear as the same indexes.
    QCOMPARE(shown.list("FilterList" + n)->currentIndex(), 2 * c + 1);
    QCOMPARE(shown.list("ExTrigModeList" + n)->currentIndex(), c);
    QCOMPARE(shown.get<QCheckBox>("TrigOutCheck" + n)->isChecked(), c == 1);
    QCOMPARE(shown.text("FirstTrigBox" + n), QString::number(1000 + c));
    // The page's Init writes 0 to a Marden's distance selectors, and the
    // read-back shows that.
    QCOMPARE(shown.list("DistanceModeList" + n)->currentIndex(), 0);
    QCOMPARE(shown.text("DistanceBox" + n), QString::number(50 + c));
    // Channel 1 holds field 5, which has the A bit set. Channels 0 and 2 were not given an
    // inversion, so their boxes stay unchecked.
    QCOMPARE(shown.get<QCheckBox>("XorCheck" + n)->isChecked(), c == 1);
  }
  QCOMPARE(shown.list("ExSignalList")->currentIndex(), 1);
  QVERIFY(shown.page.status()->message().contains(QLatin1String("Marden, firmware 0x")));
}

void PagePanelTest::slot_change_clears_every_reading_before_init() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  // Without a Read the position box might have nothing to lose, and the check for cleared boxes
  // would say little. The next line makes sure that a real value is on display.
  QVERIFY(shown.click("ReadButton"));
  QCOMPARE(shown.text("PositionBox0"), QStringLiteral("0"));
  // At the first bus access of the next Init, nothing of slot 0 is shown.
  QStringList shown_at_init;
  bool seen = false;
  // The observer runs in the middle of the page's Init, on the first bus access, and later
  // accesses return at once. It collects the names of boxes that still show something instead of
  // checking them, because a failed QVERIFY would return from the lambda and let the test go on.
  zuksdk::Backplane::instance().set_observer([&](const zuksdk::BusAccess &) {
    if (seen) return;
    seen = true;
    for (const QString &name : kReadings + QStringList{"FirmwareVersionBox"}) {
      if (shown.text(name) != QLatin1String("--")) shown_at_init << name;
    }
    // Edit boxes are cleared to empty text, not to "--", so they need their own loop.
    for (const QString &name : PerChannel({"PresetBox", "FirstTrigBox", "DistanceBox"})) {
      if (!shown.text(name).isEmpty()) shown_at_init << name;
    }
  });
  QVERIFY(harness::choose(shown.list("SlotList"), kVorell4Slot));
  // Removed before the checks below, since the lambda refers to locals of this function.
  zuksdk::Backplane::instance().set_observer({});
  // Guards against an empty pass: if no bus access had happened, shown_at_init would be empty too
  // and the next check would succeed without having looked.
  QVERIFY(seen);
  QVERIFY2(shown_at_init.isEmpty(), qPrintable(shown_at_init.join(QLatin1Char(' '))));
}

void PagePanelTest::nothing_of_the_previous_module_stays_data() {
  QTest::addColumn<int>("next");
  QTest::addColumn<QStringList>("blank");
  // With no module even the counting mode has no value, so ModeList is in this row. The Vorell row
  // leaves it out, because a Vorell has counting modes to show.
  QTest::newRow("empty slot") << kEmptySlot
                              << PerChannel({"ModeList", "FilterList", "ExTrigModeList",
                                             "DistanceModeList"}) +
                                     QStringList{"ExSignalList"};
  QTest::newRow("Vorell") << kVorell3Slot
                          << PerChannel({"FilterList", "ExTrigModeList", "DistanceModeList"}) +
                                 QStringList{"ExSignalList"};
}

void PagePanelTest::nothing_of_the_previous_module_stays() {
  QFETCH(int, next);
  QFETCH(QStringList, blank);
  // The first module gets settings other than the defaults, so a leftover in any of the checked
  // controls can be told from a control that was blank from the start.
  ConfigureMarden(kSecondMardenSlot);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kSecondMardenSlot));
  QVERIFY(shown.click("ReadButton"));

  // Start() is not used for the second choice: it demands an "Init OK!!" message, and this test
  // makes no statement about the message for an empty slot.
  QVERIFY(harness::choose(shown.list("SlotList"), next));

  for (const QString &name : blank) {
    // Index -1 is a combo box without a choice. Index 0 would look like a setting that was read
    // from the module.
    QVERIFY2(shown.list(name)->currentIndex() == -1, qPrintable(name));
    QVERIFY2(!shown.list(name)->isEnabled(), qPrintable(name));
  }
  for (const QString &name : PerChannel({"FirstTrigBox", "DistanceBox"})) {
    QVERIFY2(shown.text(name).isEmpty(), qPrintable(name));
  }
  for (const QString &name : PerChannel({"TrigOutCheck"})) {
    // TrigOutCheck1 is the box at stake, as ConfigureMarden() switched on the output of channel 1.
    QVERIFY2(!shown.get<QCheckBox>(name)->isChecked(), qPrintable(name));
  }
  for (const QString &name :
       PerChannel({"NextPositionBox", "ExTrigLatchedBox", "IndexLatchedBox"})) {
    QCOMPARE(shown.text(name), QStringLiteral("--"));
  }
}

// The test sets no edit asker. The slot change goes through and drops the edits, which the return
// to slot 4 proves: its channel 1 still holds -200, not the typed 777.
void PagePanelTest::unapplied_edit_gives_way_to_the_module_setting() {
  ConfigureMarden(kSecondMardenSlot);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kSecondMardenSlot));
  QVERIFY(harness::choose(shown.list("FilterList0"), 8));
  harness::retype(shown.box("PresetBox1"), QStringLiteral("777"));
  QVERIFY(shown.list("FilterList0")->property("edited").toBool());

  QVERIFY(harness::choose(shown.list("SlotList"), kMardenSlot));
  // The other Marden shows its own settings, not the typed ones.
  QCOMPARE(shown.list("FilterList0")->currentIndex(), 0);
  QCOMPARE(shown.text("PresetBox1"), QStringLiteral("0"));
  QVERIFY(harness::choose(shown.list("SlotList"), kSecondMardenSlot));
  QCOMPARE(shown.list("FilterList0")->currentIndex(), 1);
  QCOMPARE(shown.text("PresetBox1"), QStringLiteral("-200"));
  // The mark has to go along with the edit. Otherwise a value just read from the module would be
  // shown as unsent.
  QVERIFY(!shown.list("FilterList0")->property("edited").toBool());
  QVERIFY(!shown.box("PresetBox1")->property("edited").toBool());
}

void PagePanelTest::slot_choice_with_unsent_edits_asks_data() {
  using Choice = quillon::MainPage::EditChoice;
  QTest::addColumn<int>("choice");
  // The choice travels through the table as an int because a column of the enum type would need a
  // metatype declaration. The test casts it back.
  QTest::newRow("stay") << static_cast<int>(Choice::Stay);
  QTest::newRow("apply") << static_cast<int>(Choice::Apply);
  QTest::newRow("discard") << static_cast<int>(Choice::Discard);
}

void PagePanelTest::slot_choice_with_unsent_edits_asks() {
  using Choice = quillon::MainPage::EditChoice;
  QFETCH(int, choice);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kSecondMardenSlot));
  QString asked;
  // Stands in for the question put to the operator: it keeps the text for checking and answers at
  // once with the row's choice.
  shown.page.set_edit_asker([&](const QString &question) {
    asked = question;
    return static_cast<Choice>(choice);
  });
  harness::retype(shown.box("PresetBox1"), QStringLiteral("777"));

  // The result is not checked, because with Stay the list is back on slot 4 afterwards and so does
  // not end on the slot asked for.
  harness::choose(shown.list("SlotList"), kMardenSlot);

  QVERIFY2(asked.contains(QLatin1String("slot 4")), qPrintable(asked));
  int preset = 0;
  // The old slot is read through the driver, since the page may show another module by now.
  QCOMPARE(zuk_Vorell_GetPresetValue(kSecondMardenSlot, 1, &preset), ZUK_OK);
  // Compares two conditions: the preset must be 777 exactly when the choice was Apply. Stay and
  // Discard both fail if the edit reached the module.
  QCOMPARE(preset == 777, choice == static_cast<int>(Choice::Apply));
  if (choice == static_cast<int>(Choice::Stay)) {
    QCOMPARE(shown.page.selected_slot(), kSecondMardenSlot);
    QCOMPARE(shown.list("SlotList")->currentIndex(), kSecondMardenSlot);
    QCOMPARE(shown.text("PresetBox1"), QStringLiteral("777"));
    QVERIFY(shown.box("PresetBox1")->property("edited").toBool());
  } else {
    QCOMPARE(shown.page.selected_slot(), kMardenSlot);
    // With Apply and Discard alike, the last message is the Init of the new slot.
    QVERIFY(shown.page.status()->message().startsWith(QLatin1String("Init OK!!")));
  }
}

void PagePanelTest::edited_control_is_marked_until_sent_data() {
  QTest::addColumn<QString>("control");
  QTest::addColumn<QString>("button");
  // The digit that ends both names is the channel and must agree within a row. The rows also show
  // which button sends what: Apply takes preset, filter and inversion, while the trigger button
  // takes first position and distance mode.
  QTest::newRow("preset, Apply") << "PresetBox1"
                                 << "ApplyButton1";
  QTest::newRow("filter, Apply") << "FilterList2"
                                 << "ApplyButton2";
  QTest::newRow("inversion, Apply") << "XorCheck0"
                                    << "ApplyButton0";
  QTest::newRow("first position, Set trigger") << "FirstTrigBox0"
                                               << "TrigOutButton0";
  QTest::newRow("distance mode, Set trigger") << "DistanceModeList1"
                                              << "TrigOutButton1";
}

void PagePanelTest::edited_control_is_marked_until_sent() {
  QFETCH(QString, control);
  QFETCH(QString, button);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  // The control is fetched as a plain widget, and the casts below pick the edit that suits its
  // type. The new values, 42 and index 1, differ from the 0 of a fresh Marden, so they count as
  // changes.
  QWidget *target = shown.get<QWidget>(control);
  if (auto *box = qobject_cast<QLineEdit *>(target)) harness::retype(box, QStringLiteral("42"));
  if (auto *list = qobject_cast<QComboBox *>(target)) QVERIFY(harness::choose(list, 1));
  if (auto *check = qobject_cast<QCheckBox *>(target)) {
    harness::reveal(check);
    QTest::mouseClick(check, Qt::LeftButton);
  }
  QVERIFY(target->property("edited").toBool());
  QVERIFY(target->toolTip().contains(QLatin1String("not sent")));
  // Sending another channel leaves the mark.
  const QString other =
      button.left(button.size() - 1) + QString::number((button.back().digitValue() + 1) % 3);
  // The last digit is moved on by one, modulo three: ApplyButton2 gives (2 + 1) % 3 = 0, so
  // ApplyButton0 is clicked.
  QVERIFY(shown.click(other));
  QVERIFY(target->property("edited").toBool());

  QVERIFY(shown.click(button));

  QVERIFY(!target->property("edited").toBool());
  QVERIFY(!target->toolTip().contains(QLatin1String("not sent")));
  // The value must outlast the sending. A mark that vanished because the control fell back to the
  // old setting would fail here.
  if (auto *box = qobject_cast<QLineEdit *>(target)) QCOMPARE(box->text(), QStringLiteral("42"));
  if (auto *list = qobject_cast<QComboBox *>(target)) QCOMPARE(list->currentIndex(), 1);
}

void PagePanelTest::controls_the_module_lacks_say_why_data() {
  QTest::addColumn<int>("slot");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("reason");
  // The reasons are compared as whole texts, so a change of wording in the page needs the same
  // change here. The firmware in brackets is that of the module in the row's slot.
  QTest::newRow("clear latched index, Vorell 3")
      << kVorell3Slot << "ClearIndexButton"
      << "A Vorell below firmware 0x04 has no index latch to clear (this one has 0x03)";
  QTest::newRow("clear next position, Vorell 4") << kVorell4Slot << "ClearNextButton"
                                                 << "A Vorell has no trigger output";
  QTest::newRow("index latch switch, Vorell 3")
      << kVorell3Slot << "IndexLatchCheck1"
      << "A Vorell below firmware 0x04 has no index-latch switch (this one has 0x03)";
  QTest::newRow("index latch switch, Marden")
      << kMardenSlot << "IndexLatchCheck0"
      << "A Marden latches every index pulse; only a Vorell from firmware 0x04 has this switch";
  QTest::newRow("frequency, Marden") << kMardenSlot << "FrequencyBox2"
                                     << "A Marden does not measure frequency";
  QTest::newRow("index latched position, Vorell") << kVorell4Slot << "IndexLatchedBox0"
                                                  << "A Vorell keeps no index latched position";
}

void PagePanelTest::controls_the_module_lacks_say_why() {
  QFETCH(int, slot);
  QFETCH(QString, name);
  QFETCH(QString, reason);
  harness::ShownPage shown;
  QVERIFY(Start(shown, slot));
  QWidget *control = shown.get<QWidget>(name);
  // Both halves matter: a control that is disabled without a reason fails, and so does one that
  // gives the reason but can still be used.
  QVERIFY(!control->isEnabled());
  QCOMPARE(control->toolTip(), reason);
}

void PagePanelTest::marden_inversion_boxes_round_trip_the_field() {
  // The page has not been started yet, so the driver is initialised for this slot here before the
  // field is written.
  QVERIFY(zuk_Vorell_Init(kSecondMardenSlot) == ZUK_OK);
  // Set by another program: lines B and Z inverted.
  QCOMPARE(zuk_Vorell_SetXOR(kSecondMardenSlot, 2, 6), ZUK_OK);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kSecondMardenSlot));
  auto *a = shown.get<QCheckBox>("XorCheck2");
  auto *b = shown.get<QCheckBox>("XorCheckB2");
  auto *z = shown.get<QCheckBox>("XorCheckZ2");
  harness::reveal(a);
  QVERIFY(a->isVisible() && b->isVisible() && z->isVisible());
  QCOMPARE(a->text(), QStringLiteral("A"));
  const auto boxes = [&] { return QList<bool>{a->isChecked(), b->isChecked(), z->isChecked()}; };
  // A failed read gives -1, which no expected field equals, so it cannot pass for a value.
  const auto field = [] {
    int value = -1;
    return zuk_Vorell_GetXOR(kSecondMardenSlot, 2, &value) == ZUK_OK ? value : -1;
  };
  QCOMPARE(boxes(), (QList<bool>{false, true, true}));

  // Only the preset changed: Apply keeps the field another program set.
  harness::retype(shown.box("PresetBox2"), QStringLiteral("5"));
  // Apply sends the inversion along with the preset, as the message shows. The field therefore
  // survives only if all three boxes were loaded from it: a page that knew the A box alone would
  // write 0 over the 6.
  QVERIFY(shown.click("ApplyButton2"));
  QCOMPARE(field(), 6);
  QVERIFY(shown.page.status()->message().contains(QLatin1String("Inversion 6")));

  // Each box is one bit of the field; a single A writes 1.
  struct Step {
    QCheckBox *box;
    int field;
    QList<bool> shown;
  };
  // The steps build on one another, since each click toggles one box. From 6 (B and Z), clicking B
  // leaves 4, clicking Z leaves 0 and clicking A gives 1. Reordering them changes the expected
  // values.
  for (const Step &step : {Step{b, 4, {false, false, true}}, Step{z, 0, {false, false, false}},
                           Step{a, 1, {true, false, false}}}) {
    QTest::mouseClick(step.box, Qt::LeftButton);
    QVERIFY(shown.click("ApplyButton2"));
    QCOMPARE(field(), step.field);
    QCOMPARE(boxes(), step.shown);
  }
}

void PagePanelTest::vorell_inversion_is_one_box() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kVorell4Slot));
  auto *a = shown.get<QCheckBox>("XorCheck1");
  harness::reveal(a);
  // Checked before the two hidden boxes, because isVisible() is also false when a parent is
  // hidden. With the first box visible, the absence of the others means something.
  QVERIFY(a->isVisible());
  QCOMPARE(a->text(), QStringLiteral("Invert"));
  QVERIFY(!shown.get<QCheckBox>("XorCheckB1")->isVisible());
  QVERIFY(!shown.get<QCheckBox>("XorCheckZ1")->isVisible());
  QTest::mouseClick(a, Qt::LeftButton);
  QVERIFY(shown.click("ApplyButton1"));
  int field = -1;
  QCOMPARE(zuk_Vorell_GetXOR(kVorell4Slot, 1, &field), ZUK_OK);
  QCOMPARE(field, 1);
}

// Uses the firmware 4 Vorell, as the switch is disabled on the firmware 3 one.
void PagePanelTest::vorell_index_latch_switch_is_sent_and_read_back() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kVorell4Slot));
  auto *latch = shown.get<QCheckBox>("IndexLatchCheck1");
  QVERIFY(latch->isEnabled());
  QVERIFY(!latch->isChecked());
  harness::reveal(latch);
  QTest::mouseClick(latch, Qt::LeftButton);

  QVERIFY(shown.click("ApplyButton1"));

  // Both results start at 0, so a call that wrote nothing would fail the comparison with 1.
  int latched = 0;
  int enabled = 0;
  QCOMPARE(zuk_Vorell_GetIndexLatchStatus(kVorell4Slot, 1, &latched, &enabled), ZUK_OK);
  QCOMPARE(enabled, 1);
  QVERIFY(latch->isChecked());
  QVERIFY(shown.page.status()->message().contains(QLatin1String("Index latch on")));
}

void PagePanelTest::every_command_reports_its_outcome_with_the_time_data() {
  QTest::addColumn<int>("slot");
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("message");
  // Each row uses a slot whose module has the command: clearing the latched index needs the
  // firmware 4 Vorell, and clearing the next position needs a Marden.
  QTest::newRow("Read") << kMardenSlot << "ReadButton"
                        << "Read all three channels of slot 0";
  QTest::newRow("Reset all & read") << kMardenSlot << "ResetReadButton"
                                    << "Counters of all three channels of slot 0 reset and read";
  QTest::newRow("Clear latched index") << kVorell4Slot << "ClearIndexButton"
                                       << "Latched index cleared on all three channels of slot 1";
  QTest::newRow("Clear next position")
      << kMardenSlot << "ClearNextButton"
      << "Next position cleared on all three channels of slot 0 (back to the first trigger "
         "position where the output is on)";
  // Apply names the settings it sent. On a firmware 3 Vorell these are mode, preset and inversion,
  // with no filter and no index latch.
  QTest::newRow("Apply") << kVorell3Slot << "ApplyButton2"
                         << "Channel 2 applied: Counting mode 0, Preset 0, Inversion 0; "
                            "count reset to the preset";
  QTest::newRow("Set trigger")
      << kMardenSlot << "TrigOutButton1"
      << "Trigger of channel 1 set: Trigger output off, First trigger position 0, Distance mode 0, "
         "Trigger distance 0; trigger output re-armed";
}

void PagePanelTest::every_command_reports_its_outcome_with_the_time() {
  QFETCH(int, slot);
  QFETCH(QString, button);
  QFETCH(QString, message);
  harness::ShownPage shown;
  QVERIFY(Start(shown, slot));
  // Taken after Start(), so the message of the Init is not counted as the command's own.
  const std::size_t before = shown.page.status()->history().size();

  QVERIFY(shown.click(button));

  // Exactly one message per command: none would leave the operator guessing, and a second would
  // hide the first on the status line.
  QCOMPARE(shown.page.status()->history().size(), before + 1);
  QCOMPARE(shown.page.status()->message(), message);
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Info);
  const QString line = shown.get<QLabel>("StatusText")->text();
  // The pattern covers the time and the first character of the text, and the next check covers the
  // rest. message() itself carries no time, which is why the label is read here.
  QVERIFY2(kTimed.match(line).hasMatch(), qPrintable(line));
  QVERIFY(line.endsWith(message));
}

void PagePanelTest::refused_call_is_named_with_its_channel_in_red() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  // A list left without a choice: the driver refuses the mode.
  shown.list("ModeList1")->setCurrentIndex(-1);

  // The page passes the list index on as the mode, so -1 reaches the driver and comes back in the
  // message as "Counting mode -1".
  QVERIFY(shown.click("ApplyButton1"));

  const QString message = shown.page.status()->message();
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Error);
  QVERIFY2(message.startsWith(QLatin1String("Apply of channel 1: the driver refused "
                                            "zuk_Vorell_SetMode (Counting mode -1) for channel 1")),
           qPrintable(message));
  // The test looks at the label's "error" property, not at the colour drawn.
  QVERIFY(shown.get<QLabel>("StatusText")->property("error").toBool());
}

void PagePanelTest::status_line_keeps_the_whole_text_and_the_last_50_messages() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  shown.page.resize(1024, 640);
  // These 55 reads alone exceed the limit of 50, so the history must have dropped its oldest
  // messages by the time it is counted.
  for (int k = 0; k < 55; ++k) QVERIFY(shown.click("ReadButton"));
  // Preset input is decimal: "0x10" is turned down by the page before any call to the driver.
  harness::retype(shown.box("PresetBox0"), QStringLiteral("0x10"));
  QVERIFY(shown.click("ApplyButton0"));
  const auto *status = shown.page.status();
  QCOMPARE(status->history().size(), quillon::StatusLine::kHistory);
  // The whole text, also where the line is too narrow for it.
  const QString full = status->text();
  QVERIFY(full.endsWith(
      QLatin1String("Preset of channel 0: '0x10' is not a whole number; nothing was sent")));
  QVERIFY(status->toolTip().contains(full));

  QVERIFY(shown.click("MessagesButton"));
  auto *history = shown.page.findChild<QDialog *>(QStringLiteral("MessageHistory"));
  QVERIFY(history != nullptr);
  // The dialog may need the event loop before it is visible, so the check is repeated for a while
  // instead of made once.
  QTRY_VERIFY(history->isVisible());
  auto *list = history->findChild<QListWidget *>(QStringLiteral("MessageHistoryList"));
  QCOMPARE(list->count(), 50);
  QCOMPARE(list->item(0)->text(), full);  // newest first
  // The entry below the newest is the last of the 55 reads, which fixes the order beyond the first
  // row.
  QVERIFY(list->item(1)->text().endsWith(QLatin1String("Read all three channels of slot 0")));
  history->close();
}

void PagePanelTest::live_cycles_leave_the_status_line_alone() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  auto *panel = shown.get<quillon::live::LivePanel>("LivePanel");
  const std::size_t before = shown.page.status()->history().size();
  QTest::mouseClick(shown.get<QCheckBox>("LiveSwitch"), Qt::LeftButton);
  // Waits for three cycles, so that a message written per cycle would have had time to show up.
  QTRY_VERIFY(panel->monitor().cycles() >= 3);
  panel->stop(QString());
  // The count was taken before the switch was clicked, so starting, running and stopping must all
  // add nothing.
  QCOMPARE(shown.page.status()->history().size(), before);
  // The displays follow the live readings all the same.
  QCOMPARE(shown.text("PositionBox0"), QStringLiteral("0"));
}

void PagePanelTest::monitoring_shows_line_levels_and_frequency() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kVorell3Slot));
  QVERIFY(shown.click("ReadButton"));
  // Three levels of 0 or 1 with single spaces between them, such as "0 1 1".
  const QRegularExpression levels(QStringLiteral("^[01] [01] [01]$"));
  for (int c = 0; c < 3; ++c) {
    const QString n = QString::number(c);
    QVERIFY(levels.match(shown.text("LineLevelsBox" + n)).hasMatch());
    // The Z level is the index line's.
    QVERIFY(shown.text("LineLevelsBox" + n).endsWith(shown.text("IndexStatusBox" + n)));
    float hertz = 0.0F;
    // The frequency is read a second time through the driver and must equal what the page read, so
    // this relies on the emulated signal holding steady between the two reads.
    QCOMPARE(zuk_Vorell_ReadFreq(kVorell3Slot, c, &hertz), ZUK_OK);
    // The box shows one decimal: 12.34 would appear as "12.3".
    QCOMPARE(shown.text("FrequencyBox" + n), QString::number(static_cast<double>(hertz), 'f', 1));
    QVERIFY(shown.box("FrequencyBox" + n)->isEnabled());
  }
  QVERIFY(harness::choose(shown.list("SlotList"), kMardenSlot));
  QVERIFY(shown.click("ReadButton"));
  // The Vorell's frequency was on display a moment ago. After a Read on a Marden the box must
  // still hold no number, while the line levels below exist on both types.
  QCOMPARE(shown.text("FrequencyBox0"), QStringLiteral("--"));
  QVERIFY(levels.match(shown.text("LineLevelsBox0")).hasMatch());
}

void PagePanelTest::mouse_wheel_does_not_change_the_slot() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  QComboBox *slot_list = shown.list("SlotList");
  const QPoint centre = slot_list->rect().center();
  // Wheel angles are given in eighths of a degree, so 120 is one notch of 15 degrees; the sign is
  // the direction.
  for (int notch : {-120, 120}) {
    QWheelEvent wheel(centre, slot_list->mapToGlobal(centre), QPoint(), QPoint(0, notch),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(slot_list, &wheel);
  }
  QCOMPARE(slot_list->currentIndex(), kMardenSlot);
  QCOMPARE(shown.page.selected_slot(), kMardenSlot);
}

void PagePanelTest::buttons_say_what_they_change() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  for (int c = 0; c < 3; ++c) {
    // Apply does more than send settings, so its tooltip has to name the side effects on the count
    // and the latched index.
    const QString tip = shown.button(QStringLiteral("ApplyButton%1").arg(c))->toolTip();
    QVERIFY2(tip.contains(QLatin1String("resets the channel's count to its preset and clears "
                                        "its latched index")),
             qPrintable(tip));
  }
  QVERIFY(shown.button("ResetReadButton")->toolTip().contains(QLatin1String("all three channels")));
  QVERIFY(shown.button("ResetReadButton")->text().contains(QLatin1String("all")));
  QVERIFY(shown.get<QLabel>("firmwareLabel")->text().contains(QLatin1String("hex")));
  QVERIFY(shown.get<QLabel>("libVersionLabel")->text().contains(QLatin1String("hex")));
}

void PagePanelTest::about_names_the_versions() {
  harness::ShownPage shown;
  // No slot is chosen: the About dialog has to work without an initialised module.
  QVERIFY(shown.ready());
  auto *about = shown.page.findChild<QAction *>(QStringLiteral("AboutAction"));
  QVERIFY(about != nullptr);
  about->trigger();
  auto *dialog = shown.page.findChild<QDialog *>(QStringLiteral("AboutDialog"));
  QVERIFY(dialog != nullptr);
  QTRY_VERIFY(dialog->isVisible());
  const QString text = dialog->findChild<QLabel *>(QStringLiteral("AboutText"))->text();
  QVERIFY2(text.contains(QLatin1String(QUILLON_VERSION)), qPrintable(text));
  QVERIFY2(text.contains(QLatin1String("0x3100")), qPrintable(text));
  // qVersion() gives the Qt version the program runs with, which can differ from the one it was
  // built against.
  QVERIFY2(text.contains(QLatin1String(qVersion())), qPrintable(text));
  dialog->close();
}

// Supplies main() with the application object that widgets need and runs the class. The moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(PagePanelTest)
#include "tst_page_panel.moc"
