#include "live/column_thinning.hpp"

#include <algorithm>
#include <cmath>

namespace quillon::live {

ColumnThinner::ColumnThinner(double x_left, double x_right, int columns)
    : x_left_(x_left), scale_(0.0), columns_(std::max(1, columns)) {
  if (x_right > x_left) scale_ = static_cast<double>(columns_) / (x_right - x_left);
  extents_.reserve(static_cast<std::size_t>(columns_));
}

void ColumnThinner::add(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y) || x < x_left_) return;
  const double offset = (x - x_left_) * scale_;
  if (offset > static_cast<double>(columns_)) return;
  const int column = std::min(columns_ - 1, static_cast<int>(offset));
  if (!extents_.empty() && extents_.back().column >= column) {
    ColumnExtent &extent = extents_.back();
    extent.low = std::min(extent.low, y);
    extent.high = std::max(extent.high, y);
    extent.last = y;
    return;
  }
  extents_.push_back({column, y, y, y, y});
}

bool ColumnThinner::range(double &low, double &high) const {
  if (extents_.empty()) return false;
  low = extents_.front().low;
  high = extents_.front().high;
  for (const ColumnExtent &extent : extents_) {
    low = std::min(low, extent.low);
    high = std::max(high, extent.high);
  }
  return true;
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
    const double x = x_offset + x_scale * (static_cast<double>(extent.column) + 0.5);
    const auto y = [&](double value) { return y_offset + y_scale * value; };
    put(x, y(extent.first));
    // Of low and high, the one farther from the last value comes first.
    const bool low_first = std::abs(extent.last - extent.low) > std::abs(extent.last - extent.high);
    put(x, y(low_first ? extent.low : extent.high));
    put(x, y(low_first ? extent.high : extent.low));
    put(x, y(extent.last));
  }
  return points;
}

}  // namespace quillon::live
