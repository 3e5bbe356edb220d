/*
 * Thins curves by folding each point into the newest column extent, so the work per point stays
 * constant. ColumnThinner does this in one pass over a fixed x range. ColumnCache keeps its
 * extents between frames: after reset() sets the width, each frame calls begin() and then adds the
 * points from the returned column on. EnvelopePolyline turns the extents of either into points to
 * draw.
 */
#include "live/column_thinning.hpp"

#include <algorithm>
#include <cmath>

namespace quillon::live {

namespace {

// Leaves low and high untouched when there are no extents.
bool Range(const std::vector<ColumnExtent> &extents, double &low, double &high) {
  if (extents.empty()) return false;
  low = extents.front().low;
  high = extents.front().high;
  for (const ColumnExtent &extent : extents) {
    low = std::min(low, extent.low);
    high = std::max(high, extent.high);
  }
  return true;
}

// A value at a column: joins the newest column when it is that one (or an
// earlier one), else opens the next.
void Extend(std::vector<ColumnExtent> &extents, int column, double y) {
  // Folding an earlier column's point into the newest keeps the column numbers strictly rising,
  // which the binary searches in ColumnCache::begin() need.
  if (!extents.empty() && extents.back().column >= column) {
    ColumnExtent &extent = extents.back();
    extent.low = std::min(extent.low, y);
    extent.high = std::max(extent.high, y);
    extent.last = y;
    return;
  }
  extents.push_back({column, y, y, y, y});
}

}  // namespace

ColumnThinner::ColumnThinner(double x_left, double x_right, int columns)
    : x_left_(x_left), scale_(0.0), columns_(std::max(1, columns)) {
  if (x_right > x_left) scale_ = static_cast<double>(columns_) / (x_right - x_left);
  extents_.reserve(static_cast<std::size_t>(columns_));
}

void ColumnThinner::add(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y) || x < x_left_) return;
  const double offset = (x - x_left_) * scale_;
  // Tested as a double, because converting an offset too large for int is undefined. An offset
  // equal to the column count passes: over 0 to 10 with 5 columns, x = 10 gives offset 5 and is
  // clamped to column 4.
  if (offset > static_cast<double>(columns_)) return;
  const int column = std::min(columns_ - 1, static_cast<int>(offset));
  Extend(extents_, column, y);
}

bool ColumnThinner::range(double &low, double &high) const {
  return Range(extents_, low, high);
}

ColumnCache::ColumnCache(int curves) : curves_(static_cast<std::size_t>(std::max(0, curves))) {}

void ColumnCache::reset(double width) {
  width_ = width > 0.0 ? width : 1.0;
  open_ = 0;
  newest_ = -1;
  for (std::vector<ColumnExtent> &extents : curves_) extents.clear();
}

int ColumnCache::column_of(double x) const {
  // Rounds down rather than toward zero, so at width 2 an x of -0.5 falls in column -1 and not in
  // column 0.
  return static_cast<int>(std::floor(x / width_));
}

int ColumnCache::begin(int first) {
  // With newest column 7 and first 3, columns 3 to 6 stay and 7 is rebuilt. With first 9, nothing
  // stays and filling starts at 9.
  open_ = std::max(first, newest_);
  for (std::vector<ColumnExtent> &extents : curves_) {
    const auto before = [](const ColumnExtent &extent, int column) {
      return extent.column < column;
    };
    extents.erase(std::lower_bound(extents.begin(), extents.end(), open_, before), extents.end());
    extents.erase(extents.begin(), std::lower_bound(extents.begin(), extents.end(), first, before));
  }
  return open_;
}

void ColumnCache::add(int curve, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const int column = column_of(x);
  if (column < open_) return;
  // Shared by the curves, so a point of one curve decides which column the next begin() reopens
  // for the others too.
  newest_ = std::max(newest_, column);
  std::vector<ColumnExtent> &extents = curves_.at(static_cast<std::size_t>(curve));
  Extend(extents, column, y);
}

const std::vector<ColumnExtent> &ColumnCache::extents(int curve) const {
  return curves_.at(static_cast<std::size_t>(curve));
}

bool ColumnCache::range(int curve, double &low, double &high) const {
  return Range(extents(curve), low, high);
}

std::vector<PlotPoint> EnvelopePolyline(const std::vector<ColumnExtent> &extents, double x_offset,
                                        double x_scale, double y_offset, double y_scale) {
  std::vector<PlotPoint> points;
  points.reserve(extents.size() * 2);
  const auto put = [&points](double x, double y) {
    if (!points.empty() && points.back().x == x && points.back().y == y) return;
    points.push_back({x, y});
  };
  for (const ColumnExtent &extent : extents) {
    // The added half puts the point at the column's centre: column 3 with offset 10 and scale 2
    // lands at 17.
    const double x = x_offset + x_scale * (static_cast<double>(extent.column) + 0.5);
    const auto y = [&](double value) { return y_offset + y_scale * value; };
    put(x, y(extent.first));
    // Of low and high, the one farther from the last value comes first.
    const bool low_first = std::abs(extent.last - extent.low) > std::abs(extent.last - extent.high);
    // First 2, low 1, high 9 and last 8 draw as 2, 1, 9, 8; on a tie the high comes first.
    put(x, y(low_first ? extent.low : extent.high));
    put(x, y(low_first ? extent.high : extent.low));
    put(x, y(extent.last));
  }
  return points;
}

}  // namespace quillon::live
