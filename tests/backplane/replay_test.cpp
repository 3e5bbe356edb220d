// Replay of a recorded move on a private backplane whose modules run on a
// manual clock: reading records, the counts at chosen times (several
// speeds, a reversal, a 32-bit wrap), latches fired at their counts, the
// loop and the end. Nothing here sleeps.
#include "zuksdk/replay.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"

namespace zuksdk::replay {
namespace {

using emu::ManualClock;
using emu::MardenModule;
using emu::Nanoseconds;

constexpr std::int64_t kMs = 1'000'000;

Record read(const std::string &text, const std::string &channels = "") {
  std::istringstream in(text);
  return read_record(in,
                     channels.empty() ? std::vector<ColumnChoice>{} : parse_channel_map(channels));
}

// ---- Reading records ----------------------------------------------------------

TEST(ReadRecord, ACaptureUsesTheMiddleOfEachReadAndLeavesOutRowsWithoutReading) {
  const Record r = read(
      "# slot: 0\n# rate: 1000\n"
      "sample,deadline_ns,wake_ns,done_ns,late,skipped,lost,failed,ch0_position,ch2_position\n"
      "0,0,100,300,0,0,0,0,10,-5\n"
      "1,1000000,1000100,1000500,0,0,0,0,12,-7\n"
      "2,2000000,4000000,,1,1,0,0,,\n"
      "3,3000000,,,0,0,1,0,,\n"
      "4,4000000,4000000,4000200,0,0,0,1,99,99\n"
      "5,5000000,5000200,5000400,0,0,0,0,20,-9\n");
  ASSERT_EQ(r.times_ns.size(), 3U);
  EXPECT_EQ(r.times_ns[1], 1'000'300 - 200);
  EXPECT_EQ(r.times_ns[2], 5'000'300 - 200);
  EXPECT_TRUE(r.played[0]);
  EXPECT_FALSE(r.played[1]);
  EXPECT_TRUE(r.played[2]);
  EXPECT_EQ(r.positions[0], (std::vector<std::int64_t>{0, 2, 10}));
  EXPECT_EQ(r.positions[2], (std::vector<std::int64_t>{0, -2, -4}));
}

TEST(ReadRecord, APlainCsvNamesItsColumnsAndCountsWrapAt32Bits) {
  const Record r = read("time_ms, axis\n0,2147483646\n0.5,-2147483647\n1.5,2147483600\n", "axis:1");
  EXPECT_EQ(r.times_ns, (std::vector<std::int64_t>{0, 500'000, 1'500'000}));
  EXPECT_TRUE(r.played[1]);
  // Up 3 across the wrap, then down 49.
  EXPECT_EQ(r.positions[1], (std::vector<std::int64_t>{0, 3, -46}));
}

TEST(ReadRecord, LatchesAreFoundWhereTheirCountsChangeAtTheTimeTheMovePassedThem) {
  const Record r = read(
      "time_us,ch0_position,ch0_index_latched,ch0_trigger_latched,ch1_position,"
      "ch1_trigger_latched\n"
      "0,100,0,0,0,0\n"
      "1000,200,150,0,10,0\n"     // index at 150: half way
      "2000,300,150,290,20,19\n"  // one trigger pulse latched both channels
      "3000,300,0,290,20,19\n"    // a clear to 0 the move did not pass: no latch
      "4000,100,120,290,20,19\n");
  ASSERT_EQ(r.events.size(), 3U);
  EXPECT_FALSE(r.events[0].trigger);
  EXPECT_EQ(r.events[0].channel, 0);
  EXPECT_EQ(r.events[0].time_ns, 500'000);
  EXPECT_EQ(r.events[0].position[0], 50);
  EXPECT_TRUE(r.events[1].trigger);
  EXPECT_EQ(r.events[1].time_ns, 1'900'000);
  EXPECT_TRUE(r.events[1].at[0]);
  EXPECT_TRUE(r.events[1].at[1]);
  EXPECT_EQ(r.events[1].position[0], 190);
  EXPECT_EQ(r.events[1].position[1], 19);
  // Back from 300 to 100 through 120: nine tenths of the way.
  EXPECT_EQ(r.events[2].time_ns, 3'900'000);
  EXPECT_EQ(r.events[2].position[0], 20);
}

TEST(ReadRecord, ALatchAtZeroReadJustAfterItsRowsCountIsStillALatch) {
  // The count is read before the latch: the mark at 0 was passed between
  // the two reads of row 1, so row 1's count has not reached it yet.
  const Record r = read("time_ms,ch0_position,ch0_index_latched\n0,40,7\n1,20,0\n2,0,0\n");
  ASSERT_EQ(r.events.size(), 1U);
  EXPECT_EQ(r.events[0].position[0], -40);
}

TEST(ReadRecord, TheZLineRisingIsAnIndexWhereNoIndexLatchWasRecorded) {
  const Record r = read("time_ms,ch2_position,ch2_z\n0,0,0\n1,4,0\n2,8,1\n3,12,0\n4,16,1\n");
  ASSERT_EQ(r.events.size(), 2U);
  EXPECT_EQ(r.events[0].time_ns, 2 * kMs);
  EXPECT_EQ(r.events[0].position[2], 8);
  EXPECT_EQ(r.events[1].position[2], 16);
}

struct BadRecord {
  const char *name;
  const char *text;
  const char *channels;
  const char *says;
};

class ReadRecordRefuses : public testing::TestWithParam<BadRecord> {};

TEST_P(ReadRecordRefuses, NamingTheLineAndWhatIsWrong) {
  try {
    read(GetParam().text, GetParam().channels);
    FAIL() << "read";
  } catch (const ReplayError &error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().says), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, ReadRecordRefuses,
    testing::Values(
        BadRecord{"Empty", "# only a comment\n", "", "no header row"},
        BadRecord{"NoTime", "t,ch0_position\n0,1\n", "", "line 1: no time column"},
        BadRecord{"NoPosition", "time_s,x\n0,1\n", "", "no position column"},
        BadRecord{"NoSuchColumn", "time_s,x\n0,1\n", "y:0", "no column y"},
        BadRecord{"ShortRow", "time_s,ch0_position\n0,1\n1\n", "", "line 3: it has 1 cells"},
        BadRecord{"BadTime", "time_s,ch0_position\n0,1\nsoon,2\n", "", "line 3: the time \"soon\""},
        BadRecord{"TimeNotRising", "time_ns,ch0_position\n5,1\n5,2\n", "",
                  "line 3: its time is not later"},
        // 2^50 ns after the first row: played, it would run the clock out.
        BadRecord{"SpansTooLong",
                  "time_ns,ch0_position\n-4611686018427387000,1\n-4610560118520544376,2\n", "",
                  "line 3: the record spans more than 13 days"},
        BadRecord{"NotACount", "time_s,ch0_position\n0,4294967296\n", "",
                  "the position \"4294967296\" is not a 32-bit count"},
        BadRecord{"NoReading", "time_s,ch0_position\n0,\n", "", "no row with a reading"}),
    [](const testing::TestParamInfo<BadRecord> &info) { return info.param.name; });

struct BadMap {
  const char *text;
  const char *says;
};

class ChannelMapRefuses : public testing::TestWithParam<BadMap> {};

TEST_P(ChannelMapRefuses, WithOneLine) {
  try {
    parse_channel_map(GetParam().text);
    FAIL() << "parsed";
  } catch (const ReplayError &error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().says), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Maps, ChannelMapRefuses,
                         testing::Values(BadMap{"0", "not \"0\""}, BadMap{"x:3", "not \"x:3\""},
                                         BadMap{":1", "not \":1\""},
                                         BadMap{"0:1,2:1", "drives channel 1 twice"}));

TEST(ChannelMap, ARecordedChannelNumberMeansItsPositionColumn) {
  const auto map = parse_channel_map("2:0,speed:axis:1");
  ASSERT_EQ(map.size(), 2U);
  EXPECT_EQ(map[0].column, "ch2_position");
  EXPECT_EQ(map[0].channel, 0);
  EXPECT_EQ(map[1].column, "speed:axis");
  EXPECT_EQ(map[1].channel, 1);
}

// ---- Playing on a module with a manual clock ----------------------------------

class Playing : public testing::Test {
 protected:
  void SetUp() override {
    module = std::make_shared<MardenModule>(clock);
    Backplane::instance().install(3, module);
    module->write(19, 0x07);  // index latches on, as the driver's Init leaves them
    module->write(32, 0x07);  // external-trigger latches on, input 0
    // Where the channels stand before the play: the play is relative.
    module->turn_by(0, 1000);
    module->turn_by(1, -7);
    target = slot_target(Backplane::instance(), 3);
  }
  void TearDown() override { Backplane::instance().install(3, nullptr); }

  // Moves the clock to `t` (ms after the play began), doing what falls due.
  void run_to(Player &player, std::int64_t t_ns) {
    const std::int64_t until = begun + t_ns;
    for (;;) {
      const auto next = player.advance();
      if (!next || *next > until) break;
      clock->set(Nanoseconds(*next));
    }
    clock->set(Nanoseconds(until));
    (void)player.advance();
  }
  std::int32_t count(int ch) { return module->channel_state(ch).count; }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Nanoseconds(7 * kMs));
  std::shared_ptr<MardenModule> module;
  std::unique_ptr<Target> target;
  std::int64_t begun = 7 * kMs;
};

// Channel 0: 0 to 100 in 10 ms, to 400 in the next 10 ms, back to 100 by
// 40 ms. Channel 1 stands, then moves down.
constexpr const char *kMove =
    "time_ms,ch0_position,ch1_position\n"
    "0,0,50\n10,100,50\n20,400,50\n40,100,-30\n";

struct Moment {
  std::int64_t t_ms10;  // tenths of a millisecond after the start
  std::int32_t ch0;     // the count's change since the start
  std::int32_t ch1;
};

class CountsAtChosenTimes : public Playing, public testing::WithParamInterface<Moment> {};

TEST_P(CountsAtChosenTimes, FollowTheRecordLinearBetweenRows) {
  const Record record = read(kMove);
  Player player(record, {}, *target);
  player.begin();
  run_to(player, GetParam().t_ms10 * kMs / 10);
  EXPECT_EQ(count(0) - 1000, GetParam().ch0);
  EXPECT_EQ(count(1) + 7, GetParam().ch1);
}

INSTANTIATE_TEST_SUITE_P(Move, CountsAtChosenTimes,
                         testing::Values(Moment{0, 0, 0}, Moment{25, 25, 0}, Moment{100, 100, 0},
                                         Moment{150, 250, 0}, Moment{200, 400, 0},
                                         Moment{300, 250, -40}, Moment{390, 115, -76},
                                         Moment{400, 100, -80}, Moment{900, 100, -80}));

TEST_F(Playing, TwiceAsFastReachesEachCountInHalfTheTime) {
  const Record record = read(kMove);
  Player player(record, {2.0, false}, *target);
  player.begin();
  run_to(player, 10 * kMs);
  EXPECT_EQ(count(0) - 1000, 400);
  run_to(player, 15 * kMs);
  EXPECT_EQ(count(0) - 1000, 250);
}

TEST_F(Playing, TheEndLeavesTheEncodersStandingAtTheLastCountWithTheirIndexMarksBack) {
  const Record record = read(kMove);
  const std::int64_t shaft = module->channel_state(0).encoder_position;
  Player player(record, {}, *target);
  player.begin();
  run_to(player, 40 * kMs);
  EXPECT_FALSE(player.advance().has_value());
  player.finish();
  clock->advance(Nanoseconds(kMs * 100));
  const auto state = module->channel_state(0);
  EXPECT_EQ(state.count, 1100);
  EXPECT_EQ(state.speed, 0);
  EXPECT_EQ(state.encoder_position, shaft + 100);
  EXPECT_EQ(state.counts_per_revolution, emu::SimulatedEncoder::kDefaultCountsPerRevolution);
  // The shaft's own marks act again: turning through 4000 latches there.
  module->turn_by(0, 4000);
  EXPECT_EQ(module->index_latched_position(0), 4000 - shaft + 1000);
}

TEST_F(Playing, AStopMidwayStandsWhereThePlayWas) {
  const Record record = read(kMove);
  Player player(record, {}, *target);
  player.begin();
  run_to(player, 15 * kMs);
  player.finish();
  clock->advance(Nanoseconds(kMs * 100));
  EXPECT_EQ(count(0) - 1000, 250);
  EXPECT_EQ(module->channel_state(0).speed, 0);
}

TEST_F(Playing, TheShaftsOwnIndexMarksDoNotLatchDuringThePlay) {
  // 9000 counts up passes two of the shaft's marks (every 4000).
  const Record record = read("time_ms,ch0_position,ch0_index_latched\n0,0,0\n10,9000,0\n");
  Player player(record, {}, *target);
  player.begin();
  run_to(player, 10 * kMs);
  EXPECT_EQ(count(0), 10000);
  EXPECT_EQ(module->index_latched_position(0), 0);
  EXPECT_EQ(player.latches_fired(), 0U);
}

TEST_F(Playing, LatchesFireWithTheChannelAtTheRecordedCount) {
  const Record record = read(
      "time_ms,ch0_position,ch0_index_latched,ch0_trigger_latched,ch1_position,"
      "ch1_trigger_latched\n"
      "0,5000,0,0,0,0\n"
      "10,5100,5037,0,-100,0\n"
      "20,5200,5037,5180,-200,-180\n");
  Player player(record, {}, *target);
  player.begin();
  run_to(player, 3 * kMs);  // the index comes at 3.7 ms
  EXPECT_EQ(module->index_latched_position(0), 0);
  run_to(player, 10 * kMs);
  // 37 counts after the start, counted from where the channel stood.
  EXPECT_EQ(module->index_latched_position(0), 1000 + 37);
  run_to(player, 20 * kMs);
  EXPECT_EQ(module->external_trigger_capture(0), 1000 + 180);
  EXPECT_EQ(module->external_trigger_capture(1), -7 - 180);
  EXPECT_EQ(player.latches_fired(), 2U);
  EXPECT_EQ(count(0), 1200);
}

TEST_F(Playing, ALoopStartsAgainWithTheCountsJumpingBackAndItsLatchesFiringAgain) {
  const Record record =
      read("time_ms,ch0_position,ch0_index_latched\n0,0,0\n10,100,0\n20,300,150\n");
  Player player(record, {1.0, true}, *target);
  player.begin();
  run_to(player, 20 * kMs);
  EXPECT_EQ(module->index_latched_position(0), 1150);
  module->write(83, 0);  // clear the latch
  run_to(player, 25 * kMs);
  EXPECT_EQ(count(0) - 1000, 50);
  EXPECT_EQ(module->index_latched_position(0), 0);
  run_to(player, 35 * kMs);
  EXPECT_EQ(count(0) - 1000, 200);
  EXPECT_EQ(module->index_latched_position(0), 1150);
  EXPECT_EQ(player.cycles_begun(), 2U);
  EXPECT_EQ(player.latches_fired(), 2U);
}

TEST_F(Playing, OptionsARecordCannotTakeAreRefused) {
  const Record one = read("time_s,ch0_position\n0,5\n");
  EXPECT_THROW(Player(one, {1.0, true}, *target), ReplayError);
  const Record two = read(kMove);
  EXPECT_THROW(Player(two, {0.0, false}, *target), ReplayError);
  EXPECT_THROW(Player(two, {1001.0, false}, *target), ReplayError);
}

TEST(SlotTarget, AnEmptySlotIsRefused) {
  Backplane::instance().install(6, nullptr);
  EXPECT_THROW(slot_target(Backplane::instance(), 6), RefusedError);
}

}  // namespace
}  // namespace zuksdk::replay
