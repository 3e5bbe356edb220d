// One plot of a capture: a value of each captured channel over time, each
// channel in a lane of its own with its own value axis (so a slow channel is
// as readable as a fast one), in the channel's colour as in live
// monitoring, with a legend. Drawn as one vertical stroke from minimum to
// maximum per pixel column, so that a capture of millions of samples costs
// one pass per repaint.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "capture/capture_series.hpp"

namespace quillon::capture_view {

class CapturePlot : public QWidget {
  Q_OBJECT

 public:
  using Value = std::function<std::optional<double>(std::size_t k, int channel)>;

  CapturePlot(const QString &title, const QString &unit, QWidget *parent = nullptr);

  // The series to plot and how to get a channel's value of sample k.
  void set_series(const CaptureSeries *series, Value value);
  // The words above the plot, after the title and unit: how the value is
  // made ("change of position over 10 ms").
  void set_note(const QString &note);
  // The least span of a lane's value axis, so that a step of one count does
  // not fill a lane (velocity: one count over the smoothing window).
  void set_least_span(double span);
  // Recomputes the columns and repaints.
  void refresh();

  // The columns last computed for a channel (one per pixel of the plot area).
  const std::vector<Column> &columns(int channel) const { return columns_[channel]; }
  int plot_width() const;

  // A captured channel's lane: where it is drawn and its value axis.
  struct Lane {
    int channel = 0;
    QRect area;
    double low = 0.0;
    double high = 1.0;
  };
  const std::vector<Lane> &lanes() const { return lanes_; }
  // The whole title line as drawn.
  QString title_text() const;

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  QRect plot_area() const;
  int left_width() const;
  void Layout();

  QString title_;
  QString unit_;
  QString note_;
  double least_span_ = 0.0;
  const CaptureSeries *series_ = nullptr;
  Value value_;
  std::vector<Column> columns_[QUILLON_CAPTURE_CHANNELS];
  std::vector<Lane> lanes_;
};

}  // namespace quillon::capture_view
