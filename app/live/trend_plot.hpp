// Trend plot of live monitoring, painted by hand: one lane per channel, each
// with its own value axis, so channels of very different ranges are all
// readable at once; the channel's input frequency, where the module measures
// it, in the same lane on an axis of hertz at the right. Latch events are
// hollow marks on their channel's curve, in the channel's colour, with a
// shape per kind. A legend above the lanes lists what the module can produce;
// clicking an entry hides or shows its curve or kind of mark.
//
// The plot keeps no samples of its own: it draws the monitor's sample and
// mark stores over the chosen window, thinned to one extent per pixel
// column (the columns thinned are kept from frame to frame, so that a frame
// thins only the readings since the one before), and repaints when the
// newest reading reaches another pixel column (from the first reading on,
// before the window starts to scroll as after) or a mark is added, at most
// kMaxFramesPerSecond times a second.
//
// Such a repaint covers only what changed while the value ranges stay: the
// columns from the previously newest reading on, and once the window
// scrolls, the lanes' pixels are moved left by the columns passed
// (QWidget::scroll moves them in the backing store) before the new columns,
// the time labels and, where a mark reaches them, the edges are painted.
// Every paint draws the one frame on the screen, so that parts painted at
// different times always fit together, and draws only what reaches the
// parts it paints.
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "live/column_thinning.hpp"
#include "live/live_events.hpp"
#include "live/module_info.hpp"
#include "live/sample_store.hpp"

class QRegion;
class QTimer;

namespace quillon::live {

enum class MarkShape { Circle, Square, Triangle, Diamond, Cross };

class TrendPlot : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxFramesPerSecond = 25;

  explicit TrendPlot(QWidget *parent = nullptr);
  ~TrendPlot() override;

  // What the plot draws: the monitor's samples and marks (not owned; they
  // must outlive the plot or be replaced first).
  void set_record(const SampleStore *samples, const MarkStore *marks);
  // The module read: decides which curves and kinds of mark the legend lists.
  void set_module(const ModuleInfo &module);
  const ModuleInfo &module() const { return module_; }

  void set_window(std::chrono::seconds window);
  std::chrono::seconds window() const { return window_; }

  // Samples (and perhaps events) were added to the record: schedules a
  // repaint when what the plot shows changed.
  void samples_added();
  // A new record starts: value ranges are fitted again from its samples.
  void clear();

  static QColor ChannelColour(int channel);
  static MarkShape ShapeOf(EventKind kind);

  // The legend: one entry per curve or kind of mark the module can produce.
  enum class Item { Position, Frequency, Marks };
  struct LegendEntry {
    Item item = Item::Position;
    int channel = 0;                           // of a curve
    EventKind kind = EventKind::IndexLatched;  // of marks
    QString text;
    QRect rect;  // where it is drawn and clicked, in widget coordinates
    bool shown = true;
  };
  const std::vector<LegendEntry> &legend() const { return legend_; }
  // Whether a curve or kind of mark is drawn; the legend's click toggles it.
  bool shown(Item item, int channel, EventKind kind = EventKind::IndexLatched) const;
  void set_shown(Item item, int channel, EventKind kind, bool shown);

  // What one paint draws, computed from the record, the window and the size.
  struct Mark {
    int channel = 0;
    EventKind kind = EventKind::IndexLatched;
    QPointF at;
    QColor colour;
    MarkShape shape = MarkShape::Circle;
  };
  struct Lane {
    int channel = 0;
    QRectF area;
    bool position_shown = false;
    double low = 0.0;  // value range of the position axis
    double high = 0.0;
    std::vector<PlotPoint> position_line;
    bool frequency_shown = false;
    double hertz_high = 0.0;  // the frequency axis runs from 0
    std::vector<PlotPoint> frequency_line;
  };
  struct Frame {
    double left_ms = 0.0;  // time at the left and right edges of the lanes
    double right_ms = 0.0;
    std::vector<Lane> lanes;  // channels with a shown curve, in channel order
    std::vector<Mark> marks;
  };
  // The frame the next paint draws (fits the value ranges as painting does).
  Frame frame();
  // Paints so far; a test can see whether a change made the plot repaint.
  std::uint64_t paints() const { return paints_; }
  // Whether a repaint was asked for and has not happened yet, or waits for
  // its turn under the frame rate.
  bool repaint_waiting() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void changeEvent(QEvent *event) override;

 private:
  void BuildLegend();
  void Layout();
  QRect PlotArea() const { return plot_area_; }
  double RightEdgeMs() const;
  // The time one pixel column spans.
  double ColumnMs() const;
  // The pixel column of the newest reading, counted from the record's
  // start; -1 without one.
  double NewestColumn() const;
  // Brings the thinned columns up to the newest reading, from
  // `first_column` on.
  void Thin(int first_column);
  void FitRange(double low, double high, double &range_low, double &range_high) const;
  void ScheduleUpdate();
  // What the next frame changes on the screen: moves the lanes' pixels where
  // the window scrolled and asks for a repaint of the rest that changed (of
  // all the lanes and labels when the value ranges or the lanes changed).
  void UpdateChanged();
  // Forgets the frame on the screen: the next paint draws a new one whole.
  void RepaintAll();
  void RequestUpdate(const QRegion &region);
  QRect LanesRect() const { return {0, legend_bottom_, width(), height() - legend_bottom_}; }
  // Time of the newest sample (-1 without one).
  double NewestMs() const;
  void DrawLegend(QPainter &painter) const;
  // Draws what of the frame falls in `dirty` (the rest is clipped anyway).
  void DrawFrame(QPainter &painter, const Frame &frame, const QRegion &dirty) const;
  // The width of a time label, measured once.
  int TickLabelWidth(std::int64_t tick, const QString &label) const;
  // A mark of that shape and colour, drawn once.
  const QPixmap &MarkPixmap(MarkShape shape, const QColor &colour) const;

  const SampleStore *samples_ = nullptr;
  const MarkStore *marks_ = nullptr;
  ModuleInfo module_;
  std::chrono::seconds window_{30};
  std::array<bool, kChannels> position_shown_{true, true, true};
  std::array<bool, kChannels> frequency_shown_{true, true, true};
  std::array<bool, kEventKinds> marks_shown_{true, true, true, true, true};
  std::vector<LegendEntry> legend_;
  int legend_bottom_ = 0;
  QRect plot_area_;
  int left_axis_width_ = 0;
  int right_axis_width_ = 0;
  // Value ranges kept between paints, changed only when the curves leave
  // them or shrink well inside them (a change redraws every lane's labels).
  std::array<double, kChannels> low_{};
  std::array<double, kChannels> high_{};
  std::array<bool, kChannels> fitted_{};
  std::array<double, kChannels> hertz_high_{};
  // Each channel's positions (curve 2c) and frequencies (2c + 1), thinned.
  ColumnCache thinned_{2 * kChannels};
  bool thinned_valid_ = false;
  double thinned_newest_ms_ = -1.0;
  // The frame on the screen (valid once painted whole) and what it was made
  // of, to skip repaints that would show the same.
  Frame shown_;
  bool shown_valid_ = false;
  bool update_requested_ = false;
  double shown_newest_ms_ = -1.0;
  double painted_right_ms_ = -1.0;
  double painted_newest_column_ = -1.0;
  std::uint64_t painted_marks_ = 0;
  QElapsedTimer since_paint_;
  QTimer *pending_;
  std::uint64_t paints_ = 0;
  mutable std::map<std::pair<int, QRgb>, QPixmap> mark_pixmaps_;
  // Widths of the time labels on show, by their second: measuring text
  // shapes it.
  mutable std::map<std::int64_t, int> tick_label_widths_;
};

}  // namespace quillon::live
