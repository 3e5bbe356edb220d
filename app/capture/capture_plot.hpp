// One plot of a capture: a value of each captured channel over time, drawn
// as one vertical stroke from minimum to maximum per pixel column, so that a
// capture of millions of samples costs one pass per repaint.
#pragma once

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
  // Recomputes the columns and repaints.
  void refresh();

  // The columns last computed for a channel (one per pixel of the plot area).
  const std::vector<Column> &columns(int channel) const { return columns_[channel]; }
  int plot_width() const;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  QRect plot_area() const;

  QString title_;
  QString unit_;
  const CaptureSeries *series_ = nullptr;
  Value value_;
  std::vector<Column> columns_[QUILLON_CAPTURE_CHANNELS];
  double low_ = 0;
  double high_ = 1;
};

}  // namespace quillon::capture_view
