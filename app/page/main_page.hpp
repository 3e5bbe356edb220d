// The operator's one page: the markup's controls, their event wiring, the
// per-channel control tables and the commands those events run.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "live/live_reading.hpp"
#include "page/channel_tables.hpp"

class QLineEdit;

namespace Ui {
class MainPage;
}

namespace quillon {

namespace platform {
class PageRegistry;
}
namespace live {
class LivePanel;
}

// Generation of the module the page is bound to; None until an Init
// succeeds and again after one fails.
enum class ModuleGeneration { None, Vorell, Marden };

class MainPage : public QWidget {
  Q_OBJECT
  Q_CLASSINFO("RuntimeClassName", "Quillon.MainPage")

 public:
  static constexpr const char *kRuntimeClassName = "Quillon.MainPage";

  // Loads the markup and wires each control's event to its command. The
  // page start runs later, when the page root is first shown.
  MainPage();
  ~MainPage() override;

  QString runtime_class_name() const { return QString::fromLatin1(kRuntimeClassName); }

  // The slot every command addresses; -1 until the first slot is chosen.
  std::int32_t selected_slot() const { return SelectedSlot; }
  ModuleGeneration generation() const { return generation_; }
  // True once the page start has run.
  bool started() const { return tables_.filled; }

 private:
  // Event handlers: one per wired event, each running its one command.
  void OnPageRootLoading();
  void OnSlotListSelectionChanged();
  void OnExSignalListSelectionChanged();
  void OnReadButtonClick();
  void OnResetReadButtonClick();
  void OnClearIndexButtonClick();
  void OnClearNextButtonClick();
  void OnExitButtonClick();
  void OnTrigOutButton0Click();
  void OnTrigOutButton1Click();
  void OnTrigOutButton2Click();
  void OnApplyButton0Click();
  void OnApplyButton1Click();
  void OnApplyButton2Click();

  // Commands (page_commands.cpp).
  void PageStart();
  void InitCommand();
  void ChannelConfigurationCommand(int channel);
  void TriggerOutputCommand(int channel);
  void ExternalSignalCommand();
  void ReadAllCommand();
  void ResetAndReadCommand();
  void ClearLatchedIndexCommand();
  void ClearNextPositionCommand();
  void ExitCommand();

  // Read all, with each channel's counter reset first when asked; the
  // readings also go to `snapshot` when one is given.
  void ReadChannels(bool reset_first, live::Snapshot *snapshot = nullptr);
  // One reading of live monitoring: the read-all command, and the input
  // frequencies where the module measures them. Nothing when no module is
  // ready or the command stopped.
  std::optional<live::Snapshot> LiveReading();
  // The operator changed latches or the trigger unit on purpose: live
  // monitoring does not log that as a latch event.
  void RebaseLive();
  // True when a command may reach the driver: the page has started and the
  // chosen slot holds a module that answered its Init.
  bool ModuleReady() const;
  // A typed number of a channel's field within [min, max]. A text that is
  // not one stops the command: the box is marked, takes the focus, and the
  // status line tells which field of which channel is wrong and why.
  std::optional<std::int32_t> TakeNumber(QLineEdit *box, const QString &field, int channel,
                                         std::int64_t min, std::int64_t max);
  // Puts back the Init result once every typed number was accepted.
  void ClearEntryMessage();
  void SetStatus(const QString &text);

  // Enables what the bound module can do, disables the rest with a tooltip
  // saying why, and names slot and generation in the window title.
  void ShowModuleState();
  // Runs a command inside the guard that keeps exceptions in the handler.
  void RunCommand(const QString &name, const std::function<void()> &command);

  std::unique_ptr<Ui::MainPage> ui_;
  live::LivePanel *live_ = nullptr;
  ChannelControlTables tables_;
  std::int32_t SelectedSlot = -1;
  ModuleGeneration generation_ = ModuleGeneration::None;
  std::int32_t firmware_ = 0;  // of the bound module
  QString init_status_;
  bool entry_message_shown_ = false;
};

// Makes "Quillon.MainPage" known to navigation.
void RegisterPageTypes(platform::PageRegistry &registry);

}  // namespace quillon
