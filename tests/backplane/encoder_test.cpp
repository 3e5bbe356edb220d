// The simulated encoder on its own: position over time, line levels, index
// marks.
#include "zuksdk/emu/encoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
using zuksdk::emu::Nanoseconds;
using zuksdk::emu::SimulatedEncoder;

TEST(Encoder, PositionIsWholeEdgesSinceTheAnchorRoundedDown) {
  // The constructor's time is the anchor: the encoder starts there at position 0.
  SimulatedEncoder encoder(10s);
  encoder.set_speed(10s, 3);
  EXPECT_EQ(encoder.position_at(10s), 0);
  // At 3 counts per second, 333 ms make 0.999 of a count and 334 ms make 1.002, so the first whole
  // edge falls between them.
  EXPECT_EQ(encoder.position_at(10s + 333ms), 0);
  EXPECT_EQ(encoder.position_at(10s + 334ms), 1);
  EXPECT_EQ(encoder.position_at(5s), 0);  // before the anchor it stands still

  encoder.set_speed(11s, -3);  // keeps the position it has reached (3)
  EXPECT_EQ(encoder.position_at(11s), 3);
  // Three counts back from 3 plus 0.003 more; rounding toward zero would give 0 here instead of
  // -1.
  EXPECT_EQ(encoder.position_at(12s + 1ms), -1);  // -0.003 rounds down
}

TEST(Encoder, LongRunsAtTopSpeedDoNotOverflow) {
  SimulatedEncoder encoder;
  encoder.set_speed(Nanoseconds(0), SimulatedEncoder::kMaxSpeed * 10);  // clamped
  EXPECT_EQ(encoder.speed(), SimulatedEncoder::kMaxSpeed);
  const auto day = std::chrono::hours(24);
  // A day is 8.64e13 ns, and multiplying that by a speed above about 106,700 no longer fits in 64
  // bits. The result must still be exact.
  EXPECT_EQ(encoder.position_at(day), SimulatedEncoder::kMaxSpeed * 86400);
}

TEST(Encoder, SettingThePositionMovesTheAnchor) {
  SimulatedEncoder encoder;
  encoder.set_speed(Nanoseconds(0), 100);
  // The speed carries on from the new position: -50 plus 100 counts after one second is 50.
  encoder.set_position(1s, -50);
  EXPECT_EQ(encoder.position_at(1s), -50);
  EXPECT_EQ(encoder.position_at(2s), 50);
}

TEST(Encoder, LinesFollowTheQuadraturePhaseWithOneGatedIndexPerRevolution) {
  SimulatedEncoder encoder(Nanoseconds(0), 8);
  struct Case {
    std::int64_t position;
    bool a, b, z;
  };
  // With 8 counts per revolution, -1 must fall in phase 3, although the C++ remainder of -1 by 4
  // is -1. Position -4 is phase 0 but half a revolution from a mark, so Z stays low.
  const Case cases[] = {{0, false, false, true},   {1, true, false, false},
                        {2, true, true, false},    {3, false, true, false},
                        {4, false, false, false},  {8, false, false, true},
                        {-1, false, true, false},  {-8, false, false, true},
                        {-16, false, false, true}, {-4, false, false, false}};
  for (const Case &c : cases) {
    const auto lines = encoder.lines_at(c.position);
    EXPECT_EQ(lines.a, c.a) << "position " << c.position;
    EXPECT_EQ(lines.b, c.b) << "position " << c.position;
    EXPECT_EQ(lines.z, c.z) << "position " << c.position;
  }
}

TEST(Encoder, LastIndexMarkEnteredOnTheWay) {
  SimulatedEncoder encoder(Nanoseconds(0), 100);
  struct Case {
    std::int64_t from, to;
    std::optional<std::int64_t> mark;
  };
  // The start is excluded and the end included, in the direction of travel. From 350 down to 1 the
  // marks 300, 200 and 100 are passed, and the last one entered is 100.
  const Case cases[] = {
      {1, 99, std::nullopt},
      {0, 99, std::nullopt},  // leaving the mark is not entering it
      {99, 100, 100},
      {1, 350, 300},
      {350, 1, 100},
      {101, 100, 100},
      {100, 100, std::nullopt},
      {-1, 0, 0},
      {-250, -150, -200},
      {5, -5, 0},
      {-101, -199, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(encoder.last_index_mark(c.from, c.to), c.mark) << c.from << " -> " << c.to;
  }
}

TEST(Encoder, CountsPerRevolutionMustBeAPositiveMultipleOfFour) {
  SimulatedEncoder encoder;
  // Four counts make one cycle of the lines, so a revolution must hold whole cycles; 4 is the
  // smallest length accepted.
  for (std::int64_t bad : {0, -4, 6, 1}) {
    EXPECT_THROW(encoder.set_counts_per_revolution(bad), std::invalid_argument) << bad;
  }
  encoder.set_counts_per_revolution(4);
  EXPECT_EQ(encoder.counts_per_revolution(), 4);
  // The constructor applies the same rule as the setter.
  EXPECT_THROW(SimulatedEncoder(Nanoseconds(0), 10), std::invalid_argument);
}

}  // namespace
