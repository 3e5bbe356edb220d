// The same change of a module's settings through each way in: quillon-cli's
// set, trigger, ext-signal and apply commands, quillon-agent's commands of
// the same names, and module_access's change or profile called directly.
// Each starts from a fresh module of the same kind and opens the slot; the
// writes on the bus (register, value, order) must be the same, and so must
// the settings read back afterwards. Reads may differ: the programs check
// the module's presence and read their results back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "quillon/change.hpp"
#include "quillon/module.hpp"
#include "quillon/presence.hpp"
#include "quillon/profile.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace {

using zuksdk::emu::ManualClock;
using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;

// One bus write as the observer saw it. The slot is not kept, because the tests clear the
// backplane and install a single module before they record. With the defaulted equality, two
// vectors of these are equal only if they hold the same registers and values in the same order.
struct Write {
  std::uint8_t offset;
  std::uint8_t value;
  bool operator==(const Write &) const = default;
};

// Both members are widened to int, since a uint8_t would be streamed as a character and make a
// failed comparison unreadable.
std::ostream &operator<<(std::ostream &out, const Write &write) {
  return out << "[" << int{write.offset} << "]=" << int{write.value};
}

// Returns at once instead of sleeping until the given time, so a command run with it does not hold
// up the test.
class NeverStop : public quillon::cli::StopSignal {
 public:
  bool wait_until(std::chrono::steady_clock::time_point) override { return false; }
};

// One change written three ways that have to agree by hand. The slot also appears inside the cli
// arguments and must be the same number there, because run() installs the module only in this
// slot.
struct Case {
  std::string name;
  bool marden;
  int slot;
  std::vector<std::string> cli;  // quillon-cli's arguments
  std::string agent;             // the agent's command
  // Builds the change when the third run calls it.
  std::function<quillon::SlotChange()> change;
};

class SameWrites : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { zuksdk::Backplane::instance().clear(); }
  // The backplane is a singleton that outlives the test. If a way throws, run() is left before it
  // detaches its observer, which refers to run()'s local variables, so it is detached here as
  // well.
  void TearDown() override {
    zuksdk::Backplane::instance().set_observer({});
    zuksdk::Backplane::instance().install_default_population();
  }

  // A fresh module in the slot, then the bus writes of `way` on it and the
  // module's settings afterwards.
  std::pair<std::vector<Write>, quillon::Profile> run(const Case &c,
                                                      const std::function<void()> &way) {
    // A new module object for each run, so nothing one way wrote can be found by the next.
    std::shared_ptr<zuksdk::Device> module;
    if (c.marden) {
      module = std::make_shared<MardenModule>(clock_);
    } else {
      module = std::make_shared<VorellModule>(clock_, 4);
    }
    zuksdk::Backplane::instance().install(c.slot, module);
    std::vector<Write> writes;
    std::mutex mutex;
    // Attached after the install and before the way starts, so any writes made while opening the
    // slot belong to the compared trace too. Reads are dropped here.
    zuksdk::Backplane::instance().set_observer([&](const zuksdk::BusAccess &access) {
      if (access.kind != zuksdk::BusAccess::Kind::Write) return;
      const std::lock_guard lock(mutex);
      writes.push_back({access.offset, access.value});
    });
    way();
    // Detached before the read-back, so the trace holds only what the way itself did, and before
    // the vector and mutex it refers to go out of scope.
    zuksdk::Backplane::instance().set_observer({});
    // Read back without another Init, which would set the distance modes
    // back to 0.
    const quillon::SlotInfo info{
        c.slot, c.marden ? quillon::Generation::Marden : quillon::Generation::Vorell,
        c.marden ? 0x21 : 4};
    // The generation and firmware given by hand above must match the module installed at the top:
    // 0x21 for a Marden, 4 for a Vorell.
    return {writes, quillon::read_profile(info)};
  }

  void by_cli(const std::vector<std::string> &args) {
    std::ostringstream out;
    std::ostringstream err;
    NeverStop never;
    EXPECT_EQ(quillon::cli::run(args, out, err, never), 0) << err.str();
  }

  // Takes the payload through parsing, the check against the module and execution. A failed ASSERT
  // returns from this function only; run() still goes on to detach the observer and read the
  // module back.
  void by_agent(int slot, const std::string &payload) {
    const std::optional<quillon::SlotInfo> info = quillon::attach_slot(slot);  // as the agent
    ASSERT_TRUE(info.has_value());
    quillon::PresenceCheck(*info).require();
    const auto parsed = quillon::agent::parse_command(payload, 1 << 20);
    const auto *command = std::get_if<quillon::agent::Command>(&parsed);
    // The streamed message is evaluated only when the assertion fails, which is when the variant
    // holds a CommandError; std::get would throw on a parsed Command.
    ASSERT_NE(command, nullptr) << std::get<quillon::agent::CommandError>(parsed).message;
    const auto problem = quillon::agent::check_for_module(*command, *info);
    ASSERT_FALSE(problem.has_value()) << problem->message;
    quillon::agent::execute(*info, command->action);
  }

  // The reference trace: no text is parsed, the change goes straight to apply_change after the
  // slot is opened.
  void by_change(int slot, const quillon::SlotChange &change) {
    const std::optional<quillon::SlotInfo> info = quillon::open_slot(slot);
    ASSERT_TRUE(info.has_value());
    quillon::apply_change(change, *info);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_P(SameWrites, ThroughEveryWayIn) {
  const Case &c = GetParam();
  const auto [cli_writes, cli_after] = run(c, [&] { by_cli(c.cli); });
  const auto [agent_writes, agent_after] = run(c, [&] { by_agent(c.slot, c.agent); });
  const auto [change_writes, change_after] = run(c, [&] { by_change(c.slot, c.change()); });
  // Without this, three ways that wrote nothing would compare equal and pass.
  ASSERT_FALSE(change_writes.empty());
  EXPECT_EQ(cli_writes, change_writes);
  EXPECT_EQ(agent_writes, change_writes);
  EXPECT_EQ(quillon::to_text(cli_after), quillon::to_text(change_after));
  EXPECT_EQ(quillon::to_text(agent_after), quillon::to_text(change_after));
}

// Only the members that fill assigns differ from a default ChannelChange, so each case lists
// exactly the settings its command names.
quillon::SlotChange channel_change(int channel,
                                   const std::function<void(quillon::ChannelChange &)> &fill) {
  quillon::SlotChange change;
  fill(change.channel(channel));
  return change;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameWrites,
    ::testing::Values(
        Case{"MardenModeInversionFilterPreset",
             true,
             0,
             {"set", "--slot", "0", "--channel", "1", "--mode", "3", "--xor", "6", "--filter", "8",
              "--preset=777"},
             R"({"op":"set","channel":1,"mode":3,"xor":6,"filter":8,"preset":777})",
             [] {
               return channel_change(1, [](quillon::ChannelChange &c) {
                 c.mode = 3;
                 c.xor_value = 6;
                 c.filter = 8;
                 c.preset = 777;
               });
             }},
        Case{"MardenModeAloneKeepsTheInversion",
             true,
             0,
             {"set", "--slot", "0", "--channel", "0", "--mode", "2"},
             R"({"op":"set","channel":0,"mode":2})",
             [] { return channel_change(0, [](quillon::ChannelChange &c) { c.mode = 2; }); }},
        Case{"MardenInversionAndTriggerMode",
             true,
             0,
             {"set", "--slot", "0", "--channel", "2", "--xor", "5", "--ext-trig-mode", "2"},
             R"({"op":"set","channel":2,"xor":5,"ext_trig_mode":2})",
             [] {
               return channel_change(2, [](quillon::ChannelChange &c) {
                 c.xor_value = 5;
                 c.ext_trig_mode = 2;
               });
             }},
        Case{"MardenTriggerOutputKeepsTheDistanceMode",
             true,
             0,
             {"trigger", "--slot", "0", "--channel", "1", "--enable", "--first", "400",
              "--distance", "10"},
             R"({"op":"trigger","channel":1,"trigger_out":true,"first_trig_position":400,)"
             R"("trig_distance":10})",
             [] {
               // The command line's --enable, --first 400 and --distance 10 correspond to
               // trigger_out 1, first_trig_position 400 and trig_distance 10. The distance
               // selector is left out of all three forms.
               return channel_change(1, [](quillon::ChannelChange &c) {
                 c.trigger_out = 1;
                 c.first_trig_position = 400;
                 c.trig_distance = 10;
               });
             }},
        Case{"MardenExternalSignal",
             true,
             0,
             {"ext-signal", "--slot", "0", "1"},
             R"({"op":"ext-signal","ext_signal":1})",
             [] {
               // The external signal belongs to the slot and not to a channel, so the change is
               // built directly instead of through channel_change.
               quillon::SlotChange change;
               change.ext_signal = 1;
               return change;
             }},
        Case{"VorellIndexLatchAndPreset",
             false,
             1,
             {"set", "--slot", "1", "--channel", "2", "--index-latch-enable", "1", "--preset=-5"},
             R"({"op":"set","channel":2,"index_latch_enable":1,"preset":-5})",
             [] {
               return channel_change(2, [](quillon::ChannelChange &c) {
                 c.index_latch_enable = 1;
                 c.preset = -5;
               });
             }}),
    [](const auto &info) { return info.param.name; });

// A profile: quillon-cli apply, the agent's apply and apply_profile.
TEST(SameWritesForAProfile, ThroughEveryWayIn) {
  // The three channels carry different values, so settings landing in the wrong channel would
  // show. Firmware 33 is the 0x21 used for the read-back below, which the final text comparison
  // relies on.
  const std::string document = R"({"version":1,"generation":"Marden","firmware":33,
    "ext_signal":1,"channels":[
    {"channel":0,"mode":1,"xor":2,"preset":-10,"filter":4,"ext_trig_mode":1,"trigger_out":1,
     "first_trig_position":50,"trig_distance":7,"distance_selector":1},
    {"channel":1,"mode":2,"xor":6,"preset":20,"filter":0,"ext_trig_mode":2,"trigger_out":0,
     "first_trig_position":-3,"trig_distance":0,"distance_selector":0},
    {"channel":2,"mode":3,"xor":0,"preset":0,"filter":8,"ext_trig_mode":0,"trigger_out":1,
     "first_trig_position":9,"trig_distance":16777215,"distance_selector":0}]})";
  const quillon::Checked<quillon::Profile> profile = quillon::parse_profile(document);
  ASSERT_TRUE(profile.ok()) << profile.error();
  const std::string file = ::testing::TempDir() + "same_writes_profile.json";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the apply command reads it.
  std::ofstream(file) << document;
  const auto clock = std::make_shared<ManualClock>();

  // Both vectors follow the order of ways: 0 is quillon-cli, 1 the agent, 2 the direct
  // apply_profile call.
  std::vector<std::vector<Write>> traces;
  std::vector<quillon::Profile> results;
  const std::vector<std::function<void()>> ways = {
      [&] {
        std::ostringstream out;
        std::ostringstream err;
        NeverStop never;
        EXPECT_EQ(quillon::cli::run({"apply", "--slot", "0", file}, out, err, never), 0)
            << err.str();
      },
      [&] {
        const auto info = quillon::attach_slot(0);  // as the agent
        ASSERT_TRUE(info.has_value());
        // The document is spliced in as a nested JSON object, not as a quoted string.
        const auto parsed =
            quillon::agent::parse_command(R"({"op":"apply","profile":)" + document + "}", 1 << 20);
        const auto *command = std::get_if<quillon::agent::Command>(&parsed);
        ASSERT_NE(command, nullptr) << std::get<quillon::agent::CommandError>(parsed).message;
        ASSERT_FALSE(quillon::agent::check_for_module(*command, *info).has_value());
        quillon::agent::execute(*info, command->action);
      },
      [&] {
        const auto info = quillon::open_slot(0);
        ASSERT_TRUE(info.has_value());
        quillon::apply_profile(*profile, *info);
      },
  };
  zuksdk::Backplane::instance().clear();
  for (const auto &way : ways) {
    zuksdk::Backplane::instance().install(0, std::make_shared<MardenModule>(clock));
    std::vector<Write> writes;
    std::mutex mutex;
    zuksdk::Backplane::instance().set_observer([&](const zuksdk::BusAccess &access) {
      if (access.kind != zuksdk::BusAccess::Kind::Write) return;
      const std::lock_guard lock(mutex);
      writes.push_back({access.offset, access.value});
    });
    way();
    zuksdk::Backplane::instance().set_observer({});
    traces.push_back(writes);
    // Read back without another Init, which would set the distance modes
    // back to 0.
    results.push_back(quillon::read_profile({0, quillon::Generation::Marden, 0x21}));
  }
  // Restored before the assertions, because a failing ASSERT leaves the test at once and there is
  // no fixture to tidy up after it.
  zuksdk::Backplane::instance().install_default_population();
  ASSERT_FALSE(traces[2].empty());
  EXPECT_EQ(traces[0], traces[2]) << "quillon-cli apply";
  EXPECT_EQ(traces[1], traces[2]) << "the agent's apply";
  for (std::size_t way = 0; way < results.size(); ++way) {
    // Compared with the parsed profile and not just with each other, so a setting that all three
    // ways lost alike would still fail.
    EXPECT_EQ(quillon::to_text(results[way]), quillon::to_text(*profile)) << "way " << way;
  }
}

}  // namespace
