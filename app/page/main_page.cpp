#include "page/main_page.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStyle>
#include <initializer_list>

#include "live/live_panel.hpp"
#include "page/command_guard.hpp"
#include "page/text_rules.hpp"
#include "platform/loading_event.hpp"
#include "platform/page_registry.hpp"
#include "ui_MainPage.h"

namespace quillon {

namespace {

// Name of the dynamic property that keeps a control's own tooltip while a
// tooltip saying why it is disabled replaces it.
constexpr const char *kOwnToolTip = "quillonOwnToolTip";

void SetAvailable(QWidget *control, bool available, const QString &why_not) {
  control->setEnabled(available);
  control->setToolTip(available ? control->property(kOwnToolTip).toString() : why_not);
}

}  // namespace

MainPage::MainPage() : ui_(std::make_unique<Ui::MainPage>()) {
  ui_->setupUi(this);

  // Numbers line up in a fixed-width font.
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  for (QLineEdit *box : findChildren<QLineEdit *>()) box->setFont(fixed);
  for (QWidget *control : findChildren<QWidget *>()) {
    control->setProperty(kOwnToolTip, control->toolTip());
  }

  // Live monitoring sits under the page's regions; the operator drags the
  // splitter to give the plot more room.
  auto *splitter = new QSplitter(Qt::Vertical, this);
  splitter->setObjectName(QStringLiteral("LiveSplitter"));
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
  live_->set_slot_source([this] { return SelectedSlot; });

  // One handler per event, each running its command.
  auto *loading = new platform::LoadingEvent(ui_->PageRoot);
  connect(loading, &platform::LoadingEvent::loading, this, &MainPage::OnPageRootLoading);
  connect(ui_->SlotList, &QComboBox::currentIndexChanged, this,
          &MainPage::OnSlotListSelectionChanged);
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

  ShowModuleState();
}

MainPage::~MainPage() = default;

void MainPage::RunCommand(const QString &name, const std::function<void()> &command) {
  RunGuarded(name, ui_->StatusText, command);
}

void MainPage::OnPageRootLoading() {
  RunCommand(QStringLiteral("Page start"), [this] { PageStart(); });
}
void MainPage::OnSlotListSelectionChanged() {
  RunCommand(QStringLiteral("Init"), [this] { InitCommand(); });
}
void MainPage::OnExSignalListSelectionChanged() {
  RunCommand(QStringLiteral("External signal"), [this] { ExternalSignalCommand(); });
}
void MainPage::OnReadButtonClick() {
  RunCommand(QStringLiteral("Read"), [this] { ReadAllCommand(); });
}
void MainPage::OnResetReadButtonClick() {
  RunCommand(QStringLiteral("Reset and read"), [this] { ResetAndReadCommand(); });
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
  RunCommand(QStringLiteral("Trigger output of channel 0"), [this] { TriggerOutputCommand(0); });
}
void MainPage::OnTrigOutButton1Click() {
  RunCommand(QStringLiteral("Trigger output of channel 1"), [this] { TriggerOutputCommand(1); });
}
void MainPage::OnTrigOutButton2Click() {
  RunCommand(QStringLiteral("Trigger output of channel 2"), [this] { TriggerOutputCommand(2); });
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

void MainPage::SetStatus(const QString &text) {
  ui_->StatusText->setText(text);
}

void MainPage::ShowModuleState() {
  const bool ready = generation_ != ModuleGeneration::None;
  const bool marden = generation_ == ModuleGeneration::Marden;
  const QString no_module = SelectedSlot < 0
                                ? QStringLiteral("Choose a slot first")
                                : QStringLiteral("No module answered in slot %1").arg(SelectedSlot);
  const auto lacking = [&](const char *feature) {
    return ready ? QStringLiteral("A Vorell module has no %1").arg(QLatin1String(feature))
                 : no_module;
  };

  for (QWidget *control : std::initializer_list<QWidget *>{
           ui_->ReadButton, ui_->ResetReadButton, ui_->ClearIndexButton, ui_->ClearNextButton,
           ui_->ChannelConfigGroup, ui_->ModeList0, ui_->ModeList1, ui_->ModeList2, ui_->PresetBox0,
           ui_->PresetBox1, ui_->PresetBox2, ui_->XorCheck0, ui_->XorCheck1, ui_->XorCheck2,
           ui_->ApplyButton0, ui_->ApplyButton1, ui_->ApplyButton2}) {
    SetAvailable(control, ready, no_module);
  }
  for (QWidget *control : std::initializer_list<QWidget *>{
           ui_->TrigOutGroup, ui_->TrigOutCheck0, ui_->TrigOutCheck1, ui_->TrigOutCheck2,
           ui_->FirstTrigBox0, ui_->FirstTrigBox1, ui_->FirstTrigBox2, ui_->DistanceModeList0,
           ui_->DistanceModeList1, ui_->DistanceModeList2, ui_->DistanceBox0, ui_->DistanceBox1,
           ui_->DistanceBox2, ui_->TrigOutButton0, ui_->TrigOutButton1, ui_->TrigOutButton2}) {
    SetAvailable(control, marden, lacking("trigger output"));
  }
  for (QWidget *control : {ui_->FilterList0, ui_->FilterList1, ui_->FilterList2}) {
    SetAvailable(control, marden, lacking("input low-pass filter"));
  }
  for (QWidget *control : {ui_->ExTrigModeList0, ui_->ExTrigModeList1, ui_->ExTrigModeList2}) {
    SetAvailable(control, marden, lacking("external trigger"));
  }
  SetAvailable(ui_->ExSignalList, marden, lacking("external signal selection"));
  live_->set_available(ready, no_module);

  QString title = QStringLiteral("Quillon");
  if (SelectedSlot >= 0) {
    const char *what = marden ? "Marden" : ready ? "Vorell" : "no module";
    title += QStringLiteral(" \u2014 slot %1, %2").arg(SelectedSlot).arg(QLatin1String(what));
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
        box->style()->unpolish(box);
        box->style()->polish(box);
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
  box->style()->unpolish(box);
  box->style()->polish(box);
  box->setFocus(Qt::OtherFocusReason);
  box->selectAll();
  SetStatus(QStringLiteral("%1 of channel %2: '%3' %4").arg(field).arg(channel).arg(text, why));
  entry_message_shown_ = true;
  return std::nullopt;
}

void MainPage::ClearEntryMessage() {
  if (!entry_message_shown_) return;
  entry_message_shown_ = false;
  SetStatus(init_status_);
}

void RegisterPageTypes(platform::PageRegistry &registry) {
  registry.add(QString::fromLatin1(MainPage::kRuntimeClassName),
               []() -> QWidget * { return new MainPage(); });
}

}  // namespace quillon
