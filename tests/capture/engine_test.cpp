// The capture engine on a clock the tests move by hand: the deadline
// schedule, late reads, the full buffer, the statistics and the start on a
// latch. No test here depends on how fast the machine is.
#include "engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quillon::capture {
namespace {

// A non-zero start keeps absolute clock times apart from times counted from deadline 0. Recorded
// sleeps carry this offset while a row's deadline_ns, wake_ns and done_ns do not, so mixing the
// two up fails the tests.
constexpr std::int64_t kBoot = 5'000'000'000;  // monotonic time when a test starts
constexpr std::int64_t kUnixAtZero = 1'800'000'000'000'000'000;

// Time moves only when a sleep or a read moves it. Sleeps end exactly at
// their deadline plus whatever oversleep the test scripts for that deadline.
class ManualClock final : public Clock {
 public:
  std::int64_t now() override { return now_.load(); }
  // Ends at the later of now and time_ns, plus the scripted extra. A deadline already past leaves
  // the time where it is, so a late capture sees its lateness and the clock does not run
  // backwards.
  void sleep_until(std::int64_t time_ns) override {
    std::int64_t extra = 0;
    if (record_) {
      // The size is taken before the push below, so it is the zero-based number of this very
      // sleep. Looking it up after the push would shift every scripted oversleep by one.
      if (const auto found = oversleep.find(sleeps.size()); found != oversleep.end()) {
        extra = found->second;
      }
      sleeps.push_back(time_ns);
    }
    if (now_.load() < time_ns) now_.store(time_ns);
    now_.fetch_add(extra);
  }
  std::int64_t unix_time_of(std::int64_t time_ns) override { return kUnixAtZero + time_ns; }
  void advance(std::int64_t ns) { now_.fetch_add(ns); }
  // For the threaded test: no recording, so nothing is shared but the time.
  void stop_recording() { record_ = false; }

  std::vector<std::int64_t> sleeps;               // every deadline slept until
  std::map<std::size_t, std::int64_t> oversleep;  // sleep number -> extra ns

 private:
  // Atomic because the threaded test hands this clock to a Capture with a thread of its own; the
  // vector and the map above have no such protection, hence stop_recording().
  std::atomic<std::int64_t> now_{kBoot};
  bool record_ = true;
};

// Channel 0 reads 10 * index; a read of sample k takes read_ns[k] (0 when
// not given); on_read runs inside each read.
class ScriptedSource final : public Source {
 public:
  explicit ScriptedSource(ManualClock &clock) : clock_(clock) {}
  // The position is set before the time moves and before on_read, and also when the read is
  // refused. on_read therefore sees the clock at the end of the read, while the sample has not yet
  // been returned to the caller.
  bool read(Sample &sample) override {
    sample.position[0] = static_cast<std::int32_t>(sample.index * 10);
    if (const auto found = read_ns.find(sample.index); found != read_ns.end()) {
      clock_.advance(found->second);
    }
    if (on_read) on_read(sample.index);
    // Presence of the key decides, not the value stored under it: refuse[1] = false would refuse
    // sample 1 just the same.
    return refuse.count(sample.index) == 0;
  }
  void arm() override { armed = true; }
  // Each call counts as a poll. With latch_after_polls at 4, three calls return false and the
  // fourth returns true, as do the later ones.
  bool latched() override { return ++polls >= latch_after_polls; }
  // Stamps the time before moving it, so warmed_at is when the warm-up began and the clock stands
  // warm_up_ns later on return.
  void warm_up() override {
    warmed_at = clock_.now();
    clock_.advance(warm_up_ns);
  }
  // Check number n (from 1; the first runs before deadline 0) fails from
  // fail_from_check on.
  bool present(std::string &reason) override {
    // Recorded before the comparison, so the size is this check's number counted from 1. With
    // fail_from_check at 4, checks 1 to 3 pass and the fourth fails and fills in the reason.
    check_times.push_back(clock_.now());
    if (static_cast<int>(check_times.size()) < fail_from_check) return true;
    reason = "slot 0: no module answers";
    return false;
  }

  std::map<std::uint64_t, std::int64_t> read_ns;
  std::map<std::uint64_t, bool> refuse;
  std::function<void(std::uint64_t)> on_read;
  bool armed = false;
  int polls = 0;
  int latch_after_polls = 1;
  std::int64_t warm_up_ns = 0;  // what the first use costs
  std::int64_t warmed_at = -1;
  std::vector<std::int64_t> check_times;
  int fail_from_check = 1'000'000;

 private:
  // A reference, so the clock has to outlive the source.
  ManualClock &clock_;
};

// Runs a whole capture on the test's thread, then hands everything over.
struct ScriptedRun {
  // The writer's callback captures this, so a ScriptedRun must stay where it was built; a copy or
  // a move would leave the callback adding rows to the old object.
  explicit ScriptedRun(unsigned rate, std::size_t ring_capacity = 1 << 16)
      : rate(rate), ring(ring_capacity), writer(rate, [this](const Sample *s, std::size_t n) {
          rows.insert(rows.end(), s, s + n);
        }) {}

  void go(std::uint64_t count, bool latch_start = false, std::uint64_t presence_every = 0,
          std::int64_t start_timeout_ns = 0) {
    sampler = std::make_unique<Sampler>(clock, source, ring, rate, count, latch_start,
                                        presence_every, start_timeout_ns);
    // Returns when the capture has ended. Nothing empties the ring meanwhile unless on_read does,
    // so the capacity must cover the whole run if no sample is to be lost: the default holds
    // 65,536, the longest scripted run takes 1001.
    sampler->run(stop);
    // Drain first, then finish: the ring must be empty before the writer settles the rest. finish
    // gets the number taken, the number confirmed and whether the module went, which the rows
    // expected at the end of the overflow and ModuleGone tests depend on.
    writer.drain(ring, sampler->confirmed());
    writer.finish(sampler->taken(), sampler->confirmed(), sampler->end() == End::ModuleGone);
  }

  quillon_capture_summary summary() const {
    quillon_capture_summary result{};
    writer.statistics().fill(result);
    return result;
  }

  unsigned rate;
  ManualClock clock;
  // Built from clock, so clock must stay declared above it: members are initialised in declaration
  // order.
  ScriptedSource source{clock};
  Ring ring;
  std::vector<Sample> rows;
  Writer writer;
  std::atomic<bool> stop{false};
  // Empty until go() makes it, because the count and the start options are known only then. Tests
  // may ask it for results after go(), not before.
  std::unique_ptr<Sampler> sampler;
};

// ---- Deadlines --------------------------------------------------------------

struct DeadlineCase {
  unsigned rate;
  std::uint64_t k;
  std::int64_t expected_ns;
};

class Deadline : public testing::TestWithParam<DeadlineCase> {};

// Each deadline is worked out from k, not by adding up rounded periods. At 7 Hz deadline 1 is
// 142,857,142 ns; seven of those make 999,999,994, yet deadline 7 must be exactly 1,000,000,000.
TEST_P(Deadline, IsKTimesTenToTheNineOverTheRateRoundedDown) {
  EXPECT_EQ(deadline_ns(GetParam().k, GetParam().rate), GetParam().expected_ns);
}

INSTANTIATE_TEST_SUITE_P(Schedule, Deadline,
                         testing::Values(DeadlineCase{1000, 0, 0}, DeadlineCase{1000, 1, 1'000'000},
                                         DeadlineCase{7, 1, 142'857'142},
                                         DeadlineCase{7, 7, 1'000'000'000},
                                         DeadlineCase{3, 2, 666'666'666},
                                         DeadlineCase{9999, 9998, 999'899'989},
                                         DeadlineCase{9973, 123'456'789, 12'379'102'476'687},
                                         // The last deadline of 24 hours at the highest rate.
                                         DeadlineCase{10000, 863'999'999, 86'399'999'900'000},
                                         DeadlineCase{1, 86'400, 86'400'000'000'000}));

// 3 Hz has no whole number of nanoseconds in its period, so a schedule that accumulates rounding
// would show here: deadlines run 0, 333,333,333, 666,666,666, 1,000,000,000. Reads cost no time,
// so waking and finishing both fall on the deadline.
TEST(Sampler, SleepsUntilEachDeadlineFromTheStartAndStampsEverySample) {
  ScriptedRun run(3);
  run.go(7);
  ASSERT_EQ(run.clock.sleeps.size(), 7U);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(run.clock.sleeps[k], kBoot + deadline_ns(k, 3)) << k;
  }
  ASSERT_EQ(run.rows.size(), 7U);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(run.rows[k].index, k);
    EXPECT_EQ(run.rows[k].deadline_ns, deadline_ns(k, 3));
    EXPECT_EQ(run.rows[k].wake_ns, run.rows[k].deadline_ns);
    EXPECT_EQ(run.rows[k].done_ns, run.rows[k].deadline_ns);
    EXPECT_EQ(run.rows[k].flags, 0U);
    EXPECT_EQ(run.rows[k].position[0], static_cast<std::int32_t>(10 * k));
  }
}

TEST(Sampler, AfterALateSampleTheDeadlinesMoreThanAPeriodPastAreSkippedAndFlagged) {
  ScriptedRun run(1000);
  run.source.read_ns[2] = 3'500'000;  // 3.5 periods
  run.go(8);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(run.clock.sleeps[k], kBoot + static_cast<std::int64_t>(k) * 1'000'000) << k;
  }
  // Sample 2 finished at 5.5 ms, 3.5 periods late. Deadlines 3 and 4 are
  // then 2.5 and 1.5 periods past: skipped. 5 is 0.5 past: read at once.
  ASSERT_EQ(run.rows.size(), 8U);
  // Late but not skipped: the read did happen, it just ended too long after its deadline of 2 ms.
  EXPECT_EQ(run.rows[2].flags, QUILLON_CAPTURE_LATE);
  EXPECT_EQ(run.rows[2].done_ns, 5'500'000);
  for (const std::size_t k : {3, 4}) {
    EXPECT_EQ(run.rows[k].flags, QUILLON_CAPTURE_LATE | QUILLON_CAPTURE_SKIPPED) << k;
    EXPECT_EQ(run.rows[k].done_ns, -1);
    EXPECT_EQ(run.rows[k].position[0], 0) << "not read";
  }
  // The wake-up after the late read was meant for 3; 4 had none of its own.
  EXPECT_EQ(run.rows[3].wake_ns, 5'500'000);
  // -1 stands for "no such time"; 0 could not, since it is the genuine time of deadline 0.
  EXPECT_EQ(run.rows[4].wake_ns, -1);
  EXPECT_EQ(run.rows[5].flags, 0U);
  EXPECT_EQ(run.rows[5].wake_ns, 5'500'000);
  EXPECT_EQ(run.rows[5].position[0], 50);
  EXPECT_EQ(run.rows[6].wake_ns, 6'000'000);
  const quillon_capture_summary summary = run.summary();
  // Skipped rows count as missed too: samples 2, 3 and 4 carry the late flag, and 3 and 4 of them
  // are the skipped ones.
  EXPECT_EQ(summary.missed, 3U);
  EXPECT_EQ(summary.skipped, 2U);
  // Lateness of the seven wake-ups: 0, 0, 0, 2.5 ms (for 3), 0.5 ms, 0, 0.
  EXPECT_EQ(summary.lateness_max_us, 2500);
  // Nearest rank of seven wake-ups: 0.99 * 7 rounds up to rank 7, the largest. The median is rank
  // 4 of 0, 0, 0, 0, 0, 500, 2500 us, which is 0.
  EXPECT_EQ(summary.lateness_p99_us, 2500);
  EXPECT_EQ(summary.lateness_p50_us, 0);
}

struct LateCase {
  std::int64_t oversleep_ns;
  std::int64_t read_ns;
  std::uint32_t flags;
};

class LateMark : public testing::TestWithParam<LateCase> {};

// At 3 Hz a period is 333333333.3 ns: "more than one period" is decided
// without rounding the period.
TEST_P(LateMark, FlagsAReadThatFinishedMoreThanOnePeriodAfterItsDeadline) {
  ScriptedRun run(3);
  // Key 1 is the second sleep. Without a latch there are no polls first, so that is the sleep for
  // sample 1.
  run.clock.oversleep[1] = GetParam().oversleep_ns;
  run.source.read_ns[1] = GetParam().read_ns;
  run.go(2);
  EXPECT_EQ(run.rows[1].flags, GetParam().flags);
  EXPECT_EQ(run.rows[0].flags, 0U);
}

// Oversleep and read time add up: 200,000,000 + 133,333,333 is within a period, one nanosecond
// more is not. Multiplied by the rate, 333,333,333 * 3 stays below 1e9 and 333,333,334 * 3 exceeds
// it. The last two cases put the same limit on the wake-up alone, where crossing it also costs the
// read.
INSTANTIATE_TEST_SUITE_P(Period, LateMark,
                         testing::Values(LateCase{0, 0, 0}, LateCase{0, 333'333'333, 0},
                                         LateCase{0, 333'333'334, QUILLON_CAPTURE_LATE},
                                         LateCase{200'000'000, 133'333'333, 0},
                                         LateCase{200'000'000, 133'333'334, QUILLON_CAPTURE_LATE},
                                         // Woken more than a period late: not read at all.
                                         LateCase{333'333'333, 0, 0},
                                         LateCase{333'333'334, 0,
                                                  QUILLON_CAPTURE_LATE | QUILLON_CAPTURE_SKIPPED}));

TEST(Sampler, ARefusedReadIsFlaggedAndCounted) {
  ScriptedRun run(100);
  run.source.refuse[1] = true;
  run.go(3);
  // The failure flag stands alone, as the refused read took no time, and it does not carry over to
  // the next sample.
  EXPECT_EQ(run.rows[1].flags, QUILLON_CAPTURE_READ_FAILED);
  EXPECT_EQ(run.rows[2].flags, 0U);
  EXPECT_EQ(run.summary().read_failures, 1U);
}

// ---- The full buffer --------------------------------------------------------

TEST(Overflow, SamplesLostToAFullBufferKeepTheirRowsFlaggedAndInOrder) {
  ScriptedRun run(1000, 3);
  // The writer comes round once, during the read of sample 6.
  run.source.on_read = [&run](std::uint64_t k) {
    // Runs on the sampler's own thread from inside the read, before sample 6 is pushed. That frees
    // all three places, so 6, 7 and 8 fit and 9 does not.
    if (k == 6) run.writer.drain(run.ring);
  };
  run.go(10);
  ASSERT_EQ(run.rows.size(), 10U);
  std::vector<std::uint64_t> lost;
  for (std::size_t k = 0; k < run.rows.size(); ++k) {
    const Sample &row = run.rows[k];
    EXPECT_EQ(row.index, k);
    EXPECT_EQ(row.deadline_ns, deadline_ns(k, 1000));
    if ((row.flags & QUILLON_CAPTURE_OVERFLOW) != 0) {
      lost.push_back(k);
      // A lost row keeps its index and deadline, both of which follow from its number, but what
      // was measured is gone: both times read -1 and the position 0.
      EXPECT_EQ(row.wake_ns, -1);
      EXPECT_EQ(row.done_ns, -1);
      EXPECT_EQ(row.position[0], 0);
    } else {
      EXPECT_EQ(row.position[0], static_cast<std::int32_t>(10 * k));
    }
  }
  // 0-2 fill the buffer, 3-5 are lost, 6 goes in after the drain, 9 finds it
  // full again.
  EXPECT_EQ(lost, (std::vector<std::uint64_t>{3, 4, 5, 9}));
  const quillon_capture_summary summary = run.summary();
  // Lost samples still count as samples, so the total matches the ten rows. They are not counted
  // as missed, which is about lateness.
  EXPECT_EQ(summary.samples, 10U);
  EXPECT_EQ(summary.overflowed, 4U);
  EXPECT_EQ(summary.missed, 0U);
}

// Fifteen samples pass through a ring of four in batches of three, so places are reused and
// batches do not line up with the capacity.
TEST(Ring, HandsOverInOrderAcrossTheWrap) {
  Ring ring(4);
  Sample out[4];
  std::uint64_t next_in = 0;
  std::uint64_t next_out = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 3; ++i) {
      Sample sample{};
      sample.index = next_in++;
      ASSERT_TRUE(ring.push(sample));
    }
    // Asks for four with three waiting: pop returns what there is instead of waiting for a full
    // batch.
    const std::size_t n = ring.pop(out, 4);
    ASSERT_EQ(n, 3U);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i].index, next_out++);
  }
  Sample sample{};
  // All four places are usable, and the fifth push is refused without overwriting anything. This
  // refusal is what the sampler's overflow handling rests on.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.push(sample));
  EXPECT_FALSE(ring.push(sample));
}

// ---- Statistics -------------------------------------------------------------

Sample woke(std::uint64_t index, std::int64_t deadline, std::int64_t lateness_ns,
            std::uint32_t flags = 0) {
  Sample sample{};
  sample.index = index;
  sample.deadline_ns = deadline;
  sample.wake_ns = deadline + lateness_ns;
  // As if the read took no time; these tests look at the wake-up.
  sample.done_ns = sample.wake_ns;
  sample.flags = flags;
  return sample;
}

// Sample i is i * 1000 + 500 ns late, which is cut down to i whole microseconds. Of 100 values
// rank 50 is i = 49, rank 99 is i = 98 and rank 1 is i = 0. Adding them backwards shows that the
// order of arrival does not matter.
TEST(Statistics, NearestRankPercentilesInWholeMicrosecondsAndTheExactMaximum) {
  Statistics statistics;
  // Lateness 0.5, 1.5, ..., 99.5 us, added out of order.
  for (int i = 99; i >= 0; --i) {
    statistics.add(woke(static_cast<std::uint64_t>(i), i * 1'000'000LL, i * 1000LL + 500));
  }
  quillon_capture_summary summary{};
  statistics.fill(summary);
  EXPECT_EQ(summary.samples, 100U);
  EXPECT_EQ(summary.lateness_p50_us, 49);
  EXPECT_EQ(summary.lateness_p99_us, 98);
  EXPECT_EQ(summary.lateness_max_us, 99);
  EXPECT_EQ(statistics.percentile_us(100), 99);
  EXPECT_EQ(statistics.percentile_us(1), 0);
}

TEST(Statistics, LostAndSkippedSamplesCountButHaveNoLateness) {
  Statistics statistics;
  statistics.add(woke(0, 0, 2000));
  Sample lost{};
  lost.index = 1;
  lost.deadline_ns = 1'000'000;
  // The -1 keeps this row out of the lateness figures. Left at 0, it would look like a wake-up a
  // millisecond before its deadline.
  lost.wake_ns = -1;
  lost.flags = QUILLON_CAPTURE_OVERFLOW;
  statistics.add(lost);
  statistics.add(woke(2, 2'000'000, 4000, QUILLON_CAPTURE_LATE));
  Sample skipped{};
  skipped.index = 3;
  skipped.deadline_ns = 3'000'000;
  skipped.wake_ns = -1;
  skipped.flags = QUILLON_CAPTURE_LATE | QUILLON_CAPTURE_SKIPPED;
  statistics.add(skipped);
  quillon_capture_summary summary{};
  statistics.fill(summary);
  EXPECT_EQ(summary.samples, 4U);
  EXPECT_EQ(summary.overflowed, 1U);
  EXPECT_EQ(summary.skipped, 1U);
  // The late sample 2 and the skipped sample 3; the lost one is not among them. The median below
  // comes from two wake-ups, 2 and 4 us, where rank 1 is the lower.
  EXPECT_EQ(summary.missed, 2U);
  EXPECT_EQ(summary.lateness_p50_us, 2);
  EXPECT_EQ(summary.lateness_max_us, 4);
  // Two wake-ups 2.002 ms apart.
  EXPECT_DOUBLE_EQ(summary.achieved_rate, 1e9 / 2'002'000.0);
}

// Rows given as a pattern: '.' read, 's' skipped, 'l' lost.
struct StallCase {
  const char *rows;
  std::uint64_t stalls;
  std::uint64_t longest;
};

class Stalls : public testing::TestWithParam<StallCase> {};

TEST_P(Stalls, AreRunsOfSkippedRowsEndedByARowReadOrLost) {
  Statistics statistics;
  const std::string rows = GetParam().rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto k = static_cast<std::int64_t>(i);
    if (rows[i] == '.') {
      statistics.add(woke(i, k * 1'000'000, 1000));
    } else {
      Sample sample{};
      sample.index = i;
      sample.deadline_ns = k * 1'000'000;
      sample.wake_ns = -1;
      sample.done_ns = -1;
      // Skipped rows carry both flags, the same pair the sampler tests expect for a deadline
      // passed over.
      sample.flags = rows[i] == 's' ? QUILLON_CAPTURE_LATE | QUILLON_CAPTURE_SKIPPED
                                    : QUILLON_CAPTURE_OVERFLOW;
      statistics.add(sample);
    }
  }
  quillon_capture_summary summary{};
  statistics.fill(summary);
  EXPECT_EQ(summary.stalls, GetParam().stalls);
  EXPECT_EQ(summary.longest_stall, GetParam().longest);
}

// In ".sslss." the lost row splits four skipped rows into two stalls of 2. "ss" and "s.s.s.ssss"
// end while still in a stall, which must count as well: the latter gives four stalls, the longest
// being the open one of 4.
INSTANTIATE_TEST_SUITE_P(Rows, Stalls,
                         testing::Values(StallCase{"....", 0, 0}, StallCase{".s..", 1, 1},
                                         StallCase{".sss.ss.", 2, 3}, StallCase{"ss", 1, 2},
                                         StallCase{".sslss.", 2, 2},
                                         StallCase{"s.s.s.ssss", 4, 4}));

struct RangeCase {
  std::int64_t lateness_ns;
  std::int64_t p99_us;  // with 99 samples at 10 us before it
};

class LatenessRange : public testing::TestWithParam<RangeCase> {};

// Microseconds below 100 ms, whole milliseconds below 100 s, the maximum
// beyond.
TEST_P(LatenessRange, TheP99OfOneLateSampleInAHundred) {
  Statistics statistics;
  for (int i = 0; i < 99; ++i) statistics.add(woke(i, i * 1000LL, 10'000));
  statistics.add(woke(99, 99'000, GetParam().lateness_ns));
  // The second late sample is what moves the percentile. With 101 samples, 0.99 * 101 rounds up to
  // rank 100, the first late one; with 100 samples rank 99 would still be 10 us.
  statistics.add(woke(100, 100'000, GetParam().lateness_ns));
  quillon_capture_summary summary{};
  statistics.fill(summary);
  EXPECT_EQ(summary.lateness_p50_us, 10);
  EXPECT_EQ(summary.lateness_p99_us, GetParam().p99_us);
  // The maximum is kept apart from the coarse steps: for 250,999,999 ns it is 250,999 us while the
  // p99 is 250,000.
  EXPECT_EQ(summary.lateness_max_us, GetParam().lateness_ns / 1000);
}

// The cases sit on both sides of each change of step. 99,999,999 ns still gives 99,999 us;
// 99,999,999,999 ns is cut to 99,999 ms, so 99,999,000 us; from 100 s on the p99 equals the
// maximum. The last case is an hour, whose microseconds no longer fit a signed 32-bit number.
INSTANTIATE_TEST_SUITE_P(Histogram, LatenessRange,
                         testing::Values(RangeCase{99'999'999, 99'999},
                                         RangeCase{100'000'000, 100'000},
                                         RangeCase{250'999'999, 250'000},
                                         RangeCase{99'999'999'999, 99'999'000},
                                         RangeCase{100'000'000'123, 100'000'000},
                                         RangeCase{3'600'000'000'000, 3'600'000'000}));

TEST(Statistics, AchievedRateOfAnOnTimeCaptureIsTheRate) {
  ScriptedRun run(1000);
  // 1001 samples enclose 1000 periods, exactly one second. Dividing the sample count by the time
  // would give 1001 instead of the rate.
  run.go(1001);
  const quillon_capture_summary summary = run.summary();
  EXPECT_EQ(summary.samples, 1001U);
  EXPECT_DOUBLE_EQ(summary.achieved_rate, 1000.0);
  EXPECT_EQ(summary.lateness_p99_us, 0);
}

// With no wake-up there is neither an interval to divide by nor a rank to look up, so fill() has
// to answer 0 for both.
TEST(Statistics, WithoutSamplesEverythingIsZero) {
  quillon_capture_summary summary{};
  Statistics().fill(summary);
  EXPECT_EQ(summary.samples, 0U);
  EXPECT_EQ(summary.achieved_rate, 0.0);
  EXPECT_EQ(summary.lateness_p99_us, 0);
}

// ---- Stop and start ---------------------------------------------------------

TEST(Sampler, AStopEndsTheCaptureAfterTheSampleBeingTaken) {
  ScriptedRun run(1000);
  run.source.on_read = [&run](std::uint64_t k) {
    // Set in the middle of sample 4, which is still completed and kept. Samples 0 to 4 make the
    // five taken.
    if (k == 4) run.stop.store(true);
  };
  run.go(100);
  EXPECT_TRUE(run.sampler->stopped());
  EXPECT_EQ(run.sampler->taken(), 5U);
  ASSERT_EQ(run.rows.size(), 5U);
  EXPECT_EQ(run.rows.back().index, 4U);
}

TEST(Sampler, ALatchStartPutsDeadlineZeroAtTheWakeUpThatSawTheLatch) {
  ScriptedRun run(100);
  run.source.latch_after_polls = 4;
  run.go(3, /*latch_start=*/true);
  EXPECT_TRUE(run.source.armed);
  // Four polls one period apart, then deadlines from the fourth.
  const std::int64_t start = kBoot + 4 * 10'000'000LL;
  // Four polls and three deadlines share one list of sleeps. Entry 3 is the poll that saw the
  // latch and entry 4 is deadline 0 at the same instant, so that sleep returns at once.
  ASSERT_EQ(run.clock.sleeps.size(), 7U);
  EXPECT_EQ(run.clock.sleeps[3], start);
  EXPECT_EQ(run.clock.sleeps[4], start);
  EXPECT_EQ(run.clock.sleeps[6], start + 20'000'000);
  EXPECT_EQ(run.sampler->start_ns(), start);
  EXPECT_EQ(run.rows.size(), 3U);
}

TEST(Sampler, AStopWhileWaitingForTheLatchTakesNoSample) {
  ScriptedRun run(100);
  run.source.latch_after_polls = 1'000'000;
  // Set before the run begins, so the wait for the latch has to look at the stop itself; no sample
  // is there to notice it.
  run.stop.store(true);
  run.go(3, true);
  EXPECT_FALSE(run.sampler->started());
  EXPECT_TRUE(run.sampler->stopped());
  EXPECT_EQ(run.sampler->end(), End::Stopped);
  EXPECT_TRUE(run.rows.empty());
}

TEST(Sampler, ALatchThatNeverFiresEndsAtTheStartTimeoutWithNoSample) {
  ScriptedRun run(100);
  run.source.latch_after_polls = 1'000'000;
  // The timeout of 35 ms is deliberately no multiple of the 10 ms period, so the last wait must be
  // cut short to 5 ms.
  run.go(3, true, 0, 35'000'000);
  EXPECT_EQ(run.sampler->end(), End::StartTimeout);
  EXPECT_FALSE(run.sampler->started());
  // Running out of time is told apart from being stopped, though both leave the capture unstarted
  // and without rows.
  EXPECT_FALSE(run.sampler->stopped());
  EXPECT_TRUE(run.rows.empty());
  // Polls a period apart, the last one at the timeout itself.
  EXPECT_EQ(run.clock.sleeps, (std::vector<std::int64_t>{kBoot + 10'000'000, kBoot + 20'000'000,
                                                         kBoot + 30'000'000, kBoot + 35'000'000}));
}

TEST(Sampler, ALatchWithinTheTimeoutStartsTheCapture) {
  ScriptedRun run(100);
  // The third poll falls at 30 ms, before the timeout at 35 ms, so the latch wins and deadline 0
  // is placed there.
  run.source.latch_after_polls = 3;
  run.go(2, true, 0, 35'000'000);
  EXPECT_EQ(run.sampler->end(), End::Complete);
  EXPECT_EQ(run.sampler->start_ns(), kBoot + 30'000'000);
  EXPECT_EQ(run.rows.size(), 2U);
}

// ---- The module's presence ------------------------------------------------------

TEST(Sampler, TheFirstUseIsPaidBeforeDeadlineZero) {
  ScriptedRun run(10000);
  run.source.warm_up_ns = 600'000;  // six periods
  run.go(5, false, 1);
  EXPECT_EQ(run.source.warmed_at, kBoot);
  EXPECT_EQ(run.sampler->start_ns(), kBoot + 600'000);
  ASSERT_EQ(run.rows.size(), 5U);
  // Had deadline 0 been fixed before the warm-up, the first samples would be six periods late and
  // flagged.
  for (const Sample &row : run.rows) EXPECT_EQ(row.flags, 0U) << row.index;
  // One check before deadline 0, then one after each sample.
  EXPECT_EQ(run.source.check_times.size(), 6U);
  // The check comes after the warm-up and takes no time on this clock, so it shares its instant
  // with deadline 0.
  EXPECT_EQ(run.source.check_times.front(), kBoot + 600'000);
}

struct GoneCase {
  const char *name;
  // Samples between two checks.
  std::uint64_t every;
  int fail_from_check;  // 1 is the check before deadline 0
  std::uint64_t rows;   // handed over
  std::uint64_t confirmed;
};

class ModuleGone : public testing::TestWithParam<GoneCase> {};

TEST_P(ModuleGone, EndsTheCaptureAtTheFailedCheckAndFlagsWhatFollowedTheLastGoodOne) {
  const GoneCase &c = GetParam();
  ScriptedRun run(1000);
  run.source.fail_from_check = c.fail_from_check;
  run.go(100, false, c.every);
  EXPECT_EQ(run.sampler->end(), End::ModuleGone);
  EXPECT_EQ(run.sampler->gone_reason(), "slot 0: no module answers");
  EXPECT_FALSE(run.sampler->stopped());
  EXPECT_EQ(run.sampler->confirmed(), c.confirmed);
  ASSERT_EQ(run.rows.size(), c.rows) << "no row after the check that failed";
  for (const Sample &row : run.rows) {
    const std::uint32_t suspect = QUILLON_CAPTURE_READ_FAILED | QUILLON_CAPTURE_UNCONFIRMED;
    // A good check vouches for the rows before it. Those after the last good one get both flags,
    // since the module may have gone at any point since then.
    EXPECT_EQ(row.flags, row.index < c.confirmed ? 0U : suspect) << row.index;
    EXPECT_EQ(row.position[0], static_cast<std::int32_t>(10 * row.index)) << "kept as read";
  }
  // Unconfirmed rows count as failed reads even though the source accepted each of them.
  EXPECT_EQ(run.summary().read_failures, c.rows - c.confirmed);
}

// With a check after every fourth sample, check 1 comes before deadline 0 and checks 2, 3 and 4
// after 4, 8 and 12 samples. The fourth fails, so 12 rows are handed over and 8 are confirmed.
// With a check after every sample, the seventh follows sample 6 of 6, leaving 5 confirmed.
INSTANTIATE_TEST_SUITE_P(Presence, ModuleGone,
                         testing::Values(GoneCase{"BeforeDeadlineZero", 4, 1, 0, 0},
                                         GoneCase{"AtTheThirdCheckOfEveryFourth", 4, 4, 12, 8},
                                         GoneCase{"AfterEverySample", 1, 7, 6, 5}),
                         [](const testing::TestParamInfo<GoneCase> &info) {
                           // Names the cases in the test output. GoogleTest takes letters, digits
                           // and underscores here, and each name must be unique.
                           return std::string(info.param.name);
                         });

TEST(Sampler, AStopIsConfirmedByOneMoreCheck) {
  ScriptedRun run(1000);
  run.source.on_read = [&run](std::uint64_t k) {
    // Six samples are taken, but the regular check after four covers just the first four. The
    // extra check at the stop confirms samples 4 and 5; without it they would remain unconfirmed.
    if (k == 5) run.stop.store(true);
  };
  run.go(100, false, 4);
  EXPECT_EQ(run.sampler->end(), End::Stopped);
  EXPECT_EQ(run.sampler->confirmed(), 6U);
  ASSERT_EQ(run.rows.size(), 6U);
  for (const Sample &row : run.rows) EXPECT_EQ(row.flags, 0U);
}

TEST(Writer, HoldsBackWhatNoCheckHasConfirmed) {
  std::vector<Sample> rows;
  Writer writer(1000, [&](const Sample *s, std::size_t n) { rows.insert(rows.end(), s, s + n); });
  Ring ring(16);
  for (std::uint64_t k = 0; k < 6; ++k) {
    Sample sample{};
    sample.index = k;
    ASSERT_TRUE(ring.push(sample));
  }
  // The return value counts what left the ring, not what was handed over: all six are taken out so
  // that the ring has room again, and two wait inside the writer.
  EXPECT_EQ(writer.drain(ring, 4), 6U);
  EXPECT_EQ(rows.size(), 4U);
  // Nothing new is in the ring, yet the higher confirmed count releases the two rows held back, so
  // a drain of an empty ring still has work to do.
  EXPECT_EQ(writer.drain(ring, 6), 0U);
  EXPECT_EQ(rows.size(), 6U);
}

// ---- Both threads -----------------------------------------------------------

TEST(Capture, TheWriterThreadHandsOverEverySampleInOrderWithTheStartFirst) {
  auto clock = std::make_unique<ManualClock>();
  clock->stop_recording();
  // Taken before the pointer is moved away. Moving a unique_ptr passes on ownership and leaves the
  // object in place, so the source's reference stays good.
  ManualClock &clock_ref = *clock;
  auto source = std::make_unique<ScriptedSource>(clock_ref);
  // The callbacks write to rows and the two variables below by reference, so these are declared
  // before the capture and are destroyed after it.
  std::vector<Sample> rows;
  std::int64_t begun_at = 0;
  bool begun_before_rows = false;
  Settings settings;
  settings.rate = 10000;
  settings.count = 50'000;
  settings.buffer_samples = 1 << 17;  // nothing is lost however the threads run
  Capture capture(
      settings, std::move(clock), std::move(source),
      [&](std::int64_t start_unix_ns) {
        begun_at = start_unix_ns;
        begun_before_rows = rows.empty();
      },
      [&](const Sample *s, std::size_t n) { rows.insert(rows.end(), s, s + n); });
  capture.start();
  // Everything below reads rows without a lock, so it must come after the wait for the capture to
  // end.
  ASSERT_TRUE(capture.wait(-1));
  EXPECT_TRUE(begun_before_rows);
  // No warm-up cost is scripted and there is no latch to wait for, so deadline 0 falls on the time
  // the clock started with.
  EXPECT_EQ(begun_at, kUnixAtZero + kBoot);
  EXPECT_TRUE(capture.started());
  ASSERT_EQ(rows.size(), 50'000U);
  // ASSERT rather than EXPECT, so a single gap does not print a failure for each of the thousands
  // of rows after it.
  for (std::size_t k = 0; k < rows.size(); ++k) ASSERT_EQ(rows[k].index, k);
  const quillon_capture_summary summary = capture.summary();
  EXPECT_EQ(summary.samples, 50'000U);
  EXPECT_EQ(summary.finished, 1);
  EXPECT_EQ(summary.stopped, 0);
  EXPECT_EQ(summary.overflowed, 0U);
}

}  // namespace
}  // namespace quillon::capture
