#include "live/trend_plot.hpp"

#include <QChart>
#include <QGraphicsLayout>
#include <QLineSeries>
#include <QPen>
#include <QScatterSeries>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon::live {

namespace {

const std::array<QColor, kChannels> kChannelColours{
    QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x5f, 0x00), QColor(0x2c, 0x9c, 0x3c)};

struct MarkerLook {
  QScatterSeries::MarkerShape shape;
  QColor colour;
};

MarkerLook LookOf(EventKind kind) {
  switch (kind) {
    case EventKind::IndexLatched:
      return {QScatterSeries::MarkerShapeCircle, QColor(0x7b, 0x1f, 0xa2)};
    case EventKind::ExTrigLatched:
      return {QScatterSeries::MarkerShapeRectangle, QColor(0xc6, 0x28, 0x28)};
    case EventKind::NextMoved:
      return {QScatterSeries::MarkerShapeTriangle, QColor(0x37, 0x47, 0x4f)};
    case EventKind::IndexFlagSet:
      return {QScatterSeries::MarkerShapeStar, QColor(0x00, 0x83, 0x8f)};
  }
  return {QScatterSeries::MarkerShapeCircle, Qt::black};
}

double Seconds(std::int64_t time_ms) {
  return static_cast<double>(time_ms) / 1000.0;
}

// Drops the points left of `oldest` from the front of a series whose x
// values rise.
void DropBefore(QXYSeries *series, double oldest) {
  const int count = series->count();
  int stale = 0;
  while (stale < count && series->at(stale).x() < oldest) ++stale;
  if (stale > 0) series->removePoints(0, stale);
}

}  // namespace

TrendPlot::TrendPlot(QWidget *parent)
    // Built with its own chart: a chart view made without one makes a default
    // chart that replacing it would leave behind.
    : QChartView(new QChart(), parent),
      chart_(chart()),
      time_axis_(new QValueAxis(chart_)),
      position_axis_(new QValueAxis(chart_)),
      frequency_axis_(new QValueAxis(chart_)) {
  setObjectName(QStringLiteral("TrendPlot"));
  chart_->setAnimationOptions(QChart::NoAnimation);
  // The plot is wider than high: the legend goes beside it.
  chart_->legend()->setAlignment(Qt::AlignRight);
  chart_->setMargins(QMargins(2, 2, 2, 2));
  chart_->setBackgroundRoundness(0);
  chart_->layout()->setContentsMargins(0, 0, 0, 0);

  time_axis_->setTitleText(tr("Seconds since live start"));
  time_axis_->setLabelFormat(QStringLiteral("%.0f"));
  position_axis_->setTitleText(tr("Counts"));
  position_axis_->setLabelFormat(QStringLiteral("%.0f"));
  frequency_axis_->setTitleText(tr("Frequency (Hz)"));
  frequency_axis_->setLabelFormat(QStringLiteral("%.1f"));
  // Whole seconds under the ticks, scrolling with the curves.
  time_axis_->setTickType(QValueAxis::TicksDynamic);
  time_axis_->setTickAnchor(0.0);
  chart_->addAxis(time_axis_, Qt::AlignBottom);
  chart_->addAxis(position_axis_, Qt::AlignLeft);

  for (int c = 0; c < kChannels; ++c) {
    auto *series = new QLineSeries(chart_);
    series->setName(tr("Channel %1").arg(c));
    series->setPen(QPen(kChannelColours[static_cast<std::size_t>(c)], 2.0));
    chart_->addSeries(series);
    series->attachAxis(time_axis_);
    series->attachAxis(position_axis_);
    positions_[static_cast<std::size_t>(c)] = series;
  }
  // The frequency axis and curves join the chart with the first frequency.
  frequency_axis_->setParent(this);
  for (int c = 0; c < kChannels; ++c) {
    auto *series = new QLineSeries(this);
    series->setName(tr("Ch %1 Hz").arg(c));
    series->setPen(QPen(kChannelColours[static_cast<std::size_t>(c)], 1.0, Qt::DashLine));
    frequencies_[static_cast<std::size_t>(c)] = series;
  }
  for (int k = 0; k < kEventKinds; ++k) {
    const auto kind = static_cast<EventKind>(k);
    const MarkerLook look = LookOf(kind);
    auto *series = new QScatterSeries(chart_);
    series->setName(EventKindText(kind));
    series->setMarkerShape(look.shape);
    series->setMarkerSize(11.0);
    series->setColor(look.colour);
    series->setBorderColor(Qt::white);
    chart_->addSeries(series);
    series->attachAxis(time_axis_);
    series->attachAxis(position_axis_);
    markers_[static_cast<std::size_t>(k)] = series;
  }

  setRenderHint(QPainter::Antialiasing, true);
  clear();
  set_window(window_);
}

TrendPlot::~TrendPlot() = default;

QSize TrendPlot::sizeHint() const {
  return {640, 220};
}

QSize TrendPlot::minimumSizeHint() const {
  return {360, 200};
}

QLineSeries *TrendPlot::position_series(int channel) const {
  return positions_.at(static_cast<std::size_t>(channel));
}

QLineSeries *TrendPlot::frequency_series(int channel) const {
  return frequencies_.at(static_cast<std::size_t>(channel));
}

QScatterSeries *TrendPlot::marker_series(EventKind kind) const {
  return markers_.at(static_cast<std::size_t>(kind));
}

void TrendPlot::set_window(std::chrono::seconds window) {
  window_ = std::clamp(window, SampleStore::kMinWindow, SampleStore::kMaxWindow);
  time_axis_->setTickInterval(window_.count() <= 10 ? 2.0 : window_.count() <= 30 ? 5.0 : 10.0);
  const QLineSeries *any = positions_[0];
  Scroll(any->count() > 0 ? std::llround(any->at(any->count() - 1).x() * 1000.0) : 0);
}

void TrendPlot::clear() {
  for (QLineSeries *series : positions_) series->clear();
  for (QScatterSeries *series : markers_) series->clear();
  if (frequency_shown_) {
    for (QLineSeries *series : frequencies_) {
      chart_->removeSeries(series);
      series->setParent(this);
    }
    chart_->removeAxis(frequency_axis_);
    frequency_axis_->setParent(this);
  }
  for (QLineSeries *series : frequencies_) series->clear();
  frequency_axis_->setVisible(false);
  frequency_shown_ = false;
  last_kept_ms_ = -1;
  head_ms_ = -1;
  position_axis_->setRange(-100.0, 100.0);
  frequency_axis_->setRange(0.0, 1.0);
  Scroll(0);
}

void TrendPlot::ShowFrequency() {
  frequency_shown_ = true;
  frequency_axis_->setVisible(true);
  chart_->addAxis(frequency_axis_, Qt::AlignRight);
  for (QLineSeries *series : frequencies_) {
    chart_->addSeries(series);
    series->attachAxis(time_axis_);
    series->attachAxis(frequency_axis_);
  }
}

void TrendPlot::append(const Sample &sample, const std::vector<LiveEvent> &events) {
  // A sample closer than the spacing to the last kept point only moves the
  // curve's head; once the spacing is reached the head stays as a point.
  const std::int64_t spacing_ms = std::chrono::milliseconds(window_).count() / kPointsPerWindow;
  const bool keep = last_kept_ms_ < 0 || sample.time_ms - last_kept_ms_ >= spacing_ms;
  const double t = Seconds(sample.time_ms);
  bool has_frequency = false;
  for (std::size_t c = 0; c < kChannels; ++c) {
    PutHead(positions_[c], QPointF(t, sample.position[c]));
    const std::optional<float> &hertz = sample.frequency[c];
    if (hertz && std::isfinite(*hertz)) {
      PutHead(frequencies_[c], QPointF(t, static_cast<double>(*hertz)));
      has_frequency = true;
    }
  }
  if (keep) {
    last_kept_ms_ = sample.time_ms;
    head_ms_ = -1;
  } else {
    head_ms_ = sample.time_ms;
  }
  if (has_frequency && !frequency_shown_) ShowFrequency();
  for (const LiveEvent &event : events) {
    QScatterSeries *series = markers_[static_cast<std::size_t>(event.kind)];
    series->append(Seconds(event.time_ms),
                   sample.position[static_cast<std::size_t>(event.channel)]);
  }
  Scroll(sample.time_ms);
}

void TrendPlot::PutHead(QXYSeries *series, const QPointF &point) const {
  const int last = series->count() - 1;
  if (head_ms_ >= 0 && last >= 0 && std::llround(series->at(last).x() * 1000.0) == head_ms_) {
    series->replace(last, point);
  } else {
    series->append(point);
  }
}

void TrendPlot::Scroll(std::int64_t newest_ms) {
  const std::int64_t span_ms = std::chrono::milliseconds(window_).count();
  const std::int64_t right_ms = std::max(span_ms, newest_ms);
  const double left = Seconds(right_ms - span_ms);
  const double right = Seconds(right_ms);
  for (QLineSeries *series : positions_) DropBefore(series, left);
  for (QLineSeries *series : frequencies_) DropBefore(series, left);
  for (QScatterSeries *series : markers_) DropBefore(series, left);
  if (time_axis_->min() != left || time_axis_->max() != right) time_axis_->setRange(left, right);
  FitValueAxis(position_axis_, positions_, false);
  if (frequency_shown_) FitValueAxis(frequency_axis_, frequencies_, true);
}

void TrendPlot::FitValueAxis(QValueAxis *axis, const std::array<QLineSeries *, kChannels> &series,
                             bool from_zero) {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  for (const QXYSeries *one : series) {
    for (const QPointF &point : one->points()) {
      low = std::min(low, point.y());
      high = std::max(high, point.y());
    }
  }
  if (low > high) return;  // nothing to show
  if (from_zero) low = std::min(0.0, low);
  // Every change of a range redraws all curves, so the range keeps some room
  // and changes only when the curves leave it or shrink well inside it.
  const double span = axis->max() - axis->min();
  const bool outside = low < axis->min() || high > axis->max();
  const bool lost = (high - low) < span * 0.3;
  if (!outside && !lost) return;
  const double room = std::max(1.0, (high - low) * 0.1);
  axis->setRange(from_zero && low >= 0.0 ? 0.0 : low - room, high + room);
  axis->applyNiceNumbers();
}

}  // namespace quillon::live
