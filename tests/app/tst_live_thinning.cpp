// Thinning of a curve to one extent per pixel column: what each column
// keeps, the points left out, the polyline that draws the columns, and the
// columns kept from frame to frame as a plot's window moves.
#include <QTest>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "live/column_thinning.hpp"

using quillon::live::ColumnCache;
using quillon::live::ColumnExtent;
using quillon::live::ColumnThinner;
using quillon::live::EnvelopePolyline;
using quillon::live::PlotPoint;

class LiveThinningTest : public QObject {
  Q_OBJECT

 private slots:
  void each_column_keeps_first_low_high_last();
  void points_outside_the_range_or_not_finite_are_left_out_data();
  void points_outside_the_range_or_not_finite_are_left_out();
  void thousands_of_points_become_at_most_one_extent_per_column();
  void polyline_draws_each_extent_with_its_ends_in_order();
  void kept_columns_updated_in_pieces_are_those_of_one_pass_data();
  void kept_columns_updated_in_pieces_are_those_of_one_pass();
};

// Ten columns over 0..100: points at 1, 5, 7 fall in column 0, 15 in
// column 1, 100 (the right end) in the last one.
void LiveThinningTest::each_column_keeps_first_low_high_last() {
  ColumnThinner thinner(0.0, 100.0, 10);
  thinner.add(1.0, 4.0);
  thinner.add(5.0, -3.0);
  thinner.add(7.0, 9.0);
  thinner.add(7.5, 2.0);
  thinner.add(15.0, 6.0);
  thinner.add(100.0, 1.0);
  const std::vector<ColumnExtent> expected{
      {0, 4.0, -3.0, 9.0, 2.0}, {1, 6.0, 6.0, 6.0, 6.0}, {9, 1.0, 1.0, 1.0, 1.0}};
  QVERIFY(thinner.extents() == expected);
  double low = 0.0;
  double high = 0.0;
  QVERIFY(thinner.range(low, high));
  QCOMPARE(low, -3.0);
  QCOMPARE(high, 9.0);
}

void LiveThinningTest::points_outside_the_range_or_not_finite_are_left_out_data() {
  QTest::addColumn<double>("x");
  QTest::addColumn<double>("y");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  QTest::newRow("left of the range") << -0.001 << 1.0;
  QTest::newRow("right of the range") << 100.001 << 1.0;
  QTest::newRow("value not a number") << 50.0 << nan;
  QTest::newRow("infinite value") << 50.0 << inf;
  QTest::newRow("time not a number") << nan << 1.0;
}

void LiveThinningTest::points_outside_the_range_or_not_finite_are_left_out() {
  QFETCH(double, x);
  QFETCH(double, y);
  ColumnThinner thinner(0.0, 100.0, 10);
  thinner.add(x, y);
  QVERIFY(thinner.extents().empty());
  double low = 0.0;
  double high = 0.0;
  QVERIFY(!thinner.range(low, high));
}

// 30 s at 50 readings a second on a 400-pixel plot: 1500 points, at most
// 400 extents, and the swing of a fast sine wave survives in every column.
void LiveThinningTest::thousands_of_points_become_at_most_one_extent_per_column() {
  ColumnThinner thinner(0.0, 30'000.0, 400);
  for (int k = 0; k <= 1500; ++k) {
    const double t = k * 20.0;
    thinner.add(t, 1000.0 * std::sin(t / 7.0));
  }
  QCOMPARE(thinner.extents().size(), 400u);
  int previous = -1;
  for (const ColumnExtent &extent : thinner.extents()) {
    QVERIFY(extent.column > previous);
    previous = extent.column;
    QVERIFY(extent.low <= extent.first && extent.first <= extent.high);
    QVERIFY(extent.low <= extent.last && extent.last <= extent.high);
  }
  double low = 0.0;
  double high = 0.0;
  QVERIFY(thinner.range(low, high));
  QVERIFY(low < -990.0 && high > 990.0);
}

// Column 2 of a 1-pixel-per-column plot at x offset 10, y = 100 - 2 * value:
// first, then the extreme farther from the last value, the other, the last;
// a flat column is one point.
void LiveThinningTest::polyline_draws_each_extent_with_its_ends_in_order() {
  const std::vector<ColumnExtent> extents{{2, 5.0, 1.0, 9.0, 8.0}, {3, 8.0, 8.0, 8.0, 8.0}};
  const std::vector<PlotPoint> points = EnvelopePolyline(extents, 10.0, 1.0, 100.0, -2.0);
  const std::vector<std::pair<double, double>> expected{
      {12.5, 90.0}, {12.5, 98.0}, {12.5, 82.0}, {12.5, 84.0}, {13.5, 84.0}};
  QCOMPARE(points.size(), expected.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    QCOMPARE(points[k].x, expected[k].first);
    QCOMPARE(points[k].y, expected[k].second);
  }
}

void LiveThinningTest::kept_columns_updated_in_pieces_are_those_of_one_pass_data() {
  QTest::addColumn<double>("width");
  QTest::addColumn<int>("window");  // columns kept
  QTest::addColumn<int>("step");    // points between updates
  // Columns of 40.5 ms (30 s on 740 pixels) and 13.3 ms (10 s on 750):
  // readings 20 ms apart fall one or two to a column, or none.
  QTest::newRow("30 s, an update at every reading") << 30'000.0 / 740 << 740 << 1;
  QTest::newRow("30 s, every third reading") << 30'000.0 / 740 << 740 << 3;
  QTest::newRow("10 s, every second reading") << 10'000.0 / 750 << 750 << 2;
  QTest::newRow("10 s, every seventh reading") << 10'000.0 / 750 << 750 << 7;
}

// Two curves, one of them with gaps, 60 s of readings 20 ms apart, with an
// update every few readings while the window's first column follows the
// newest reading: after each update the columns are exactly those one pass
// over the window's readings gives.
void LiveThinningTest::kept_columns_updated_in_pieces_are_those_of_one_pass() {
  QFETCH(double, width);
  QFETCH(int, window);
  QFETCH(int, step);
  const auto point = [](int k) {
    return std::pair(k * 20.0, 1000.0 * std::sin(k / 7.0) + (k % 5 == 0 ? 300.0 : 0.0));
  };
  const auto has_second = [](int k) { return k % 11 < 8; };
  ColumnCache kept(2);
  kept.reset(width);
  int added = 0;  // points given so far
  for (int end = step; end <= 3000; end += step) {
    const int newest_column = kept.column_of(point(end - 1).first);
    const int first = std::max(0, newest_column + 1 - window);
    const int from = kept.begin(first);
    // The points from the column begin() asks for on, as a plot finds them.
    int k = 0;
    while (k < end && kept.column_of(point(k).first) < from) ++k;
    QVERIFY(k <= added);
    for (; k < end; ++k) {
      kept.add(0, point(k).first, point(k).second);
      if (has_second(k)) kept.add(1, point(k).first, -point(k).second);
    }
    added = end;

    ColumnCache once(2);
    once.reset(width);
    QCOMPARE(once.begin(first), first);
    for (int j = 0; j < end; ++j) {
      once.add(0, point(j).first, point(j).second);
      if (has_second(j)) once.add(1, point(j).first, -point(j).second);
    }
    QVERIFY2(kept.extents(0) == once.extents(0), qPrintable(QString::number(end)));
    QVERIFY2(kept.extents(1) == once.extents(1), qPrintable(QString::number(end)));
    QVERIFY(kept.extents(0).front().column >= first);
    QVERIFY(kept.extents(0).back().column == newest_column);
  }
}

QTEST_MAIN(LiveThinningTest)
#include "tst_live_thinning.moc"
