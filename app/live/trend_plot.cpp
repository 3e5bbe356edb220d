#include "live/trend_plot.hpp"

#include <QEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QRegion>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "live/plot_style.hpp"

namespace quillon::live {

namespace {

const QColor kGrid(0xe4, 0xe4, 0xe4);
const QColor kFrame(0xb0, 0xb0, 0xb0);
const QColor kText(0x30, 0x30, 0x30);
const QColor kHiddenText(0xa8, 0xa8, 0xa8);
const QColor kNeutralMark(0x40, 0x40, 0x40);

constexpr int kSwatchWidth = 18;
constexpr int kMarkSize = 9;
constexpr int kLaneGap = 6;
constexpr int kMinLaneHeight = 16;

// The frequency curve of a channel: its colour, lighter.
QColor FrequencyColour(int channel) {
  return TrendPlot::ChannelColour(channel).lighter(150);
}

QString Compact(double value) {
  return plot_style::AxisText(value);
}

// A step of 1, 2 or 5 times a power of ten near `rough`.
double NiceStep(double rough) {
  if (!(rough > 0.0) || !std::isfinite(rough)) return 1.0;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  const double fraction = rough / power;
  const double nice = fraction <= 1.0 ? 1.0 : fraction <= 2.0 ? 2.0 : fraction <= 5.0 ? 5.0 : 10.0;
  return nice * power;
}

void DrawShape(QPainter &painter, MarkShape shape, const QPointF &at, double size) {
  const double half = size / 2.0;
  switch (shape) {
    case MarkShape::Circle:
      painter.drawEllipse(at, half, half);
      return;
    case MarkShape::Square:
      painter.drawRect(
          QRectF(at.x() - half * 0.85, at.y() - half * 0.85, size * 0.85, size * 0.85));
      return;
    case MarkShape::Triangle: {
      const QPointF corners[3] = {QPointF(at.x(), at.y() - half),
                                  QPointF(at.x() + half, at.y() + half * 0.8),
                                  QPointF(at.x() - half, at.y() + half * 0.8)};
      painter.drawPolygon(corners, 3);
      return;
    }
    case MarkShape::Diamond: {
      const QPointF corners[4] = {QPointF(at.x(), at.y() - half), QPointF(at.x() + half, at.y()),
                                  QPointF(at.x(), at.y() + half), QPointF(at.x() - half, at.y())};
      painter.drawPolygon(corners, 4);
      return;
    }
    case MarkShape::Cross:
      painter.drawLine(QPointF(at.x() - half, at.y() - half),
                       QPointF(at.x() + half, at.y() + half));
      painter.drawLine(QPointF(at.x() - half, at.y() + half),
                       QPointF(at.x() + half, at.y() - half));
      return;
  }
}

// The part of a polyline (points in rising x) that reaches into [left,
// right]: with the point before and after, so that the segments crossing
// the edges are drawn too.
QPolygonF ToPolygon(const std::vector<PlotPoint> &points, double left, double right) {
  auto begin = std::lower_bound(points.begin(), points.end(), left,
                                [](const PlotPoint &point, double x) { return point.x < x; });
  auto end = std::upper_bound(begin, points.end(), right,
                              [](double x, const PlotPoint &point) { return x < point.x; });
  if (begin != points.begin()) --begin;
  if (end != points.end()) ++end;
  QPolygonF polygon;
  polygon.reserve(static_cast<qsizetype>(end - begin));
  for (auto point = begin; point != end; ++point) polygon.append(QPointF(point->x, point->y));
  return polygon;
}

// The spans of x where a lane's curves are drawn for the parts painted:
// from one column left of each part that reaches the lane to one right of
// it, spans closer than a few pixels joined, so that what one span's
// polyline draws past its ends falls outside the parts painted or inside
// the same span.
std::vector<std::pair<double, double>> CurveSpans(const QRegion &dirty, const QRectF &lane) {
  std::vector<std::pair<double, double>> spans;
  for (const QRect &part : dirty) {
    if (part.bottom() + 1 < lane.top() || part.top() > lane.bottom() + 1) continue;
    spans.emplace_back(part.left() - 1.0, part.right() + 1.0);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<double, double>> joined;
  for (const auto &span : spans) {
    constexpr double kApart = 4.0;
    if (!joined.empty() && span.first <= joined.back().second + kApart) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  return joined;
}

// Whether two frames draw their lanes, value axes and time axis alike, so
// that one can be drawn over parts of the other.
bool SameScales(const TrendPlot::Frame &one, const TrendPlot::Frame &other) {
  if (one.right_ms - one.left_ms != other.right_ms - other.left_ms ||
      one.lanes.size() != other.lanes.size()) {
    return false;
  }
  for (std::size_t k = 0; k < one.lanes.size(); ++k) {
    const TrendPlot::Lane &a = one.lanes[k];
    const TrendPlot::Lane &b = other.lanes[k];
    if (a.channel != b.channel || a.area != b.area || a.position_shown != b.position_shown ||
        a.frequency_shown != b.frequency_shown || a.low != b.low || a.high != b.high ||
        a.hertz_high != b.hertz_high) {
      return false;
    }
  }
  return true;
}

}  // namespace

TrendPlot::TrendPlot(QWidget *parent) : QWidget(parent), pending_(new QTimer(this)) {
  setObjectName(QStringLiteral("TrendPlot"));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  pending_->setSingleShot(true);
  connect(pending_, &QTimer::timeout, this, [this] { ScheduleUpdate(); });
  BuildLegend();
  clear();
}

TrendPlot::~TrendPlot() = default;

QColor TrendPlot::ChannelColour(int channel) {
  return plot_style::ChannelColour(channel);
}

MarkShape TrendPlot::ShapeOf(EventKind kind) {
  switch (kind) {
    case EventKind::IndexLatched:
      return MarkShape::Circle;
    case EventKind::ExtTrigLatched:
      return MarkShape::Square;
    case EventKind::NextMoved:
      return MarkShape::Triangle;
    case EventKind::IndexFlagSet:
      return MarkShape::Diamond;
    case EventKind::ModuleReset:
      return MarkShape::Cross;
  }
  return MarkShape::Circle;
}

QSize TrendPlot::sizeHint() const {
  return {640, 220};
}

QSize TrendPlot::minimumSizeHint() const {
  const int line = fontMetrics().height();
  return {280, 3 * (line + 4) + kChannels * kMinLaneHeight + line + 8};
}

void TrendPlot::set_record(const SampleStore *samples, const MarkStore *marks) {
  samples_ = samples;
  marks_ = marks;
  clear();
}

void TrendPlot::set_module(const ModuleInfo &module) {
  module_ = module;
  BuildLegend();
  Layout();
  RepaintAll();
}

void TrendPlot::set_window(std::chrono::seconds window) {
  window_ = std::clamp(window, std::chrono::seconds(1), SampleStore::kRetention);
  // The new span fits its own value ranges.
  fitted_.fill(false);
  RepaintAll();
}

void TrendPlot::clear() {
  thinned_valid_ = false;
  fitted_.fill(false);
  hertz_high_.fill(0.0);
  painted_newest_column_ = -1.0;
  painted_marks_ = 0;
  RepaintAll();
}

void TrendPlot::RepaintAll() {
  shown_valid_ = false;
  painted_right_ms_ = -1.0;
  update_requested_ = true;
  update();
}

bool TrendPlot::repaint_waiting() const {
  return update_requested_ || pending_->isActive();
}

void TrendPlot::RequestUpdate(const QRegion &region) {
  update_requested_ = true;
  update(region);
}

bool TrendPlot::shown(Item item, int channel, EventKind kind) const {
  switch (item) {
    case Item::Position:
      return position_shown_.at(static_cast<std::size_t>(channel));
    case Item::Frequency:
      return frequency_shown_.at(static_cast<std::size_t>(channel));
    case Item::Marks:
      return marks_shown_.at(static_cast<std::size_t>(kind));
  }
  return false;
}

void TrendPlot::set_shown(Item item, int channel, EventKind kind, bool shown) {
  switch (item) {
    case Item::Position:
      position_shown_.at(static_cast<std::size_t>(channel)) = shown;
      break;
    case Item::Frequency:
      frequency_shown_.at(static_cast<std::size_t>(channel)) = shown;
      break;
    case Item::Marks:
      marks_shown_.at(static_cast<std::size_t>(kind)) = shown;
      break;
  }
  for (LegendEntry &entry : legend_) {
    if (entry.item == item &&
        (item == Item::Marks ? entry.kind == kind : entry.channel == channel)) {
      entry.shown = shown;
    }
  }
  RepaintAll();
}

void TrendPlot::BuildLegend() {
  legend_.clear();
  for (int c = 0; c < kChannels; ++c) {
    legend_.push_back({Item::Position,
                       c,
                       EventKind::IndexLatched,
                       tr("Ch %1").arg(c),
                       {},
                       position_shown_[static_cast<std::size_t>(c)]});
  }
  if (module_.measures_frequency()) {
    for (int c = 0; c < kChannels; ++c) {
      legend_.push_back({Item::Frequency,
                         c,
                         EventKind::IndexLatched,
                         tr("Ch %1 Hz").arg(c),
                         {},
                         frequency_shown_[static_cast<std::size_t>(c)]});
    }
  }
  for (const EventKind kind : module_.event_kinds()) {
    legend_.push_back({Item::Marks,
                       0,
                       kind,
                       EventKindText(kind),
                       {},
                       marks_shown_[static_cast<std::size_t>(kind)]});
  }
  Layout();
}

// The legend flows in rows across the top, wrapping where the width ends;
// under it the lanes, the time labels at the bottom, the value labels left
// and (with frequency) right of the lanes.
void TrendPlot::Layout() {
  tick_label_widths_.clear();
  const QFontMetrics metrics = fontMetrics();
  const int line = metrics.height() + 4;
  const int space = metrics.horizontalAdvance(QLatin1Char(' '));
  int x = 4;
  int y = 2;
  for (LegendEntry &entry : legend_) {
    const int width = kSwatchWidth + space + metrics.horizontalAdvance(entry.text) + 2 * space;
    if (x > 4 && x + width > this->width() - 4) {
      x = 4;
      y += line;
    }
    entry.rect = QRect(x, y, width, line);
    x += width;
  }
  legend_bottom_ = legend_.empty() ? 2 : y + line + 2;
  left_axis_width_ = metrics.horizontalAdvance(QStringLiteral("-888.8k")) + space;
  right_axis_width_ = module_.measures_frequency()
                          ? metrics.horizontalAdvance(QStringLiteral("888.8 kHz")) + space
                          : space + 4;
  const int bottom = height() - line - 2;
  plot_area_ = QRect(QPoint(left_axis_width_, legend_bottom_ + 4),
                     QPoint(width() - right_axis_width_ - 1, std::max(legend_bottom_ + 5, bottom)));
}

double TrendPlot::ColumnMs() const {
  const double span = static_cast<double>(std::chrono::milliseconds(window_).count());
  return span / std::max(1, plot_area_.width());
}

double TrendPlot::RightEdgeMs() const {
  const double span = static_cast<double>(std::chrono::milliseconds(window_).count());
  if (samples_ == nullptr || samples_->empty()) return span;
  // The edge moves in whole pixel columns, so that a repaint is needed only
  // once a column has passed: it is the end of the newest reading's column.
  return std::max(span, (NewestColumn() + 1.0) * ColumnMs());
}

double TrendPlot::NewestMs() const {
  if (samples_ == nullptr || samples_->empty()) return -1.0;
  return static_cast<double>(samples_->samples().back().time_ms);
}

double TrendPlot::NewestColumn() const {
  if (samples_ == nullptr || samples_->empty()) return -1.0;
  return std::floor(static_cast<double>(samples_->samples().back().time_ms) / ColumnMs());
}

void TrendPlot::Thin(int first_column) {
  const double newest = NewestMs();
  // Another column width, or another record: thinned again from the start.
  if (!thinned_valid_ || thinned_.width() != ColumnMs() || newest < thinned_newest_ms_) {
    thinned_.reset(ColumnMs());
    thinned_valid_ = true;
  }
  thinned_newest_ms_ = newest;
  const int from = thinned_.begin(first_column);
  if (samples_ == nullptr || samples_->empty()) return;
  const std::deque<Sample> &samples = samples_->samples();
  // From a little before the column's start: the cache leaves out what
  // falls before it.
  for (std::size_t s =
           samples_->first_from(static_cast<std::int64_t>(std::floor(from * thinned_.width())) - 1);
       s < samples.size(); ++s) {
    const Sample &sample = samples[s];
    const auto t = static_cast<double>(sample.time_ms);
    for (int c = 0; c < kChannels; ++c) {
      const auto index = static_cast<std::size_t>(c);
      thinned_.add(2 * c, t, sample.position[index]);
      if (sample.frequency[index]) {
        thinned_.add(2 * c + 1, t, static_cast<double>(*sample.frequency[index]));
      }
    }
  }
}

void TrendPlot::samples_added() {
  const std::uint64_t marks = marks_ != nullptr ? marks_->added() : 0;
  // Before the window fills, the right edge stays where it is while the
  // curves grow towards it: the newest reading's column tells.
  if (RightEdgeMs() == painted_right_ms_ && NewestColumn() == painted_newest_column_ &&
      marks == painted_marks_) {
    return;
  }
  ScheduleUpdate();
}

void TrendPlot::ScheduleUpdate() {
  const qint64 frame_ms = 1000 / kMaxFramesPerSecond;
  if (since_paint_.isValid() && since_paint_.elapsed() < frame_ms) {
    if (!pending_->isActive()) pending_->start(static_cast<int>(frame_ms - since_paint_.elapsed()));
    return;
  }
  UpdateChanged();
}

void TrendPlot::UpdateChanged() {
  // Only the lanes and their labels change; the legend stays.
  if (!shown_valid_ || !isVisible() || plot_area_.width() < 4) {
    shown_valid_ = false;
    RequestUpdate(LanesRect());
    return;
  }
  Frame next = frame();
  const double span = next.right_ms - next.left_ms;
  const double x_scale = plot_area_.width() / span;
  const double shifted = std::round((next.right_ms - shown_.right_ms) * x_scale);
  if (!SameScales(shown_, next) || shifted < 0.0 || shifted > plot_area_.width() / 2.0) {
    shown_valid_ = false;
    RequestUpdate(LanesRect());
    return;
  }
  const int shift = static_cast<int>(shifted);
  const auto x_of = [&](double ms) { return plot_area_.left() + (ms - next.left_ms) * x_scale; };
  // A mark reaches past the lane's left edge into the axis labels, which
  // stay where they are: that edge is painted again where a mark was or is.
  bool left_edge = false;
  const double edge = plot_area_.left() + 1 + kMarkSize;
  for (const std::vector<Mark> *marks : {&shown_.marks, &next.marks}) {
    for (const Mark &mark : *marks) left_edge = left_edge || mark.at.x() < edge;
  }
  const double old_newest_x =
      shown_newest_ms_ >= 0.0 ? x_of(shown_newest_ms_) : static_cast<double>(plot_area_.left());
  shown_ = std::move(next);
  shown_newest_ms_ = NewestMs();
  painted_right_ms_ = shown_.right_ms;
  painted_newest_column_ = NewestColumn();
  painted_marks_ = marks_ != nullptr ? marks_->added() : 0;

  // The columns from the previously newest reading on: its column may have
  // gained readings, and a mark there reaches kMarkSize / 2 around it.
  const int margin = kMarkSize + 2;
  const int right =
      shift > 0 ? width() - 1 : static_cast<int>(std::ceil(x_of(shown_newest_ms_))) + margin;
  QRegion dirty(QRect(QPoint(static_cast<int>(std::floor(old_newest_x)) - margin, plot_area_.top()),
                      QPoint(right, plot_area_.bottom())));
  if (shift > 0) {
    // Inside the lanes' left and right borders every pixel moves with the
    // time it shows: curves, marks, the time grid, the lanes' top and bottom
    // lines and the gaps between lanes.
    scroll(-shift, 0,
           QRect(plot_area_.left() + 1, plot_area_.top(), plot_area_.width() - 2,
                 plot_area_.height()));
    dirty += QRect(QPoint(0, plot_area_.bottom() + 1), QPoint(width() - 1, height() - 1));
    // The first column: a curve starts there, where the moved pixels still
    // hold the line from the column before, now out of the window.
    dirty += QRect(QPoint(plot_area_.left(), plot_area_.top()),
                   QPoint(plot_area_.left() + 2, plot_area_.bottom()));
    if (left_edge) {
      dirty += QRect(QPoint(0, plot_area_.top()),
                     QPoint(plot_area_.left() + margin, plot_area_.bottom()));
    }
  }
  RequestUpdate(dirty);
}

void TrendPlot::FitRange(double low, double high, double &range_low, double &range_high) const {
  const bool outside = low < range_low || high > range_high;
  const bool lost = (high - low) < (range_high - range_low) * 0.3;
  if (!outside && !lost) return;
  if (high - low < 1e-9) {
    low -= 1.0;
    high += 1.0;
  }
  const double room = (high - low) * 0.08;
  const double step = NiceStep((high - low + 2 * room) / 4.0);
  range_low = std::floor((low - room) / step) * step;
  range_high = std::ceil((high + room) / step) * step;
}

TrendPlot::Frame TrendPlot::frame() {
  Frame frame;
  frame.right_ms = RightEdgeMs();
  frame.left_ms = frame.right_ms - static_cast<double>(std::chrono::milliseconds(window_).count());
  std::vector<int> channels;
  for (int c = 0; c < kChannels; ++c) {
    const auto index = static_cast<std::size_t>(c);
    if (position_shown_[index] || (module_.measures_frequency() && frequency_shown_[index])) {
      channels.push_back(c);
    }
  }
  if (channels.empty() || plot_area_.width() < 2) return frame;
  const int count = static_cast<int>(channels.size());
  const double lane_height =
      (plot_area_.height() - kLaneGap * (count - 1)) / static_cast<double>(count);
  // The window's pixel columns, counted as the thinned columns are.
  const int columns = plot_area_.width();
  const int first_column = std::max(0, static_cast<int>(NewestColumn()) + 1 - columns);
  Thin(first_column);

  for (int k = 0; k < count; ++k) {
    const int c = channels[static_cast<std::size_t>(k)];
    const auto index = static_cast<std::size_t>(c);
    Lane lane;
    lane.channel = c;
    lane.area = QRectF(plot_area_.left(), plot_area_.top() + k * (lane_height + kLaneGap),
                       plot_area_.width(), lane_height);
    lane.position_shown = position_shown_[index];
    lane.frequency_shown = module_.measures_frequency() && frequency_shown_[index];
    const int positions = 2 * c;
    const int hertz = 2 * c + 1;
    double low = 0.0;
    double high = 0.0;
    if (thinned_.range(positions, low, high)) {
      if (!fitted_[index]) {
        low_[index] = 0.0;
        high_[index] = 0.0;
        fitted_[index] = true;
        FitRange(low, high, low_[index], high_[index]);
        if (low_[index] == 0.0 && high_[index] == 0.0) high_[index] = 1.0;
      } else {
        FitRange(low, high, low_[index], high_[index]);
      }
    } else if (!fitted_[index]) {
      low_[index] = -1.0;
      high_[index] = 1.0;
    }
    lane.low = low_[index];
    lane.high = high_[index];
    const double y_scale = -lane.area.height() / (lane.high - lane.low);
    const double y_offset = lane.area.bottom() - y_scale * lane.low;
    if (lane.position_shown) {
      lane.position_line = EnvelopePolyline(
          thinned_.extents(positions), plot_area_.left() - first_column, 1.0, y_offset, y_scale);
    }
    if (lane.frequency_shown) {
      double hertz_low = 0.0;
      double hertz_high = 0.0;
      if (thinned_.range(hertz, hertz_low, hertz_high)) {
        double range_low = 0.0;
        double &range_high = hertz_high_[index];
        if (range_high <= 0.0 || hertz_high > range_high || hertz_high < range_high * 0.3) {
          range_high = 0.0;
          FitRange(0.0, std::max(hertz_high, 1.0), range_low, range_high);
        }
      }
      lane.hertz_high = hertz_high_[index] > 0.0 ? hertz_high_[index] : 1.0;
      const double hz_scale = -lane.area.height() / lane.hertz_high;
      lane.frequency_line =
          EnvelopePolyline(thinned_.extents(hertz), plot_area_.left() - first_column, 1.0,
                           lane.area.bottom(), hz_scale);
    }
    frame.lanes.push_back(std::move(lane));
  }

  if (marks_ == nullptr || samples_ == nullptr) return frame;
  const std::deque<LiveEvent> &events = marks_->events();
  auto event = std::lower_bound(
      events.begin(), events.end(), frame.left_ms,
      [](const LiveEvent &one, double time) { return static_cast<double>(one.time_ms) < time; });
  const double x_scale = plot_area_.width() / (frame.right_ms - frame.left_ms);
  for (; event != events.end(); ++event) {
    if (!marks_shown_[static_cast<std::size_t>(event->kind)]) continue;
    const auto lane = std::find_if(frame.lanes.begin(), frame.lanes.end(), [&](const Lane &one) {
      return one.channel == event->channel && one.position_shown;
    });
    if (lane == frame.lanes.end()) continue;
    const std::size_t at = samples_->first_from(event->time_ms);
    if (at >= samples_->size()) continue;
    const double value = samples_->samples()[at].position[static_cast<std::size_t>(event->channel)];
    const double x =
        plot_area_.left() + (static_cast<double>(event->time_ms) - frame.left_ms) * x_scale;
    const double y =
        lane->area.bottom() - (value - lane->low) * lane->area.height() / (lane->high - lane->low);
    frame.marks.push_back({event->channel, event->kind, QPointF(x, y),
                           ChannelColour(event->channel), ShapeOf(event->kind)});
  }
  return frame;
}

void TrendPlot::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  Layout();
  shown_valid_ = false;
  painted_right_ms_ = -1.0;
}

void TrendPlot::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    Layout();
    RepaintAll();
  }
}

void TrendPlot::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  for (const LegendEntry &entry : legend_) {
    if (entry.rect.contains(event->position().toPoint())) {
      set_shown(entry.item, entry.channel, entry.kind, !entry.shown);
      event->accept();
      return;
    }
  }
  QWidget::mousePressEvent(event);
}

void TrendPlot::paintEvent(QPaintEvent *event) {
  ++paints_;
  since_paint_.start();
  update_requested_ = false;
  QPainter painter(this);
  // A paint of all the lanes draws the newest frame; a paint of a part draws
  // the frame the rest of the screen shows.
  const bool whole = (QRegion(LanesRect()) - event->region()).isEmpty();
  if (whole || !shown_valid_) {
    Frame fresh = frame();
    const double newest = NewestMs();
    const std::uint64_t marks = marks_ != nullptr ? marks_->added() : 0;
    const bool same = shown_valid_ && SameScales(shown_, fresh) &&
                      fresh.right_ms == shown_.right_ms && newest == shown_newest_ms_ &&
                      marks == painted_marks_;
    // Only part of a new frame: the rest follows at once.
    if (!whole) RequestUpdate(LanesRect());
    // A paint of the whole may also go elsewhere (a grab into a pixmap):
    // where it drew another frame than the screen showed, the screen is
    // painted whole at the next update.
    const bool screen_follows = whole && (same || !shown_valid_);
    shown_ = std::move(fresh);
    shown_valid_ = screen_follows;
    shown_newest_ms_ = newest;
    painted_right_ms_ = screen_follows ? shown_.right_ms : -1.0;
    painted_newest_column_ = NewestColumn();
    painted_marks_ = marks;
    // The newest frame is drawn: a repaint waiting for its turn is not
    // needed (unless the screen did not get this one).
    if (screen_follows) pending_->stop();
  }
  const QRect dirty = event->rect();
  painter.fillRect(dirty, palette().base());
  if (dirty.top() < legend_bottom_) DrawLegend(painter);
  DrawFrame(painter, shown_, event->region());
}

const QPixmap &TrendPlot::MarkPixmap(MarkShape shape, const QColor &colour) const {
  const qreal ratio = devicePixelRatioF();
  const auto key = std::make_pair(static_cast<int>(shape), colour.rgba());
  auto found = mark_pixmaps_.find(key);
  if (found != mark_pixmaps_.end() && found->second.devicePixelRatio() == ratio) {
    return found->second;
  }
  const int side = kMarkSize + 3;
  QPixmap pixmap(QSize(side, side) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(colour, 1.5));
  DrawShape(painter, shape, QPointF(side / 2.0, side / 2.0), kMarkSize);
  painter.end();
  return mark_pixmaps_[key] = pixmap;
}

void TrendPlot::DrawLegend(QPainter &painter) const {
  const QFontMetrics metrics = fontMetrics();
  const int space = metrics.horizontalAdvance(QLatin1Char(' '));
  for (const LegendEntry &entry : legend_) {
    const QRect &rect = entry.rect;
    const QPointF middle(rect.left() + kSwatchWidth / 2.0, rect.center().y() + 0.5);
    painter.setRenderHint(QPainter::Antialiasing, true);
    switch (entry.item) {
      case Item::Position:
      case Item::Frequency: {
        const QColor colour = entry.item == Item::Position ? ChannelColour(entry.channel)
                                                           : FrequencyColour(entry.channel);
        QPen pen(entry.shown ? colour : kHiddenText, 2.0);
        pen.setStyle(entry.item == Item::Position ? plot_style::kPositionLine
                                                  : plot_style::kFrequencyLine);
        painter.setPen(pen);
        painter.drawLine(QPointF(rect.left() + 1, middle.y()),
                         QPointF(rect.left() + kSwatchWidth - 1, middle.y()));
        break;
      }
      case Item::Marks:
        painter.setPen(QPen(entry.shown ? kNeutralMark : kHiddenText, 1.5));
        painter.setBrush(Qt::NoBrush);
        DrawShape(painter, ShapeOf(entry.kind), middle, kMarkSize);
        break;
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(entry.shown ? kText : kHiddenText);
    QFont font = painter.font();
    font.setStrikeOut(!entry.shown);
    painter.setFont(font);
    painter.drawText(QRect(rect.left() + kSwatchWidth + space, rect.top(),
                           rect.width() - kSwatchWidth - space, rect.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, entry.text);
    font.setStrikeOut(false);
    painter.setFont(font);
  }
}

int TrendPlot::TickLabelWidth(std::int64_t tick, const QString &label) const {
  const auto known = tick_label_widths_.find(tick);
  if (known != tick_label_widths_.end()) return known->second;
  return tick_label_widths_[tick] = fontMetrics().horizontalAdvance(label);
}

void TrendPlot::DrawFrame(QPainter &painter, const Frame &frame, const QRegion &dirty) const {
  const QRect bounds = dirty.boundingRect();
  const auto reaches = [&dirty](const QRectF &box) {
    return dirty.intersects(box.toAlignedRect());
  };
  // The polylines' points from one column left of the part to one right.
  const double from_x = bounds.left() - 1.0;
  const double to_x = bounds.right() + 1.0;
  const QFontMetrics metrics = fontMetrics();
  const int line = metrics.height();
  const double span = frame.right_ms - frame.left_ms;
  const double x_scale = plot_area_.width() / span;
  painter.setRenderHint(QPainter::Antialiasing, false);

  // Time: a grid line and label on whole seconds, every 2, 5 or 10.
  const int window_s = static_cast<int>(window_.count());
  const int tick_s = window_s <= 10 ? 2 : window_s <= 30 ? 5 : 10;
  const auto first_tick =
      static_cast<std::int64_t>(std::ceil(frame.left_ms / 1000.0 / tick_s)) * tick_s;
  painter.setPen(kText);
  // Labels that left the window are forgotten.
  tick_label_widths_.erase(tick_label_widths_.begin(), tick_label_widths_.lower_bound(first_tick));
  for (std::int64_t tick = first_tick; static_cast<double>(tick) * 1000.0 <= frame.right_ms + 0.5;
       tick += tick_s) {
    const double x =
        plot_area_.left() + (static_cast<double>(tick) * 1000.0 - frame.left_ms) * x_scale;
    const QString label = tr("%1 s").arg(tick);
    const int width = TickLabelWidth(tick, label);
    if (x >= from_x && x <= to_x) {
      painter.setPen(kGrid);
      for (const Lane &lane : frame.lanes) {
        painter.drawLine(QPointF(x, lane.area.top()), QPointF(x, lane.area.bottom()));
      }
    }
    // Kept inside the widget: the label of the right edge ends at it.
    const double label_left =
        std::clamp(x - width / 2.0 - 1, 0.0, static_cast<double>(this->width() - width - 2));
    const QRectF label_box(label_left, plot_area_.bottom() + 2, width + 2, line);
    if (reaches(label_box)) {
      painter.setPen(kText);
      painter.drawText(label_box, Qt::AlignCenter, label);
    }
  }

  for (const Lane &lane : frame.lanes) {
    const QColor colour = ChannelColour(lane.channel);
    painter.setPen(kFrame);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(lane.area.adjusted(0, 0, -1, -1));
    painter.setPen(kGrid);
    const double middle = (lane.area.top() + lane.area.bottom()) / 2.0;
    painter.drawLine(QPointF(lane.area.left() + 1, middle), QPointF(lane.area.right() - 1, middle));
    // Value labels: the position axis left in the channel's colour, hertz
    // right in its lighter one.
    // A lane too low for two labels shows only its top value, so that
    // labels never print over each other.
    const bool both_ends = lane.area.height() >= 2 * line + 2;
    // Labels outside the part painted are left alone.
    const auto label = [&](const QRectF &box, int flags, const QString &text) {
      if (reaches(box)) painter.drawText(box, flags, text);
    };
    if (lane.position_shown) {
      painter.setPen(colour);
      const QRectF label_box(0, 0, left_axis_width_ - 4, line);
      label(label_box.translated(0, lane.area.top() - 2), Qt::AlignRight | Qt::AlignTop,
            Compact(lane.high));
      // The channel between its range's ends where the lane has room.
      if (lane.area.height() >= 3 * line) {
        label(label_box.translated(0, middle - line / 2.0), Qt::AlignRight | Qt::AlignVCenter,
              tr("Ch %1").arg(lane.channel));
      }
      if (both_ends) {
        label(label_box.translated(0, lane.area.bottom() - line + 2),
              Qt::AlignRight | Qt::AlignBottom, Compact(lane.low));
      }
    }
    if (lane.frequency_shown) {
      painter.setPen(FrequencyColour(lane.channel).darker(120));
      const QRectF label_box(plot_area_.right() + 4, 0, right_axis_width_ - 4, line);
      label(label_box.translated(0, lane.area.top() - 2), Qt::AlignLeft | Qt::AlignTop,
            plot_style::AxisText(lane.hertz_high, tr("Hz")));
      if (both_ends) {
        label(label_box.translated(0, lane.area.bottom() - line + 2),
              Qt::AlignLeft | Qt::AlignBottom, plot_style::AxisText(0.0, tr("Hz")));
      }
    }

    painter.save();
    painter.setClipRect(lane.area.adjusted(1, 1, -1, -1));
    for (const auto &[left, right] : CurveSpans(dirty, lane.area)) {
      if (lane.frequency_shown && !lane.frequency_line.empty()) {
        QPen pen(FrequencyColour(lane.channel), 0.0);
        pen.setStyle(plot_style::kFrequencyLine);
        painter.setPen(pen);
        painter.drawPolyline(ToPolygon(lane.frequency_line, left, right));
      }
      if (lane.position_shown && !lane.position_line.empty()) {
        // Two pixels thick as two thin lines, one pixel apart: thin lines
        // take the rasteriser's fast path, a wide pen the stroker.
        QPolygonF curve = ToPolygon(lane.position_line, left, right);
        QPen pen(colour, 0.0);
        pen.setStyle(plot_style::kPositionLine);
        painter.setPen(pen);
        painter.drawPolyline(curve);
        curve.translate(0.0, 1.0);
        painter.drawPolyline(curve);
      }
    }
    painter.restore();
  }

  // Marks: hollow, so the curve shows through them; each look is drawn
  // once (antialiased) and then only copied.
  for (const Mark &mark : frame.marks) {
    if (!reaches(QRectF(mark.at.x() - kMarkSize, mark.at.y() - kMarkSize, 2.0 * kMarkSize,
                        2.0 * kMarkSize))) {
      continue;
    }
    const auto lane = std::find_if(frame.lanes.begin(), frame.lanes.end(),
                                   [&](const Lane &one) { return one.channel == mark.channel; });
    painter.setClipRect(lane->area.adjusted(-kMarkSize, 0, kMarkSize, 0));
    const QPixmap &look = MarkPixmap(mark.shape, mark.colour);
    const double half = look.width() / look.devicePixelRatio() / 2.0;
    painter.drawPixmap(QPointF(std::round(mark.at.x() - half), std::round(mark.at.y() - half)),
                       look);
  }
  painter.setClipping(false);
}

}  // namespace quillon::live
