/*
 * Carries out the page's commands on the counter module in the chosen slot. PageStart must run
 * first, as it fills the widget tables, and InitCommand then binds a module. A command that sends
 * takes its numbers from the page, makes sure the module is still there, runs its driver calls
 * with refusals collected, reads the module back and reports one line. shown_ keeps the settings
 * as last read, so that an operator's edit and a change made elsewhere can be told apart. Live
 * takes its readings through the same ReadChannels, with the display held to an interval.
 */
#include "page/page_commands.hpp"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "live/live_panel.hpp"
#include "page/command_guard.hpp"
#include "page/control_marks.hpp"
#include "page/field_text.hpp"
#include "page/status_line.hpp"
#include "page/text_rules.hpp"
#include "quillon/driver_calls.hpp"
#include "quillon/fields.hpp"
#include "quillon/json_input.hpp"
#include "quillon/presence.hpp"
#include "quillon/profile.hpp"
#include "ui_MainPage.h"

namespace quillon {

namespace {

const QString kNone = QStringLiteral("--");

// The words the page uses for each setting, as its labels show them: the
// field table's titles.
const QString kMode = FieldTitle(field::kMode);
const QString kPreset = FieldTitle(field::kPreset);
const QString kFilter = FieldTitle(field::kFilter);
const QString kInversion = FieldTitle(field::kXor);
const QString kExTrigMode = FieldTitle(field::kExtTrigMode);
const QString kIndexLatch = FieldTitle(field::kIndexLatchEnable);
const QString kOutput = FieldTitle(field::kTriggerOut);
const QString kFirst = FieldTitle(field::kFirstTrigPosition);
const QString kDistanceMode = FieldTitle(field::kDistanceSelector);
const QString kDistance = FieldTitle(field::kTrigDistance);
const QString kExSignal = FieldTitle(field::kExtSignal);

// The bits of a Marden's inversion field (lines A, B and Z), one box each.
constexpr int kBitA = 0x1;
constexpr int kBitB = 0x2;
constexpr int kBitZ = 0x4;

// How often the slot of a module that went away is asked whether it answers
// again.
constexpr int kRecoveryWatchMs = 500;

// Runs the driver calls of a command through module_access and collects
// those that did not go through: a refusal does not stop the command.
class Calls {
 public:
  // True when the driver carried out the call.
  template <class Call>
  bool send(const QString &what, int channel, Call &&call) {
    // Only a Refusal is caught and noted; another exception passes through and ends the command.
    try {
      std::forward<Call>(call)();
      return true;
    } catch (const Refusal &refusal) {
      Note(refusal, what, channel);
      return false;
    }
  }
  // The call's result, or nothing when the driver refused it.
  template <class Call>
  auto get(const QString &what, int channel, Call &&call)
      -> std::optional<decltype(std::forward<Call>(call)())> {
    // The optional keeps a refused read apart from a real 0: a count of 0 comes back as a value, a
    // refusal as nothing, which the boxes show as "--".
    try {
      return std::forward<Call>(call)();
    } catch (const Refusal &refusal) {
      Note(refusal, what, channel);
      return std::nullopt;
    }
  }
  void add(const QStringList &more) { failures_ << more; }
  const QStringList &failures() const { return failures_; }

 private:
  void Note(const Refusal &refusal, const QString &what, int channel) {
    // The text before the first parenthesis is the function's name. Without a parenthesis find
    // gives npos and substr keeps the whole text.
    const std::string::size_type open = refusal.call.find('(');
    const QString function = QString::fromStdString(refusal.call.substr(0, open));
    const QString verdict = result_name(refusal.code) == "Rejected" ? QStringLiteral("refused")
                                                                    : QStringLiteral("failed");
    QString line = QStringLiteral("the driver %1 %2 (%3)").arg(verdict, function, what);
    // A channel below 0 marks a call that concerns the whole slot, so no channel is named.
    if (channel >= 0) line += QStringLiteral(" for channel %1").arg(channel);
    failures_ << line;
  }

  QStringList failures_;
};

QString Words(const Field &field) {
  return FieldTitle(field).toLower();
}

// Formats a number with printf rules into a 20-byte buffer and makes the
// display text from it.
QString FormatHex(const char *format, std::int32_t value) {
  // The cast makes a negative value print as its bit pattern: -1 with "%x" gives ffffffff.
  // snprintf writes at most 19 characters and the closing zero.
  char c_str[20] = {};
  std::snprintf(c_str, sizeof c_str, format, static_cast<unsigned>(value));
  const std::string s_str = c_str;
  return ToDisplayText(s_str.c_str());
}

// A list shows the entry of the code, or nothing for a code it does not
// offer; a read-back never runs the list's command.
void ShowCode(QComboBox *list, int code) {
  const QSignalBlocker quiet(list);
  // With four entries, code 3 selects the last one, while code 4 or a negative code gives index
  // -1, which leaves the list without a choice.
  list->setCurrentIndex(code >= 0 && code < list->count() ? code : -1);
}

void ShowNothing(QComboBox *list) {
  ShowCode(list, -1);
}

void ShowChecked(QCheckBox *check, bool checked) {
  // setChecked emits the same toggled signal as a click, so without the blocker a read-back could
  // pass for the operator's edit.
  const QSignalBlocker quiet(check);
  check->setChecked(checked);
}

// A reading that calls for the operator's eye: the index flag once set.
void MarkFlagged(QLineEdit *box, bool flagged) {
  // A box that never got the property answers false here, so it is left alone until it is first
  // flagged. An unchanged flag spares the new polish.
  if (box->property("flagged").toBool() == flagged) return;
  box->setProperty("flagged", flagged);
  const bool opaque = box->testAttribute(Qt::WA_OpaquePaintEvent);
  // Setting the property does not restyle the box by itself: a style sheet rule that selects on it
  // takes effect when the widget is polished again.
  marks::Repolish(box);
  // The style sheet's polish forgets that the box paints all its pixels.
  box->setAttribute(Qt::WA_OpaquePaintEvent, opaque);
}

// A Vorell's index flag in words: "seen" once an index pulse was latched,
// "armed" while the switched-on latch waits for one, "off" while the latch
// is switched off; "--" when the driver gave no answer.
void ShowIndexFlag(QLineEdit *box, std::optional<calls::IndexLatchStatus> status) {
  // The order decides: a latched index reads "seen" even while the latch is still switched on, so
  // "armed" needs latched 0 and enabled not 0.
  const char *words = !status                ? "--"
                      : status->latched != 0 ? "seen"
                      : status->enabled != 0 ? "armed"
                                             : "off";
  const QString text = QString::fromLatin1(words);
  // Live shows it at every reading: the box is redrawn only for a change.
  if (box->text() != text) box->setText(text);
  // Without a status the mark is taken off too, so a refused read does not leave an old mark
  // beside "--".
  MarkFlagged(box, status && status->latched != 0);
}

// One decimal and never an exponent: 1234.56 becomes 1234.6.
QString FrequencyText(float hertz) {
  return QString::number(static_cast<double>(hertz), 'f', 1);
}

QString Text(const std::string &text) {
  return QString::fromStdString(text);
}

// A code's meaning up to its first colon: "forward" for "forward: next
// position + distance"; the number when the field gives no meaning.
QString MeaningWord(const Field &field, int code) {
  const std::span<const std::string_view> meanings = code_meanings(field);
  // The test for a negative code comes first, since the cast would turn -1 into a huge index. With
  // three meanings, codes 0 to 2 give words and code 3 gives "3".
  if (code < 0 || static_cast<std::size_t>(code) >= meanings.size()) return QString::number(code);
  const std::string_view meaning = meanings[static_cast<std::size_t>(code)];
  // Without a colon find gives npos, and the whole meaning is the word.
  const std::string_view word = meaning.substr(0, meaning.find(':'));
  return QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size()));
}

// The distance selectors as the module holds them, read only; nothing for
// a channel the driver does not read.
using Selectors = std::array<std::optional<int>, kChannelCount>;
Selectors ReadSelectors(int slot) {
  Selectors selectors;
  for (int c = 0; c < kChannelCount; ++c) {
    // Each channel is caught by itself, so one refusal leaves the other selectors usable. It is
    // not noted: the values serve InitCommand's comparison, which skips an empty one.
    try {
      selectors[static_cast<std::size_t>(c)] = calls::get_trig_distance(slot, c).selector;
    } catch (const Refusal &) {
      selectors[static_cast<std::size_t>(c)].reset();
    }
  }
  return selectors;
}

// When the Monitoring box's readings were taken: the time of day in UTC
// with milliseconds, as the project writes times.
QString ReadAtText(const QString &time_of_day) {
  // Used for the label and for PageStart's measure of its width, so the two cannot drift apart.
  return PageCommands::tr("read at %1Z").arg(time_of_day);
}

}  // namespace

// The object is a child of the page and the timers are its own children, so Qt deletes them
// together. No driver call is made here; the first ones wait for PageStart. Both function
// arguments may be empty: then no path is ever chosen, and a profile is applied without a
// question.
PageCommands::PageCommands(QWidget &page, Ui::MainPage &ui, live::LivePanel &live,
                           const Controls &controls, PathChooser choose_path, Confirmer confirm)
    : QObject(&page),
      page_(page),
      ui_(ui),
      live_(live),
      controls_(controls),
      choose_path_(std::move(choose_path)),
      confirm_(std::move(confirm)),
      display_timer_(new QTimer(this)),
      recovery_watch_(new QTimer(this)) {
  // Not single shot: once ModuleLost has started it, it repeats until WatchForRecovery or
  // InitCommand stops it.
  recovery_watch_->setInterval(kRecoveryWatchMs);
  connect(recovery_watch_, &QTimer::timeout, this, &PageCommands::WatchForRecovery);
  display_timer_->setSingleShot(true);
  // A coarse timer may fire late by a twentieth of its interval.
  display_timer_->setTimerType(Qt::PreciseTimer);
  connect(display_timer_, &QTimer::timeout, this, &PageCommands::ShowPendingReading);
  // The Monitoring box says "live" while Live runs, and when its readings
  // were taken once it stops. The label is the context: a monitor stopped
  // while the page is taken apart finds no connection left.
  connect(&live_.monitor(), &live::LiveMonitor::started, ui_.ReadingTimeText,
          [this] { ShowReadingTime(); });
  connect(&live_.monitor(), &live::LiveMonitor::stopped, ui_.ReadingTimeText,
          [this] { ShowReadingTime(); });
}

PageCommands::~PageCommands() = default;

// Goes by what Init found and does not ask the module again; RequireModule does that. A feature
// needs a known generation, so true also means that features_.slot_info() holds a value, which the
// profile commands dereference.
bool PageCommands::ModuleReady() const {
  return tables_.filled && features_.has(Feature::Counter) && selected_slot_ >= 0 &&
         selected_slot_ < kSlotCount;
}

void PageCommands::Report(const QString &text) {
  ui_.StatusText->post(text, StatusLine::Severity::Info);
}

void PageCommands::ReportError(const QString &text) {
  ui_.StatusText->post(text, StatusLine::Severity::Error);
}

// A command may go through in part, and one failure is enough to replace the success text: two
// failures under "Read" give "Read: first; second", posted as an error.
void PageCommands::ReportOutcome(const QString &done, const QString &command,
                                 const QStringList &failures) {
  if (failures.isEmpty()) {
    Report(done);
  } else {
    ReportError(command + QStringLiteral(": ") + failures.join(QStringLiteral("; ")));
  }
}

// Without a chooser the path is empty, which the callers take as no file chosen.
QString PageCommands::ChoosePath(bool save, const QString &title) {
  return choose_path_ ? choose_path_(save, title) : QString();
}

// ---- Page start and Init --------------------------------------------------

void PageCommands::PageStart() {
  // Once the tables are filled a further call has nothing to do and does not ask the library
  // again.
  if (tables_.filled) return;

  ui_.LibVersionBox->setText(FormatHex("%x", calls::lib_version()));
  const std::string lds_str = calls::lib_date();
  ui_.LibDateBox->setText(ToDisplayText(lds_str.c_str()));

  // Element c of each table is the control of channel c, and the code below indexes by channel
  // alone, so the order 0, 1, 2 must hold in each row. filled is set after the last row because
  // ModuleReady, ShowInversion and ControlEdited take it as leave to use the pointers.
  tables_.ModeList = {ui_.ModeList0, ui_.ModeList1, ui_.ModeList2};
  tables_.PresetBox = {ui_.PresetBox0, ui_.PresetBox1, ui_.PresetBox2};
  tables_.XorCheck = {ui_.XorCheck0, ui_.XorCheck1, ui_.XorCheck2};
  tables_.FilterList = {ui_.FilterList0, ui_.FilterList1, ui_.FilterList2};
  tables_.ExTrigModeList = {ui_.ExTrigModeList0, ui_.ExTrigModeList1, ui_.ExTrigModeList2};
  tables_.TrigOutCheck = {ui_.TrigOutCheck0, ui_.TrigOutCheck1, ui_.TrigOutCheck2};
  tables_.FirstTrigBox = {ui_.FirstTrigBox0, ui_.FirstTrigBox1, ui_.FirstTrigBox2};
  tables_.DistanceModeList = {ui_.DistanceModeList0, ui_.DistanceModeList1, ui_.DistanceModeList2};
  tables_.DistanceBox = {ui_.DistanceBox0, ui_.DistanceBox1, ui_.DistanceBox2};
  tables_.PositionBox = {ui_.PositionBox0, ui_.PositionBox1, ui_.PositionBox2};
  tables_.IndexStatusBox = {ui_.IndexStatusBox0, ui_.IndexStatusBox1, ui_.IndexStatusBox2};
  tables_.IndexLatchedBox = {ui_.IndexLatchedBox0, ui_.IndexLatchedBox1, ui_.IndexLatchedBox2};
  tables_.IndexFlagBox = {ui_.IndexFlagBox0, ui_.IndexFlagBox1, ui_.IndexFlagBox2};
  tables_.NextPositionBox = {ui_.NextPositionBox0, ui_.NextPositionBox1, ui_.NextPositionBox2};
  tables_.ExTrigLatchedBox = {ui_.ExTrigLatchedBox0, ui_.ExTrigLatchedBox1, ui_.ExTrigLatchedBox2};
  tables_.filled = true;
  // The reading boxes paint every pixel of theirs (square corners and an
  // opaque background in every state, from the page's style sheet), so
  // that a new reading repaints the box alone and not the group box under
  // it.
  for (const PerChannel<QLineEdit> *boxes :
       {&tables_.PositionBox, &tables_.IndexStatusBox, &tables_.IndexLatchedBox,
        &tables_.IndexFlagBox, &tables_.NextPositionBox, &tables_.ExTrigLatchedBox,
        &controls_.line_boxes, &controls_.frequency_boxes}) {
    for (QLineEdit *box : *boxes) box->setAttribute(Qt::WA_OpaquePaintEvent);
  }
  // The reading-time label keeps the width of its longest text, so that the
  // columns under it stay where they are whatever it says.
  QLabel *reading_time = ui_.ReadingTimeText;
  reading_time->setMinimumWidth(
      reading_time->fontMetrics().horizontalAdvance(ReadAtText(QStringLiteral("00:00:00.000"))));
  Report(tr("Choose the slot of the counter module"));
}

// The reading kept back is dropped first, or the display timer would later write the old module's
// values over the dashes. With read_at_ invalid the label says "not read yet" unless Live runs.
void PageCommands::ClearReadings() {
  DropPendingReading();
  read_at_ = QDateTime();
  ShowReadingTime();
  for (QLineEdit *box : page_.findChildren<QLineEdit *>()) {
    // A read-only box is taken for a reading. The library's version and date do not depend on the
    // slot and are not filled again, so they stay, and boxes inside the Live panel are left alone.
    if (box->isReadOnly() && box != ui_.LibVersionBox && box != ui_.LibDateBox &&
        box->parentWidget() != nullptr && !live_.isAncestorOf(box)) {
      box->setText(kNone);
      MarkFlagged(box, false);
    }
  }
}

// Forgets the settings both on the page and in shown_, so that the next reading is not compared
// with another module's values. features_ must be up to date before the call, since ShowInversion
// picks its boxes and words by generation.
void PageCommands::ClearSettings() {
  const auto blank = [](QWidget *control) {
    if (auto *list = qobject_cast<QComboBox *>(control)) ShowNothing(list);
    if (auto *box = qobject_cast<QLineEdit *>(control)) box->clear();
    if (auto *check = qobject_cast<QCheckBox *>(control)) ShowChecked(check, false);
    marks::MarkEdited(control, false);
    marks::MarkDiffers(control, QString());
    marks::MarkInvalid(control, QString());
  };
  for (QWidget *control : ui_.ChannelConfigGroup->findChildren<QWidget *>()) {
    // Labels keep their words. The other widgets are blanked by kind, and one of no listed kind,
    // such as a button, only loses its marks.
    if (qobject_cast<QLabel *>(control) == nullptr) blank(control);
  }
  for (QWidget *control : ui_.TrigOutGroup->findChildren<QWidget *>()) {
    if (qobject_cast<QLabel *>(control) == nullptr) blank(control);
  }
  shown_ = {};
  shown_signal_.reset();
  // The tip of a Marden's A box quotes the field last read; showing no value takes the number out
  // again.
  ShowInversion(0, std::nullopt);
  ShowInversion(1, std::nullopt);
  ShowInversion(2, std::nullopt);
}

// Binds the slot chosen in the list. All that belongs to the slot before is dropped first, so an
// early return leaves a blank page with no module bound. Firmware, generation and presence are set
// only after init has answered, and the settings are read last.
void PageCommands::InitCommand() {
  // Live monitoring belongs to the slot it started on.
  const bool was_live = live_.monitor().running();
  // Stopped after was_live is taken, since the notes further down need to know whether Live ran.
  live_.stop(QString());
  // A note about the slot before does not hold for this one, nor does a
  // watch for the module that went away there.
  live_.show_message(QString());
  recovery_watch_->stop();
  lost_.reset();

  // Set before the driver is asked, so it holds the chosen slot also when no
  // module answers there.
  selected_slot_ = ui_.SlotList->currentIndex();
  // An empty generation switches off all features at once, so the clearing below already sees a
  // slot without a module.
  features_ = ModuleFeatures(std::nullopt, 0, selected_slot_);
  presence_.reset();
  // Nothing shown belongs to the slot chosen before.
  ClearReadings();
  ClearSettings();
  // Index -1 means that no entry is chosen. Nothing below runs for a slot outside 0 to kSlotCount
  // - 1, so the driver calls and the index into known_ can rely on that range.
  if (!tables_.filled || selected_slot_ < 0 || selected_slot_ >= kSlotCount) {
    ShowModuleState();
    live_.show_slot(live::ModuleInfo{selected_slot_, std::nullopt, 0});
    return;
  }
  const int slot = selected_slot_;

  // Init sets a Marden's distance selectors back to forward: find the
  // module with the detection that writes nothing and read them before Init
  // (reads only), so that the status can name what Init set back.
  Selectors before{};
  // A refusal here costs only the note about the selectors; Init itself goes on.
  try {
    const std::optional<calls::Setup> setup = calls::detect_module(slot);
    if (setup && *setup != calls::Setup::Untold) before = ReadSelectors(slot);
  } catch (const Refusal &) {
    before = {};
  }

  bool answered = false;
  // A refusal and a plain false count alike: no module answered.
  try {
    answered = calls::init(slot);
  } catch (const Refusal &) {
    answered = false;
  }
  // Forgotten before the answer is looked at, so a slot whose Init failed keeps no generation from
  // an earlier one.
  known_[static_cast<std::size_t>(slot)].reset();
  if (!answered) {
    ui_.FirmwareVersionBox->setText(kNone);
    ShowModuleState();
    live_.show_slot(live::ModuleInfo{slot, std::nullopt, 0});
    ReportError(tr("Init Failed!! No module answered in slot %1").arg(slot));
    if (was_live) live_.show_message(tr("Live stopped: Init failed in slot %1").arg(slot));
    return;
  }
  if (was_live) live_.show_message(tr("Live stopped: slot changed to %1").arg(slot));

  // From here on a refusal does not end Init: it is collected and named in the closing line. A
  // firmware level that cannot be read counts as 0.
  Calls calls;
  const std::int32_t firmware =
      calls.get(tr("firmware level"), -1, [&] { return calls::firmware_version(slot); })
          .value_or(0);
  ui_.FirmwareVersionBox->setText(Text(firmware_text(firmware)));

  int Xor = 0;
  // The generation is not known yet, so here any field other than 0 checks the first box;
  // ReadBackChannel shows a Marden's single bits further down.
  for (int c = 0; c < kChannelCount; ++c) {
    Xor = calls.get(kInversion, c, [&] { return calls::get_xor(slot, c); }).value_or(Xor);
    tables_.XorCheck[c]->setChecked(Xor != 0);
  }

  // The one generation probe of module_access: a read that changes nothing.
  const Generation generation = probe_generation(slot);
  known_[static_cast<std::size_t>(slot)] = generation;
  // features_ must be set before ShowModuleState, which builds the page's state from it, and
  // before the read-backs, which return at once while ModuleReady is false.
  features_ = ModuleFeatures(generation, firmware, slot);
  presence_ = std::make_unique<PresenceCheck>(SlotInfo{slot, generation, firmware});
  // The settings are read in full just below, so Live's count towards its next look at them starts
  // anew.
  readings_since_follow_ = 0;
  ShowModuleState();
  live_.show_slot(live::ModuleInfo{slot, generation, firmware});

  for (int c = 0; c < kChannelCount; ++c) {
    // Overwrite rather than Follow, because no edit left on the page could belong to this module.
    calls.add(ReadBackChannel(c, Refresh::Overwrite));
    calls.add(ReadBackTrigger(c, Refresh::Overwrite));
  }
  calls.add(ReadBackSlot(Refresh::Overwrite));
  // What Init set back, named first: the rest of the line may not fit.
  QStringList reset;
  if (generation == Generation::Marden) {
    for (int c = 0; c < kChannelCount; ++c) {
      const std::optional<int> was = before[static_cast<std::size_t>(c)];
      const std::optional<int> now = shown_[static_cast<std::size_t>(c)].distance_selector;
      // A selector that was not read before or after Init proves no change, so both values are
      // needed, and they must differ.
      if (!was || !now || *was == *now) continue;
      reset << tr("the %1 of channel %2 back to %3 (it was %4)")
                   .arg(Words(field::kDistanceSelector))
                   .arg(c)
                   .arg(MeaningWord(field::kDistanceSelector, *now),
                        MeaningWord(field::kDistanceSelector, *was));
    }
  }
  const QString set_back =
      reset.isEmpty() ? QString() : tr("Init set %1; ").arg(reset.join(QStringLiteral(", ")));
  const QString found = tr("Init OK!! %1Slot %2 holds a %3, firmware %4; its settings are shown")
                            .arg(set_back)
                            .arg(slot)
                            .arg(GenerationName(generation), Text(firmware_text(firmware)));
  ReportOutcome(found, tr("Init OK!! Slot %1, but reading its settings back").arg(slot),
                calls.failures());
}

// ---- Presence ---------------------------------------------------------------

bool PageCommands::RequireModule(const QString &command) {
  // Asks in two steps: first by what the page knows, then the module itself. On false the command
  // must send nothing; when the module was found gone, ModuleLost has already reported it.
  if (!ModuleReady()) return false;
  if (!presence_) return true;
  try {
    presence_->require();
    return true;
  } catch (const ModuleGone &gone) {
    // A module powered up is the same module at its power-up settings: the
    // command goes on once it is set up again (the settings it reads back
    // show as changed outside Quillon).
    if (gone.state() == PresenceCheck::State::PoweredUp && ReopenPoweredUp()) return true;
    ModuleLost(QString::fromUtf8(gone.what()), command);
    return false;
  }
}

// attach_slot opens the module again, and a new PresenceCheck made from its answer replaces the
// old one. On a refusal or an empty answer presence_ stays as it was and the caller decides:
// RequireModule gives the module up, while LivePresence leaves that to the next reading.
bool PageCommands::ReopenPoweredUp() {
  try {
    if (const std::optional<SlotInfo> info = attach_slot(presence_->opened().slot)) {
      presence_ = std::make_unique<PresenceCheck>(*info);
      return true;
    }
  } catch (const Refusal &) {
  }
  return false;
}

// Unbinds the module but keeps selected_slot_, which the watch compares with. What is needed of
// the old state is taken first: whether Live ran, and the SlotInfo from presence_ or else
// features_, since both are cleared right after.
void PageCommands::ModuleLost(const QString &reason, const QString &command) {
  const int slot = selected_slot_;
  const bool was_live = live_.monitor().running();
  // The slot is watched until the module answers again.
  lost_ = presence_ ? std::optional<SlotInfo>(presence_->opened()) : features_.slot_info();
  if (lost_) recovery_watch_->start();
  presence_.reset();
  features_ = ModuleFeatures(std::nullopt, 0, slot);
  live_.stop(QString());
  if (was_live) live_.show_message(GoneNote(slot), true);
  ClearReadings();
  ClearSettings();
  ShowModuleState();
  // LiveReading passes no command, so an empty one means that Live found the loss; otherwise the
  // operator is told that the named command sent nothing.
  const QString what = command.isEmpty() ? tr("Live stopped") : tr("%1 sent nothing").arg(command);
  // One arg(slot) fills %1 in both places. reason and what go in together, so a percent sign
  // inside the reason is left as it is.
  ReportError(tr("Module lost in slot %1 \u2014 %2. %3; choose slot %1 again once the "
                 "module is back")
                  .arg(slot)
                  .arg(reason, what));
}

// Built in one place because WatchForRecovery knows the note by its text: it clears the message
// only when it equals this one, and leaves another message standing.
QString PageCommands::GoneNote(int slot) {
  return tr("Live stopped: the module in slot %1 is gone").arg(slot);
}

void PageCommands::WatchForRecovery() {
  // The watch ends by itself when no loss is pending or the lost module's slot is no longer the
  // chosen one.
  if (!lost_ || lost_->slot != selected_slot_) {
    recovery_watch_->stop();
    lost_.reset();
    return;
  }
  // Reads only: the module is not initialised again without the operator (a
  // Marden put back answers, powered up).
  const PresenceCheck::State state = PresenceCheck(*lost_).check().state;
  // In another state the timer simply runs on, and the slot is asked again after kRecoveryWatchMs.
  if (state != PresenceCheck::State::Present && state != PresenceCheck::State::PoweredUp) return;
  const int slot = lost_->slot;
  recovery_watch_->stop();
  lost_.reset();
  // The note of its going no longer holds.
  if (live_.message() == GoneNote(slot)) live_.show_message(QString());
  Report(tr("The module in slot %1 answers again; choose slot %1 again to use it").arg(slot));
}

// ---- Settings read back -----------------------------------------------------

bool PageCommands::HasInversionBits() const {
  // Also false while no module is bound, so the page then shows the single Invert box.
  return features_.generation() == Generation::Marden;
}

// Fits the boxes of channel c to the generation, then shows the field. On a Marden field 5 checks
// A and Z and leaves B clear, as 5 is 1 + 4; otherwise any field other than 0 checks the one box.
void PageCommands::ShowInversion(int c, std::optional<int> field) {
  // InitCommand can lead here before PageStart has filled the tables.
  QCheckBox *a = tables_.filled ? tables_.XorCheck[c] : nullptr;
  if (a == nullptr) return;
  QCheckBox *b = controls_.xor_b_checks[c];
  QCheckBox *z = controls_.xor_z_checks[c];
  const bool bits = HasInversionBits();
  b->setVisible(bits);
  z->setVisible(bits);
  if (bits) {
    a->setText(tr("A"));
    marks::SetOwnToolTip(a, tr("Invert line A of channel %1 (bit 0 of the module's inversion "
                               "field%2)")
                                .arg(c)
                                .arg(field ? tr(", which reads %1").arg(*field) : QString()));
    marks::SetOwnToolTip(b,
                         tr("Invert line B of channel %1 (bit 1 of the inversion field)").arg(c));
    marks::SetOwnToolTip(z,
                         tr("Invert line Z of channel %1 (bit 2 of the inversion field)").arg(c));
  } else {
    a->setText(tr("Invert"));
    marks::SetOwnToolTip(
        a, tr("%1 of channel %2; Apply writes 1 when checked, 0 when not").arg(kInversion).arg(c));
  }
  // Without a value only words, tips and visibility change and the checks stay as they are;
  // ShowModuleState calls it this way.
  if (!field) return;
  ShowChecked(a, bits ? (*field & kBitA) != 0 : *field != 0);
  ShowChecked(b, (*field & kBitB) != 0);
  ShowChecked(z, (*field & kBitZ) != 0);
}

// The reverse of ShowInversion: on a Marden, A and Z checked give 1 | 4 = 5. With the single box
// the result is 1 or 0, whatever the hidden boxes hold.
int PageCommands::InversionToSend(int c) const {
  int field = tables_.XorCheck[c]->isChecked() ? kBitA : 0;
  if (HasInversionBits()) {
    if (controls_.xor_b_checks[c]->isChecked()) field |= kBitB;
    if (controls_.xor_z_checks[c]->isChecked()) field |= kBitZ;
  }
  return field;
}

// The field table names a setting by its member of ChannelSettings, and this turns the member into
// the channel's widgets. A new channel setting needs its branch here: ShowSetting and ShownValue
// take the first control of the list without asking whether there is one.
std::vector<QWidget *> PageCommands::ControlsOf(int c, const Field &field) const {
  const auto member = field.channel_member;
  if (member == &ChannelSettings::mode) return {tables_.ModeList[c]};
  if (member == &ChannelSettings::xor_value) {
    return {tables_.XorCheck[c], controls_.xor_b_checks[c], controls_.xor_z_checks[c]};
  }
  if (member == &ChannelSettings::preset) return {tables_.PresetBox[c]};
  if (member == &ChannelSettings::filter) return {tables_.FilterList[c]};
  if (member == &ChannelSettings::ext_trig_mode) return {tables_.ExTrigModeList[c]};
  if (member == &ChannelSettings::index_latch_enable) return {controls_.index_latch_checks[c]};
  if (member == &ChannelSettings::trigger_out) return {tables_.TrigOutCheck[c]};
  if (member == &ChannelSettings::first_trig_position) return {tables_.FirstTrigBox[c]};
  if (member == &ChannelSettings::trig_distance) return {tables_.DistanceBox[c]};
  if (member == &ChannelSettings::distance_selector) return {tables_.DistanceModeList[c]};
  return {};
}

std::vector<PageCommands::SettingView> PageCommands::ViewsOf(int c, SettingGroup group) const {
  std::vector<SettingView> views;
  for (const Field *field : fields_of(group)) {
    // Passes over fields that are not kept per channel and those the module lacks, so that their
    // controls are not filled, compared or counted as edited.
    if (field->channel_member == nullptr || !features_.has(field->feature)) continue;
    views.push_back({field, ControlsOf(c, *field)});
  }
  return views;
}

std::vector<PageCommands::SettingView> PageCommands::ChannelViews(int c) const {
  return ViewsOf(c, SettingGroup::Counter);
}

std::vector<PageCommands::SettingView> PageCommands::TriggerViews(int c) const {
  return ViewsOf(c, SettingGroup::Trigger);
}

void PageCommands::ShowSetting(int c, const SettingView &view, std::optional<int> value) {
  if (view.field->channel_member == &ChannelSettings::xor_value) {
    // ShowInversion leaves the checks alone when it gets no value, so this box is cleared here.
    if (!value) ShowChecked(tables_.XorCheck[c], false);
    ShowInversion(c, value);
    return;
  }
  QWidget *control = view.controls.front();
  if (auto *list = qobject_cast<QComboBox *>(control)) {
    ShowCode(list, value.value_or(-1));
  } else if (auto *box = qobject_cast<QLineEdit *>(control)) {
    // The module's value replaces the text that was refused, so the mark on it goes too.
    marks::MarkInvalid(box, QString());
    if (value) {
      box->setText(QString::number(*value));
    } else {
      box->clear();
    }
  } else if (auto *check = qobject_cast<QCheckBox *>(control)) {
    ShowChecked(check, value.value_or(0) != 0);
  }
}

// What the controls would send as they stand. A list without a choice and a text that does not
// parse give nothing, so neither can pass for a value the module holds.
std::optional<int> PageCommands::ShownValue(int c, const SettingView &view) const {
  if (view.field->channel_member == &ChannelSettings::xor_value) return InversionToSend(c);
  QWidget *control = view.controls.front();
  if (auto *list = qobject_cast<QComboBox *>(control)) {
    if (list->currentIndex() < 0) return std::nullopt;
    return list->currentIndex();
  }
  if (auto *box = qobject_cast<QLineEdit *>(control)) {
    try {
      return ParseDecimal(box->text());
    } catch (const ParseError &) {
      return std::nullopt;
    }
  }
  if (auto *check = qobject_cast<QCheckBox *>(control)) return check->isChecked() ? 1 : 0;
  return std::nullopt;
}

// Overwrite puts the module's value in place and drops the edit. Follow keeps the edit: with 4
// last read, 7 typed and 9 read now, the box keeps 7 and is marked as differing from 9, while an
// untouched box would show 9. Either way shown_ ends up with 9.
void PageCommands::ShowSettings(int c, const std::vector<SettingView> &views,
                                const ChannelSettings &read, Refresh refresh,
                                QStringList *changes) {
  ChannelSettings &shown = shown_[static_cast<std::size_t>(c)];
  for (const SettingView &view : views) {
    const std::optional<int> now = read.*view.field->channel_member;
    std::optional<int> &before = shown.*view.field->channel_member;
    if (refresh == Refresh::Overwrite) {
      ShowSetting(c, view, now);
      for (QWidget *control : view.controls) marks::MarkEdited(control, false);
      before = now;
      continue;
    }
    bool edited = false;
    // One edited control makes the whole setting edited, which matters for the three inversion
    // boxes.
    for (QWidget *control : view.controls) edited = edited || marks::IsEdited(control);
    if (edited && now && ShownValue(c, view) == now) {
      // The operator's value is the module's again.
      for (QWidget *control : view.controls) marks::MarkEdited(control, false);
      edited = false;
    }
    // Compared with the last reading and not with the box, so a change is told once: shown_ takes
    // the new value below, and the next equal reading stops here.
    if (now == before) continue;
    const QString value = now ? QString::number(*now) : kNone;
    if (edited) {
      for (QWidget *control : view.controls) {
        if (marks::IsEdited(control)) marks::MarkDiffers(control, value);
      }
    } else {
      ShowSetting(c, view, now);
    }
    // A value that came or went with a refused read is not a change made elsewhere, so both sides
    // must have been read.
    if (before && now && changes != nullptr) {
      *changes << tr("channel %1 %2 is now %3").arg(c).arg(Words(*view.field), value);
    }
    before = now;
  }
}

// Reads one channel's counter settings and lets ShowSettings place them. A member stays empty when
// the driver refused its call, and the control then goes blank under Overwrite. The refusals are
// returned for the caller to report.
QStringList PageCommands::ReadBackChannel(int c, Refresh refresh, QStringList *changes) {
  if (!ModuleReady()) return {};
  Calls calls;
  const int slot = selected_slot_;
  ChannelSettings read;
  read.mode = calls.get(kMode, c, [&] { return calls::get_mode(slot, c); });
  read.xor_value = calls.get(kInversion, c, [&] { return calls::get_xor(slot, c); });
  read.preset = calls.get(kPreset, c, [&] { return calls::get_preset_value(slot, c); });
  if (features_.has(Feature::LowPassFilter)) {
    const std::optional<int> level =
        calls.get(kFilter, c, [&] { return calls::get_low_pass_filter(slot, c); });
    // No known filter code on the module: nothing to show.
    if (level && *level >= 0) read.filter = level;
  }
  if (features_.has(Feature::ExternalTrigger)) {
    const auto mode = calls.get(kExTrigMode, c, [&] { return calls::get_ex_trig_mode(slot, c); });
    if (mode) read.ext_trig_mode = *mode;
  }
  if (features_.has(Feature::IndexLatchEnable)) {
    const auto status =
        calls.get(kIndexLatch, c, [&] { return calls::get_index_latch_status(slot, c); });
    // Reduced to 1 or 0, the form ShownValue gives for a check box; any other code would never
    // compare equal to it.
    if (status) read.index_latch_enable = status->enabled != 0 ? 1 : 0;
    // The same read tells whether the index was seen.
    ShowIndexFlag(tables_.IndexFlagBox[c], status);
  }
  ShowSettings(c, ChannelViews(c), read, refresh, changes);
  return calls.failures();
}

// The trigger settings' counterpart of ReadBackChannel. It returns no failures when the module
// lacks the trigger output, so callers need not ask about the feature first.
QStringList PageCommands::ReadBackTrigger(int c, Refresh refresh, QStringList *changes) {
  if (!ModuleReady() || !features_.has(Feature::TriggerOutput)) return {};
  Calls calls;
  const int slot = selected_slot_;
  ChannelSettings read;
  const auto enable = calls.get(kOutput, c, [&] { return calls::get_trigger_out_config(slot, c); });
  if (enable) read.trigger_out = *enable != 0 ? 1 : 0;
  read.first_trig_position =
      calls.get(kFirst, c, [&] { return calls::get_first_trig_position(slot, c); });
  // One call gives both the selector and the distance, so a refusal leaves both empty.
  const auto distance = calls.get(kDistance, c, [&] { return calls::get_trig_distance(slot, c); });
  if (distance) {
    read.distance_selector = distance->selector;
    read.trig_distance = distance->distance;
  }
  ShowSettings(c, TriggerViews(c), read, refresh, changes);
  return calls.failures();
}

// The external signal belongs to the slot and not to a channel, so it is followed here by itself,
// against shown_signal_.
QStringList PageCommands::ReadBackSlot(Refresh refresh, QStringList *changes) {
  if (!ModuleReady()) return {};
  Calls calls;
  std::optional<int> signal;
  if (features_.has(Feature::ExternalTrigger)) {
    const auto read =
        calls.get(kExSignal, -1, [&] { return calls::get_ex_signal(selected_slot_); });
    if (read) signal = *read;
  }
  if (refresh == Refresh::Follow && signal != shown_signal_) {
    if (signal && shown_signal_ && changes != nullptr) {
      *changes << tr("%1 is now %2").arg(Words(field::kExtSignal)).arg(*signal);
    }
  }
  // A Follow that finds the same signal leaves the list alone, so an entry picked but not sent
  // stays until the module's own value changes.
  if (refresh == Refresh::Overwrite || signal != shown_signal_) {
    ShowCode(ui_.ExSignalList, signal.value_or(-1));
  }
  shown_signal_ = signal;
  return calls.failures();
}

// Looks for settings changed outside the page without touching unsent edits. changes gets one text
// for each such change, and the refusals are returned apart from them.
QStringList PageCommands::FollowModule(QStringList &changes) {
  QStringList failures;
  for (int c = 0; c < kChannelCount; ++c) {
    failures << ReadBackChannel(c, Refresh::Follow, &changes);
    failures << ReadBackTrigger(c, Refresh::Follow, &changes);
  }
  failures << ReadBackSlot(Refresh::Follow, &changes);
  return failures;
}

PageCommands::UnsentEdits PageCommands::Unsent() const {
  UnsentEdits unsent;
  if (!ModuleReady()) return unsent;
  // One marked control is enough. Apply and Set trigger are separate commands, so a channel with
  // edits in both groups goes into both lists.
  const auto edited = [](const std::vector<SettingView> &views) {
    for (const SettingView &view : views) {
      for (QWidget *control : view.controls) {
        if (marks::IsEdited(control)) return true;
      }
    }
    return false;
  };
  for (int c = 0; c < kChannelCount; ++c) {
    if (edited(ChannelViews(c))) unsent.configuration.push_back(c);
    if (edited(TriggerViews(c))) unsent.trigger.push_back(c);
  }
  return unsent;
}

void PageCommands::ControlEdited(QWidget *control) {
  // A value the page could not take is gone once the operator changes it.
  marks::MarkInvalid(control, QString());
  for (int c = 0; c < kChannelCount && tables_.filled; ++c) {
    std::vector<SettingView> views = ChannelViews(c);
    const std::vector<SettingView> trigger = TriggerViews(c);
    views.insert(views.end(), trigger.begin(), trigger.end());
    // A setting is judged as a whole. With inversion 5 on a Marden, checking B makes 7 and marks
    // B; unchecking it makes 5 again, which clears the marks of all three boxes.
    for (const SettingView &view : views) {
      if (std::find(view.controls.begin(), view.controls.end(), control) == view.controls.end()) {
        continue;
      }
      const std::optional<int> module =
          shown_[static_cast<std::size_t>(c)].*view.field->channel_member;
      const bool back = module && ShownValue(c, view) == module;
      for (QWidget *one : view.controls) {
        if (back) {
          marks::MarkEdited(one, false);
        } else if (one == control) {
          marks::MarkEdited(one, true);
        }
      }
      return;
    }
  }
  // Reached by a control that belongs to none of this module's channel settings: there is no value
  // to compare with, so any change counts as an edit.
  marks::MarkEdited(control, true);
}

// ---- Channel configuration --------------------------------------------------

std::optional<std::int32_t> PageCommands::TakeNumber(QLineEdit *box, const Field &field,
                                                     int channel) {
  // Both limits belong to the allowed range. A refused text is marked, focused and selected so
  // that it can be typed over, and the caller must return on an empty result before it sends
  // anything.
  const long long min = field.min;
  const long long max = field.max;
  const QString text = box->text();
  QString why;
  try {
    const std::int32_t value = ParseDecimal(text);
    if (value >= min && value <= max) {
      marks::MarkInvalid(box, QString());
      return value;
    }
    why = QStringLiteral("is out of range (%1 to %2)").arg(min).arg(max);
  } catch (const ParseError &error) {
    // A number too large for ParseDecimal gets the same words as one outside the field's own
    // range.
    why = error.reason() == ParseError::Reason::OutOfRange
              ? QStringLiteral("is out of range (%1 to %2)").arg(min).arg(max)
              : QStringLiteral("is not a whole number");
  }
  // Text and reason go in by one arg call. With the text put in first by itself, a %2 typed by the
  // operator would be taken for the place of the reason.
  marks::MarkInvalid(box, QStringLiteral("'%1' %2").arg(text, why));
  box->setFocus(Qt::OtherFocusReason);
  box->selectAll();
  ReportError(QStringLiteral("%1 of channel %2: '%3' %4; nothing was sent")
                  .arg(FieldTitle(field))
                  .arg(channel)
                  .arg(text, why));
  return std::nullopt;
}

// The preset is taken and the module asked before the first call, so a bad number or a missing
// module changes nothing. After that each call is tried even if one before it was refused, and the
// read-back shows what the module really holds.
void PageCommands::ChannelConfigurationCommand(int c) {
  if (!ModuleReady()) return;
  const auto preset = TakeNumber(tables_.PresetBox[c], field::kPreset, c);
  if (!preset) return;
  const QString command = tr("Apply of channel %1").arg(c);
  if (!RequireModule(command)) return;

  const int slot = selected_slot_;
  Calls calls;
  const int mode = tables_.ModeList[c]->currentIndex();
  calls.send(QStringLiteral("%1 %2").arg(kMode).arg(mode), c,
             [&] { calls::set_mode(slot, c, mode); });
  calls.send(QStringLiteral("count reset"), c, [&] { calls::reset_encoder(slot, c); });
  if (features_.has(Feature::ClearLatchedIndex)) {
    calls.send(QStringLiteral("latched index"), c, [&] { calls::clear_latched_index(slot, c); });
  }
  if (features_.has(Feature::IndexLatchEnable)) {
    const int enable = controls_.index_latch_checks[c]->isChecked() ? 1 : 0;
    calls.send(QStringLiteral("%1 %2").arg(kIndexLatch).arg(enable), c,
               [&] { calls::set_index_latch_status(slot, c, enable); });
  }
  calls.send(QStringLiteral("%1 %2").arg(kPreset).arg(*preset), c,
             [&] { calls::set_preset_value(slot, c, *preset); });
  // sent gathers what the success line lists, and settings the module lacks are not added to it.
  QString sent = QStringLiteral("%1 %2, %3 %4").arg(kMode).arg(mode).arg(kPreset).arg(*preset);
  if (features_.has(Feature::LowPassFilter)) {
    const int level = tables_.FilterList[c]->currentIndex();
    calls.send(QStringLiteral("%1 %2").arg(kFilter).arg(level), c,
               [&] { calls::set_low_pass_filter(slot, c, level); });
    sent += QStringLiteral(", %1 %2").arg(kFilter).arg(level);
  }
  // One box on a Vorell writes 1 or 0; a Marden's three boxes write the
  // field they compose, so bits another program set stay unless changed.
  const int inversion = InversionToSend(c);
  calls.send(QStringLiteral("%1 %2").arg(kInversion).arg(inversion), c,
             [&] { calls::set_xor(slot, c, inversion); });
  sent += QStringLiteral(", %1 %2").arg(kInversion).arg(inversion);
  if (features_.has(Feature::ExternalTrigger)) {
    const int trigger_mode = tables_.ExTrigModeList[c]->currentIndex();
    calls.send(QStringLiteral("%1 %2").arg(kExTrigMode).arg(trigger_mode), c,
               [&] { calls::set_ex_trig_mode(slot, c, static_cast<unsigned char>(trigger_mode)); });
    sent += QStringLiteral(", %1 %2").arg(kExTrigMode).arg(trigger_mode);
  }
  if (features_.has(Feature::IndexLatchEnable)) {
    sent += QStringLiteral(", %1 %2").arg(kIndexLatch, controls_.index_latch_checks[c]->isChecked()
                                                           ? QStringLiteral("on")
                                                           : QStringLiteral("off"));
  }
  RebaseLive();
  // Overwrite also takes the edited marks off. A setting whose call was refused goes back to the
  // module's value, and the refusal is in the report.
  calls.add(ReadBackChannel(c, Refresh::Overwrite));
  // The count reset to the preset and the latches cleared, as read now.
  calls.add(ReadChannels(false));
  const QString latch = features_.has(Feature::ClearLatchedIndex)
                            ? tr("; count reset to the preset, latched index cleared")
                            : tr("; count reset to the preset");
  ReportOutcome(tr("Channel %1 applied: %2%3").arg(c).arg(sent, latch), command, calls.failures());
}

void PageCommands::TriggerOutputCommand(int c) {
  if (!ModuleReady() || !features_.has(Feature::TriggerOutput)) return;
  // Both numbers are taken before anything is sent. The second is not looked at while the first is
  // wrong, so one box at a time is marked and focused.
  const auto first = TakeNumber(tables_.FirstTrigBox[c], field::kFirstTrigPosition, c);
  if (!first) return;
  const auto distance = TakeNumber(tables_.DistanceBox[c], field::kTrigDistance, c);
  if (!distance) return;
  const QString command = tr("Set trigger of channel %1").arg(c);
  if (!RequireModule(command)) return;

  const int slot = selected_slot_;
  Calls calls;
  const unsigned char enable = tables_.TrigOutCheck[c]->isChecked() ? 1 : 0;
  calls.send(QStringLiteral("%1 %2").arg(kOutput).arg(enable), c,
             [&] { calls::config_trigger_out(slot, c, enable); });
  calls.send(QStringLiteral("%1 %2").arg(kFirst).arg(*first), c,
             [&] { calls::set_first_trig_position(slot, c, *first); });
  const int selector = tables_.DistanceModeList[c]->currentIndex();
  // Selector and distance reach the driver in one call, so a failure names both.
  calls.send(
      QStringLiteral("%1 %2, %3 %4").arg(kDistanceMode).arg(selector).arg(kDistance).arg(*distance),
      c, [&] { calls::set_trig_distance(slot, c, selector, *distance); });
  RebaseLive();
  calls.add(ReadBackTrigger(c, Refresh::Overwrite));
  // The next position re-armed, as read now.
  calls.add(ReadChannels(false));
  // Each arg call fills the lowest numbers still open: c takes %1, the three texts together take
  // %2 to %4, and the remaining five take %5 to %9 in turn.
  ReportOutcome(
      tr("Trigger of channel %1 set: %2 %3, %4 %5, %6 %7, %8 %9; trigger output re-armed")
          .arg(c)
          .arg(kOutput, enable != 0 ? QStringLiteral("on") : QStringLiteral("off"), kFirst)
          .arg(*first)
          .arg(kDistanceMode)
          .arg(selector)
          .arg(kDistance)
          .arg(*distance),
      command, calls.failures());
}

void PageCommands::ExternalSignalCommand() {
  if (!ModuleReady() || !features_.has(Feature::ExternalTrigger)) return;
  const int signal = ui_.ExSignalList->currentIndex();
  // The list has no choice after ShowCode met a code it does not offer. The cast below would turn
  // -1 into 255.
  if (signal < 0) return;
  if (!RequireModule(kExSignal)) return;
  Calls calls;
  const int slot = selected_slot_;
  calls.send(QStringLiteral("%1 %2").arg(kExSignal).arg(signal), -1,
             [&] { calls::set_ex_signal(slot, static_cast<unsigned char>(signal)); });
  calls.add(ReadBackSlot(Refresh::Overwrite));
  ReportOutcome(tr("%1 %2 sent for slot %3").arg(kExSignal).arg(signal).arg(slot), kExSignal,
                calls.failures());
}

// ---- Monitoring ---------------------------------------------------------------

QStringList PageCommands::ReadChannels(bool reset_first, SlotReading *reading, Display display) {
  // Reads all channels once, for a command or for Live. The values also go into reading when one
  // is given, and into the scratch entry otherwise. Refusals are returned, and the text box
  // concerned shows "--".
  if (!ModuleReady()) return {};
  const int slot = selected_slot_;
  // Taken before the first call, so the time shown is that of the start of the reading.
  const QDateTime taken = QDateTime::currentDateTimeUtc();
  Calls calls;
  ChannelReading ignored;
  // A Live reading goes to the boxes at once when the display interval has
  // passed since they last showed one, and is kept back otherwise; a
  // command's reading goes at once, and one kept back would be older.
  const bool now = display == Display::Now || !since_display_.isValid() ||
                   since_display_.elapsed() >= display_interval_.count();
  if (now) DropPendingReading();
  // A command's reading does not restart this clock, so it does not put off Live's next display.
  if (now && display == Display::Live) since_display_.start();
  // A reading, or "--" when the driver did not give one. A box is set only
  // when its text changes: setting a line edit lays out and repaints it (and
  // the group box under it) even for the same text, and while Live runs most
  // boxes keep their text from one reading to the next.
  const auto show_text = [this, now](QLineEdit *box, const QString &text) {
    if (now) {
      if (box->text() != text) box->setText(text);
      return;
    }
    // At most one text waits for a box, and the newest wins. A waiting entry is replaced even by
    // the text the box shows now, or the older one would still appear later; without an entry such
    // a text needs none.
    const auto kept = std::find_if(pending_texts_.begin(), pending_texts_.end(),
                                   [box](const auto &one) { return one.first == box; });
    if (kept != pending_texts_.end()) {
      kept->second = text;
    } else if (box->text() != text) {
      pending_texts_.emplace_back(box, text);
    }
    // A timer already running ends when the interval since the last display is over, so it is left
    // as it is.
    if (!display_timer_->isActive()) SchedulePendingReading();
  };
  const auto show = [&show_text](QLineEdit *box, const std::optional<int> &value) {
    show_text(box, value ? QString::number(*value) : kNone);
  };
  for (int c = 0; c < kChannelCount; ++c) {
    ChannelReading &out = reading != nullptr ? (*reading)[static_cast<std::size_t>(c)] : ignored;
    out.channel = c;
    if (reset_first) {
      // Reset right before the channel's own reads, so that what they give dates from after the
      // reset.
      calls.send(QStringLiteral("count reset"), c, [&] { calls::reset_encoder(slot, c); });
    }
    const auto position =
        calls.get(QStringLiteral("Position"), c, [&] { return calls::read_position(slot, c); });
    show(tables_.PositionBox[c], position ? std::optional<int>(position->position) : std::nullopt);
    out.position = position ? position->position : 0;
    out.status = position ? position->status : 0;
    // The read reports the index-latch bits with the count: no call more.
    if (features_.has(Feature::IndexLatchEnable)) {
      // The flag goes to its box at once, even when the texts of this reading are kept back.
      ShowIndexFlag(tables_.IndexFlagBox[c],
                    position ? std::optional(calls::IndexLatchStatus{
                                   (position->status & kStatusLatched) != 0 ? 1 : 0,
                                   (position->status & kStatusLatchEnabled) != 0 ? 1 : 0})
                             : std::nullopt);
    }

    out.index =
        calls.get(QStringLiteral("Index line (Z)"), c, [&] { return calls::get_index(slot, c); });
    show(tables_.IndexStatusBox[c], out.index);

    if (features_.has(Feature::IndexLatchedPosition)) {
      out.index_latched_position = calls.get(QStringLiteral("Index latched position"), c, [&] {
        return calls::read_index_latched_position(slot, c);
      });
      show(tables_.IndexLatchedBox[c], out.index_latched_position);
    }
    if (features_.has(Feature::ExternalTrigger)) {
      out.ext_trig_latched_position = calls.get(QStringLiteral("Ext. trigger latched"), c, [&] {
        return calls::read_ex_trig_latched_position(slot, c);
      });
      show(tables_.ExTrigLatchedBox[c], out.ext_trig_latched_position);
    }
    if (features_.has(Feature::TriggerOutput)) {
      out.next_position = calls.get(QStringLiteral("Next trigger position"), c,
                                    [&] { return calls::read_next_position(slot, c); });
      show(tables_.NextPositionBox[c], out.next_position);
    }
    // The three line levels at one moment, after the read-all readings.
    const auto lines = calls.get(QStringLiteral("Lines A B Z"), c,
                                 [&] { return calls::get_line_status(slot, c); });
    show_text(controls_.line_boxes[c],
              lines ? QStringLiteral("%1 %2 %3").arg(lines->a).arg(lines->b).arg(lines->z) : kNone);
    if (features_.has(Feature::Frequency)) {
      out.frequency_hz =
          calls.get(QStringLiteral("Frequency"), c, [&] { return calls::read_freq(slot, c); });
      show_text(controls_.frequency_boxes[c],
                out.frequency_hz ? FrequencyText(*out.frequency_hz) : kNone);
    }
  }
  if (now) {
    // The time goes with the texts: for a reading kept back it is shown only when
    // ShowPendingReading puts the texts in the boxes.
    read_at_ = taken;
  } else {
    pending_read_at_ = taken;
  }
  ShowReadingTime();
  return calls.failures();
}

// Tells one of three things: that Live runs and at what rate, when the readings shown were taken,
// or that nothing was read yet. Live comes first, since a single time would soon be out of date
// while it runs.
void PageCommands::ShowReadingTime() {
  QLabel *label = ui_.ReadingTimeText;
  const live::LiveMonitor &monitor = live_.monitor();
  QString text;
  QString tip;
  if (monitor.running()) {
    text = tr("live, %1/s").arg(monitor.rate());
    tip = tr("Live runs: the readings below follow the module, %1 readings a second")
              .arg(monitor.rate());
  } else if (read_at_.isValid()) {
    // The time of day of the project's notation: UTC, with milliseconds.
    text = ReadAtText(read_at_.toUTC().toString(QStringLiteral("HH:mm:ss.zzz")));
    tip = tr("The readings below were taken at %1 (UTC)").arg(StatusLine::TimeText(read_at_));
  } else {
    text = tr("not read yet");
    tip = tr("No readings of this module are shown yet: Read takes them");
  }
  // Live asks at every reading: the label is redrawn only for a change.
  if (label->text() == text) return;
  label->setText(text);
  label->setToolTip(tip);
}

// Returns the state found before the module was opened again, so the caller learns of a power-up
// even when reopening it worked. Without a check to ask, the module counts as present.
PresenceCheck::State PageCommands::LivePresence() {
  if (!presence_) return PresenceCheck::State::Present;
  const PresenceCheck::State state = presence_->check().state;
  // Opened again, which sets the module up: the next check finds it present.
  // One that no longer answers is found lost by the next reading.
  if (state == PresenceCheck::State::PoweredUp) ReopenPoweredUp();
  return state;
}

std::optional<SlotReading> PageCommands::LiveReading() {
  // One Live cycle: presence, then readings, then now and then the settings. An empty result means
  // there is no reading to use, because no module is bound, it was lost, or the body below did not
  // reach its end.
  if (!ModuleReady()) return std::nullopt;
  // A module that stopped answering or was replaced is noticed before its
  // readings are taken, without an Init. One powered up is read: Live's
  // check after the reading reports it as a module reset and opens it again.
  if (presence_) {
    const PresenceCheck::Result presence = presence_->check();
    if (presence.state != PresenceCheck::State::Present &&
        presence.state != PresenceCheck::State::PoweredUp) {
      ModuleLost(QString::fromStdString(presence.reason), QString());
      return std::nullopt;
    }
  }
  SlotReading reading{};
  bool completed = false;
  // A live cycle leaves the status line to the operator's commands, unless
  // the module's settings changed outside Quillon.
  RunGuarded(QStringLiteral("Live reading"), nullptr, [&] {
    // The refusals returned are dropped here: the boxes already show "--", and the next cycle asks
    // again.
    ReadChannels(false, &reading, Display::Live);
    // The settings followed once for every second of readings.
    if (++readings_since_follow_ >= live_.monitor().rate()) {
      // At 10 readings a second the count passes 1 to 9 without coming here; the tenth reading
      // follows the settings and starts again from 0.
      readings_since_follow_ = 0;
      QStringList changes;
      FollowModule(changes);
      if (!changes.isEmpty()) {
        Report(tr("Changed outside Quillon (seen by Live): %1")
                   .arg(changes.join(QStringLiteral("; "))));
      }
    }
    // Set as the last step, so it stays false when the body was cut short.
    completed = true;
  });
  if (!completed) return std::nullopt;
  return reading;
}

// For commands that change counts or latches. A reading still waiting was taken before the
// command, so it is dropped with the rebase, or the display timer would show it over the newer
// values.
void PageCommands::RebaseLive() {
  live_.monitor().rebase();
  DropPendingReading();
}

// A negative interval counts as 0, with which each Live reading is shown at once. A reading
// already waiting gets its timer set anew for the changed interval.
void PageCommands::set_display_interval(std::chrono::milliseconds interval) {
  display_interval_ = std::max(interval, std::chrono::milliseconds(0));
  SchedulePendingReading();
}

void PageCommands::SchedulePendingReading() {
  if (pending_texts_.empty()) return;
  const qint64 interval = display_interval_.count();
  // With an interval of 100 ms and 30 ms gone since the last display, the timer gets 70. With 130
  // gone, or with no display yet, it gets 0; the clamp keeps the time from going below that.
  const qint64 waited = since_display_.isValid() ? since_display_.elapsed() : interval;
  display_timer_->start(static_cast<int>(std::clamp<qint64>(interval - waited, 0, interval)));
}

void PageCommands::ShowPendingReading() {
  display_timer_->stop();
  if (pending_texts_.empty()) return;
  // Taken out before the boxes are set, so the list is already empty for anything that setting a
  // box may bring about.
  const std::vector<std::pair<QLineEdit *, QString>> texts = std::exchange(pending_texts_, {});
  for (const auto &[box, text] : texts) {
    if (box->text() != text) box->setText(text);
  }
  read_at_ = pending_read_at_;
  ShowReadingTime();
  // This counts as a display, so the next Live reading is kept back until a full interval has
  // passed.
  since_display_.start();
}

// Texts and timer go together: a timer left running would fire with nothing to show.
void PageCommands::DropPendingReading() {
  pending_texts_.clear();
  display_timer_->stop();
}

void PageCommands::ReadAllCommand() {
  if (!RequireModule(tr("Read"))) return;
  QStringList failures = ReadChannels(false);
  // The settings follow what the module holds now.
  QStringList changes;
  // Followed and not overwritten, unlike after a command that sends, so edits not yet sent survive
  // a Read.
  failures << FollowModule(changes);
  const QString done = tr("Read all three channels of slot %1").arg(selected_slot_);
  // The note of a change comes first: a long line is cut at its end.
  ReportOutcome(
      changes.isEmpty()
          ? done
          : tr("Changed outside Quillon: %1; %2").arg(changes.join(QStringLiteral("; ")), done),
      tr("Read"), failures);
}

void PageCommands::ResetAndReadCommand() {
  if (!RequireModule(tr("Reset all & read"))) return;
  const QStringList failures = ReadChannels(true);
  // Comes after the reading here because ReadChannels itself does the resetting; the commands that
  // send their own calls rebase before they read.
  RebaseLive();
  ReportOutcome(tr("Counters of all three channels of slot %1 reset and read").arg(selected_slot_),
                tr("Reset all & read"), failures);
}

void PageCommands::ClearLatchedIndexCommand() {
  if (!ModuleReady() || !features_.has(Feature::ClearLatchedIndex)) return;
  if (!RequireModule(tr("Clear latched index"))) return;
  const int slot = selected_slot_;
  Calls calls;
  // Each channel is cleared and read again before the next one, and a refusal on one does not keep
  // the others from being cleared.
  for (int c = 0; c < kChannelCount; ++c) {
    calls.send(QStringLiteral("latched index"), c, [&] { calls::clear_latched_index(slot, c); });
    const auto index =
        calls.get(QStringLiteral("Index line (Z)"), c, [&] { return calls::get_index(slot, c); });
    tables_.IndexStatusBox[c]->setText(index ? QString::number(*index) : kNone);
    if (features_.has(Feature::IndexLatchedPosition)) {
      const auto latched = calls.get(QStringLiteral("Index latched position"), c,
                                     [&] { return calls::read_index_latched_position(slot, c); });
      tables_.IndexLatchedBox[c]->setText(latched ? QString::number(*latched) : kNone);
    }
    if (features_.has(Feature::IndexLatchEnable)) {
      ShowIndexFlag(tables_.IndexFlagBox[c], calls.get(kIndexLatch, c, [&] {
        return calls::get_index_latch_status(slot, c);
      }));
    }
  }
  RebaseLive();
  // The count and the other readings as they are after the clear.
  calls.add(ReadChannels(false));
  ReportOutcome(tr("Latched index cleared on all three channels of slot %1").arg(slot),
                tr("Clear latched index"), calls.failures());
}

void PageCommands::ClearNextPositionCommand() {
  if (!ModuleReady() || !features_.has(Feature::TriggerOutput)) return;
  if (!RequireModule(tr("Clear next position"))) return;
  const int slot = selected_slot_;
  Calls calls;
  for (int c = 0; c < kChannelCount; ++c) {
    calls.send(QStringLiteral("next position"), c, [&] { calls::clear_next_position(slot, c); });
    const auto next = calls.get(QStringLiteral("Next trigger position"), c,
                                [&] { return calls::read_next_position(slot, c); });
    // Shown straight after the clear; ReadChannels below reads it once more along with the count.
    tables_.NextPositionBox[c]->setText(next ? QString::number(*next) : kNone);
  }
  RebaseLive();
  calls.add(ReadChannels(false));
  ReportOutcome(
      tr("Next position cleared on all three channels of slot %1 (back to the first trigger "
         "position where the output is on)")
          .arg(slot),
      tr("Clear next position"), calls.failures());
}

void PageCommands::ExitCommand() {
  QCoreApplication::quit();
}

// ---- Module state -------------------------------------------------------------

void PageCommands::ShowModuleState() {
  // The page's controls, title and menu actions are derived from features_ here, so this must run
  // after each change of features_. A control whose feature is missing gets why_not's sentence as
  // the reason.
  const auto set = [this](std::initializer_list<QWidget *> controls, Feature feature) {
    for (QWidget *control : controls) {
      marks::SetAvailable(control, features_.has(feature), features_.why_not(feature));
    }
  };
  set({ui_.ReadButton, ui_.ResetReadButton, ui_.ChannelConfigGroup, ui_.ModeList0, ui_.ModeList1,
       ui_.ModeList2, ui_.PresetBox0, ui_.PresetBox1, ui_.PresetBox2, ui_.XorCheck0, ui_.XorCheck1,
       ui_.XorCheck2, ui_.ApplyButton0, ui_.ApplyButton1, ui_.ApplyButton2},
      Feature::Counter);
  for (int c = 0; c < kChannelCount; ++c) {
    set({controls_.xor_b_checks[c], controls_.xor_z_checks[c]}, Feature::Counter);
  }
  set({ui_.TrigOutGroup,      ui_.TrigOutCheck0,     ui_.TrigOutCheck1,    ui_.TrigOutCheck2,
       ui_.FirstTrigBox0,     ui_.FirstTrigBox1,     ui_.FirstTrigBox2,    ui_.DistanceModeList0,
       ui_.DistanceModeList1, ui_.DistanceModeList2, ui_.DistanceBox0,     ui_.DistanceBox1,
       ui_.DistanceBox2,      ui_.TrigOutButton0,    ui_.TrigOutButton1,   ui_.TrigOutButton2,
       ui_.ClearNextButton,   ui_.NextPositionBox0,  ui_.NextPositionBox1, ui_.NextPositionBox2},
      Feature::TriggerOutput);
  set({ui_.FilterList0, ui_.FilterList1, ui_.FilterList2}, Feature::LowPassFilter);
  set({ui_.ExTrigModeList0, ui_.ExTrigModeList1, ui_.ExTrigModeList2, ui_.ExSignalList,
       ui_.ExTrigLatchedBox0, ui_.ExTrigLatchedBox1, ui_.ExTrigLatchedBox2},
      Feature::ExternalTrigger);
  set({ui_.IndexLatchedBox0, ui_.IndexLatchedBox1, ui_.IndexLatchedBox2},
      Feature::IndexLatchedPosition);
  set({ui_.ClearIndexButton}, Feature::ClearLatchedIndex);
  set({controls_.index_latch_checks[0], controls_.index_latch_checks[1],
       controls_.index_latch_checks[2]},
      Feature::IndexLatchEnable);
  // The index flag comes with the index-latch switch.
  const bool flag = features_.has(Feature::IndexLatchEnable);
  // With no module bound the usual reason holds; with one, the text says which modules have the
  // flag.
  const QString no_flag = !features_.generation()
                              ? features_.why_not(Feature::IndexLatchEnable)
                              : tr("No index flag on this module: %1 only")
                                    .arg(Text(feature_availability(Feature::IndexLatchEnable)));
  for (QLineEdit *box : {ui_.IndexFlagBox0, ui_.IndexFlagBox1, ui_.IndexFlagBox2}) {
    marks::SetAvailable(box, flag, no_flag);
  }
  set({controls_.frequency_boxes[0], controls_.frequency_boxes[1], controls_.frequency_boxes[2]},
      Feature::Frequency);
  const bool ready = features_.has(Feature::Counter);
  // Either action may be absent, so each is tested before use.
  if (controls_.save_action != nullptr) controls_.save_action->setEnabled(ready);
  if (controls_.load_action != nullptr) controls_.load_action->setEnabled(ready);
  live_.set_available(ready, features_.why_not(Feature::Counter));
  // No field is at hand here: this only switches between the single box and the three.
  for (int c = 0; c < kChannelCount; ++c) ShowInversion(c, std::nullopt);

  ui_.GenerationBox->setText(ready ? GenerationName(features_.generation()) : kNone);
  // Ends as "Quillon — slot 2, Marden" or "Quillon — slot 2, no module"; without a chosen slot the
  // name stands alone.
  QString title = QStringLiteral("Quillon");
  if (selected_slot_ >= 0) {
    const QString what = ready ? GenerationName(features_.generation()) : tr("no module");
    title += QStringLiteral(" \u2014 slot %1, %2").arg(selected_slot_).arg(what);
  }
  page_.setWindowTitle(title);
}

// ---- Configuration profiles -----------------------------------------------------

void PageCommands::SaveConfigurationCommand() {
  if (!ModuleReady()) return;
  const int slot = selected_slot_;
  // The path is asked for before the module is, since the module may go away while the choice is
  // open. RequireModule tests ModuleReady again, so slot_info() holds a value when it is
  // dereferenced below.
  QString path = ChoosePath(true, tr("Save the configuration of slot %1 (%2)")
                                      .arg(slot)
                                      .arg(GenerationName(features_.generation())));
  if (path.isEmpty()) {
    Report(tr("Save configuration: no file chosen; nothing was saved"));
    return;
  }
  // A profile is a JSON file, and its name says so.
  if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".json");
  if (!RequireModule(tr("Save configuration"))) return;
  std::string text;
  // The whole profile is turned into text before the file is opened, so a refusal while reading
  // leaves an existing file as it was.
  try {
    text = to_text(read_profile(*features_.slot_info()));
  } catch (const Refusal &refusal) {
    ReportError(tr("Save configuration: %1; nothing was saved").arg(Text(describe(refusal))));
    return;
  } catch (const std::exception &error) {
    ReportError(tr("Save configuration: %1; nothing was saved").arg(Text(error.what())));
    return;
  }
  // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed or
  // short write leaves an earlier file whole.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !file.commit()) {
    ReportError(tr("Save configuration: cannot write %1: %2").arg(path, file.errorString()));
    return;
  }
  Report(tr("Configuration of slot %1 saved to %2").arg(slot).arg(path));
}

void PageCommands::LoadConfigurationCommand() {
  if (!ModuleReady()) return;
  const int slot = selected_slot_;
  // ModuleReady has just made sure that there is a value. The match, the question and the applying
  // all use this one copy.
  const SlotInfo info = *features_.slot_info();
  const QString path = ChoosePath(false, tr("Load a configuration into slot %1").arg(slot));
  if (path.isEmpty()) {
    Report(tr("Load configuration: no file chosen; nothing was sent"));
    return;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    ReportError(tr("Load configuration: cannot read %1: %2; nothing was sent")
                    .arg(path, file.errorString()));
    return;
  }
  // One byte past the limit, for the reader to refuse the file as too large.
  const QByteArray bytes = file.read(static_cast<qint64>(kProfileLimits.max_bytes) + 1);
  // A read that broke off looks like a shorter file, so the error is asked for before the bytes
  // are parsed.
  if (file.error() != QFileDevice::NoError) {
    ReportError(tr("Load configuration: cannot read %1: %2; nothing was sent")
                    .arg(path, file.errorString()));
    return;
  }
  // The whole file is checked before the first driver call, as every
  // program reads a profile.
  const Checked<Profile> profile =
      parse_profile(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!profile) {
    ReportError(
        tr("Load configuration: %1: %2; nothing was sent").arg(path, Text(profile.error())));
    return;
  }
  // Tested before the question, so the operator is not asked about a profile that does not fit
  // this module.
  if (const auto why = mismatch(*profile, info)) {
    ReportError(tr("Load configuration: %1: %2; nothing was sent").arg(path, Text(*why)));
    return;
  }
  // Asked before anything is sent, with what applying resets.
  if (confirm_ &&
      !confirm_(tr("Apply the configuration?"),
                tr("Apply %1 to slot %2 (%3)?\n\n%4")
                    .arg(QFileInfo(path).fileName())
                    .arg(slot)
                    .arg(GenerationName(info.generation), Text(apply_warning(info.generation))))) {
    Report(tr("Load configuration: %1 not applied; nothing was sent").arg(path));
    return;
  }
  // Asked only now, because the module may have gone while the file was chosen and the question
  // stood open.
  if (!RequireModule(tr("Load configuration"))) return;

  QStringList failures;
  // A failure does not end the command here: the module is still read back below, so the page
  // shows what it holds after a profile that went through in part.
  try {
    apply_profile(*profile, info);
  } catch (const Refusal &refusal) {
    failures << Text(describe(refusal)) + tr(" (the settings before it were sent)");
  } catch (const std::exception &error) {
    failures << Text(error.what());
  }
  RebaseLive();
  for (int c = 0; c < kChannelCount; ++c) {
    failures << ReadBackChannel(c, Refresh::Overwrite) << ReadBackTrigger(c, Refresh::Overwrite);
  }
  failures << ReadBackSlot(Refresh::Overwrite);
  // The counts reset to their presets and the latches cleared, as read now.
  failures << ReadChannels(false);
  ReportOutcome(tr("Configuration from %1 applied to slot %2 and read back; counts reset to "
                   "their presets, latches cleared")
                    .arg(path)
                    .arg(slot),
                tr("Load configuration from %1").arg(path), failures);
}

}  // namespace quillon
