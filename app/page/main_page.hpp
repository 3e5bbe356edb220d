// The operator's one page: the markup's controls, their event wiring, the
// per-channel control tables and the commands those events run.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "live/live_reading.hpp"
#include "page/channel_tables.hpp"
#include "page/module_features.hpp"
#include "page/status_line.hpp"

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QLineEdit;
class QMenu;
class QMenuBar;

namespace Ui {
class MainPage;
}

namespace quillon {

class PresenceCheck;

namespace platform {
class PageRegistry;
}
namespace live {
class LivePanel;
}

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
  ModuleGeneration generation() const { return features_.generation(); }
  const ModuleFeatures &features() const { return features_; }
  // True once the page start has run.
  bool started() const { return tables_.filled; }

  // The status line: the latest message and the ones before it.
  const StatusLine *status() const;
  // The menu where further views of the program add their entries.
  QMenu *view_menu() const { return view_menu_; }
  QMenuBar *menu_bar() const { return menu_bar_; }

  // Asks the operator for a configuration file: to save to when `save`,
  // to load from otherwise, with `title` as the question; an empty path
  // cancels. A file dialog unless replaced.
  using PathChooser = std::function<QString(bool save, const QString &title)>;
  void set_path_chooser(PathChooser chooser) { choose_path_ = std::move(chooser); }

  // The font every number on the page is shown in: DejaVu Sans Mono, loaded
  // from its file, so that it is fixed-width whatever other fonts the
  // machine has; the platform's fixed font only where that file is missing.
  static QFont NumberFont();
  // The page's text font, loaded the same way (DejaVu Sans).
  static QFont TextFont();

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
  void SaveConfigurationCommand();
  void LoadConfigurationCommand();
  // Runs the Init command again when the operator chooses the slot already
  // chosen while its module is gone or did not answer.
  void OnSlotListActivated(int index);
  // Live monitoring noticed that the module stopped answering or was
  // replaced: live stops, nothing of the module stays on screen, and the
  // status line says so in red.
  void ModuleLost(const QString &reason);

  // Read all, with each channel's counter reset first when asked; the
  // readings also go to `snapshot` when one is given. Returns the driver
  // calls that failed, one line each.
  QStringList ReadChannels(bool reset_first, live::Snapshot *snapshot = nullptr);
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

  // Shows the module's settings in the configuration controls, read back
  // with the driver's getters; a control the module lacks shows nothing.
  // Returns the getters that failed.
  QStringList ReadBackChannel(int channel);
  QStringList ReadBackTrigger(int channel);
  QStringList ReadBackSlot();
  // Every reading back to "--" and every setting to nothing: what is shown
  // no longer belongs to a module.
  void ClearReadings();
  void ClearSettings();

  // The operator changed a control that is sent later: marked until it is
  // sent or read back.
  void MarkEdited(QWidget *control, bool edited);
  void WatchEdits();

  void Report(const QString &text);
  void ReportError(const QString &text);
  // One message for a command: `done` when every call went through,
  // otherwise the failed calls (and the red colour).
  void ReportOutcome(const QString &done, const QString &command, const QStringList &failures);

  // Enables what the bound module can do, disables the rest with a tooltip
  // saying why, and names slot and generation in the window title.
  void ShowModuleState();
  void SetAvailable(QWidget *control, bool available, const QString &why_not);
  void RefreshToolTip(QWidget *control);
  // Runs a command inside the guard that keeps exceptions in the handler.
  void RunCommand(const QString &name, const std::function<void()> &command);

  QString ChoosePath(bool save, const QString &title);
  void BuildMenus();
  void ArrangeRegions();
  void ShowHistory();
  void ShowAbout();

  std::unique_ptr<Ui::MainPage> ui_;
  live::LivePanel *live_ = nullptr;
  QMenuBar *menu_bar_ = nullptr;
  QMenu *view_menu_ = nullptr;
  QAction *save_action_ = nullptr;
  QAction *load_action_ = nullptr;
  QDialog *history_ = nullptr;
  QDialog *about_ = nullptr;
  PathChooser choose_path_;
  // What the slot held when Init found it; checked on every live cycle.
  std::unique_ptr<PresenceCheck> presence_;
  bool slot_just_changed_ = false;
  ChannelControlTables tables_;
  PerChannel<QLineEdit> frequency_boxes_{};
  PerChannel<QLineEdit> line_boxes_{};
  PerChannel<QCheckBox> index_latch_checks_{};
  std::int32_t SelectedSlot = -1;
  ModuleFeatures features_;
};

// Makes "Quillon.MainPage" known to navigation.
void RegisterPageTypes(platform::PageRegistry &registry);

}  // namespace quillon
