// Thinning of a curve to what a plot can show: one extent per pixel column.
//
// A curve of many more points than the plot has pixel columns looks the same
// when each column keeps only the first, lowest, highest and last value of
// the points that fall in it, and drawing it costs a few points per column
// instead of one per sample. Nothing here knows about widgets or samples:
// feed (x, y) pairs in rising x and read the columns back.
#pragma once

#include <cstddef>
#include <vector>

namespace quillon::live {

// What one pixel column holds of a curve.
struct ColumnExtent {
  int column = 0;  // 0 at x_left
  double first = 0.0;
  double low = 0.0;
  double high = 0.0;
  double last = 0.0;
  bool operator==(const ColumnExtent &) const = default;
};

class ColumnThinner {
 public:
  // Columns of equal width over [x_left, x_right]; x_right falls in the last
  // column. At least one column; an empty or reversed range puts every point
  // in column 0.
  ColumnThinner(double x_left, double x_right, int columns);

  // Adds a point; x must not fall before the previous point's. Points outside
  // [x_left, x_right] and non-finite values are left out.
  void add(double x, double y);

  int columns() const { return columns_; }
  // The columns that received points, left to right.
  const std::vector<ColumnExtent> &extents() const { return extents_; }
  // The lowest and highest y of every point kept; false when there is none.
  bool range(double &low, double &high) const;

 private:
  double x_left_;
  double scale_;  // columns per unit of x
  int columns_;
  std::vector<ColumnExtent> extents_;
};

// The thinned columns of curves that share their x (a record's sample
// times), kept from one frame of a plot to the next so that only what came
// since is thinned. Columns are `width` wide and numbered from x = 0
// (column k holds [k width, (k + 1) width)), so that a column no longer
// changes once a point of a later column has come; the newest column may
// still gain points and is thinned again at the next update. However the
// points are split into updates, the columns hold what one pass over all of
// them gives.
class ColumnCache {
 public:
  explicit ColumnCache(int curves);

  // Starts again, empty, with columns `width` wide (width > 0).
  void reset(double width);
  double width() const { return width_; }
  int column_of(double x) const;

  // Starts an update of the columns from `first` on: those before are
  // dropped, and the newest column kept is opened again. Returns the column
  // whose points and every later one's are to be added now, in rising x.
  int begin(int first);
  // Adds a point of a curve; points of columns before the one begin()
  // returned, and non-finite values, are left out.
  void add(int curve, double x, double y);

  // A curve's columns, left to right (column: the column's number).
  const std::vector<ColumnExtent> &extents(int curve) const;
  // The lowest and highest y of a curve's columns; false when it has none.
  bool range(int curve, double &low, double &high) const;

 private:
  double width_ = 1.0;
  int open_ = 0;     // the first column added again
  int newest_ = -1;  // the newest column that received a point; -1: none
  std::vector<std::vector<ColumnExtent>> curves_;
};

// A point of a polyline in plot coordinates.
struct PlotPoint {
  double x = 0.0;
  double y = 0.0;
};

// The polyline that draws thinned columns: per column its first value, then
// the low and high in the order that ends nearer the last value, then the
// last, at the column's x (x_of_column(column)) and with y mapped by y_of
// (both affine maps given as offset + scale * value). Consecutive points
// that coincide are merged, so a flat stretch costs one point per column.
std::vector<PlotPoint> EnvelopePolyline(const std::vector<ColumnExtent> &extents, double x_offset,
                                        double x_scale, double y_offset, double y_scale);

}  // namespace quillon::live
