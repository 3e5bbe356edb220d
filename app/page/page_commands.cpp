// The operator's commands. Each addresses the module in SelectedSlot and
// reaches per-channel controls only through the channel control tables.
// Every command ends with one message in the status line: what was done, or
// which driver call failed for which channel.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <cstdio>
#include <limits>
#include <string>

#include "live/live_panel.hpp"
#include "page/command_guard.hpp"
#include "page/main_page.hpp"
#include "page/text_rules.hpp"
#include "quillon/presence.hpp"
#include "ui_MainPage.h"
#include "zuk_Vorell_UWP_x64.h"

namespace quillon {

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// The module keeps 24 bits of a trigger distance.
constexpr std::int64_t kDistanceMax = 0xFFFFFF;

const QString kNone = QStringLiteral("--");

// The words the page's labels use for each setting.
const QString kMode = QStringLiteral("Counting mode");
const QString kPreset = QStringLiteral("Preset");
const QString kFilter = QStringLiteral("Low-pass filter");
const QString kInversion = QStringLiteral("Signal inversion");
const QString kExTrigMode = QStringLiteral("External trigger mode");
const QString kIndexLatch = QStringLiteral("Index latch");
const QString kOutput = QStringLiteral("Output");
const QString kFirst = QStringLiteral("First trigger position");
const QString kDistanceMode = QStringLiteral("Distance mode");
const QString kDistance = QStringLiteral("Trigger distance");
const QString kExSignal = QStringLiteral("External signal");

// Collects the driver calls of a command that did not go through.
class Calls {
 public:
  // True when the driver carried out the call (a result of 0 or more).
  bool check(int result, const char *function, const QString &what, int channel = -1) {
    if (result >= 0) return true;
    const QString verdict =
        result == ZUK_REJECTED ? QStringLiteral("refused") : QStringLiteral("failed");
    QString line =
        QStringLiteral("the driver %1 %2 (%3)").arg(verdict, QString::fromLatin1(function), what);
    if (channel >= 0) line += QStringLiteral(" for channel %1").arg(channel);
    failures_ << line;
    return false;
  }
  void add(const QStringList &more) { failures_ << more; }
  const QStringList &failures() const { return failures_; }

 private:
  QStringList failures_;
};

// Formats a number with printf rules into a 20-byte buffer and makes the
// display text from it.
QString FormatHex(const char *format, std::int32_t value) {
  char c_str[20] = {};
  std::snprintf(c_str, sizeof c_str, format, static_cast<unsigned>(value));
  const std::string s_str = c_str;
  return ToDisplayText(s_str.c_str());
}

// A list shows the entry of the code, or nothing for a code it does not
// offer; a read-back never runs the list's command.
void ShowCode(QComboBox *list, int code) {
  const QSignalBlocker quiet(list);
  list->setCurrentIndex(code >= 0 && code < list->count() ? code : -1);
}

void ShowNothing(QComboBox *list) {
  ShowCode(list, -1);
}

QString FrequencyText(float hertz) {
  return QString::number(static_cast<double>(hertz), 'f', 1);
}

}  // namespace

bool MainPage::ModuleReady() const {
  return tables_.filled && features_.has(Feature::Counter) && SelectedSlot >= 0 &&
         SelectedSlot < kSlotCount;
}

void MainPage::PageStart() {
  if (tables_.filled) return;

  const std::int32_t lib_version = zuk_Vorell_GetLibVersion();
  ui_->LibVersionBox->setText(FormatHex("%x", lib_version));

  char ldc_str[20] = {};
  zuk_Vorell_GetLibDate(ldc_str);
  const std::string lds_str = ldc_str;
  ui_->LibDateBox->setText(ToDisplayText(lds_str.c_str()));

  tables_.ModeList = {ui_->ModeList0, ui_->ModeList1, ui_->ModeList2};
  tables_.PresetBox = {ui_->PresetBox0, ui_->PresetBox1, ui_->PresetBox2};
  tables_.XorCheck = {ui_->XorCheck0, ui_->XorCheck1, ui_->XorCheck2};
  tables_.FilterList = {ui_->FilterList0, ui_->FilterList1, ui_->FilterList2};
  tables_.ExTrigModeList = {ui_->ExTrigModeList0, ui_->ExTrigModeList1, ui_->ExTrigModeList2};
  tables_.TrigOutCheck = {ui_->TrigOutCheck0, ui_->TrigOutCheck1, ui_->TrigOutCheck2};
  tables_.FirstTrigBox = {ui_->FirstTrigBox0, ui_->FirstTrigBox1, ui_->FirstTrigBox2};
  tables_.DistanceModeList = {ui_->DistanceModeList0, ui_->DistanceModeList1,
                              ui_->DistanceModeList2};
  tables_.DistanceBox = {ui_->DistanceBox0, ui_->DistanceBox1, ui_->DistanceBox2};
  tables_.PositionBox = {ui_->PositionBox0, ui_->PositionBox1, ui_->PositionBox2};
  tables_.IndexStatusBox = {ui_->IndexStatusBox0, ui_->IndexStatusBox1, ui_->IndexStatusBox2};
  tables_.IndexLatchedBox = {ui_->IndexLatchedBox0, ui_->IndexLatchedBox1, ui_->IndexLatchedBox2};
  tables_.NextPositionBox = {ui_->NextPositionBox0, ui_->NextPositionBox1, ui_->NextPositionBox2};
  tables_.ExTrigLatchedBox = {ui_->ExTrigLatchedBox0, ui_->ExTrigLatchedBox1,
                              ui_->ExTrigLatchedBox2};
  tables_.filled = true;
  Report(tr("Choose the slot of the counter module"));
}

void MainPage::ClearReadings() {
  for (QLineEdit *box : findChildren<QLineEdit *>()) {
    if (box->isReadOnly() && box != ui_->LibVersionBox && box != ui_->LibDateBox &&
        box->parentWidget() != nullptr && !live_->isAncestorOf(box)) {
      box->setText(kNone);
    }
  }
}

void MainPage::ClearSettings() {
  const auto blank = [this](QWidget *control) {
    if (auto *list = qobject_cast<QComboBox *>(control)) ShowNothing(list);
    if (auto *box = qobject_cast<QLineEdit *>(control)) box->clear();
    if (auto *check = qobject_cast<QCheckBox *>(control)) {
      const QSignalBlocker quiet(check);
      check->setChecked(false);
    }
    MarkEdited(control, false);
  };
  for (QWidget *control : ui_->ChannelConfigGroup->findChildren<QWidget *>()) {
    if (qobject_cast<QLabel *>(control) == nullptr) blank(control);
  }
  for (QWidget *control : ui_->TrigOutGroup->findChildren<QWidget *>()) {
    if (qobject_cast<QLabel *>(control) == nullptr) blank(control);
  }
  for (QCheckBox *check : {ui_->XorCheck0, ui_->XorCheck1, ui_->XorCheck2}) {
    check->setText(tr("Invert"));
  }
}

void MainPage::InitCommand() {
  // Live monitoring belongs to the slot it started on.
  const bool was_live = live_->monitor().running();
  live_->stop(QString());

  // Set before the driver is asked, so it holds the chosen slot also when no
  // module answers there.
  SelectedSlot = ui_->SlotList->currentIndex();
  features_ = ModuleFeatures(ModuleGeneration::None, 0, SelectedSlot);
  presence_.reset();
  // Nothing shown belongs to the slot chosen before.
  ClearReadings();
  ClearSettings();
  if (!tables_.filled || SelectedSlot < 0 || SelectedSlot >= kSlotCount) {
    ShowModuleState();
    return;
  }

  if (zuk_Vorell_Init(SelectedSlot) != 0) {
    ui_->FirmwareVersionBox->setText(kNone);
    ShowModuleState();
    ReportError(tr("Init Failed!! No module answered in slot %1").arg(SelectedSlot));
    if (was_live) {
      live_->show_message(tr("Live stopped: Init failed in slot %1").arg(SelectedSlot));
    }
    return;
  }
  if (was_live) {
    live_->show_message(tr("Live stopped: slot changed to %1").arg(SelectedSlot));
  }

  const std::int32_t firmware = zuk_Vorell_GetFirmwareVersion(SelectedSlot);
  ui_->FirmwareVersionBox->setText(FormatHex("%X", firmware));

  int Xor = 0;
  for (int c = 0; c < kChannelCount; ++c) {
    zuk_Vorell_GetXOR(SelectedSlot, c, &Xor);
    tables_.XorCheck[c]->setChecked(Xor != 0);
  }

  // Only a Marden has a low-pass filter; reading it changes nothing.
  int level = 0;
  const ModuleGeneration generation = zuk_Vorell_GetLowPassFilter(SelectedSlot, 0, &level) == ZUK_OK
                                          ? ModuleGeneration::Marden
                                          : ModuleGeneration::Vorell;
  features_ = ModuleFeatures(generation, firmware, SelectedSlot);
  presence_ = std::make_unique<PresenceCheck>(SlotInfo{
      SelectedSlot,
      generation == ModuleGeneration::Marden ? Generation::Marden : Generation::Vorell, firmware});
  ShowModuleState();

  Calls calls;
  for (int c = 0; c < kChannelCount; ++c) {
    calls.add(ReadBackChannel(c));
    calls.add(ReadBackTrigger(c));
  }
  calls.add(ReadBackSlot());
  const QString found = tr("Init OK!! Slot %1 holds a %2, firmware 0x%3; its settings are shown")
                            .arg(SelectedSlot)
                            .arg(GenerationName(generation), FormatHex("%X", firmware));
  ReportOutcome(found, tr("Init OK!! Slot %1, but reading its settings back").arg(SelectedSlot),
                calls.failures());
}

QStringList MainPage::ReadBackChannel(int c) {
  Calls calls;
  if (!ModuleReady()) return {};
  const int slot = SelectedSlot;

  int mode = -1;
  if (calls.check(zuk_Vorell_GetMode(slot, c, &mode), "zuk_Vorell_GetMode", kMode, c)) {
    ShowCode(tables_.ModeList[c], mode);
  } else {
    ShowNothing(tables_.ModeList[c]);
  }
  MarkEdited(tables_.ModeList[c], false);

  int inversion = 0;
  QCheckBox *xor_check = tables_.XorCheck[c];
  if (calls.check(zuk_Vorell_GetXOR(slot, c, &inversion), "zuk_Vorell_GetXOR", kInversion, c)) {
    xor_check->setChecked(inversion != 0);
    if (features_.generation() == ModuleGeneration::Marden) {
      // Three bits on the module, one box on the page.
      xor_check->setText(tr("field %1").arg(inversion));
      xor_check->setProperty(
          "quillonOwnToolTip",
          tr("Signal inversion of channel %1. The module's 3-bit inversion field reads %2; "
             "Apply writes 1 when the box is checked, 0 when not")
              .arg(c)
              .arg(inversion));
    } else {
      xor_check->setText(tr("Invert"));
      xor_check->setProperty("quillonOwnToolTip",
                             tr("Signal inversion of channel %1; Apply writes 1 when checked, "
                                "0 when not")
                                 .arg(c));
    }
  } else {
    xor_check->setChecked(false);
  }
  MarkEdited(xor_check, false);
  RefreshToolTip(xor_check);

  int preset = 0;
  if (calls.check(zuk_Vorell_GetPresetValue(slot, c, &preset), "zuk_Vorell_GetPresetValue", kPreset,
                  c)) {
    tables_.PresetBox[c]->setText(QString::number(preset));
  } else {
    tables_.PresetBox[c]->clear();
  }
  MarkEdited(tables_.PresetBox[c], false);

  ShowNothing(tables_.FilterList[c]);
  if (features_.has(Feature::LowPassFilter)) {
    int level = -1;
    if (calls.check(zuk_Vorell_GetLowPassFilter(slot, c, &level), "zuk_Vorell_GetLowPassFilter",
                    kFilter, c)) {
      ShowCode(tables_.FilterList[c], level);
    }
  }
  MarkEdited(tables_.FilterList[c], false);

  ShowNothing(tables_.ExTrigModeList[c]);
  if (features_.has(Feature::ExternalTrigger)) {
    unsigned char trigger_mode = 0;
    if (calls.check(zuk_Vorell_GetExTrigMode(slot, c, &trigger_mode), "zuk_Vorell_GetExTrigMode",
                    kExTrigMode, c)) {
      ShowCode(tables_.ExTrigModeList[c], trigger_mode);
    }
  }
  MarkEdited(tables_.ExTrigModeList[c], false);

  QCheckBox *latch = index_latch_checks_[c];
  latch->setChecked(false);
  if (features_.has(Feature::IndexLatchEnable)) {
    int latched = 0;
    int enabled = 0;
    if (calls.check(zuk_Vorell_GetIndexLatchStatus(slot, c, &latched, &enabled),
                    "zuk_Vorell_GetIndexLatchStatus", kIndexLatch, c)) {
      latch->setChecked(enabled != 0);
    }
  }
  MarkEdited(latch, false);
  return calls.failures();
}

QStringList MainPage::ReadBackTrigger(int c) {
  Calls calls;
  if (!ModuleReady()) return {};
  const int slot = SelectedSlot;
  tables_.TrigOutCheck[c]->setChecked(false);
  tables_.FirstTrigBox[c]->clear();
  ShowNothing(tables_.DistanceModeList[c]);
  tables_.DistanceBox[c]->clear();
  if (features_.has(Feature::TriggerOutput)) {
    unsigned char enable = 0;
    if (calls.check(zuk_Vorell_GetTriggerOutConfig(slot, c, &enable),
                    "zuk_Vorell_GetTriggerOutConfig", kOutput, c)) {
      tables_.TrigOutCheck[c]->setChecked(enable != 0);
    }
    int first = 0;
    if (calls.check(zuk_Vorell_GetFirstTrigPosition(slot, c, &first),
                    "zuk_Vorell_GetFirstTrigPosition", kFirst, c)) {
      tables_.FirstTrigBox[c]->setText(QString::number(first));
    }
    int selector = -1;
    int distance = 0;
    if (calls.check(zuk_Vorell_GetTrigDistance(slot, c, &selector, &distance),
                    "zuk_Vorell_GetTrigDistance", kDistance, c)) {
      ShowCode(tables_.DistanceModeList[c], selector);
      tables_.DistanceBox[c]->setText(QString::number(distance));
    }
  }
  for (QWidget *control :
       std::initializer_list<QWidget *>{tables_.TrigOutCheck[c], tables_.FirstTrigBox[c],
                                        tables_.DistanceModeList[c], tables_.DistanceBox[c]}) {
    MarkEdited(control, false);
  }
  return calls.failures();
}

QStringList MainPage::ReadBackSlot() {
  Calls calls;
  if (!ModuleReady()) return {};
  ShowNothing(ui_->ExSignalList);
  if (features_.has(Feature::ExternalTrigger)) {
    unsigned char signal = 0;
    if (calls.check(zuk_Vorell_GetExSignal(SelectedSlot, &signal), "zuk_Vorell_GetExSignal",
                    kExSignal)) {
      ShowCode(ui_->ExSignalList, signal);
    }
  }
  return calls.failures();
}

void MainPage::ChannelConfigurationCommand(int c) {
  if (!ModuleReady()) return;
  const auto preset = TakeNumber(tables_.PresetBox[c], kPreset, c, kInt32Min, kInt32Max);
  if (!preset) return;

  const int slot = SelectedSlot;
  Calls calls;
  const int mode = tables_.ModeList[c]->currentIndex();
  calls.check(zuk_Vorell_SetMode(slot, c, mode), "zuk_Vorell_SetMode",
              QStringLiteral("%1 %2").arg(kMode).arg(mode), c);
  calls.check(zuk_Vorell_ResetEncoder(slot, c), "zuk_Vorell_ResetEncoder",
              QStringLiteral("count reset"), c);
  if (features_.has(Feature::ClearLatchedIndex)) {
    calls.check(zuk_Vorell_ClearLatchedIndex(slot, c), "zuk_Vorell_ClearLatchedIndex",
                QStringLiteral("latched index"), c);
  }
  if (features_.has(Feature::IndexLatchEnable)) {
    const int enable = index_latch_checks_[c]->isChecked() ? 1 : 0;
    calls.check(zuk_Vorell_SetIndexLatchStatus(slot, c, enable), "zuk_Vorell_SetIndexLatchStatus",
                QStringLiteral("%1 %2").arg(kIndexLatch).arg(enable), c);
  }
  calls.check(zuk_Vorell_SetPresetValue(slot, c, *preset), "zuk_Vorell_SetPresetValue",
              QStringLiteral("%1 %2").arg(kPreset).arg(*preset), c);
  QString sent = QStringLiteral("%1 %2, %3 %4").arg(kMode).arg(mode).arg(kPreset).arg(*preset);
  if (features_.has(Feature::LowPassFilter)) {
    const int level = tables_.FilterList[c]->currentIndex();
    calls.check(zuk_Vorell_SetLowPassFilter(slot, c, level), "zuk_Vorell_SetLowPassFilter",
                QStringLiteral("%1 %2").arg(kFilter).arg(level), c);
    sent += QStringLiteral(", %1 %2").arg(kFilter).arg(level);
  }
  const int inversion = tables_.XorCheck[c]->isChecked() ? 1 : 0;
  calls.check(zuk_Vorell_SetXOR(slot, c, inversion), "zuk_Vorell_SetXOR",
              QStringLiteral("%1 %2").arg(kInversion).arg(inversion), c);
  sent += QStringLiteral(", %1 %2").arg(kInversion).arg(inversion);
  if (features_.has(Feature::ExternalTrigger)) {
    const int trigger_mode = tables_.ExTrigModeList[c]->currentIndex();
    calls.check(zuk_Vorell_SetExTrigMode(slot, c, static_cast<unsigned char>(trigger_mode)),
                "zuk_Vorell_SetExTrigMode",
                QStringLiteral("%1 %2").arg(kExTrigMode).arg(trigger_mode), c);
    sent += QStringLiteral(", %1 %2").arg(kExTrigMode).arg(trigger_mode);
  }
  if (features_.has(Feature::IndexLatchEnable)) {
    sent += QStringLiteral(", %1 %2").arg(kIndexLatch, index_latch_checks_[c]->isChecked()
                                                           ? QStringLiteral("on")
                                                           : QStringLiteral("off"));
  }
  RebaseLive();
  calls.add(ReadBackChannel(c));
  const QString latch = features_.has(Feature::ClearLatchedIndex)
                            ? tr("; count reset to the preset, latched index cleared")
                            : tr("; count reset to the preset");
  ReportOutcome(tr("Channel %1 applied: %2%3").arg(c).arg(sent, latch),
                tr("Apply of channel %1").arg(c), calls.failures());
}

void MainPage::TriggerOutputCommand(int c) {
  if (!ModuleReady() || !features_.has(Feature::TriggerOutput)) return;
  const auto first = TakeNumber(tables_.FirstTrigBox[c], kFirst, c, kInt32Min, kInt32Max);
  if (!first) return;
  const auto distance = TakeNumber(tables_.DistanceBox[c], kDistance, c, 0, kDistanceMax);
  if (!distance) return;

  const int slot = SelectedSlot;
  Calls calls;
  const unsigned char enable = tables_.TrigOutCheck[c]->isChecked() ? 1 : 0;
  calls.check(zuk_Vorell_ConfigTriggerOut(slot, c, enable), "zuk_Vorell_ConfigTriggerOut",
              QStringLiteral("%1 %2").arg(kOutput).arg(enable), c);
  calls.check(zuk_Vorell_SetFirstTrigPosition(slot, c, *first), "zuk_Vorell_SetFirstTrigPosition",
              QStringLiteral("%1 %2").arg(kFirst).arg(*first), c);
  const int selector = tables_.DistanceModeList[c]->currentIndex();
  calls.check(
      zuk_Vorell_SetTrigDistance(slot, c, selector, *distance), "zuk_Vorell_SetTrigDistance",
      QStringLiteral("%1 %2, %3 %4").arg(kDistanceMode).arg(selector).arg(kDistance).arg(*distance),
      c);
  RebaseLive();
  calls.add(ReadBackTrigger(c));
  ReportOutcome(
      tr("Trigger of channel %1 set: %2 %3, %4 %5, %6 %7, %8 %9; trigger output re-armed")
          .arg(c)
          .arg(kOutput, enable != 0 ? QStringLiteral("on") : QStringLiteral("off"), kFirst)
          .arg(*first)
          .arg(kDistanceMode)
          .arg(selector)
          .arg(kDistance)
          .arg(*distance),
      tr("Set trigger of channel %1").arg(c), calls.failures());
}

void MainPage::ExternalSignalCommand() {
  if (!ModuleReady() || !features_.has(Feature::ExternalTrigger)) return;
  const int signal = ui_->ExSignalList->currentIndex();
  if (signal < 0) return;
  Calls calls;
  calls.check(zuk_Vorell_SetExSignal(SelectedSlot, static_cast<unsigned char>(signal)),
              "zuk_Vorell_SetExSignal", QStringLiteral("%1 %2").arg(kExSignal).arg(signal));
  calls.add(ReadBackSlot());
  ReportOutcome(tr("%1 %2 sent for slot %3").arg(kExSignal).arg(signal).arg(SelectedSlot),
                kExSignal, calls.failures());
}

QStringList MainPage::ReadChannels(bool reset_first, live::Snapshot *snapshot) {
  if (!ModuleReady()) return {};
  const int slot = SelectedSlot;
  Calls calls;
  int lVal = 0;
  int result = 0;
  live::ChannelReading ignored;
  // A reading, or "--" when the driver did not give one.
  const auto show = [&](QLineEdit *box, const char *function, const QString &what, int c,
                        int value) -> std::optional<std::int32_t> {
    if (!calls.check(result, function, what, c)) {
      box->setText(kNone);
      return std::nullopt;
    }
    box->setText(QString::number(value));
    return value;
  };
  for (int c = 0; c < kChannelCount; ++c) {
    live::ChannelReading &out = snapshot != nullptr ? (*snapshot)[c] : ignored;
    if (reset_first) {
      calls.check(zuk_Vorell_ResetEncoder(slot, c), "zuk_Vorell_ResetEncoder",
                  QStringLiteral("count reset"), c);
    }
    result = zuk_Vorell_Read32BitEncoder(slot, c, &lVal);
    show(tables_.PositionBox[c], "zuk_Vorell_Read32BitEncoder", QStringLiteral("Position"), c,
         lVal);
    out.position = lVal;
    out.latch_status = result < 0 ? 0 : result;

    int z_status = 0;
    result = zuk_Vorell_GetIndex(slot, c, &z_status);
    show(tables_.IndexStatusBox[c], "zuk_Vorell_GetIndex", QStringLiteral("Index line (Z)"), c,
         z_status);
    out.index_line = z_status;

    if (features_.has(Feature::IndexLatchedPosition)) {
      result = zuk_Vorell_ReadIndexLatchedPosition(slot, c, &lVal);
      out.index_latched = show(tables_.IndexLatchedBox[c], "zuk_Vorell_ReadIndexLatchedPosition",
                               QStringLiteral("Index latched position"), c, lVal);
    }
    if (features_.has(Feature::ExternalTrigger)) {
      result = zuk_Vorell_ReadExTrigLatchedPosition(slot, c, &lVal);
      out.ex_trig_latched =
          show(tables_.ExTrigLatchedBox[c], "zuk_Vorell_ReadExTrigLatchedPosition",
               QStringLiteral("Ext. trigger latched"), c, lVal);
    }
    if (features_.has(Feature::TriggerOutput)) {
      result = zuk_Vorell_ReadNextPosition(slot, c, &lVal);
      out.next_position = show(tables_.NextPositionBox[c], "zuk_Vorell_ReadNextPosition",
                               QStringLiteral("Next trigger position"), c, lVal);
    }
    // The three line levels at one moment, after the read-all readings.
    int a_line = 0;
    int b_line = 0;
    int z_line = 0;
    result = zuk_Vorell_GetLineStatus(slot, c, &a_line, &b_line, &z_line);
    if (calls.check(result, "zuk_Vorell_GetLineStatus", QStringLiteral("Lines A B Z"), c)) {
      line_boxes_[c]->setText(QStringLiteral("%1 %2 %3").arg(a_line).arg(b_line).arg(z_line));
    } else {
      line_boxes_[c]->setText(kNone);
    }
    if (features_.has(Feature::Frequency)) {
      float hertz = 0.0F;
      if (calls.check(zuk_Vorell_ReadFreq(slot, c, &hertz), "zuk_Vorell_ReadFreq",
                      QStringLiteral("Frequency"), c)) {
        frequency_boxes_[c]->setText(FrequencyText(hertz));
        out.frequency = hertz;
      } else {
        frequency_boxes_[c]->setText(kNone);
      }
    }
  }
  return calls.failures();
}

std::optional<live::Snapshot> MainPage::LiveReading() {
  if (!ModuleReady()) return std::nullopt;
  // A module that stopped answering or was replaced is noticed before its
  // readings are taken, without an Init.
  if (presence_) {
    const PresenceCheck::Result presence = presence_->check();
    if (presence.state != PresenceCheck::State::Present) {
      ModuleLost(QString::fromStdString(presence.reason));
      return std::nullopt;
    }
  }
  live::Snapshot snapshot{};
  bool completed = false;
  // A live cycle leaves the status line to the operator's commands.
  RunGuarded(QStringLiteral("Live reading"), nullptr, [&] {
    ReadChannels(false, &snapshot);
    completed = true;
  });
  if (!completed) return std::nullopt;
  return snapshot;
}

void MainPage::RebaseLive() {
  live_->monitor().rebase();
}

void MainPage::ReadAllCommand() {
  if (!ModuleReady()) return;
  ReportOutcome(tr("Read all three channels of slot %1").arg(SelectedSlot), tr("Read"),
                ReadChannels(false));
}

void MainPage::ResetAndReadCommand() {
  if (!ModuleReady()) return;
  const QStringList failures = ReadChannels(true);
  RebaseLive();
  ReportOutcome(tr("Counters of all three channels of slot %1 reset and read").arg(SelectedSlot),
                tr("Reset all & read"), failures);
}

void MainPage::ClearLatchedIndexCommand() {
  if (!ModuleReady() || !features_.has(Feature::ClearLatchedIndex)) return;
  const int slot = SelectedSlot;
  Calls calls;
  int lVal = 0;
  int z_status = 0;
  for (int c = 0; c < kChannelCount; ++c) {
    calls.check(zuk_Vorell_ClearLatchedIndex(slot, c), "zuk_Vorell_ClearLatchedIndex",
                QStringLiteral("latched index"), c);
    const int index = zuk_Vorell_GetIndex(slot, c, &z_status);
    tables_.IndexStatusBox[c]->setText(
        calls.check(index, "zuk_Vorell_GetIndex", QStringLiteral("Index line (Z)"), c)
            ? QString::number(z_status)
            : kNone);
    if (features_.has(Feature::IndexLatchedPosition)) {
      const int latched = zuk_Vorell_ReadIndexLatchedPosition(slot, c, &lVal);
      tables_.IndexLatchedBox[c]->setText(calls.check(latched,
                                                      "zuk_Vorell_ReadIndexLatchedPosition",
                                                      QStringLiteral("Index latched position"), c)
                                              ? QString::number(lVal)
                                              : kNone);
    }
  }
  RebaseLive();
  ReportOutcome(tr("Latched index cleared on all three channels of slot %1").arg(slot),
                tr("Clear latched index"), calls.failures());
}

void MainPage::ClearNextPositionCommand() {
  if (!ModuleReady() || !features_.has(Feature::TriggerOutput)) return;
  const int slot = SelectedSlot;
  Calls calls;
  int lVal = 0;
  for (int c = 0; c < kChannelCount; ++c) {
    calls.check(zuk_Vorell_ClearNextPosition(slot, c), "zuk_Vorell_ClearNextPosition",
                QStringLiteral("next position"), c);
    const int result = zuk_Vorell_ReadNextPosition(slot, c, &lVal);
    tables_.NextPositionBox[c]->setText(calls.check(result, "zuk_Vorell_ReadNextPosition",
                                                    QStringLiteral("Next trigger position"), c)
                                            ? QString::number(lVal)
                                            : kNone);
  }
  RebaseLive();
  ReportOutcome(
      tr("Next position cleared on all three channels of slot %1 (back to the first trigger "
         "position where the output is on)")
          .arg(slot),
      tr("Clear next position"), calls.failures());
}

void MainPage::ExitCommand() {
  QCoreApplication::quit();
}

}  // namespace quillon
