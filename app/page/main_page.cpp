#include "page/main_page.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <initializer_list>
#include <utility>

#include "live/live_panel.hpp"
#include "page/command_guard.hpp"
#include "page/text_rules.hpp"
#include "platform/loading_event.hpp"
#include "platform/page_registry.hpp"
#include "quillon/presence.hpp"
#include "ui_MainPage.h"
#include "zuk_Vorell_UWP_x64.h"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "unknown"
#endif

namespace quillon {

namespace {

// Dynamic properties of the page's controls: the control's own tooltip, the
// reason it is disabled, and whether the operator edited it since it was
// last sent or read back.
constexpr const char *kOwnToolTip = "quillonOwnToolTip";
constexpr const char *kWhyNot = "quillonWhyNot";
constexpr const char *kEdited = "edited";

// Where Debian's fonts-dejavu-core puts the fonts the page relies on.
constexpr const char *kDejaVuDir = "/usr/share/fonts/truetype/dejavu/";

QString LoadFontFamily(const char *file) {
  const QString path = QString::fromLatin1(kDejaVuDir) + QString::fromLatin1(file);
  if (!QFile::exists(path)) return {};
  const int id = QFontDatabase::addApplicationFont(path);
  if (id < 0) return {};
  const QStringList families = QFontDatabase::applicationFontFamilies(id);
  return families.isEmpty() ? QString() : families.front();
}

void Repolish(QWidget *control) {
  control->style()->unpolish(control);
  control->style()->polish(control);
  control->update();
}

// Keeps the mouse wheel from changing the slot: a slot is chosen on purpose.
class WheelBlocker : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Wheel) return true;
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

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

  for (QWidget *control : findChildren<QWidget *>()) {
    control->setProperty(kOwnToolTip, control->toolTip());
  }
  frequency_boxes_ = {ui_->FrequencyBox0, ui_->FrequencyBox1, ui_->FrequencyBox2};
  line_boxes_ = {ui_->LineLevelsBox0, ui_->LineLevelsBox1, ui_->LineLevelsBox2};
  index_latch_checks_ = {ui_->IndexLatchCheck0, ui_->IndexLatchCheck1, ui_->IndexLatchCheck2};
  ui_->SlotList->installEventFilter(new WheelBlocker(ui_->SlotList));

  ArrangeRegions();
  BuildMenus();
  WatchEdits();

  // Every control gets the page's font itself, since the style sheet's
  // rules would otherwise start again from the platform's; numbers line up
  // in a fixed-width font.
  const QFont text = TextFont();
  const QFont fixed = NumberFont();
  for (QWidget *control : findChildren<QWidget *>()) {
    auto *box = qobject_cast<QLineEdit *>(control);
    const bool number = box != nullptr && box != ui_->GenerationBox && box != ui_->LibDateBox &&
                        !live_->isAncestorOf(box);
    control->setFont(number ? fixed : text);
  }

  // One handler per event, each running its command.
  auto *loading = new platform::LoadingEvent(ui_->PageRoot);
  connect(loading, &platform::LoadingEvent::loading, this, &MainPage::OnPageRootLoading);
  connect(ui_->SlotList, &QComboBox::currentIndexChanged, this,
          &MainPage::OnSlotListSelectionChanged);
  connect(ui_->SlotList, &QComboBox::activated, this, &MainPage::OnSlotListActivated);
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

  ClearReadings();
  ClearSettings();
  ShowModuleState();
}

MainPage::~MainPage() = default;

QString MainPage::ChoosePath(bool save, const QString &title) {
  if (choose_path_) return choose_path_(save, title);
  const QString filter = tr("Configuration profiles (*.json);;All files (*)");
  return save ? QFileDialog::getSaveFileName(this, title, QString(), filter)
              : QFileDialog::getOpenFileName(this, title, QString(), filter);
}

const StatusLine *MainPage::status() const {
  return ui_->StatusText;
}

void MainPage::ArrangeRegions() {
  // Monitoring beside the settings, which share one place as two tabs; live
  // monitoring under them takes whatever room the window has beyond that.
  ui_->pageLayout->removeWidget(ui_->TrigOutGroup);
  ui_->pageLayout->removeWidget(ui_->ChannelConfigGroup);
  auto *tabs = new QTabWidget(ui_->PageRoot);
  tabs->setObjectName(QStringLiteral("SettingsTabs"));
  tabs->addTab(ui_->TrigOutGroup, tr("&Trigger output"));
  tabs->insertTab(0, ui_->ChannelConfigGroup, tr("C&onfiguration"));
  tabs->setCurrentIndex(0);
  tabs->setDocumentMode(true);
  // Tab goes from the commands to the shown settings; the tabs themselves
  // answer to their Alt shortcuts.
  tabs->setFocusPolicy(Qt::NoFocus);
  for (QGroupBox *group : {ui_->TrigOutGroup, ui_->ChannelConfigGroup}) {
    group->setTitle(QString());
    group->setFlat(true);
  }
  ui_->pageLayout->addWidget(ui_->MonitorGroup, 1, 0);
  ui_->pageLayout->addWidget(tabs, 1, 1);
  ui_->pageLayout->setRowStretch(2, 0);
  ui_->pageLayout->setColumnStretch(0, 1);
  // Rows keep to the top of their regions.
  ui_->monitorLayout->setRowStretch(9, 1);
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
  splitter->setChildrenCollapsible(false);
  ui_->mainPageLayout->addWidget(splitter, 0, 0);
  // Tab keeps to the page's own controls; the live controls answer to their
  // shortcuts (Alt+L, Alt+R, Alt+P, Alt+X) and to the mouse.
  for (QWidget *control : live_->findChildren<QWidget *>()) {
    if (control->focusPolicy() & Qt::TabFocus) control->setFocusPolicy(Qt::ClickFocus);
  }
  live_->monitor().set_source([this] { return LiveReading(); });
  if (auto *skipped = live_->findChild<QLabel *>(QStringLiteral("SkippedCyclesText"))) {
    skipped->setToolTip(
        tr("Skipped readings: readings left out because the one before took "
           "longer than the rate allows; the readings taken stay evenly spaced"));
  }
  live_->set_slot_source([this] { return SelectedSlot; });

  // Tab order of what the markup does not place.
  QWidget::setTabOrder(ui_->SlotList, ui_->MessagesButton);
  QWidget::setTabOrder(ui_->MessagesButton, ui_->ReadButton);
  for (int c = 0; c < kChannelCount; ++c) {
    QWidget *before = c == 0   ? ui_->ExTrigModeList0
                      : c == 1 ? ui_->ExTrigModeList1
                               : ui_->ExTrigModeList2;
    QWidget::setTabOrder(before, index_latch_checks_[c]);
  }
}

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
  connect(exit, &QAction::triggered, this, &MainPage::OnExitButtonClick);
  connect(save_action_, &QAction::triggered, this, [this] {
    RunCommand(QStringLiteral("Save configuration"), [this] { SaveConfigurationCommand(); });
  });
  connect(load_action_, &QAction::triggered, this, [this] {
    RunCommand(QStringLiteral("Load configuration"), [this] { LoadConfigurationCommand(); });
  });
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
    auto *item = new QListWidgetItem(StatusLine::Line(*it), list);
    if (it->severity == StatusLine::Severity::Error) item->setForeground(QColor(0xb7, 0x1c, 0x1c));
  }
  history_->show();
  history_->raise();
  history_->activateWindow();
}

void MainPage::ShowAbout() {
  if (about_ == nullptr) {
    about_ = new QDialog(this);
    about_->setObjectName(QStringLiteral("AboutDialog"));
    about_->setFont(font());
    about_->setWindowTitle(tr("About Quillon"));
    char date[20] = {};
    zuk_Vorell_GetLibDate(date);
    const auto library =
        static_cast<unsigned>(static_cast<std::uint16_t>(zuk_Vorell_GetLibVersion()));
    auto *text = new QLabel(
        tr("<b>Quillon</b> %1<br>Operator program for the three-channel encoder counter "
           "module.<br><br>Driver library: version 0x%2 (hexadecimal), built %3<br>Qt: %4 "
           "(built with %5)")
            .arg(QStringLiteral(QUILLON_VERSION), QString::number(library, 16),
                 QString::fromLatin1(date), QString::fromLatin1(qVersion()),
                 QStringLiteral(QT_VERSION_STR)),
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

void MainPage::RunCommand(const QString &name, const std::function<void()> &command) {
  if (!RunGuarded(name, nullptr, command)) {
    ReportError(tr("%1 stopped by an unexpected error").arg(name));
  }
}

void MainPage::OnPageRootLoading() {
  RunCommand(QStringLiteral("Page start"), [this] { PageStart(); });
}
void MainPage::OnSlotListSelectionChanged() {
  // The choice that changed the slot is not taken as a second one.
  slot_just_changed_ = true;
  QTimer::singleShot(0, this, [this] { slot_just_changed_ = false; });
  RunCommand(QStringLiteral("Init"), [this] { InitCommand(); });
}
void MainPage::OnSlotListActivated(int index) {
  if (std::exchange(slot_just_changed_, false)) return;
  if (index != SelectedSlot || ModuleReady()) return;
  RunCommand(QStringLiteral("Init"), [this] { InitCommand(); });
}
void MainPage::OnExSignalListSelectionChanged() {
  RunCommand(QStringLiteral("External signal"), [this] { ExternalSignalCommand(); });
}
void MainPage::OnReadButtonClick() {
  RunCommand(QStringLiteral("Read"), [this] { ReadAllCommand(); });
}
void MainPage::OnResetReadButtonClick() {
  RunCommand(QStringLiteral("Reset all & read"), [this] { ResetAndReadCommand(); });
}
void MainPage::OnClearIndexButtonClick() {
  RunCommand(QStringLiteral("Clear latched index"), [this] { ClearLatchedIndexCommand(); });
}
void MainPage::OnClearNextButtonClick() {
  RunCommand(QStringLiteral("Clear next position"), [this] { ClearNextPositionCommand(); });
}
void MainPage::OnExitButtonClick() {
  RunCommand(QStringLiteral("Exit"), [this] { ExitCommand(); });
}
void MainPage::OnTrigOutButton0Click() {
  RunCommand(QStringLiteral("Set trigger of channel 0"), [this] { TriggerOutputCommand(0); });
}
void MainPage::OnTrigOutButton1Click() {
  RunCommand(QStringLiteral("Set trigger of channel 1"), [this] { TriggerOutputCommand(1); });
}
void MainPage::OnTrigOutButton2Click() {
  RunCommand(QStringLiteral("Set trigger of channel 2"), [this] { TriggerOutputCommand(2); });
}
void MainPage::OnApplyButton0Click() {
  RunCommand(QStringLiteral("Apply of channel 0"), [this] { ChannelConfigurationCommand(0); });
}
void MainPage::OnApplyButton1Click() {
  RunCommand(QStringLiteral("Apply of channel 1"), [this] { ChannelConfigurationCommand(1); });
}
void MainPage::OnApplyButton2Click() {
  RunCommand(QStringLiteral("Apply of channel 2"), [this] { ChannelConfigurationCommand(2); });
}

void MainPage::Report(const QString &text) {
  ui_->StatusText->post(text, StatusLine::Severity::Info);
}

void MainPage::ReportError(const QString &text) {
  ui_->StatusText->post(text, StatusLine::Severity::Error);
}

void MainPage::ReportOutcome(const QString &done, const QString &command,
                             const QStringList &failures) {
  if (failures.isEmpty()) {
    Report(done);
  } else {
    ReportError(command + QStringLiteral(": ") + failures.join(QStringLiteral("; ")));
  }
}

void MainPage::RefreshToolTip(QWidget *control) {
  if (!control->isEnabled() && !control->property(kWhyNot).toString().isEmpty()) {
    control->setToolTip(control->property(kWhyNot).toString());
    return;
  }
  QString tip = control->property(kOwnToolTip).toString();
  if (control->property(kEdited).toBool()) {
    tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) +
           tr("Edited: not sent to the module until Apply or Set trigger");
  }
  control->setToolTip(tip);
}

void MainPage::SetAvailable(QWidget *control, bool available, const QString &why_not) {
  control->setEnabled(available);
  control->setProperty(kWhyNot, available ? QString() : why_not);
  RefreshToolTip(control);
}

void MainPage::MarkEdited(QWidget *control, bool edited) {
  if (control->property(kEdited).toBool() == edited) return;
  control->setProperty(kEdited, edited);
  Repolish(control);
  RefreshToolTip(control);
}

void MainPage::WatchEdits() {
  for (QComboBox *list : findChildren<QComboBox *>()) {
    if (list == ui_->SlotList || list == ui_->ExSignalList || live_->isAncestorOf(list)) continue;
    connect(list, &QComboBox::activated, this, [this, list] { MarkEdited(list, true); });
  }
  for (QLineEdit *box : findChildren<QLineEdit *>()) {
    if (box->isReadOnly() || live_->isAncestorOf(box)) continue;
    connect(box, &QLineEdit::textEdited, this, [this, box] { MarkEdited(box, true); });
  }
  for (QCheckBox *check : findChildren<QCheckBox *>()) {
    if (live_->isAncestorOf(check)) continue;
    connect(check, &QCheckBox::clicked, this, [this, check] { MarkEdited(check, true); });
  }
}

void MainPage::ShowModuleState() {
  const auto set = [this](std::initializer_list<QWidget *> controls, Feature feature) {
    for (QWidget *control : controls) {
      SetAvailable(control, features_.has(feature), features_.why_not(feature));
    }
  };
  set({ui_->ReadButton, ui_->ResetReadButton, ui_->ChannelConfigGroup, ui_->ModeList0,
       ui_->ModeList1, ui_->ModeList2, ui_->PresetBox0, ui_->PresetBox1, ui_->PresetBox2,
       ui_->XorCheck0, ui_->XorCheck1, ui_->XorCheck2, ui_->ApplyButton0, ui_->ApplyButton1,
       ui_->ApplyButton2},
      Feature::Counter);
  set({ui_->TrigOutGroup,      ui_->TrigOutCheck0,     ui_->TrigOutCheck1,
       ui_->TrigOutCheck2,     ui_->FirstTrigBox0,     ui_->FirstTrigBox1,
       ui_->FirstTrigBox2,     ui_->DistanceModeList0, ui_->DistanceModeList1,
       ui_->DistanceModeList2, ui_->DistanceBox0,      ui_->DistanceBox1,
       ui_->DistanceBox2,      ui_->TrigOutButton0,    ui_->TrigOutButton1,
       ui_->TrigOutButton2,    ui_->ClearNextButton,   ui_->NextPositionBox0,
       ui_->NextPositionBox1,  ui_->NextPositionBox2},
      Feature::TriggerOutput);
  set({ui_->FilterList0, ui_->FilterList1, ui_->FilterList2}, Feature::LowPassFilter);
  set({ui_->ExTrigModeList0, ui_->ExTrigModeList1, ui_->ExTrigModeList2, ui_->ExSignalList,
       ui_->ExTrigLatchedBox0, ui_->ExTrigLatchedBox1, ui_->ExTrigLatchedBox2},
      Feature::ExternalTrigger);
  set({ui_->IndexLatchedBox0, ui_->IndexLatchedBox1, ui_->IndexLatchedBox2},
      Feature::IndexLatchedPosition);
  set({ui_->ClearIndexButton}, Feature::ClearLatchedIndex);
  set({ui_->IndexLatchCheck0, ui_->IndexLatchCheck1, ui_->IndexLatchCheck2},
      Feature::IndexLatchEnable);
  set({ui_->FrequencyBox0, ui_->FrequencyBox1, ui_->FrequencyBox2}, Feature::Frequency);
  const bool ready = features_.has(Feature::Counter);
  save_action_->setEnabled(ready);
  load_action_->setEnabled(ready);
  live_->set_available(ready, features_.why_not(Feature::Counter));

  ui_->GenerationBox->setText(ready ? GenerationName(features_.generation())
                                    : QStringLiteral("--"));
  QString title = QStringLiteral("Quillon");
  if (SelectedSlot >= 0) {
    const QString what =
        ready ? GenerationName(features_.generation()) : QStringLiteral("no module");
    title += QStringLiteral(" \u2014 slot %1, %2").arg(SelectedSlot).arg(what);
  }
  setWindowTitle(title);
}

std::optional<std::int32_t> MainPage::TakeNumber(QLineEdit *box, const QString &field, int channel,
                                                 std::int64_t min, std::int64_t max) {
  const QString text = box->text();
  QString why;
  try {
    const std::int32_t value = ParseDecimal(text);
    if (value >= min && value <= max) {
      if (box->property("invalid").toBool()) {
        box->setProperty("invalid", false);
        Repolish(box);
      }
      return value;
    }
    why = QStringLiteral("is out of range (%1 to %2)").arg(min).arg(max);
  } catch (const ParseError &error) {
    why = error.reason() == ParseError::Reason::OutOfRange
              ? QStringLiteral("is out of range (%1 to %2)").arg(min).arg(max)
              : QStringLiteral("is not a whole number");
  }
  box->setProperty("invalid", true);
  Repolish(box);
  box->setFocus(Qt::OtherFocusReason);
  box->selectAll();
  ReportError(QStringLiteral("%1 of channel %2: '%3' %4; nothing was sent")
                  .arg(field)
                  .arg(channel)
                  .arg(text, why));
  return std::nullopt;
}

void RegisterPageTypes(platform::PageRegistry &registry) {
  registry.add(QString::fromLatin1(MainPage::kRuntimeClassName),
               []() -> QWidget * { return new MainPage(); });
}

}  // namespace quillon
