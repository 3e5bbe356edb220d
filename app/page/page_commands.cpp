// The operator's commands. Each addresses the module in SelectedSlot and
// reaches per-channel controls only through the channel control tables.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <cstdio>
#include <limits>
#include <string>

#include "live/live_panel.hpp"
#include "page/command_guard.hpp"
#include "page/main_page.hpp"
#include "page/text_rules.hpp"
#include "ui_MainPage.h"
#include "zuk_Vorell_UWP_x64.h"

namespace quillon {

namespace {

constexpr int kSlotCount = 8;
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// The module keeps 24 bits of a trigger distance.
constexpr std::int64_t kDistanceMax = 0xFFFFFF;

const QString kRefused = QStringLiteral("--");

// A reading as signed decimal, or "--" when the driver refused it. The
// driver call is made before this is called: its output is read here.
void ShowReading(QLineEdit *box, int result, int value) {
  box->setText(result < 0 ? kRefused : QString::number(value));
}

// Formats a number with printf rules into a 20-byte buffer and makes the
// display text from it.
QString FormatHex(const char *format, std::int32_t value) {
  char c_str[20] = {};
  std::snprintf(c_str, sizeof c_str, format, static_cast<unsigned>(value));
  const std::string s_str = c_str;
  return ToDisplayText(s_str.c_str());
}

}  // namespace

bool MainPage::ModuleReady() const {
  return tables_.filled && generation_ != ModuleGeneration::None && SelectedSlot >= 0 &&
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
}

void MainPage::InitCommand() {
  // Live monitoring belongs to the slot it started on.
  const bool was_live = live_->monitor().running();
  live_->stop(QString());

  // Set before the driver is asked, so it holds the chosen slot also when no
  // module answers there.
  SelectedSlot = ui_->SlotList->currentIndex();
  generation_ = ModuleGeneration::None;
  firmware_ = 0;
  entry_message_shown_ = false;
  if (!tables_.filled || SelectedSlot < 0 || SelectedSlot >= kSlotCount) {
    ShowModuleState();
    return;
  }

  if (zuk_Vorell_Init(SelectedSlot) != 0) {
    ui_->FirmwareVersionBox->setText(kRefused);
    init_status_ = QStringLiteral("Init Failed!!");
    SetStatus(init_status_);
    ShowModuleState();
    if (was_live) {
      live_->show_message(QStringLiteral("Live stopped: Init failed in slot %1").arg(SelectedSlot));
    }
    return;
  }
  if (was_live) {
    live_->show_message(QStringLiteral("Live stopped: slot changed to %1").arg(SelectedSlot));
  }

  const std::int32_t firmware = zuk_Vorell_GetFirmwareVersion(SelectedSlot);
  firmware_ = firmware;
  ui_->FirmwareVersionBox->setText(FormatHex("%X", firmware));

  int Xor = 0;
  for (int c = 0; c < kChannelCount; ++c) {
    zuk_Vorell_GetXOR(SelectedSlot, c, &Xor);
    tables_.XorCheck[c]->setChecked(Xor != 0);
  }
  init_status_ = QStringLiteral("Init OK!!");
  SetStatus(init_status_);

  // Only a Marden has a low-pass filter; reading it changes nothing.
  int level = 0;
  generation_ = zuk_Vorell_GetLowPassFilter(SelectedSlot, 0, &level) == ZUK_OK
                    ? ModuleGeneration::Marden
                    : ModuleGeneration::Vorell;
  ShowModuleState();
}

void MainPage::ChannelConfigurationCommand(int c) {
  if (!ModuleReady()) return;
  const auto preset =
      TakeNumber(tables_.PresetBox[c], QStringLiteral("Preset"), c, kInt32Min, kInt32Max);
  if (!preset) return;
  ClearEntryMessage();

  zuk_Vorell_SetMode(SelectedSlot, c, tables_.ModeList[c]->currentIndex());
  zuk_Vorell_ResetEncoder(SelectedSlot, c);
  zuk_Vorell_ClearLatchedIndex(SelectedSlot, c);
  zuk_Vorell_SetPresetValue(SelectedSlot, c, *preset);
  zuk_Vorell_SetLowPassFilter(SelectedSlot, c, tables_.FilterList[c]->currentIndex());
  zuk_Vorell_SetXOR(SelectedSlot, c, tables_.XorCheck[c]->isChecked() ? 1 : 0);
  zuk_Vorell_SetExTrigMode(SelectedSlot, c,
                           static_cast<unsigned char>(tables_.ExTrigModeList[c]->currentIndex()));
  RebaseLive();
}

void MainPage::TriggerOutputCommand(int c) {
  if (!ModuleReady()) return;
  const auto first = TakeNumber(tables_.FirstTrigBox[c], QStringLiteral("First position"), c,
                                kInt32Min, kInt32Max);
  if (!first) return;
  const auto distance =
      TakeNumber(tables_.DistanceBox[c], QStringLiteral("Distance"), c, 0, kDistanceMax);
  if (!distance) return;
  ClearEntryMessage();

  zuk_Vorell_ConfigTriggerOut(SelectedSlot, c, tables_.TrigOutCheck[c]->isChecked() ? 1 : 0);
  zuk_Vorell_SetFirstTrigPosition(SelectedSlot, c, *first);
  zuk_Vorell_SetTrigDistance(SelectedSlot, c, tables_.DistanceModeList[c]->currentIndex(),
                             *distance);
  RebaseLive();
}

void MainPage::ExternalSignalCommand() {
  if (!ModuleReady()) return;
  zuk_Vorell_SetExSignal(SelectedSlot,
                         static_cast<unsigned char>(ui_->ExSignalList->currentIndex()));
}

void MainPage::ReadChannels(bool reset_first, live::Snapshot *snapshot) {
  if (!ModuleReady()) return;
  int lVal = 0;
  int z_status = 0;
  int result = 0;
  // What live monitoring keeps of a reading: nothing where it was refused.
  const auto kept = [&result, &lVal]() -> std::optional<std::int32_t> {
    if (result != ZUK_OK) return std::nullopt;
    return lVal;
  };
  live::ChannelReading ignored;
  for (int c = 0; c < kChannelCount; ++c) {
    live::ChannelReading &out = snapshot != nullptr ? (*snapshot)[c] : ignored;
    if (reset_first) zuk_Vorell_ResetEncoder(SelectedSlot, c);
    result = zuk_Vorell_Read32BitEncoder(SelectedSlot, c, &lVal);
    ShowReading(tables_.PositionBox[c], result, lVal);
    out.position = lVal;
    out.latch_status = result < 0 ? 0 : result;
    result = zuk_Vorell_GetIndex(SelectedSlot, c, &z_status);
    ShowReading(tables_.IndexStatusBox[c], result, z_status);
    out.index_line = z_status;
    result = zuk_Vorell_ReadIndexLatchedPosition(SelectedSlot, c, &lVal);
    ShowReading(tables_.IndexLatchedBox[c], result, lVal);
    out.index_latched = kept();
    result = zuk_Vorell_ReadExTrigLatchedPosition(SelectedSlot, c, &lVal);
    ShowReading(tables_.ExTrigLatchedBox[c], result, lVal);
    out.ex_trig_latched = kept();
    result = zuk_Vorell_ReadNextPosition(SelectedSlot, c, &lVal);
    ShowReading(tables_.NextPositionBox[c], result, lVal);
    out.next_position = kept();
  }
}

std::optional<live::Snapshot> MainPage::LiveReading() {
  if (!ModuleReady()) return std::nullopt;
  live::Snapshot snapshot{};
  bool completed = false;
  RunGuarded(QStringLiteral("Live reading"), ui_->StatusText, [&] {
    ReadChannels(false, &snapshot);
    completed = true;
  });
  if (!completed) return std::nullopt;
  // The frequency is a Vorell's, from firmware level 3 on.
  if (generation_ == ModuleGeneration::Vorell && firmware_ >= 3) {
    for (int c = 0; c < kChannelCount; ++c) {
      float hertz = 0.0F;
      if (zuk_Vorell_ReadFreq(SelectedSlot, c, &hertz) == ZUK_OK) snapshot[c].frequency = hertz;
    }
  }
  return snapshot;
}

void MainPage::RebaseLive() {
  live_->monitor().rebase();
}

void MainPage::ReadAllCommand() {
  ReadChannels(false);
}

void MainPage::ResetAndReadCommand() {
  ReadChannels(true);
}

void MainPage::ClearLatchedIndexCommand() {
  if (!ModuleReady()) return;
  int lVal = 0;
  int z_status = 0;
  int result = 0;
  for (int c = 0; c < kChannelCount; ++c) {
    zuk_Vorell_ClearLatchedIndex(SelectedSlot, c);
    result = zuk_Vorell_GetIndex(SelectedSlot, c, &z_status);
    ShowReading(tables_.IndexStatusBox[c], result, z_status);
    result = zuk_Vorell_ReadIndexLatchedPosition(SelectedSlot, c, &lVal);
    ShowReading(tables_.IndexLatchedBox[c], result, lVal);
  }
  RebaseLive();
}

void MainPage::ClearNextPositionCommand() {
  if (!ModuleReady()) return;
  int lVal = 0;
  for (int c = 0; c < kChannelCount; ++c) {
    zuk_Vorell_ClearNextPosition(SelectedSlot, c);
    const int result = zuk_Vorell_ReadNextPosition(SelectedSlot, c, &lVal);
    ShowReading(tables_.NextPositionBox[c], result, lVal);
  }
  RebaseLive();
}

void MainPage::ExitCommand() {
  QCoreApplication::quit();
}

}  // namespace quillon
