// How the page treats the operator's choices over the emulated modules: a
// slot is chosen on purpose (a click or Enter, one Init each), edits not yet
// sent are never dropped or sent without asking, and Init says what it set
// back on the module.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <array>
#include <atomic>
#include <memory>

#include "page/main_page.hpp"
#include "page_harness.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/default_population.hpp"

namespace {

// The emulated population: Marden modules in slots 0 and 4, Vorells in 1
// and 2, nothing in 3.
constexpr int kMardenSlot = 0;
constexpr int kVorellSlot = 2;
constexpr int kSecondMardenSlot = 4;

using Choice = quillon::MainPage::EditChoice;

// Inits the status line reported since message `from` of its history.
int InitsSince(const quillon::MainPage &page, std::size_t from) {
  const auto &history = page.status()->history();
  int inits = 0;
  for (std::size_t k = from; k < history.size(); ++k) {
    if (history[k].text.startsWith(QLatin1String("Init OK!!")) ||
        history[k].text.startsWith(QLatin1String("Init Failed!!"))) {
      ++inits;
    }
  }
  return inits;
}

// Counts the requests to end the program and refuses them, so that the
// test goes on whatever the page asks.
class QuitCatcher : public QObject {
 public:
  QuitCatcher() { qApp->installEventFilter(this); }
  ~QuitCatcher() override { qApp->removeEventFilter(this); }
  QuitCatcher(const QuitCatcher &) = delete;
  QuitCatcher &operator=(const QuitCatcher &) = delete;
  int requests = 0;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == qApp && event->type() == QEvent::Quit) {
      ++requests;
      return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

class PageHabitsTest : public QObject {
  Q_OBJECT

  bool Start(harness::ShownPage &shown, int slot);
  std::array<std::shared_ptr<zuksdk::Device>, zuksdk::kSlotCount> modules_;

 private slots:
  void init();
  void cleanup();

  void refused_apply_at_a_slot_choice_keeps_the_slot_and_says_why();
  void unsent_edits_are_asked_about_before_the_program_ends_data();
  void unsent_edits_are_asked_about_before_the_program_ends();
  void arrow_keys_move_in_the_slot_list_and_enter_chooses();
  void enter_in_the_edited_settings_question_stays();
  void init_names_the_selectors_it_set_back_data();
  void init_names_the_selectors_it_set_back();
  void init_names_them_on_the_first_choice_of_a_slot();
};

void PageHabitsTest::init() {
  auto clock = std::make_shared<zuksdk::emu::ManualClock>();
  modules_ = zuksdk::emu::make_default_modules(clock);
  const auto second = zuksdk::emu::make_default_modules(clock);
  modules_[3] = nullptr;
  modules_[kSecondMardenSlot] = second[kMardenSlot];
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
    zuksdk::Backplane::instance().install(slot, modules_[static_cast<std::size_t>(slot)]);
  }
}

void PageHabitsTest::cleanup() {
  zuksdk::Backplane::instance().set_observer({});
  zuksdk::Backplane::instance().install_default_population();
}

bool PageHabitsTest::Start(harness::ShownPage &shown, int slot) {
  return shown.ready() && harness::choose(shown.list("SlotList"), slot) &&
         shown.page.status()->message().startsWith(QLatin1String("Init OK!!"));
}

void PageHabitsTest::refused_apply_at_a_slot_choice_keeps_the_slot_and_says_why() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kSecondMardenSlot));
  Choice answer = Choice::Apply;
  shown.page.set_edit_asker([&answer](const QString &) { return answer; });
  QLineEdit *preset = shown.box("PresetBox1");
  harness::retype(preset, QStringLiteral("0x10"));

  harness::choose(shown.list("SlotList"), kMardenSlot);

  // Nothing was sent and nothing changed slot; the status says why.
  QCOMPARE(shown.page.selected_slot(), kSecondMardenSlot);
  QCOMPARE(shown.list("SlotList")->currentIndex(), kSecondMardenSlot);
  const QString message = shown.page.status()->message();
  QVERIFY2(message.startsWith(QStringLiteral("Slot %1 kept").arg(kSecondMardenSlot)) &&
               message.contains(QLatin1String("'0x10' is not a whole number")),
           qPrintable(message));
  QCOMPARE(shown.page.status()->severity(), quillon::StatusLine::Severity::Error);
  QCOMPARE(preset->text(), QStringLiteral("0x10"));
  // The red frame says what is wrong.
  QVERIFY(preset->property("invalid").toBool());
  QVERIFY2(preset->toolTip().contains(QLatin1String("'0x10' is not a whole number")),
           qPrintable(preset->toolTip()));

  // Discarded, the edit goes with its frame, and the slot changes.
  answer = Choice::Discard;
  QVERIFY(harness::choose(shown.list("SlotList"), kMardenSlot));
  QCOMPARE(shown.page.selected_slot(), kMardenSlot);
  QVERIFY(!preset->property("invalid").toBool());
  QVERIFY(!preset->toolTip().contains(QLatin1String("0x10")));
}

void PageHabitsTest::unsent_edits_are_asked_about_before_the_program_ends_data() {
  QTest::addColumn<bool>("shortcut");
  QTest::addColumn<int>("answer");
  QTest::addColumn<int>("quits");
  QTest::newRow("Exit, stay") << false << static_cast<int>(Choice::Stay) << 0;
  QTest::newRow("Exit, discard") << false << static_cast<int>(Choice::Discard) << 1;
  QTest::newRow("Ctrl+Q, stay") << true << static_cast<int>(Choice::Stay) << 0;
  QTest::newRow("Ctrl+Q, apply") << true << static_cast<int>(Choice::Apply) << 1;
}

void PageHabitsTest::unsent_edits_are_asked_about_before_the_program_ends() {
  QFETCH(bool, shortcut);
  QFETCH(int, answer);
  QFETCH(int, quits);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kSecondMardenSlot));
  QString asked;
  shown.page.set_edit_asker([&](const QString &question) {
    asked = question;
    return static_cast<Choice>(answer);
  });
  harness::retype(shown.box("PresetBox1"), QStringLiteral("777"));
  QuitCatcher catcher;

  // A request to end counts only while the program runs its event loop:
  // the key or click comes from inside it, and the loop ends after it.
  QTimer::singleShot(0, &shown.page, [&] {
    if (shortcut) {
      QTest::keyClick(shown.box("PresetBox1"), Qt::Key_Q, Qt::ControlModifier);
    } else {
      shown.click("ExitButton");
    }
    QCoreApplication::exit(0);
  });
  QCOMPARE(QCoreApplication::exec(), 0);

  QVERIFY2(asked.contains(QLatin1String("before Quillon ends")), qPrintable(asked));
  QCOMPARE(catcher.requests, quits);
  int held = 0;
  QCOMPARE(zuk_Vorell_GetPresetValue(kSecondMardenSlot, 1, &held), ZUK_OK);
  QCOMPARE(held == 777, answer == static_cast<int>(Choice::Apply));
}

void PageHabitsTest::arrow_keys_move_in_the_slot_list_and_enter_chooses() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kMardenSlot));
  QComboBox *slot_list = shown.list("SlotList");
  slot_list->setFocus(Qt::TabFocusReason);
  QTRY_COMPARE(QApplication::focusWidget(), slot_list);
  const std::size_t before = shown.page.status()->history().size();
  std::atomic<int> writes{0};
  zuksdk::Backplane::instance().set_observer([&writes](const zuksdk::BusAccess &access) {
    if (access.kind == zuksdk::BusAccess::Kind::Write) writes.fetch_add(1);
  });

  QTest::keyClick(slot_list, Qt::Key_Down);
  QTest::keyClick(slot_list, Qt::Key_Down);
  QCOMPARE(slot_list->currentIndex(), kVorellSlot);
  QCOMPARE(shown.page.selected_slot(), kMardenSlot);
  QCOMPARE(InitsSince(shown.page, before), 0);
  QCOMPARE(writes.load(), 0);

  QTest::keyClick(slot_list, Qt::Key_Return);
  QCOMPARE(shown.page.selected_slot(), kVorellSlot);
  QCOMPARE(InitsSince(shown.page, before), 1);

  // Up and Enter: back to the Marden, with its one Init writing its setup
  // and its selectors once.
  const std::size_t second = shown.page.status()->history().size();
  QTest::keyClick(slot_list, Qt::Key_Up);
  QTest::keyClick(slot_list, Qt::Key_Up);
  QCOMPARE(writes.load(), 0);
  QTest::keyClick(slot_list, Qt::Key_Return);
  zuksdk::Backplane::instance().set_observer({});
  QCOMPARE(shown.page.selected_slot(), kMardenSlot);
  QCOMPARE(InitsSince(shown.page, second), 1);
  QCOMPARE(writes.load(), 2);
}

void PageHabitsTest::enter_in_the_edited_settings_question_stays() {
  harness::ShownPage shown;
  QVERIFY(Start(shown, kSecondMardenSlot));
  shown.page.set_edit_asker({});  // the question box itself
  harness::retype(shown.box("PresetBox1"), QStringLiteral("777"));
  // The question blocks the choice until it is answered: Enter answers it.
  bool answered = false;
  QTimer answer;
  answer.setInterval(0);
  connect(&answer, &QTimer::timeout, this, [&] {
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    answer.stop();
    answered = true;
    QTest::keyClick(box, Qt::Key_Return);
  });
  answer.start();

  harness::choose(shown.list("SlotList"), kMardenSlot);

  QTRY_VERIFY(answered);
  QTRY_COMPARE(QApplication::activeModalWidget(), nullptr);
  QCOMPARE(shown.page.selected_slot(), kSecondMardenSlot);
  QCOMPARE(shown.text("PresetBox1"), QStringLiteral("777"));
  QVERIFY(shown.box("PresetBox1")->property("edited").toBool());
  int held = 0;
  QCOMPARE(zuk_Vorell_GetPresetValue(kSecondMardenSlot, 1, &held), ZUK_OK);
  QVERIFY(held != 777);
}

void PageHabitsTest::init_names_the_selectors_it_set_back_data() {
  QTest::addColumn<QList<int>>("backward");
  QTest::addColumn<QStringList>("named");
  QTest::newRow("none") << QList<int>{} << QStringList{};
  QTest::newRow("channel 2") << QList<int>{2}
                             << QStringList{
                                    "distance mode of channel 2 back to forward "
                                    "(it was backward)"};
  QTest::newRow("channels 0 and 1")
      << QList<int>{0, 1}
      << QStringList{"distance mode of channel 0 back to forward (it was backward)",
                     "distance mode of channel 1 back to forward (it was backward)"};
}

void PageHabitsTest::init_names_the_selectors_it_set_back() {
  QFETCH(QList<int>, backward);
  QFETCH(QStringList, named);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kSecondMardenSlot));
  // Another program sets selectors to backward; the slot is chosen again.
  for (const int c : backward) {
    QCOMPARE(zuk_Vorell_SetTrigDistance(kSecondMardenSlot, c, 1, 100), ZUK_OK);
  }

  QVERIFY(harness::choose(shown.list("SlotList"), kSecondMardenSlot));

  const QString message = shown.page.status()->message();
  QVERIFY2(message.startsWith(QLatin1String("Init OK!!")), qPrintable(message));
  QCOMPARE(message.contains(QLatin1String("Init set")), !named.isEmpty());
  for (const QString &part : named) QVERIFY2(message.contains(part), qPrintable(message));
  for (int c = 0; c < 3; ++c) {
    const bool was_set = backward.contains(c);
    QCOMPARE(message.contains(QStringLiteral("of channel %1 back").arg(c)), was_set);
    QCOMPARE(shown.list(QStringLiteral("DistanceModeList%1").arg(c))->currentIndex(), 0);
  }
}

// A slot this page has not chosen before: what Init sets back is read with
// the detection that writes nothing, so it is named as well.
void PageHabitsTest::init_names_them_on_the_first_choice_of_a_slot() {
  QCOMPARE(zuk_Vorell_Init(kSecondMardenSlot), ZUK_OK);
  QCOMPARE(zuk_Vorell_SetTrigDistance(kSecondMardenSlot, 1, 1, 100), ZUK_OK);
  harness::ShownPage shown;
  QVERIFY(Start(shown, kSecondMardenSlot));
  const QString message = shown.page.status()->message();
  QVERIFY2(message.contains(
               QLatin1String("distance mode of channel 1 back to forward (it was backward)")),
           qPrintable(message));
  QVERIFY2(!message.contains(QLatin1String("of channel 0 back")), qPrintable(message));
}

QTEST_MAIN(PageHabitsTest)
#include "tst_page_habits.moc"
