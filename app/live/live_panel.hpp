// The operator's live monitoring controls: the Live switch with its rate,
// the plot window, the trend plot, the latch event log with the skipped
// readings beside it, and the export of the record to a CSV file.
//
// The panel owns the monitor. Its host gives the monitor a source of
// readings and tells the panel when live monitoring may run at all.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "live/live_monitor.hpp"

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

  // Whether the Live switch may be used. Making it unavailable while live
  // monitoring runs stops it, with `why_not` as the reason shown.
  void set_available(bool available, const QString &why_not);
  // Stops live monitoring (when it runs) and shows the reason.
  void stop(const QString &reason);
  // Shows a line of news about live monitoring or the export.
  void show_message(const QString &text, bool error = false);

  // Asks the operator for the file to export to; an empty path cancels. A
  // save dialog unless replaced.
  using PathChooser = std::function<QString()>;
  void set_path_chooser(PathChooser chooser);

  // Low enough to sit under the page's regions on a 1280x800 screen.
  QSize sizeHint() const override;

 private:
  void OnLiveToggled(bool on);
  void OnRateChosen(int index);
  void OnWindowChosen(int index);
  void OnExportClicked();
  void OnSampled();
  void OnStopped(const QString &reason);
  void ShowCounts();
  QString ChooseExportPath();

  LiveMonitor monitor_;
  PathChooser chooser_;
  QCheckBox *live_switch_;
  QComboBox *rate_list_;
  QComboBox *window_list_;
  QPushButton *export_button_;
  TrendPlot *plot_;
  QTableView *log_view_;
  QLabel *skipped_text_;
  QLabel *dropped_text_;
  QLabel *message_text_;
};

}  // namespace quillon::live
