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
