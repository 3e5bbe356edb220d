/*
 * Builds the operator's page from the generated Ui::MainPage and routes its events into
 * PageCommands, which carries out the commands. The constructor works in a fixed order: the
 * markup's widgets come first, then the inversion boxes, texts, live panel and menus, and only
 * then commands_, which is handed all of them. Closures made before that point capture `this` and
 * reach commands_ when they run, so none of them may be called while the constructor is still at
 * work. Commands started by the operator go through RunCommand, which turns an escaped exception
 * into a status message. A slot choice and the exit first pass SettleEdits, which can stop them
 * while edited settings are still unsent.
 */
#include "page/main_page.hpp"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "live/live_panel.hpp"
#include "page/command_guard.hpp"
#include "page/control_marks.hpp"
#include "page/field_text.hpp"
#include "platform/loading_event.hpp"
#include "platform/page_registry.hpp"
#include "quillon/driver_calls.hpp"
#include "quillon/fields.hpp"
#include "ui_MainPage.h"

#ifndef QUILLON_VERSION
// The About box wraps this macro in QStringLiteral, so a value given by the build has to be a
// quoted string literal too.
#define QUILLON_VERSION "unknown"
#endif

namespace quillon {

namespace {

// Where Debian's fonts-dejavu-core puts the fonts the page relies on.
constexpr const char *kDejaVuDir = "/usr/share/fonts/truetype/dejavu/";

// An empty result stands for each way this can fail: the file is missing, Qt cannot load it, or it
// holds no family. NumberFont and TextFont test for that and fall back to a font of the system.
QString LoadFontFamily(const char *file) {
  const QString path = QString::fromLatin1(kDejaVuDir) + QString::fromLatin1(file);
  if (!QFile::exists(path)) return {};
  const int id = QFontDatabase::addApplicationFont(path);
  if (id < 0) return {};
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  return families.isEmpty() ? QString() : families.front();
}

// A slot is chosen on purpose: the mouse wheel does not change it, and the
// arrow keys on the closed list only move to an entry, which Enter chooses
// (and leaving the list forgets). A click on an entry of the open list
// chooses it as well.
class SlotKeys : public QObject {
 public:
  // The list is the filter's parent and so deletes it. The constructor does not install the
  // filter; the caller does that with installEventFilter.
  SlotKeys(QComboBox *list, std::function<void(int)> choose)
      : QObject(list), list_(list), choose_(std::move(choose)) {}

 protected:
  // Returning true swallows the event before the combo box sees it. The open list is a widget of
  // its own, so its wheel and key events do not come through here.
  bool eventFilter(QObject *watched, QEvent *event) override {
    switch (event->type()) {
      case QEvent::Wheel:
        return true;
      case QEvent::KeyPress:
        return Key(*static_cast<QKeyEvent *>(event));
      case QEvent::FocusOut:
        // A move that Enter did not confirm is undone here. setCurrentIndex does not emit
        // activated, so going back chooses no slot.
        if (moved_) {
          moved_ = false;
          list_->setCurrentIndex(back_);
        }
        break;
      default:
        break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  // True means the key is used up here; false lets the combo box handle it as usual.
  bool Key(const QKeyEvent &key) {
    // Combinations with Alt or Ctrl keep their usual meaning; Alt+Down, for instance, still opens
    // the list.
    if (key.modifiers() & (Qt::AltModifier | Qt::ControlModifier)) return false;
    int step = 0;
    switch (key.key()) {
      case Qt::Key_Up:
      case Qt::Key_Left:
        step = -1;
        break;
      case Qt::Key_Down:
      case Qt::Key_Right:
        step = 1;
        break;
      case Qt::Key_PageUp:
      case Qt::Key_Home:
        // A step of the whole count passes the end from wherever it starts, and the clamp below
        // cuts it back. With 4 entries and entry 2 shown, Home gives 2 - 4 = -2, cut to 0, and End
        // gives 2 + 4 = 6, cut to 3.
        step = -list_->count();
        break;
      case Qt::Key_PageDown:
      case Qt::Key_End:
        step = list_->count();
        break;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        // Cleared before choosing, because the choice can open a question box that takes the
        // focus. With moved_ still set, the FocusOut case would then put the list back to the old
        // entry. Enter without a move chooses the shown entry again.
        moved_ = false;
        choose_(list_->currentIndex());
        return true;
      // Space is let through, so it still opens the list, and so are keys without printable text,
      // such as Tab and Escape.
      default:
        // Typing a letter would jump to an entry and choose it.
        return !key.text().isEmpty() && key.text().at(0).isPrint() && key.key() != Qt::Key_Space;
    }
    // Only the first of several moves records the entry to return to; later moves must not
    // overwrite it with an entry that was merely passed.
    if (!moved_) back_ = list_->currentIndex();
    const int to = std::clamp(list_->currentIndex() + step, 0, list_->count() - 1);
    {
      // Listeners to currentIndexChanged hear nothing of a move, since it is not a choice yet.
      const QSignalBlocker quiet(list_);
      list_->setCurrentIndex(to);
    }
    // Coming back to the start counts as not moved: from entry 2, Down gives 3 and sets moved_,
    // and Up gives 2 and clears it, so leaving the list has nothing to undo.
    moved_ = to != back_;
    return true;
  }

  QComboBox *list_;
  std::function<void(int)> choose_;
  // While this is true, the list shows an entry other than back_ that was not chosen. back_ has a
  // meaning only during that time.
  bool moved_ = false;
  int back_ = -1;
};

}  // namespace

// The static loads the file once per process, and a failed load is remembered as well. The size is
// read from the application's font at each call, so numbers and text come out in the same point
// size.
QFont MainPage::NumberFont() {
  static const QString family = LoadFontFamily("DejaVuSansMono.ttf");
  if (family.isEmpty()) return QFontDatabase::systemFont(QFontDatabase::FixedFont);
  QFont font(family);
  font.setStyleHint(QFont::TypeWriter);
  font.setPointSizeF(QApplication::font().pointSizeF());
  return font;
}

QFont MainPage::TextFont() {
  static const QString family = LoadFontFamily("DejaVuSans.ttf");
  if (family.isEmpty()) return QApplication::font();
  QFont font(family);
  font.setPointSizeF(QApplication::font().pointSizeF());
  return font;
}

MainPage::MainPage() : ui_(std::make_unique<Ui::MainPage>()) {
  // The page's own fonts, set before the markup's style sheet is applied so
  // that every control inherits them.
  setFont(TextFont());
  ui_->setupUi(this);

  // Position k in each table is channel k. DescribeSettings reads index_latch_checks_, so the
  // tables have to be filled before it runs.
  frequency_boxes_ = {ui_->FrequencyBox0, ui_->FrequencyBox1, ui_->FrequencyBox2};
  line_boxes_ = {ui_->LineLevelsBox0, ui_->LineLevelsBox1, ui_->LineLevelsBox2};
  index_latch_checks_ = {ui_->IndexLatchCheck0, ui_->IndexLatchCheck1, ui_->IndexLatchCheck2};
  ui_->SlotList->installEventFilter(
      new SlotKeys(ui_->SlotList, [this](int index) { ChooseSlot(index); }));
  // Has to come before PageCommands is built and before WatchEdits searches for check boxes, as
  // both need the B and Z boxes to exist.
  AddInversionBits();
  DescribeSettings();
  marks::KeepOwnToolTips(this);

  ArrangeRegions();
  BuildMenus();

  PageCommands::Controls controls;
  controls.frequency_boxes = frequency_boxes_;
  controls.line_boxes = line_boxes_;
  controls.index_latch_checks = index_latch_checks_;
  controls.xor_b_checks = xor_b_checks_;
  controls.xor_z_checks = xor_z_checks_;
  controls.save_action = save_action_;
  controls.load_action = load_action_;
  // The two closures go through ChoosePath and Confirm instead of copying choose_path_ and
  // confirm_, so a chooser or confirmer set after construction still takes effect.
  commands_ = new PageCommands(
      *this, *ui_, *live_, controls,
      [this](bool save, const QString &title) { return ChoosePath(save, title); },
      [this](const QString &title, const QString &body) { return Confirm(title, body); });
  // The export of the live record is in the messages as well.
  connect(live_, &live::LivePanel::exported, this, [this](const QString &text, bool error) {
    if (error) {
      commands_->ReportError(text);
    } else {
      commands_->Report(text);
    }
  });
  // The live panel was created earlier, in ArrangeRegions. Its monitor can get its sources only
  // now that commands_ is there to answer them.
  live_->monitor().set_source([this] { return commands_->LiveReading(); });
  live_->monitor().set_presence([this] { return commands_->LivePresence(); });
  WatchEdits();

  // Every control gets the page's font itself, since the style sheet's
  // rules would otherwise start again from the platform's; numbers line up
  // in a fixed-width font.
  const QFont text = TextFont();
  const QFont fixed = NumberFont();
  for (QWidget *control : findChildren<QWidget *>()) {
    // Only line edits can count as number boxes. The null test comes first because the cast gives
    // null for labels, lists and buttons, which all get the text font, as does everything in the
    // live panel.
    auto *box = qobject_cast<QLineEdit *>(control);
    const bool number = box != nullptr && box != ui_->GenerationBox && box != ui_->LibDateBox &&
                        !live_->isAncestorOf(box);
    control->setFont(number ? fixed : text);
  }

  // One handler per event, each running its command.
  auto *loading = new platform::LoadingEvent(ui_->PageRoot);
  connect(loading, &platform::LoadingEvent::loading, this, &MainPage::OnPageRootLoading);
  // activated comes only from the operator's choice, and also when the entry already shown is
  // chosen again. currentIndexChanged would miss that second case and would react to the page's
  // own setCurrentIndex calls.
  connect(ui_->SlotList, &QComboBox::activated, this, &MainPage::OnSlotListActivated);
  // Focus that leaves a control as it is disabled (a command found the
  // module gone) goes to the slot list, never on to Exit or a command
  // that a key press would then run.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
    // A null `now` means that the focus left the program, and a null `old` that it came back;
    // neither is a control losing focus because it was disabled.
    if (old == nullptr || now == nullptr || old->isEnabled() || !isAncestorOf(old)) return;
    // isAncestorOf is false for widgets in another window, so focus that went to a dialog is left
    // there.
    if (now != ui_->SlotList && isAncestorOf(now)) ui_->SlotList->setFocus(Qt::OtherFocusReason);
  });
  // Unlike activated, this signal also follows changes made by code. Code that fills or sets this
  // list has to block its signals, or the External signal command runs.
  connect(ui_->ExSignalList, &QComboBox::currentIndexChanged, this,
          &MainPage::OnExSignalListSelectionChanged);
  connect(ui_->ReadButton, &QPushButton::clicked, this, &MainPage::OnReadButtonClick);
  connect(ui_->ResetReadButton, &QPushButton::clicked, this, &MainPage::OnResetReadButtonClick);
  connect(ui_->ClearIndexButton, &QPushButton::clicked, this, &MainPage::OnClearIndexButtonClick);
  connect(ui_->ClearNextButton, &QPushButton::clicked, this, &MainPage::OnClearNextButtonClick);
  connect(ui_->ExitButton, &QPushButton::clicked, this, &MainPage::OnExitButtonClick);
  connect(ui_->TrigOutButton0, &QPushButton::clicked, this, &MainPage::OnTrigOutButton0Click);
  connect(ui_->TrigOutButton1, &QPushButton::clicked, this, &MainPage::OnTrigOutButton1Click);
  connect(ui_->TrigOutButton2, &QPushButton::clicked, this, &MainPage::OnTrigOutButton2Click);
  connect(ui_->ApplyButton0, &QPushButton::clicked, this, &MainPage::OnApplyButton0Click);
  connect(ui_->ApplyButton1, &QPushButton::clicked, this, &MainPage::OnApplyButton1Click);
  connect(ui_->ApplyButton2, &QPushButton::clicked, this, &MainPage::OnApplyButton2Click);
  connect(ui_->MessagesButton, &QPushButton::clicked, this, &MainPage::ShowHistory);
  connect(ui_->StatusText, &StatusLine::historyRequested, this, &MainPage::ShowHistory);

  commands_->ClearReadings();
  commands_->ClearSettings();
  commands_->ShowModuleState();
}

// Defined here because the unique_ptr needs the complete Ui::MainPage to delete it, and the header
// only declares that class.
MainPage::~MainPage() = default;

// Works from one table that pairs each field with its label and controls. The label gets the
// field's title, each control a tooltip for its channel, and each combo box its entries. It is
// meant to run once, since the availability note is appended to the tooltip a label already has.
void MainPage::DescribeSettings() {
  struct Shown {
    const Field &field;
    QLabel *label;
    // One per channel, or the slot's one; the inversion boxes' tooltips
    // follow the generation (PageCommands::ShowInversion).
    std::vector<QWidget *> controls;
  };
  // The order inside each list of controls matters: position k becomes the channel number in the
  // tooltip, so two controls swapped here would each name the other's channel.
  const std::vector<Shown> settings{
      {field::kMode, ui_->modeListLabel, {ui_->ModeList0, ui_->ModeList1, ui_->ModeList2}},
      {field::kXor, ui_->xorCheckLabel, {}},
      {field::kPreset, ui_->presetBoxLabel, {ui_->PresetBox0, ui_->PresetBox1, ui_->PresetBox2}},
      {field::kFilter,
       ui_->filterListLabel,
       {ui_->FilterList0, ui_->FilterList1, ui_->FilterList2}},
      {field::kExtTrigMode,
       ui_->exTrigModeListLabel,
       {ui_->ExTrigModeList0, ui_->ExTrigModeList1, ui_->ExTrigModeList2}},
      {field::kTriggerOut,
       ui_->trigOutCheckLabel,
       {ui_->TrigOutCheck0, ui_->TrigOutCheck1, ui_->TrigOutCheck2}},
      {field::kFirstTrigPosition,
       ui_->firstTrigBoxLabel,
       {ui_->FirstTrigBox0, ui_->FirstTrigBox1, ui_->FirstTrigBox2}},
      {field::kTrigDistance,
       ui_->distanceBoxLabel,
       {ui_->DistanceBox0, ui_->DistanceBox1, ui_->DistanceBox2}},
      {field::kDistanceSelector,
       ui_->distanceModeListLabel,
       {ui_->DistanceModeList0, ui_->DistanceModeList1, ui_->DistanceModeList2}},
      {field::kIndexLatchEnable,
       ui_->indexLatchCheckLabel,
       {index_latch_checks_[0], index_latch_checks_[1], index_latch_checks_[2]}},
      {field::kExtSignal, ui_->exSignalLabel, {ui_->ExSignalList}},
  };
  // Puts the availability in brackets behind the existing tooltip: "T" becomes "T (Marden only)"
  // for a feature described that way. Labels of the Counter feature stay as they are.
  const auto with_availability = [](QLabel *label, Feature feature) {
    if (feature == Feature::Counter) return;
    label->setToolTip(QStringLiteral("%1 (%2)").arg(
        label->toolTip(), QString::fromStdString(feature_availability(feature))));
  };
  for (const Shown &one : settings) {
    one.label->setText(FieldTitle(one.field));
    // A label without a tooltip is left alone; otherwise the bracketed note would stand there with
    // nothing before it.
    if (!one.label->toolTip().isEmpty()) with_availability(one.label, one.field.feature);
    // A field with a slot_member belongs to the slot as a whole, and -1 tells FieldToolTip to name
    // the slot in place of a channel.
    const bool slot_wide = one.field.slot_member != nullptr;
    for (std::size_t k = 0; k < one.controls.size(); ++k) {
      QWidget *control = one.controls[k];
      control->setToolTip(FieldToolTip(one.field, slot_wide ? -1 : static_cast<int>(k)));
      auto *list = qobject_cast<QComboBox *>(control);
      // Check boxes and line edits are finished once they have their tooltip; only combo boxes
      // have entries to fill.
      if (list == nullptr) continue;
      // Entry k is code k; nothing is chosen before a read-back.
      const QStringList entries = FieldEntries(one.field);
      {
        // Adding entries to an empty combo box makes entry 0 current. The index is set back to -1
        // below, and the blocker keeps listeners from hearing of either change.
        const QSignalBlocker quiet(list);
        list->clear();
        list->addItems(entries);
        for (int e = 0; e < entries.size(); ++e) list->setItemData(e, entries[e], Qt::ToolTipRole);
        list->setCurrentIndex(-1);
      }
      // The list keeps the width of its column; its open list shows each
      // entry whole.
      list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
      list->setMinimumContentsLength(4);
      int widest = 0;
      for (const QString &entry : entries) {
        widest = std::max(widest, list->fontMetrics().horizontalAdvance(entry));
      }
      // The open list is as wide as its longest entry plus four average characters: with a longest
      // entry of 200 pixels and an average of 7, the minimum is 228.
      list->view()->setMinimumWidth(widest + 4 * list->fontMetrics().averageCharWidth());
    }
  }
  // Monitoring rows that only some modules show.
  with_availability(ui_->indexFlagBoxLabel, Feature::IndexLatchEnable);
  with_availability(ui_->frequencyBoxLabel, Feature::Frequency);

  // The buttons name the settings they send.
  const PerChannel<QPushButton> apply{ui_->ApplyButton0, ui_->ApplyButton1, ui_->ApplyButton2};
  const PerChannel<QPushButton> trigger{ui_->TrigOutButton0, ui_->TrigOutButton1,
                                        ui_->TrigOutButton2};
  // The names come from the table's setting groups, so a field added to a group appears in these
  // tooltips without a change here.
  const QString counter = FieldTitles(fields_of(SettingGroup::Counter));
  const QString trigger_settings = FieldTitles(fields_of(SettingGroup::Trigger));
  for (int c = 0; c < kChannelCount; ++c) {
    apply[static_cast<std::size_t>(c)]->setToolTip(
        tr("Sends %1 of channel %2 (those the module has). This resets the channel's count to "
           "its preset and clears its latched index")
            .arg(counter)
            .arg(c));
    trigger[static_cast<std::size_t>(c)]->setToolTip(
        tr("Sends %1 of channel %2; this re-arms its trigger output").arg(trigger_settings).arg(c));
  }
}

// Wraps each channel's existing box in a row and adds boxes B and Z beside it. Both are created
// hidden and kept in xor_b_checks_ and xor_z_checks_, indexed by channel, for PageCommands.
void MainPage::AddInversionBits() {
  const PerChannel<QCheckBox> a_checks{ui_->XorCheck0, ui_->XorCheck1, ui_->XorCheck2};
  for (int c = 0; c < kChannelCount; ++c) {
    QCheckBox *a = a_checks[static_cast<std::size_t>(c)];
    // The row takes the box's place among its siblings, so that the page's
    // controls keep the markup's order.
    QWidget *next = nullptr;
    // This is a reference to the parent's live child list, so the search has to finish before the
    // row is created. The row is appended at the end and would otherwise be taken for the next
    // sibling when the box was the last one.
    const QObjectList &siblings = a->parentWidget()->children();
    for (qsizetype k = siblings.indexOf(a) + 1; k < siblings.size() && next == nullptr; ++k) {
      if (siblings[k]->isWidgetType()) next = static_cast<QWidget *>(siblings[k]);
    }
    auto *row = new QWidget(a->parentWidget());
    row->setObjectName(QStringLiteral("XorBits%1").arg(c));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    // Three boxes in the room of one: little space beside each mark.
    row->setStyleSheet(QStringLiteral("QCheckBox { spacing: 1px; }"));
    // replaceWidget hands back the layout item that held the box, and the caller owns it. The
    // delete frees that item, not the check box, which moves into the row below.
    delete ui_->channelConfigLayout->replaceWidget(a, row);
    // stackUnder also moves the row to just before `next` among its siblings. Without a next
    // widget the row is already in the right place, at the end.
    if (next != nullptr) row->stackUnder(next);
    auto *b = new QCheckBox(tr("B"), row);
    b->setObjectName(QStringLiteral("XorCheckB%1").arg(c));
    auto *z = new QCheckBox(tr("Z"), row);
    z->setObjectName(QStringLiteral("XorCheckZ%1").arg(c));
    layout->addWidget(a);
    layout->addWidget(b);
    layout->addWidget(z);
    layout->addStretch(1);
    // An explicit hide lasts when the parent is shown, so the boxes do not appear along with the
    // page.
    b->hide();
    z->hide();
    xor_b_checks_[static_cast<std::size_t>(c)] = b;
    xor_z_checks_[static_cast<std::size_t>(c)] = z;
    // New widgets join the end of the tab chain; these calls bring B and Z directly behind the
    // channel's first box.
    QWidget::setTabOrder(a, b);
    QWidget::setTabOrder(b, z);
  }
}

// An empty result means the operator cancelled. Only a path accepted in the dialog updates
// file_folder_; a chooser that replaces the dialog leaves it untouched.
QString MainPage::ChoosePath(bool save, const QString &title) {
  if (choose_path_) return choose_path_(save, title);
  const QString filter = tr("Configuration profiles (*.json);;All files (*)");
  const QString folder = file_folder_.isEmpty() ? QDir::homePath() : file_folder_;
  QFileDialog dialog(this, title, folder, filter);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // A name typed without a suffix gets this one: "bench" is returned as "bench.json", while
  // "bench.txt" stays as typed.
  dialog.setDefaultSuffix(QStringLiteral("json"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  QString path = dialog.selectedFiles().front();
  file_folder_ = QFileInfo(path).absolutePath();
  return path;
}

// Cancel is the default button, so pressing Enter by habit does not confirm the step.
bool MainPage::Confirm(const QString &title, const QString &body) {
  if (confirm_) return confirm_(title, body);
  return QMessageBox::question(this, title, body, QMessageBox::Apply | QMessageBox::Cancel,
                               QMessageBox::Cancel) == QMessageBox::Apply;
}

const StatusLine *MainPage::status() const {
  return ui_->StatusText;
}

// Moves the markup's groups into a tab widget, and the page root into a splitter above the live
// panel. live_ is created here, so this has to run before the constructor passes *live_ to
// PageCommands.
void MainPage::ArrangeRegions() {
  // Monitoring beside the settings, which share one place as two tabs; live
  // monitoring under them takes whatever room the window has beyond that.
  ui_->pageLayout->removeWidget(ui_->TrigOutGroup);
  ui_->pageLayout->removeWidget(ui_->ChannelConfigGroup);
  auto *tabs = new QTabWidget(ui_->PageRoot);
  tabs->setObjectName(QStringLiteral("SettingsTabs"));
  tabs->addTab(ui_->TrigOutGroup, tr("&Trigger output"));
  tabs->insertTab(0, ui_->ChannelConfigGroup, tr("C&onfiguration"));
  // This call is needed because inserting a tab in front of the current one moves the current
  // index along. Trigger output was current at 0 and is at 1 after the insertion, so Configuration
  // has to be selected explicitly.
  tabs->setCurrentIndex(0);
  tabs->setDocumentMode(true);
  for (QGroupBox *group : {ui_->TrigOutGroup, ui_->ChannelConfigGroup}) {
    group->setTitle(QString());
    group->setFlat(true);
  }
  ui_->pageLayout->addWidget(ui_->MonitorGroup, 1, 0);
  ui_->pageLayout->addWidget(tabs, 1, 1);
  ui_->pageLayout->setRowStretch(2, 0);
  ui_->pageLayout->setColumnStretch(0, 1);
  // Rows keep to the top of their regions.
  ui_->monitorLayout->setRowStretch(10, 1);
  ui_->trigOutLayout->setRowStretch(6, 1);
  ui_->pageLayout->setColumnStretch(1, 1);
  ui_->pageLayout->setContentsMargins(0, 0, 0, 0);
  ui_->pageLayout->setVerticalSpacing(4);
  ui_->mainPageLayout->setContentsMargins(6, 4, 6, 6);

  auto *splitter = new QSplitter(Qt::Vertical, this);
  splitter->setObjectName(QStringLiteral("PageSplitter"));
  ui_->mainPageLayout->removeWidget(ui_->PageRoot);
  splitter->addWidget(ui_->PageRoot);
  live_ = new live::LivePanel(splitter);
  splitter->addWidget(live_);
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  // Neither part can be dragged down to nothing, so the settings and the live panel both stay
  // reachable.
  splitter->setChildrenCollapsible(false);
  ui_->mainPageLayout->addWidget(splitter, 0, 0);
  // The label is looked up by its object name. If the live panel has no label of that name, the
  // tooltip is simply left out.
  if (auto *skipped = live_->findChild<QLabel *>(QStringLiteral("SkippedCyclesText"))) {
    skipped->setToolTip(
        tr("Skipped readings: readings left out because the one before took "
           "longer than the rate allows; the readings taken stay evenly spaced"));
  }
  // commands_ is still null at this point. The closure reads it at each call, so the panel may ask
  // for the slot only after the constructor has built PageCommands.
  live_->set_slot_source([this] { return commands_->selected_slot(); });

  // Tab order of what the markup does not place: the commands, the tab bar
  // of the settings, the shown tab's settings, then the live controls
  // (which also answer to Alt+L, Alt+R, Alt+P and Alt+X).
  QWidget::setTabOrder(ui_->SlotList, ui_->MessagesButton);
  // Each setTabOrder call places its second widget directly after its first, so the chain has to
  // be built from front to back.
  QWidget::setTabOrder(ui_->MessagesButton, ui_->ReadButton);
  QWidget::setTabOrder(ui_->ExitButton, tabs);
  // The latch box of channel c follows the external trigger list of the same channel, which keeps
  // the keyboard within one channel before it goes on.
  for (int c = 0; c < kChannelCount; ++c) {
    QWidget *before = c == 0   ? ui_->ExTrigModeList0
                      : c == 1 ? ui_->ExTrigModeList1
                               : ui_->ExTrigModeList2;
    QWidget::setTabOrder(before, index_latch_checks_[c]);
  }
}

// Creates save_action_ and load_action_, which the constructor hands to PageCommands afterwards,
// so it has to run before that object is built.
void MainPage::BuildMenus() {
  menu_bar_ = new QMenuBar(this);
  menu_bar_->setObjectName(QStringLiteral("MenuBar"));
  ui_->mainPageLayout->setMenuBar(menu_bar_);

  QMenu *file = menu_bar_->addMenu(tr("&File"));
  file->setObjectName(QStringLiteral("FileMenu"));
  save_action_ = file->addAction(tr("&Save configuration\u2026"));
  save_action_->setObjectName(QStringLiteral("SaveConfigurationAction"));
  save_action_->setShortcut(QKeySequence::Save);
  load_action_ = file->addAction(tr("&Load configuration\u2026"));
  load_action_->setObjectName(QStringLiteral("LoadConfigurationAction"));
  load_action_->setShortcut(QKeySequence::Open);
  file->addSeparator();
  QAction *exit = file->addAction(tr("E&xit"));
  exit->setObjectName(QStringLiteral("ExitAction"));
  exit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Shares the Exit button's handler, so leaving through the menu also asks about unsent edits
  // first.
  connect(exit, &QAction::triggered, this, &MainPage::OnExitButtonClick);
  connect(save_action_, &QAction::triggered, this, [this] {
    RunCommand(QStringLiteral("Save configuration"),
               [this] { commands_->SaveConfigurationCommand(); });
  });
  connect(load_action_, &QAction::triggered, this, [this] {
    RunCommand(QStringLiteral("Load configuration"),
               [this] { commands_->LoadConfigurationCommand(); });
  });
  // A QMenu does not show the tooltips of its actions unless this is set, and the two texts below
  // would go unseen.
  file->setToolTipsVisible(true);
  save_action_->setToolTip(
      tr("Saves every setting of the slot's three channels and of the slot "
         "as one JSON profile; changes nothing on the module"));
  load_action_->setToolTip(
      tr("Checks a JSON profile, then applies every setting in it: this "
         "resets the counts to their presets and clears the latches"));

  // Further views of the program add their entries here.
  view_menu_ = menu_bar_->addMenu(tr("&View"));
  view_menu_->setObjectName(QStringLiteral("ViewMenu"));
  QAction *messages = view_menu_->addAction(tr("&Messages\u2026"));
  messages->setObjectName(QStringLiteral("MessagesAction"));
  connect(messages, &QAction::triggered, this, &MainPage::ShowHistory);

  QMenu *help = menu_bar_->addMenu(tr("&Help"));
  help->setObjectName(QStringLiteral("HelpMenu"));
  QAction *about = help->addAction(tr("&About Quillon"));
  about->setObjectName(QStringLiteral("AboutAction"));
  connect(about, &QAction::triggered, this, &MainPage::ShowAbout);
}

// The dialog is built at the first call and kept; closing it only hides it, so history_ stays
// valid. The list is filled afresh at each call, and messages that arrive while it is open appear
// the next time it is asked for.
void MainPage::ShowHistory() {
  if (history_ == nullptr) {
    history_ = new QDialog(this);
    history_->setObjectName(QStringLiteral("MessageHistory"));
    history_->setFont(font());
    history_->setWindowTitle(tr("Quillon \u2014 last %1 messages").arg(StatusLine::kHistory));
    auto *list = new QListWidget(history_);
    list->setObjectName(QStringLiteral("MessageHistoryList"));
    list->setWordWrap(true);
    list->setTextElideMode(Qt::ElideNone);
    list->setFont(NumberFont());
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, history_);
    // A Close button has the reject role, so its click arrives as rejected, not accepted.
    connect(buttons, &QDialogButtonBox::rejected, history_, &QDialog::close);
    auto *layout = new QVBoxLayout(history_);
    layout->addWidget(list);
    layout->addWidget(buttons);
    history_->resize(760, 420);
  }
  auto *list = history_->findChild<QListWidget *>(QStringLiteral("MessageHistoryList"));
  list->clear();
  // Newest first.
  const auto &messages = ui_->StatusText->history();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // An item built with the list as its parent adds itself to it and is owned by it, so the
    // clear() above also deletes the items of the last showing.
    auto *item = new QListWidgetItem(StatusLine::Line(*it), list);
    if (it->severity == StatusLine::Severity::Error) item->setForeground(QColor(0xb7, 0x1c, 0x1c));
  }
  history_->show();
  history_->raise();
  history_->activateWindow();
}

// Built once like the message history, but its text is not refreshed: the library's version and
// date are those read at the first opening.
void MainPage::ShowAbout() {
  if (about_ == nullptr) {
    about_ = new QDialog(this);
    about_->setObjectName(QStringLiteral("AboutDialog"));
    about_->setFont(font());
    about_->setWindowTitle(tr("About Quillon"));
    const QString date = QString::fromStdString(calls::lib_date());
    // Going through 16 bits first avoids sign extension. If the call returned the negative 16-bit
    // value with the bits 8102, a direct cast to unsigned would show ffff8102 instead of 8102.
    const auto library = static_cast<unsigned>(static_cast<std::uint16_t>(calls::lib_version()));
    // All five values are filled in by a single arg call, so a percent sign and digit inside one
    // of them is not taken for a placeholder. %4 is the Qt running now, %5 the one the program was
    // compiled with.
    auto *text = new QLabel(
        tr("<b>Quillon</b> %1<br>Operator program for the three-channel encoder counter "
           "module.<br><br>Driver library: version 0x%2 (hexadecimal), built %3<br>Qt: %4 "
           "(built with %5)")
            .arg(QStringLiteral(QUILLON_VERSION), QString::number(library, 16), date,
                 QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR)),
        about_);
    text->setObjectName(QStringLiteral("AboutText"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, about_);
    connect(buttons, &QDialogButtonBox::rejected, about_, &QDialog::close);
    auto *layout = new QVBoxLayout(about_);
    layout->addWidget(text);
    layout->addWidget(buttons);
  }
  about_->show();
  about_->raise();
  about_->activateWindow();
}

// The command has finished when this returns, which SettleEdits relies on when it reads the status
// afterwards. A false from RunGuarded becomes an error naming the command, and the handler returns
// to Qt's event loop normally.
void MainPage::RunCommand(const QString &name, const std::function<void()> &command) {
  if (!RunGuarded(name, nullptr, command)) {
    commands_->ReportError(tr("%1 stopped by an unexpected error").arg(name));
  }
}

void MainPage::OnPageRootLoading() {
  RunCommand(QStringLiteral("Page start"), [this] { commands_->PageStart(); });
}
void MainPage::OnSlotListActivated(int index) {
  ChooseSlot(index);
}

// An index outside the list is ignored before any question is asked. Edits are settled while
// selected_slot() still names the old slot, since they belong to that one.
void MainPage::ChooseSlot(int index) {
  if (index < 0 || index >= ui_->SlotList->count()) return;
  if (!SettleEdits(tr("before the slot is chosen"))) {
    // The list shows the bound slot again.
    const QSignalBlocker quiet(ui_->SlotList);
    // A mouse choice has already moved the list to the new entry by now, so staying means setting
    // it back; before the first choice that is -1, no entry at all.
    ui_->SlotList->setCurrentIndex(commands_->selected_slot());
    return;
  }
  {
    const QSignalBlocker quiet(ui_->SlotList);
    // InitCommand takes no index: the choice reaches it only through the entry the list shows, so
    // the list has to be set first.
    ui_->SlotList->setCurrentIndex(index);
  }
  RunCommand(QStringLiteral("Init"), [this] { commands_->InitCommand(); });
}

// Returns true when the caller may go on: nothing was unsent, all of it was sent, or the operator
// discards it.
bool MainPage::SettleEdits(const QString &before) {
  // A copy, taken before anything is sent: the loops below walk through it while the commands
  // change what is still unsent.
  const PageCommands::UnsentEdits unsent = commands_->Unsent();
  if (unsent.empty()) return true;
  const int slot = commands_->selected_slot();
  // `before` has to complete the sentence: for slot 2 and "before the slot is chosen" it reads
  // "Apply them to slot 2 before the slot is chosen, discard them, or stay?"
  const QString question =
      tr("Settings of slot %1 were edited but not sent. Apply them to slot %1 %2, discard "
         "them, or stay?")
          .arg(slot)
          .arg(before);
  EditChoice choice = EditChoice::Stay;
  if (ask_edits_) {
    choice = ask_edits_(question);
  } else {
    QMessageBox box(QMessageBox::Question, tr("Edited settings"), question, QMessageBox::NoButton,
                    this);
    QPushButton *apply = box.addButton(tr("&Apply"), QMessageBox::AcceptRole);
    QPushButton *discard = box.addButton(tr("&Discard"), QMessageBox::DestructiveRole);
    QPushButton *stay = box.addButton(tr("&Stay"), QMessageBox::RejectRole);
    // Enter and Escape keep the edits where they are: sending resets counts.
    box.setDefaultButton(stay);
    box.setEscapeButton(stay);
    box.exec();
    // Everything other than a click on Apply or Discard counts as Stay, closing the box included.
    choice = box.clickedButton() == apply     ? EditChoice::Apply
             : box.clickedButton() == discard ? EditChoice::Discard
                                              : EditChoice::Stay;
  }
  switch (choice) {
    case EditChoice::Stay:
      commands_->Report(tr("Slot %1 kept: its edited settings are not sent yet").arg(slot));
      return false;
    case EditChoice::Apply: {
      QStringList refused;
      // The command's outcome is read from the status line, so this has to run straight after each
      // command, before the next one's message takes its place.
      const auto note_refusal = [&] {
        if (ui_->StatusText->severity() == StatusLine::Severity::Error) {
          refused << ui_->StatusText->message();
        }
      };
      for (const int c : unsent.configuration) {
        RunCommand(tr("Apply of channel %1").arg(c),
                   [this, c] { commands_->ChannelConfigurationCommand(c); });
        note_refusal();
      }
      for (const int c : unsent.trigger) {
        RunCommand(tr("Set trigger of channel %1").arg(c),
                   [this, c] { commands_->TriggerOutputCommand(c); });
        note_refusal();
      }
      // An edit the page could not take is still there: nothing goes on
      // until the operator corrects or discards it.
      if (commands_->Unsent().empty()) return true;
      // What is still unsent decides the result; `refused` only supplies the wording. Refusals
      // from two channels appear joined by "; ", and without a recorded one the text points to the
      // marked controls.
      commands_->ReportError(
          tr("Slot %1 kept: Apply refused its edited settings (%2); correct them, or discard "
             "them when asked again")
              .arg(slot)
              .arg(refused.isEmpty() ? tr("see the marked controls")
                                     : refused.join(QStringLiteral("; "))));
      return false;
    }
    // Nothing is cleared here. The edits are dropped by what the caller does next: a slot choice
    // reads the settings back over them, and an exit ends the page.
    case EditChoice::Discard:
      break;
  }
  return true;
}
void MainPage::OnExSignalListSelectionChanged() {
  RunCommand(QStringLiteral("External signal"), [this] { commands_->ExternalSignalCommand(); });
}
void MainPage::OnReadButtonClick() {
  RunCommand(QStringLiteral("Read"), [this] { commands_->ReadAllCommand(); });
}
void MainPage::OnResetReadButtonClick() {
  RunCommand(QStringLiteral("Reset all & read"), [this] { commands_->ResetAndReadCommand(); });
}
void MainPage::OnClearIndexButtonClick() {
  RunCommand(QStringLiteral("Clear latched index"),
             [this] { commands_->ClearLatchedIndexCommand(); });
}
void MainPage::OnClearNextButtonClick() {
  RunCommand(QStringLiteral("Clear next position"),
             [this] { commands_->ClearNextPositionCommand(); });
}
void MainPage::OnExitButtonClick() {
  // Staying, or an edit that Apply refused, keeps the program running.
  if (!SettleEdits(tr("before Quillon ends"))) return;
  RunCommand(QStringLiteral("Exit"), [this] { commands_->ExitCommand(); });
}
// The name passed along appears in RunCommand's error, as in "Set trigger of channel 0 stopped by
// an unexpected error", so it should name the same channel as the command's argument.
void MainPage::OnTrigOutButton0Click() {
  RunCommand(QStringLiteral("Set trigger of channel 0"),
             [this] { commands_->TriggerOutputCommand(0); });
}
void MainPage::OnTrigOutButton1Click() {
  RunCommand(QStringLiteral("Set trigger of channel 1"),
             [this] { commands_->TriggerOutputCommand(1); });
}
void MainPage::OnTrigOutButton2Click() {
  RunCommand(QStringLiteral("Set trigger of channel 2"),
             [this] { commands_->TriggerOutputCommand(2); });
}
void MainPage::OnApplyButton0Click() {
  RunCommand(QStringLiteral("Apply of channel 0"),
             [this] { commands_->ChannelConfigurationCommand(0); });
}
void MainPage::OnApplyButton1Click() {
  RunCommand(QStringLiteral("Apply of channel 1"),
             [this] { commands_->ChannelConfigurationCommand(1); });
}
void MainPage::OnApplyButton2Click() {
  RunCommand(QStringLiteral("Apply of channel 2"),
             [this] { commands_->ChannelConfigurationCommand(2); });
}

// Listens only to signals that come from the operator: activated, textEdited and clicked stay
// silent when code calls setCurrentIndex, setText or setChecked. Values the page writes itself
// therefore do not count as edits.
void MainPage::WatchEdits() {
  for (QComboBox *list : findChildren<QComboBox *>()) {
    // The slot list and the external signal list run commands of their own when changed, so they
    // never hold an unsent edit.
    if (list == ui_->SlotList || list == ui_->ExSignalList || live_->isAncestorOf(list)) continue;
    connect(list, &QComboBox::activated, this, [this, list] { commands_->ControlEdited(list); });
  }
  for (QLineEdit *box : findChildren<QLineEdit *>()) {
    // The read-only state is checked once, at construction; a box made editable later would not be
    // watched.
    if (box->isReadOnly() || live_->isAncestorOf(box)) continue;
    connect(box, &QLineEdit::textEdited, this, [this, box] { commands_->ControlEdited(box); });
  }
  for (QCheckBox *check : findChildren<QCheckBox *>()) {
    if (live_->isAncestorOf(check)) continue;
    connect(check, &QCheckBox::clicked, this, [this, check] { commands_->ControlEdited(check); });
  }
}

void RegisterPageTypes(platform::PageRegistry &registry) {
  // The page is registered under the same name that its class info carries, and each call of the
  // factory builds a new page without a parent.
  registry.add(QString::fromLatin1(MainPage::kRuntimeClassName),
               []() -> QWidget * { return new MainPage(); });
}

}  // namespace quillon
