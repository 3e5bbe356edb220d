/*
 * Draws one value per captured channel as stacked lanes with a shared time axis. Layout divides
 * the plot area among the captured channels, refresh thins the samples to one minimum and maximum
 * per pixel column and picks each lane's value range, and paintEvent draws only from those stored
 * results. The series is read through a pointer and is not watched, so refresh has to be called
 * after its samples change. A resize calls it too, since the number of columns follows the width.
 */
#include "capture_plot.hpp"

#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>

#include "live/plot_style.hpp"

namespace quillon::capture_view {

namespace {
constexpr int kRight = 10;
constexpr int kLaneGap = 6;
constexpr int kLeastLaneHeight = 24;
constexpr int kSwatch = 14;
}  // namespace

CapturePlot::CapturePlot(const QString &title, const QString &unit, QWidget *parent)
    : QWidget(parent), title_(title), unit_(unit) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Qt does not erase the background of an opaque widget, so paintEvent must fill the whole
  // rectangle before it draws anything else.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Room for the two text lines and a least lane height for each possible channel, captured or not.
// With text 16 pixels high and three channels it is 2 * 20 + 3 * 30 = 130 pixels.
QSize CapturePlot::minimumSizeHint() const {
  const int line = fontMetrics().height();
  return {300, 2 * (line + 4) + QUILLON_CAPTURE_CHANNELS * (kLeastLaneHeight + kLaneGap)};
}

// Keeps the pointer, not a copy: the series must stay alive as long as the plot may refresh or
// paint.
void CapturePlot::set_series(const CaptureSeries *series, Value value) {
  series_ = series;
  value_ = std::move(value);
  refresh();
}

void CapturePlot::set_note(const QString &note) {
  note_ = note;
  update();
}

void CapturePlot::set_least_span(double span) {
  least_span_ = span;
  refresh();
}

QString CapturePlot::title_text() const {
  QString text = title_ + QStringLiteral(" (") + unit_ + QLatin1Char(')');
  if (!note_.isEmpty()) text += QStringLiteral(", ") + note_;
  return text;
}

// Measured from a sample label and not from the current axis texts, so the plot area keeps its
// width when the values change, and the two plots of a view line up if they use the same font.
int CapturePlot::left_width() const {
  return fontMetrics().horizontalAdvance(QStringLiteral("-888.8M")) + 8;
}

QRect CapturePlot::plot_area() const {
  const int line = fontMetrics().height();
  const int top = line + 6;
  const int bottom = line + 4;
  return QRect(left_width(), top, std::max(width() - left_width() - kRight, 1),
               std::max(height() - top - bottom, 1));
}

int CapturePlot::plot_width() const {
  return plot_area().width();
}

void CapturePlot::Layout() {
  std::vector<int> captured;
  for (int c = 0; c < QUILLON_CAPTURE_CHANNELS; ++c) {
    if (series_ != nullptr && series_->has_channel(c)) captured.push_back(c);
  }
  std::vector<Lane> lanes;
  const QRect area = plot_area();
  const int count = static_cast<int>(captured.size());
  if (count > 0) {
    // Gaps lie only between lanes, so there is one fewer than lanes. An area 212 pixels high with
    // three lanes gives (212 - 12) / 3 = 66 pixels each. At least one pixel remains however small
    // the widget is.
    const int height = std::max(1, (area.height() - kLaneGap * (count - 1)) / count);
    for (int k = 0; k < count; ++k) {
      Lane lane;
      lane.channel = captured[static_cast<std::size_t>(k)];
      lane.area = QRect(area.left(), area.top() + k * (height + kLaneGap), area.width(), height);
      lanes.push_back(lane);
    }
  }
  lanes_ = std::move(lanes);
}

void CapturePlot::refresh() {
  Layout();
  // Clears the channels that have no lane as well, so that columns() does not return those of an
  // earlier capture.
  for (int c = 0; c < QUILLON_CAPTURE_CHANNELS; ++c) columns_[c].clear();
  for (Lane &lane : lanes_) {
    const int c = lane.channel;
    if (value_) {
      columns_[c] =
          thin(series_->size(), plot_width(), [this, c](std::size_t k) { return value_(k, c); });
    }
    // Tells the first filled column from the later ones. Starting from 0 without it would pull
    // zero into each axis. A lane without a single value keeps 0 for both ends and gets its axis
    // from the widening below.
    bool any = false;
    double low = 0.0;
    double high = 0.0;
    for (const Column &column : columns_[c]) {
      if (!column.any) continue;
      low = any ? std::min(low, column.min) : column.min;
      high = any ? std::max(high, column.max) : column.max;
      any = true;
    }
    // Each lane its own axis, at least the least span wide around its
    // values.
    // A nearly constant large value still gets an axis whose two ends read
    // differently: at least 2 % of its size.
    const double middle = (low + high) / 2.0;
    const double span = std::max({high - low, least_span_, std::abs(middle) * 0.02, 1e-9});
    // Widens around the middle: a channel constant at 1000 with no least span set gets a span of
    // 20, so its axis runs from 990 to 1010.
    if (high - low < span) {
      low = middle - span / 2.0;
      high = middle + span / 2.0;
    }
    // Only for plots without a least span. A channel constant at 5 gets 4.95 to 5.05 from the step
    // above and 3.95 to 6.05 here. A channel at 0 ends up with -1 to 1, so paintEvent never
    // divides by a vanishing span.
    if (high - low < 2.0 && least_span_ <= 0.0) {
      low -= 1.0;
      high += 1.0;
    }
    lane.low = low;
    lane.high = high;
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
  const QFontMetrics metrics = fontMetrics();
  const int line = metrics.height();
  const QRect area = plot_area();

  // The title, and the legend at the right: one entry per captured channel.
  int legend_left = width() - kRight;
  // Entries are placed from the right edge leftwards, so the lanes are walked backwards to make
  // the channels read in ascending order from left to right. The title then gets what is left and
  // is shortened to fit.
  for (auto lane = lanes_.rbegin(); lane != lanes_.rend(); ++lane) {
    const QString text = tr("Ch %1").arg(lane->channel);
    const int entry = kSwatch + 4 + metrics.horizontalAdvance(text) + 10;
    legend_left -= entry;
    const QColor colour = plot_style::ChannelColour(lane->channel);
    painter.setPen(QPen(colour, 2));
    const int y = 2 + line / 2;
    painter.drawLine(legend_left, y, legend_left + kSwatch, y);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRect(legend_left + kSwatch + 4, 2, entry, line), Qt::AlignLeft, text);
  }
  painter.setPen(palette().color(QPalette::Text));
  painter.drawText(QRect(4, 2, std::max(0, legend_left - 8), line),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(title_text(), Qt::ElideRight, std::max(0, legend_left - 8)));

  if (series_ != nullptr && series_->size() > 0) {
    const QRect times(area.left(), area.bottom() + 2, area.width(), line);
    painter.drawText(times, Qt::AlignRight | Qt::AlignVCenter,
                     QString::number(series_->time_s(series_->size() - 1), 'f', 3) + " s");
    painter.drawText(times, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("0 s"));
  }

  for (const Lane &lane : lanes_) {
    const QColor colour = plot_style::ChannelColour(lane.channel);
    painter.setPen(palette().color(QPalette::Mid));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(lane.area.adjusted(0, 0, -1, -1));
    painter.setPen(colour);
    const QRect labels(0, 0, left_width() - 4, line);
    painter.drawText(labels.translated(0, lane.area.top()), Qt::AlignRight | Qt::AlignTop,
                     plot_style::AxisText(lane.high));
    // Both ends only where they do not print over each other.
    if (lane.area.height() >= 2 * line + 2) {
      painter.drawText(labels.translated(0, lane.area.bottom() - line + 1),
                       Qt::AlignRight | Qt::AlignBottom, plot_style::AxisText(lane.low));
    }
    // The channel name goes between the two axis ends, so it needs room for three lines of text.
    if (lane.area.height() >= 3 * line + 4) {
      painter.drawText(labels.translated(0, lane.area.center().y() - line / 2),
                       Qt::AlignRight | Qt::AlignVCenter, tr("Ch %1").arg(lane.channel));
    }
    const double span = lane.high - lane.low;
    // Pixel rows grow downwards, so the low end maps to the lane's bottom row and the high end to
    // its top row. The factor is height - 1 because QRect::bottom() is the last row inside the
    // lane.
    const auto y_of = [&](double value) {
      return lane.area.bottom() - (value - lane.low) / span * (lane.area.height() - 1);
    };
    painter.save();
    painter.setClipRect(lane.area);
    painter.setPen(QPen(colour, 1));
    const std::vector<Column> &columns = columns_[lane.channel];
    // The middle of the last stroke. It is dropped at a column without values, so lost samples
    // show as a gap and not as a line drawn across them.
    std::optional<QPointF> previous;
    for (std::size_t x = 0; x < columns.size(); ++x) {
      if (!columns[x].any) {
        previous.reset();
        continue;
      }
      const double px = lane.area.left() + static_cast<double>(x);
      const QPointF top(px, y_of(columns[x].max));
      const QPointF bottom(px, y_of(columns[x].min));
      // Joined to the previous column, so that a slow curve stays a line.
      if (previous) painter.drawLine(*previous, QPointF(px, (top.y() + bottom.y()) / 2));
      painter.drawLine(top, bottom);
      previous = QPointF(px, (top.y() + bottom.y()) / 2);
    }
    painter.restore();
  }
}

}  // namespace quillon::capture_view
