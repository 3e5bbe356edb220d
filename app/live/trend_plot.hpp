// Trend plot of live monitoring: the three channels' positions against time
// over the plot window, scrolling as samples arrive, with latch events marked
// on the curves. Where the samples carry input frequencies, these appear on a
// second axis at the right.
#pragma once

#include <QChartView>
#include <QPointF>
#include <array>
#include <chrono>
#include <vector>

#include "live/live_events.hpp"
#include "live/sample_store.hpp"

class QChart;
class QLineSeries;
class QScatterSeries;
class QValueAxis;
class QXYSeries;

namespace quillon::live {

class TrendPlot : public QChartView {
  Q_OBJECT

 public:
  explicit TrendPlot(QWidget *parent = nullptr);
  ~TrendPlot() override;

  void set_window(std::chrono::seconds window);
  std::chrono::seconds window() const { return window_; }

  // Adds a sample and the events found with it, and scrolls.
  void append(const Sample &sample, const std::vector<LiveEvent> &events);
  // Empties the plot and hides the frequency axis until a sample brings one.
  void clear();

  // What the plot holds, for its users and tests.
  QLineSeries *position_series(int channel) const;
  QLineSeries *frequency_series(int channel) const;
  QScatterSeries *marker_series(EventKind kind) const;
  QValueAxis *time_axis() const { return time_axis_; }
  QValueAxis *position_axis() const { return position_axis_; }
  QValueAxis *frequency_axis() const { return frequency_axis_; }
  bool frequency_shown() const { return frequency_shown_; }

  // A curve keeps about this many points over the window, whatever the
  // rate; between two of them only its newest point (the head) moves.
  static constexpr int kPointsPerWindow = 300;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  void ShowFrequency();
  // Replaces the series' head (the point of time head_ms_) or appends.
  void PutHead(QXYSeries *series, const QPointF &point) const;
  // Shows the window that ends at the newest sample (or at the window's
  // length, at first) and drops what fell out of it.
  void Scroll(std::int64_t newest_ms);
  void FitValueAxis(QValueAxis *axis, const std::array<QLineSeries *, kChannels> &series,
                    bool from_zero);

  QChart *chart_;
  QValueAxis *time_axis_;
  QValueAxis *position_axis_;
  QValueAxis *frequency_axis_;
  std::array<QLineSeries *, kChannels> positions_{};
  std::array<QLineSeries *, kChannels> frequencies_{};
  std::array<QScatterSeries *, kEventKinds> markers_{};
  std::chrono::seconds window_{30};
  bool frequency_shown_ = false;
  std::int64_t last_kept_ms_ = -1;  // time of the newest point kept for good
  std::int64_t head_ms_ = -1;       // time of the moving head, if there is one
};

}  // namespace quillon::live
