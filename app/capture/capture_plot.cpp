#include "capture_plot.hpp"

#include <QPainter>
#include <QPen>
#include <cmath>

namespace quillon::capture_view {

namespace {
const QColor kChannelColours[QUILLON_CAPTURE_CHANNELS] = {
    QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c)};
constexpr int kLeft = 70;
constexpr int kRight = 10;
constexpr int kTop = 22;
constexpr int kBottom = 20;
}  // namespace

CapturePlot::CapturePlot(const QString &title, const QString &unit, QWidget *parent)
    : QWidget(parent), title_(title), unit_(unit) {
  setMinimumSize(300, 140);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CapturePlot::set_series(const CaptureSeries *series, Value value) {
  series_ = series;
  value_ = std::move(value);
  refresh();
}

QRect CapturePlot::plot_area() const {
  return QRect(kLeft, kTop, std::max(width() - kLeft - kRight, 1),
               std::max(height() - kTop - kBottom, 1));
}

int CapturePlot::plot_width() const {
  return plot_area().width();
}

void CapturePlot::refresh() {
  bool any = false;
  low_ = 0;
  high_ = 1;
  for (int c = 0; c < QUILLON_CAPTURE_CHANNELS; ++c) {
    columns_[c].clear();
    if (series_ == nullptr || !value_ || !series_->has_channel(c)) continue;
    columns_[c] =
        thin(series_->size(), plot_width(), [this, c](std::size_t k) { return value_(k, c); });
    for (const Column &column : columns_[c]) {
      if (!column.any) continue;
      if (!any) {
        low_ = column.min;
        high_ = column.max;
        any = true;
      }
      low_ = std::min(low_, column.min);
      high_ = std::max(high_, column.max);
    }
  }
  if (high_ - low_ < 1e-9) {
    low_ -= 1;
    high_ += 1;
  }
  update();
}

void CapturePlot::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  refresh();
}

void CapturePlot::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().base());
  const QRect area = plot_area();
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawRect(area.adjusted(0, 0, -1, -1));
  painter.setPen(palette().color(QPalette::Text));
  painter.drawText(QRect(kLeft, 2, width() - kLeft, kTop - 4), Qt::AlignLeft | Qt::AlignVCenter,
                   title_ + " (" + unit_ + ")");
  painter.drawText(QRect(0, area.top(), kLeft - 4, 16), Qt::AlignRight | Qt::AlignTop,
                   QString::number(high_, 'g', 6));
  painter.drawText(QRect(0, area.bottom() - 16, kLeft - 4, 16), Qt::AlignRight | Qt::AlignBottom,
                   QString::number(low_, 'g', 6));
  if (series_ != nullptr && series_->size() > 0) {
    painter.drawText(QRect(kLeft, area.bottom() + 2, area.width(), kBottom - 2),
                     Qt::AlignRight | Qt::AlignVCenter,
                     QString::number(series_->time_s(series_->size() - 1), 'f', 3) + " s");
    painter.drawText(QRect(kLeft, area.bottom() + 2, area.width(), kBottom - 2),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("0 s"));
  }
  const auto y_of = [&](double value) {
    return area.bottom() - (value - low_) / (high_ - low_) * (area.height() - 1);
  };
  for (int c = 0; c < QUILLON_CAPTURE_CHANNELS; ++c) {
    painter.setPen(QPen(kChannelColours[c], 1));
    const std::vector<Column> &columns = columns_[c];
    std::optional<QPointF> previous;
    for (std::size_t x = 0; x < columns.size(); ++x) {
      if (!columns[x].any) {
        previous.reset();
        continue;
      }
      const double px = area.left() + static_cast<double>(x);
      const QPointF top(px, y_of(columns[x].max));
      const QPointF bottom(px, y_of(columns[x].min));
      // Joined to the previous column, so that a slow curve stays a line.
      if (previous) painter.drawLine(*previous, QPointF(px, (top.y() + bottom.y()) / 2));
      painter.drawLine(top, bottom);
      previous = QPointF(px, (top.y() + bottom.y()) / 2);
    }
  }
}

}  // namespace quillon::capture_view
