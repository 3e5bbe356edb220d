// The round trip: a move (several speeds, a reversal, index and trigger
// pulses) is captured from one emulated Marden by the capture engine and
// written as CSV, played back onto another, and captured again during the
// play. Both modules run on one manual clock, so nothing sleeps.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "engine.hpp"
#include "quillon_capture.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/replay.hpp"

namespace {

using quillon::capture::Sample;
using zuksdk::emu::Nanoseconds;

constexpr std::int64_t kMs = 1'000'000;
constexpr unsigned kRate = 1000;
constexpr std::uint64_t kCount = 400;

// The engine's clock over the modules' manual clock; each sleep first does
// whatever falls due before its end.
class SharedManualClock final : public quillon::capture::Clock {
 public:
  explicit SharedManualClock(std::shared_ptr<zuksdk::emu::ManualClock> clock)
      : clock_(std::move(clock)) {}
  std::int64_t now() override { return clock_->now().count(); }
  void sleep_until(std::int64_t t) override {
    if (due) due(t);
    if (now() < t) clock_->set(Nanoseconds(t));
  }
  std::int64_t unix_time_of(std::int64_t t) override { return t; }
  std::function<void(std::int64_t)> due;

 private:
  std::shared_ptr<zuksdk::emu::ManualClock> clock_;
};

// Reads channel 0's count and its two latches straight from the module.
class ModuleSource final : public quillon::capture::Source {
 public:
  explicit ModuleSource(zuksdk::emu::MardenModule &module) : module_(module) {}
  bool read(Sample &sample) override {
    sample.position[0] = module_.channel_state(0).count;
    sample.index_latched[0] = module_.index_latched_position(0);
    sample.trigger_latched[0] = module_.external_trigger_capture(0);
    return true;
  }

 private:
  zuksdk::emu::MardenModule &module_;
};

std::vector<Sample> capture(SharedManualClock &clock, zuksdk::emu::MardenModule &module) {
  ModuleSource source(module);
  quillon::capture::Ring ring(kCount + 1);
  std::vector<Sample> rows;
  quillon::capture::Writer writer(
      kRate, [&rows](const Sample *s, std::size_t n) { rows.insert(rows.end(), s, s + n); });
  quillon::capture::Sampler sampler(clock, source, ring, kRate, kCount, false);
  const std::atomic<bool> stop{false};
  sampler.run(stop);
  writer.drain(ring);
  writer.finish(sampler.taken());
  return rows;
}

std::string csv_of(const std::vector<Sample> &rows) {
  quillon_capture_config config{};
  config.slot = 4;
  config.channels = 1;
  config.rate = kRate;
  config.count = kCount;
  config.options = QUILLON_CAPTURE_LATCHES;
  quillon_capture_info info{};
  info.generation = 1;
  info.started = 1;
  char text[512];
  quillon_capture_csv_header(&config, &info, text, sizeof text);
  std::string csv = text;
  for (const Sample &row : rows) {
    quillon_capture_csv_row(&config, &row, text, sizeof text);
    csv += text;
  }
  return csv;
}

std::shared_ptr<zuksdk::emu::MardenModule> module_in(
    int slot, const std::shared_ptr<zuksdk::emu::ManualClock> &clock) {
  auto module = std::make_shared<zuksdk::emu::MardenModule>(clock);
  module->write(19, 0x07);  // index latches on
  module->write(32, 0x07);  // external-trigger latches on, input 0
  zuksdk::Backplane::instance().install(slot, module);
  return module;
}

// (row, latched count - first count) for each change of a latch.
std::vector<std::pair<std::size_t, std::int64_t>> latches(const std::vector<Sample> &rows,
                                                          bool trigger) {
  std::vector<std::pair<std::size_t, std::int64_t>> found;
  for (std::size_t k = 1; k < rows.size(); ++k) {
    const auto value = [&](std::size_t i) {
      return trigger ? rows[i].trigger_latched[0] : rows[i].index_latched[0];
    };
    if (value(k) != value(k - 1)) found.emplace_back(k, value(k) - rows[0].position[0]);
  }
  return found;
}

TEST(ReplayRoundTrip, ThePlayedMoveCapturedAgainMatchesTheRecordWithinOneCount) {
  auto clock = std::make_shared<zuksdk::emu::ManualClock>(Nanoseconds(3 * kMs));
  auto recorded = module_in(4, clock);
  auto played = module_in(5, clock);
  played->turn_by(0, -12345);  // it starts elsewhere: the play is relative
  SharedManualClock engine_clock(clock);

  // The move: speeds changed, a reversal, index pulses and a trigger pulse,
  // each at its time (ms after the capture's start, about 3 ms).
  std::multimap<std::int64_t, std::function<void()>> script{
      {5 * kMs, [&] { recorded->set_speed(0, 2000); }},
      {80 * kMs, [&] { recorded->set_speed(0, 7300); }},
      {97 * kMs + 300'000, [&] { recorded->fire_index_pulse(0); }},
      {150 * kMs, [&] { recorded->set_speed(0, -4100); }},
      {211 * kMs + 700'000, [&] { recorded->fire_external_trigger(0); }},
      {260 * kMs, [&] { recorded->set_speed(0, 650); }},
      {301 * kMs + 450'000, [&] { recorded->fire_index_pulse(0); }},
      {330 * kMs, [&] { recorded->set_speed(0, 0); }},
  };
  engine_clock.due = [&](std::int64_t t) {
    while (!script.empty() && script.begin()->first <= t) {
      clock->set(Nanoseconds(script.begin()->first));
      script.begin()->second();
      script.erase(script.begin());
    }
  };
  const std::vector<Sample> first = capture(engine_clock, *recorded);
  ASSERT_EQ(first.size(), kCount);
  ASSERT_EQ(latches(first, false).size(), 2U);
  ASSERT_EQ(latches(first, true).size(), 1U);

  std::istringstream csv(csv_of(first));
  const zuksdk::replay::Record record = zuksdk::replay::read_record(csv);
  auto target = zuksdk::replay::slot_target(zuksdk::Backplane::instance(), 5);
  zuksdk::replay::Player player(record, {}, *target);
  player.begin();
  engine_clock.due = [&](std::int64_t t) {
    for (auto next = player.advance(); next && *next <= t; next = player.advance()) {
      clock->set(Nanoseconds(*next));
    }
  };
  const std::vector<Sample> second = capture(engine_clock, *played);
  ASSERT_EQ(second.size(), kCount);

  for (std::size_t k = 0; k < kCount; ++k) {
    const std::int64_t was = first[k].position[0] - first[0].position[0];
    const std::int64_t is = second[k].position[0] - second[0].position[0];
    EXPECT_LE(std::abs(is - was), 1) << "sample " << k;
  }
  // The same latched counts; each seen in the same row or the one next to
  // it (a slow move stands on one count for more than a sample).
  for (const bool trigger : {false, true}) {
    const auto was = latches(first, trigger);
    const auto is = latches(second, trigger);
    ASSERT_EQ(is.size(), was.size());
    for (std::size_t i = 0; i < was.size(); ++i) {
      EXPECT_EQ(is[i].second, was[i].second);
      EXPECT_LE(std::max(is[i].first, was[i].first) - std::min(is[i].first, was[i].first), 1U);
    }
  }
  EXPECT_EQ(player.latches_fired(), 3U);
}

}  // namespace
