// The one latch-event detector: two readings in, events out.
#include "quillon/latch_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quillon::LatchEvent;
using quillon::LatchEventKind;
using quillon::SlotReading;

// Compares the events drawn from two whole-slot readings with a hand-written list, where count and
// order matter as much as content. Table rows pair a reading before with one after, and a single
// parameterised body runs them. The readings are plain values built in memory, so the rows need no
// backplane and share no state.
struct Case {
  std::string name;
  SlotReading before;
  SlotReading after;
  std::vector<LatchEvent> events;
};

// Gives all three channels the same latch values, so one argument that differs between two calls
// changes that field on every channel at once.
SlotReading marden(int index_latched, int trigger_latched, int next) {
  SlotReading reading{};
  for (int c = 0; c < 3; ++c) {
    auto &channel = reading[static_cast<std::size_t>(c)];
    channel.channel = c;
    channel.position = 1000 + c;
    channel.index_latched_position = index_latched;
    channel.ext_trig_latched_position = trigger_latched;
    channel.next_position = next;
  }
  return reading;
}

// Fills channel 1 alone and leaves its latched positions at their defaults, so an expected event
// here rests on the status bits.
SlotReading vorell(int status_of_channel_1, int position = 55) {
  SlotReading reading{};
  reading[1].position = position;
  reading[1].status = status_of_channel_1;
  return reading;
}

// Works on its own copy, so calls can be nested and the base reading stays as built. Passing
// nullopt blanks the field.
SlotReading with(SlotReading reading, int channel,
                 std::optional<int> quillon::ChannelReading::*member, std::optional<int> value) {
  reading[static_cast<std::size_t>(channel)].*member = value;
  return reading;
}

class LatchEvents : public ::testing::TestWithParam<Case> {};

TEST_P(LatchEvents, AreWhatChangedBetweenTwoReadings) {
  EXPECT_EQ(quillon::latch_events(GetParam().before, GetParam().after), GetParam().events);
}

using R = quillon::ChannelReading;
// In the missing-value row channel 0 lacks its next position before and channel 1 lacks it after,
// so only channel 2 can be compared: 7 becomes 8, one event. For the index flag, status 0x1 to 0x3
// raises bit 1, and the event carries the later position, 1234, not the earlier 55.
INSTANTIATE_TEST_SUITE_P(
    Table, LatchEvents,
    ::testing::Values(Case{"NothingChanged", marden(5, 6, 7), marden(5, 6, 7), {}},
                      Case{"IndexLatchedOnChannel2",
                           marden(5, 6, 7),
                           with(marden(5, 6, 7), 2, &R::index_latched_position, 900),
                           {{2, LatchEventKind::IndexLatched, 900}}},
                      Case{"EveryKindOnEveryChannelInChannelThenKindOrder",
                           marden(5, 6, 7),
                           marden(-1, -2, -3),
                           {{0, LatchEventKind::IndexLatched, -1},
                            {0, LatchEventKind::ExtTrigLatched, -2},
                            {0, LatchEventKind::NextMoved, -3},
                            {1, LatchEventKind::IndexLatched, -1},
                            {1, LatchEventKind::ExtTrigLatched, -2},
                            {1, LatchEventKind::NextMoved, -3},
                            {2, LatchEventKind::IndexLatched, -1},
                            {2, LatchEventKind::ExtTrigLatched, -2},
                            {2, LatchEventKind::NextMoved, -3}}},
                      Case{"AValueMissingInEitherReadingIsNotCompared",
                           with(marden(5, 6, 7), 0, &R::next_position, std::nullopt),
                           with(marden(5, 6, 8), 1, &R::next_position, std::nullopt),
                           {{2, LatchEventKind::NextMoved, 8}}},
                      Case{"IndexFlagRisingGivesThePosition",
                           vorell(0x1),
                           vorell(0x3, 1234),
                           {{1, LatchEventKind::IndexFlagSet, 1234}}},
                      Case{"IndexFlagStayingSetIsNoNewEvent", vorell(0x3), vorell(0x3), {}},
                      Case{"IndexFlagFallingIsNoEvent", vorell(0x3), vorell(0x1), {}}),
    [](const auto &info) { return info.param.name; });

TEST(LatchEventNames, AreTheKeysOfJsonAndTheOperatorsWords) {
  EXPECT_EQ(quillon::latch_event_key(LatchEventKind::ExtTrigLatched), "ext_trig_latched");
  EXPECT_EQ(quillon::latch_event_key(LatchEventKind::IndexFlagSet), "index_flag");
  EXPECT_EQ(quillon::latch_event_words(LatchEventKind::NextMoved), "next position moved");
}

}  // namespace
