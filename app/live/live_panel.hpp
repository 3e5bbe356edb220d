// The operator's live monitoring controls: the Live switch with its rate,
// the plot window, the trend plot under a title naming the slot and module
// of its record, the latch event log with the skipped readings beside it,
// and the export of the record to a CSV file.
//
// The panel owns the monitor. Its host gives the monitor a source of
// readings, tells the panel which slot that source reads, and tells the
// panel when live monitoring may run at all. At each start the panel asks
// the driver what module the slot holds (so the plot offers what it can
// produce); when live stops, and at an export while it runs, it reads the
// module's settings back for the exported file.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "live/live_monitor.hpp"
#include "live/module_info.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTableView;

namespace quillon::live {

class TrendPlot;

class LivePanel : public QWidget {
  Q_OBJECT

 public:
  // Plot windows on offer, in seconds.
  static constexpr std::array<int, 4> kWindows{10, 20, 30, 60};
  static constexpr int kDefaultWindow = 30;

  explicit LivePanel(QWidget *parent = nullptr);
  ~LivePanel() override;

  LiveMonitor &monitor() { return monitor_; }
  TrendPlot *plot() const { return plot_; }

  // The slot the monitor's source reads (-1: none), asked at each start.
  using SlotSource = std::function<int()>;
  void set_slot_source(SlotSource source) { slot_source_ = std::move(source); }
  // The module of the current record, as read at its start.
  const ModuleInfo &module() const { return module_; }
  // The page now shows this slot and module (no generation: none answered).
  // A record of another slot or module is emptied, so that the plot, the
  // log and an export hold only what this module gave; a record of the same
  // module stays. The plot's title names the slot and the module. Nothing
  // changes while live monitoring runs.
  void show_slot(const ModuleInfo &module);
  // The plot's title: "Slot 0, Marden, firmware 0x21", "Slot 3: no module".
  QString title() const;
  std::chrono::seconds window() const { return window_; }

  // Whether the Live switch may be used. Making it unavailable while live
  // monitoring runs stops it, with `why_not` as the reason shown.
  void set_available(bool available, const QString &why_not);
  // Stops live monitoring (when it runs) and shows the reason.
  void stop(const QString &reason);
  // Shows a line of news about live monitoring or the export.
  void show_message(const QString &text, bool error = false);
  QString message() const;

  // Asks the operator for the file to export to; an empty path cancels. A
  // save dialog unless replaced.
  using PathChooser = std::function<QString()>;
  void set_path_chooser(PathChooser chooser);

  QSize sizeHint() const override;

 signals:
  // The outcome of an export, as the panel shows it: for the page's
  // messages.
  void exported(const QString &text, bool error);

 private:
  void OnLiveToggled(bool on);
  void OnRateChosen(int index);
  void OnWindowChosen(int index);
  void OnExportClicked();
  void OnSampled();
  void OnStopped(const QString &reason);
  void ShowCounts();
  void ShowTitle();
  QString ChooseExportPath();

  void ReadBackSettings();

  LiveMonitor monitor_;
  PathChooser chooser_;
  // Where the export dialog opens: the folder last exported to.
  QString export_folder_;
  SlotSource slot_source_;
  ModuleInfo module_;
  std::vector<Setting> settings_;
  std::int64_t settings_read_ms_ = 0;
  std::chrono::seconds window_{kDefaultWindow};
  QCheckBox *live_switch_;
  QComboBox *rate_list_;
  QComboBox *window_list_;
  QPushButton *export_button_;
  TrendPlot *plot_;
  QTableView *log_view_;
  QLabel *skipped_text_;
  QLabel *dropped_text_;
  QLabel *message_text_;
  QLabel *title_text_;
};

}  // namespace quillon::live
