// The operator page's commands. Each addresses the module in the chosen slot
// and reaches per-channel controls only through the channel control tables;
// every driver call goes through module_access (quillon::calls), and every
// command on a bound slot first checks that the module Init found still
// answers. Every command ends with one message in the status line: what was
// done, or which driver call failed for which channel.
//
// The page (MainPage) owns the controls and the wiring; this class holds
// the page's state (chosen slot, bound module, the settings last shown) and
// runs the commands the page's events ask for.
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "page/channel_tables.hpp"
#include "page/module_features.hpp"
#include "quillon/fields.hpp"
#include "quillon/latch_events.hpp"
#include "quillon/module.hpp"

class QAction;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QTimer;
class QWidget;

namespace Ui {
class MainPage;
}

namespace quillon {

class PresenceCheck;

namespace live {
class LivePanel;
}

class PageCommands : public QObject {
  Q_OBJECT

 public:
  // The page's controls that the markup does not put in the channel tables.
  struct Controls {
    PerChannel<QLineEdit> frequency_boxes{};
    PerChannel<QLineEdit> line_boxes{};
    PerChannel<QCheckBox> index_latch_checks{};
    // A Marden's inversion bits B and Z; bit A is the table's XorCheck.
    PerChannel<QCheckBox> xor_b_checks{};
    PerChannel<QCheckBox> xor_z_checks{};
    QAction *save_action = nullptr;
    QAction *load_action = nullptr;
  };

  // Asks the operator for a configuration file (see MainPage).
  using PathChooser = std::function<QString(bool save, const QString &title)>;
  // Asks the operator to confirm a step; true to go on.
  using Confirmer = std::function<bool(const QString &title, const QString &body)>;

  PageCommands(QWidget &page, Ui::MainPage &ui, live::LivePanel &live, const Controls &controls,
               PathChooser choose_path, Confirmer confirm);
  ~PageCommands() override;

  // The slot every command addresses; -1 until the first slot is chosen.
  int selected_slot() const { return selected_slot_; }
  const ModuleFeatures &features() const { return features_; }
  // True once the page start has run.
  bool started() const { return tables_.filled; }
  // True when a command may reach the driver: the page has started and the
  // chosen slot holds a module that answered its Init.
  bool ModuleReady() const;

  // Commands, one per wired event.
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

  // One reading of live monitoring: the presence check, the read-all
  // command, and the input frequencies where the module measures them; the
  // settings are followed once for every second of readings. Nothing when
  // no module is ready, the module is gone or the command stopped.
  std::optional<SlotReading> LiveReading();
  // Live's presence check after each reading; a module found powered up is
  // opened again (set up) before the state is given back.
  PresenceCheck::State LivePresence();

  // While Live runs, the reading boxes show the newest reading at most once
  // per display interval (a person reads no faster; the plot, the events,
  // the log and an export still get every reading): a reading is shown at
  // once when the interval has passed since the boxes last showed one, and
  // otherwise kept back and shown when it has passed, unless a command or
  // the page writes the boxes first. A Read shows at once.
  static constexpr std::chrono::milliseconds kDisplayInterval{100};
  void set_display_interval(std::chrono::milliseconds interval);
  std::chrono::milliseconds display_interval() const { return display_interval_; }
  // Whether a Live reading waits to be shown in the boxes.
  bool reading_pending() const { return !pending_texts_.empty(); }

  // The operator changed a control that is sent later: marked edited,
  // unless it shows again what the module holds.
  void ControlEdited(QWidget *control);

  // The channels with edited controls not yet sent: those Apply sends
  // (`configuration`) and those Set trigger sends (`trigger`).
  struct UnsentEdits {
    std::vector<int> configuration;
    std::vector<int> trigger;
    bool empty() const { return configuration.empty() && trigger.empty(); }
  };
  UnsentEdits Unsent() const;

  // Every reading back to "--" and every setting to nothing: what is shown
  // no longer belongs to a module.
  void ClearReadings();
  void ClearSettings();
  // Enables what the bound module can do, disables the rest with a tooltip
  // saying why, and names slot and generation in the window title.
  void ShowModuleState();

  void Report(const QString &text);
  void ReportError(const QString &text);

 private:
  // Opens the slot of a module found powered up again (attach_slot, which
  // sets it up) and checks against it from now on; false when it does not
  // answer.
  bool ReopenPoweredUp();
  // How a read-back treats the controls.
  enum class Refresh {
    // Every control shows the module's value; edits are dropped (Init, and
    // after a command sent the controls' values).
    Overwrite,
    // Controls follow a value that changed on the module since it was last
    // shown; an edited control keeps the operator's value and is marked as
    // differing. The changes are named.
    Follow,
  };
  // One setting (a row of the field table) and the controls that show it.
  struct SettingView {
    const Field *field = nullptr;
    std::vector<QWidget *> controls;
  };

  // The presence check before a command: false, with the page cleared and
  // the reason in red, when the module is gone or replaced.
  bool RequireModule(const QString &command);
  // The module stopped answering or was replaced: live stops, nothing of
  // the module stays on screen, and the status line says so in red. The
  // slot is then watched (reads only) until the module answers again.
  void ModuleLost(const QString &reason, const QString &command);
  // One look at the slot of the module that went away: once it answers as
  // before, the note of its going is cleared and the status line says how
  // to use it again.
  void WatchForRecovery();
  static QString GoneNote(int slot);

  // How a reading reaches the reading boxes.
  enum class Display {
    Now,   // a command's: at once, and a Live reading kept back is dropped
    Live,  // at most once per display interval
  };
  // Read all, with each channel's counter reset first when asked; the
  // readings also go to `reading` when one is given. Returns the driver
  // calls that failed, one line each. Every command that changes counts,
  // latches or next positions ends with one (after its own driver calls), so
  // that no reading box keeps a value the command made out of date.
  QStringList ReadChannels(bool reset_first, SlotReading *reading = nullptr,
                           Display display = Display::Now);
  // The Monitoring box's word on its readings: "live, 50/s" while Live
  // runs, otherwise when the readings shown were taken ("read at
  // 12:03:04.512Z", UTC), or that none are shown.
  void ShowReadingTime();
  // Shows the Live reading kept back.
  void ShowPendingReading();
  // A Live reading kept back is not shown: the boxes were written after it.
  void DropPendingReading();
  // Starts the wait for the kept-back reading: it is shown once the display
  // interval has passed since the boxes last showed a Live reading.
  void SchedulePendingReading();
  // The operator changed latches or the trigger unit on purpose: live
  // monitoring does not log that as a latch event, and a reading taken
  // before is not shown after it.
  void RebaseLive();
  // A typed number of a channel's field within the field's range. A text
  // that is not one stops the command: the box is marked, takes the focus,
  // and the status line tells which field of which channel is wrong and why.
  std::optional<std::int32_t> TakeNumber(QLineEdit *box, const Field &field, int channel);

  // Reads a channel's configuration (mode, inversion, preset, filter,
  // external-trigger mode, index latch) or trigger settings back and shows
  // them; returns the getters that failed. `changes` collects what changed
  // on the module (Follow).
  QStringList ReadBackChannel(int channel, Refresh refresh, QStringList *changes = nullptr);
  QStringList ReadBackTrigger(int channel, Refresh refresh, QStringList *changes = nullptr);
  QStringList ReadBackSlot(Refresh refresh, QStringList *changes = nullptr);
  // Every setting read back in Follow mode; the changes named.
  QStringList FollowModule(QStringList &changes);
  void ShowSettings(int channel, const std::vector<SettingView> &views, const ChannelSettings &read,
                    Refresh refresh, QStringList *changes);
  // The settings of a channel the module has, in the field table's order:
  // those Apply sends (SettingGroup::Counter) and those Set trigger sends
  // (SettingGroup::Trigger).
  std::vector<SettingView> ViewsOf(int channel, SettingGroup group) const;
  std::vector<SettingView> ChannelViews(int channel) const;
  std::vector<SettingView> TriggerViews(int channel) const;
  // The controls of a channel that show a setting.
  std::vector<QWidget *> ControlsOf(int channel, const Field &field) const;
  void ShowSetting(int channel, const SettingView &view, std::optional<int> value);
  // The value a setting's controls show now; nothing when they show none.
  std::optional<int> ShownValue(int channel, const SettingView &view) const;
  // The inversion field: one box on a Vorell, three (A, B, Z) on a Marden.
  void ShowInversion(int channel, std::optional<int> field);
  int InversionToSend(int channel) const;
  bool HasInversionBits() const;

  // One message for a command: `done` when every call went through,
  // otherwise the failed calls (and the red colour).
  void ReportOutcome(const QString &done, const QString &command, const QStringList &failures);
  QString ChoosePath(bool save, const QString &title);

  QWidget &page_;
  Ui::MainPage &ui_;
  live::LivePanel &live_;
  Controls controls_;
  PathChooser choose_path_;
  Confirmer confirm_;
  ChannelControlTables tables_;
  int selected_slot_ = -1;
  ModuleFeatures features_;
  // What the slot held when Init found it; checked before every command.
  std::unique_ptr<PresenceCheck> presence_;
  // The module's settings as the controls last showed them.
  std::array<ChannelSettings, kChannelCount> shown_{};
  std::optional<int> shown_signal_;
  // Live readings since the settings were last followed.
  int readings_since_follow_ = 0;
  // The Live reading kept back from the reading boxes: each box with the
  // text it is to show.
  std::vector<std::pair<QLineEdit *, QString>> pending_texts_;
  // When the readings in the boxes were taken, UTC (null: none are shown),
  // and when the Live reading kept back was.
  QDateTime read_at_;
  QDateTime pending_read_at_;
  // Since the boxes last showed a Live reading (invalid: never).
  QElapsedTimer since_display_;
  std::chrono::milliseconds display_interval_{kDisplayInterval};
  QTimer *display_timer_ = nullptr;
  // The generation this page's Init last found in each slot.
  std::array<std::optional<Generation>, kSlotCount> known_{};
  // The module that went away from the chosen slot, while it is watched.
  std::optional<SlotInfo> lost_;
  QTimer *recovery_watch_ = nullptr;
};

}  // namespace quillon
