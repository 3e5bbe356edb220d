// The Capture window: rate and duration, Start and Stop, a progress bar,
// position and velocity of each captured channel over time, the timing
// summary and Export CSV. The capture runs in the capture library's threads;
// the window takes their samples on a timer.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <mutex>
#include <vector>

#include "capture/capture_series.hpp"
#include "quillon_capture.h"

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;

class QMenu;

namespace quillon::capture_view {

class CapturePlot;

class CaptureView : public QWidget {
  Q_OBJECT

 public:
  explicit CaptureView(QWidget *parent = nullptr);
  ~CaptureView() override;
  CaptureView(const CaptureView &) = delete;
  CaptureView &operator=(const CaptureView &) = delete;

  // Asks where Export CSV writes (empty: not at all); a file dialog by
  // default, opening in the folder of the last export. A name without a
  // suffix gets ".csv".
  void set_export_chooser(std::function<QString()> chooser) {
    export_chooser_ = std::move(chooser);
  }
  // The folder the export's file dialog opens in: the one last exported to
  // (kept in the program's settings), the home folder before the first.
  static QString ExportFolder();

  // The slot a capture is taken from, while none runs.
  void set_slot(int slot);
  int slot() const;

  // Shows samples taken elsewhere (a finished capture) as if this window had
  // taken them; false while a capture runs.
  bool show_capture(const quillon_capture_config &config, const quillon_capture_info &info,
                    const std::vector<quillon_capture_sample> &samples);

  const CaptureSeries &series() const { return series_; }
  bool running() const { return capture_ != nullptr; }
  const quillon_capture_summary &summary() const { return summary_; }
  CapturePlot *position_plot() const { return position_plot_; }
  CapturePlot *velocity_plot() const { return velocity_plot_; }

 signals:
  void capture_finished();

 private:
  void start();
  void poll();
  void finish();
  void export_csv();
  void replot();
  // The velocity's smoothing window in samples at the rate, stated above
  // its plot, and the plot's least axis span.
  void SetVelocityWindow(unsigned rate);
  // The rate of the samples shown, or the rate set before the first capture.
  unsigned ShownRate() const;
  void set_running(bool running);
  void show_status(const QString &text, bool error);
  static void sink(void *user, const quillon_capture_info *info,
                   const quillon_capture_sample *samples, size_t count);

  QSpinBox *slot_;
  QCheckBox *channel_[QUILLON_CAPTURE_CHANNELS];
  QSpinBox *rate_;
  QCheckBox *realtime_;
  QDoubleSpinBox *seconds_;
  QDoubleSpinBox *smoothing_ms_;
  QPushButton *start_;
  QPushButton *stop_;
  QPushButton *export_;
  QProgressBar *progress_;
  QLabel *summary_label_;
  QLabel *status_;
  CapturePlot *position_plot_;
  CapturePlot *velocity_plot_;
  QTimer poll_timer_;
  int polls_since_plot_ = 0;
  std::function<QString()> export_chooser_;

  quillon_capture *capture_ = nullptr;
  quillon_capture_config config_{};
  quillon_capture_info info_{};
  quillon_capture_summary summary_{};
  CaptureSeries series_;
  std::size_t velocity_window_ = 1;

  std::mutex pending_mutex_;  // shared with the capture's writer thread
  std::vector<quillon_capture_sample> pending_;
};

// Adds a "Capture..." entry to a menu that opens the Capture window (one at a
// time) beside the main window, on the slot `main_slot` gives (the main
// window's; none below 0).
void add_capture_action(QMenu *menu, const std::function<int()> &main_slot = {});

}  // namespace quillon::capture_view
