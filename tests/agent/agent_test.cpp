// quillon-agent against a real mosquitto: the agent runs in-process on
// emulated modules whose clock the test moves, and mosquitto_sub and
// mosquitto_pub are the outside clients.
#include <gtest/gtest.h>

#include <regex>

#include "commands.hpp"
#include "emulated_modules.hpp"
#include "harness.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace quillon::agent::test {
namespace {

using nlohmann::json;
using zuksdk::Backplane;
using zuksdk::emu::ManualClock;
using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;

using test_support::Modules;

// Shared fixture for the tests below. The members are built in this order and destroyed in
// reverse, and the AgentRunner is a local of each test body, so the agent is gone before the
// pacer, the broker and the modules. The agent takes a reading only when the test calls
// pacer.step(), which lets a test move the emulated counters between two readings and know exactly
// which reading saw the change.
class AgentTest : public ::testing::Test {
 protected:
  Modules modules;
  Broker broker;
  StepPacer pacer;
};

// ---- State at the rate --------------------------------------------------

TEST_F(AgentTest, PublishesOneStatePerSlotAtEveryReadingOfTheRate) {
  // Subscribed before the agent starts, so that no state can go out with nobody listening. The +
  // in the topic covers both slots with one client.
  Subscriber states(broker, kViewer, {"quillon/s1/slot/+/state"});
  Options options = agent_options(broker, "s1");
  options.rate = 20;
  options.slots = std::vector<int>{0, 1};
  AgentRunner runner(options, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  // States are not queued while the broker is away; the first reading (seq
  // 1) was taken before the connection and may or may not be sent. Reading
  // n + 1 is the one after step n.
  ASSERT_TRUE(runner.wait_log("connected"));
  constexpr std::uint64_t kSteps = 6;
  // Builds a predicate for wait_for, which hands it the messages found on the topic. It looks
  // through all of them, so it does not matter whether the wanted reading is the last one to
  // arrive.
  const auto has_seq = [](std::uint64_t seq) {
    return [seq](const std::vector<json> &found) {
      for (const json &state : found) {
        if (state["seq"] == seq) return true;
      }
      return false;
    };
  };
  // Waiting for both slots after each step keeps the test and the agent in lockstep: step 1 must
  // bring seq 2, and step 6 must bring seq 7, before anything else moves.
  for (std::uint64_t n = 1; n <= kSteps; ++n) {
    ASSERT_TRUE(pacer.step());
    ASSERT_TRUE(states.wait_for("quillon/s1/slot/0/state", has_seq(n + 1)));
    ASSERT_TRUE(states.wait_for("quillon/s1/slot/1/state", has_seq(n + 1)));
  }
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const char *topic : {"quillon/s1/slot/0/state", "quillon/s1/slot/1/state"}) {
    std::vector<json> found = states.messages(topic);
    // Takes out the optional first reading, so that both possible runs look the same from here:
    // six states with seq 2 to 7, found[0] being seq 2.
    if (!found.empty() && found.front()["seq"] == 1) found.erase(found.begin());
    // An exact count, so a state sent twice for one reading fails here. It also guards the loop
    // below, which relies on found[i] being reading i + 2.
    ASSERT_EQ(found.size(), kSteps) << topic;  // one state per reading
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i]["seq"], i + 2);
      EXPECT_EQ(found[i]["run"], runner.agent().run_id());
      EXPECT_TRUE(std::regex_match(found[i]["time"].get<std::string>(), iso)) << found[i]["time"];
      // An ASSERT, because channels[0] is read further down and must exist.
      ASSERT_EQ(found[i]["channels"].size(), 3u);
    }
  }
  // A Marden has latches and no frequency; a Vorell the other way round.
  const json marden = states.messages("quillon/s1/slot/0/state").back()["channels"][0];
  // Fields a module type does not have are sent as null and not left out, so a client finds the
  // same keys for both types.
  EXPECT_TRUE(marden["index_latched_position"].is_number());
  EXPECT_TRUE(marden["frequency_hz"].is_null());
  EXPECT_TRUE(marden["line_a"].is_number());
  const json vorell = states.messages("quillon/s1/slot/1/state").back()["channels"][0];
  EXPECT_TRUE(vorell["index_latched_position"].is_null());
  EXPECT_FALSE(vorell["frequency_hz"].is_null());
  EXPECT_TRUE(vorell["latched"].is_number());
  // 20 readings per second: each deadline 50 ms after the one before.
  const auto deadlines = pacer.deadlines();
  // Three deadlines give at least two gaps to compare. With fewer, the loop below could pass
  // without having checked anything.
  ASSERT_GE(deadlines.size(), 3u);
  for (std::size_t i = 1; i < deadlines.size(); ++i) {
    EXPECT_EQ(deadlines[i] - deadlines[i - 1], std::chrono::milliseconds(50));
  }
}

// ---- Events ---------------------------------------------------------------

TEST_F(AgentTest, PublishesEveryLatchEventInOrderWithRunIdAndSequence) {
  // The latches are set up through the driver before the agent starts, so the agent meets modules
  // that are already configured. Slot 0 holds the Marden and slot 1 the Vorell, and the same
  // zuk_Vorell_ functions serve both.
  ASSERT_EQ(zuk_Vorell_Init(0), ZUK_OK);
  ASSERT_EQ(zuk_Vorell_SetExTrigMode(0, 1, 1), ZUK_OK);  // channel 1 latches on input 0
  ASSERT_EQ(zuk_Vorell_Init(1), ZUK_OK);
  ASSERT_EQ(zuk_Vorell_SetIndexLatchStatus(1, 2, 1), ZUK_OK);
  Subscriber events(broker, kViewer, {"quillon/e1/slot/+/event"}, {"-q", "1"});
  Options options = agent_options(broker, "e1");
  options.slots = std::vector<int>{0, 1};
  AgentRunner runner(options, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  constexpr int kSteps = 10;
  // Each round makes two latches on the Marden within a single step, at different channels and
  // distances so that they cannot be confused. In round 3 channel 0 has reached 30 and channel 1
  // has reached 15 when they latch. The counters must be turned before the pulses, because the
  // latched value is the position at the pulse.
  for (int i = 1; i <= kSteps; ++i) {
    modules.marden->turn_by(0, 10);
    modules.marden->fire_index_pulse(0);
    modules.marden->turn_by(1, 5);
    modules.marden->fire_external_trigger(0);
    // One pulse on the Vorell, in the last round only, so slot 1 has a single event while slot 0
    // reaches twenty.
    if (i == kSteps) modules.vorell->fire_index_pulse(2);
    ASSERT_TRUE(pacer.step());
  }
  ASSERT_TRUE(events.wait_count("quillon/e1/slot/0/event", 2 * kSteps));
  ASSERT_TRUE(events.wait_count("quillon/e1/slot/1/event", 1));
  const auto found = events.messages("quillon/e1/slot/0/event");
  // The exact number matters as well as the arrival: the loop below takes the events in pairs by
  // index, and one extra event would shift every pair after it.
  ASSERT_EQ(found.size(), static_cast<std::size_t>(2 * kSteps));
  for (int i = 0; i < kSteps; ++i) {
    // Even places hold the index latch and odd places the external trigger of the same reading.
    // For i = 2 these are found[4] with seq 5 and value 30, and found[5] with seq 6 and value 15.
    const json &index = found[static_cast<std::size_t>(2 * i)];
    const json &trigger = found[static_cast<std::size_t>(2 * i + 1)];
    EXPECT_EQ(index["seq"], 2 * i + 1);
    EXPECT_EQ(index["kind"], "index_latched");
    EXPECT_EQ(index["channel"], 0);
    EXPECT_EQ(index["value"], 10 * (i + 1));
    EXPECT_EQ(trigger["seq"], 2 * i + 2);
    EXPECT_EQ(trigger["kind"], "ext_trig_latched");
    EXPECT_EQ(trigger["channel"], 1);
    EXPECT_EQ(trigger["value"], 5 * (i + 1));
    EXPECT_EQ(index["run"], runner.agent().run_id());
  }
  // Slot 1 starts its own numbering at 1 although slot 0 has used 1 to 20 by now, so a client has
  // to look for gaps slot by slot.
  const json flag = events.messages("quillon/e1/slot/1/event").front();
  EXPECT_EQ(flag["kind"], "index_flag");
  EXPECT_EQ(flag["channel"], 2);
  EXPECT_EQ(flag["seq"], 1);  // per slot
}

// ---- Broker restart --------------------------------------------------------

struct Outage {
  const char *name;
  int signal;         // how the broker goes away
  std::size_t queue;  // the agent's event bound
  int events_during;  // latch events while it is away
};

// WithParamInterface adds only the parameter. TestWithParam would bring in ::testing::Test a
// second time beside the one AgentTest already derives from.
class BrokerOutage : public AgentTest, public ::testing::WithParamInterface<Outage> {};

TEST_P(BrokerOutage, EventsDuringTheOutageArriveInOrderAfterReconnection) {
  const Outage outage = GetParam();
  // A persistent QoS 1 session: the broker keeps the subscription across
  // the restart.
  Subscriber events(broker, kViewer, {"quillon/r1/slot/0/event"},
                    {"-q", "1", "-c", "-i", "restart-watcher"});
  Options options = agent_options(broker, "r1");
  options.slots = std::vector<int>{0};
  // The bound decides whether the outage fits: 10000 is far above the 12 events made in two of the
  // rows, while 5 is below the 9 of the third.
  options.event_queue = outage.queue;
  AgentRunner runner(options, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("connected"));
  int sent = 0;
  // One latch event: the counter moves on by 7, the pulse latches it, and the step makes the agent
  // read it. A step for each pulse gives each latch its own reading, so event n has the value 7 *
  // n. The ASSERT leaves only the lambda, not the test, so sent counts just the rounds that were
  // finished.
  const auto latch = [&] {
    modules.marden->turn_by(0, 7);
    modules.marden->fire_index_pulse(0);
    ASSERT_TRUE(pacer.step());
    ++sent;
  };
  for (int i = 0; i < 3; ++i) latch();
  ASSERT_TRUE(events.wait_count("quillon/r1/slot/0/event", 3));
  // And the agent has the broker's acknowledgements: its queue is empty.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // An event that is still unacknowledged when the broker goes away would take one of the places
  // in the queue, and the arithmetic for kept and dropped below would no longer hold. Polling is
  // limited by kPatience.
  while (runner.agent().stats().link.events_queued != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends when the time is up, so the empty queue has to be asserted separately.
  ASSERT_EQ(runner.agent().stats().link.events_queued, 0u);

  broker.stop(outage.signal);
  // The agent must have noticed the loss before the next latch. Otherwise an event could be handed
  // to a connection that is already dead and the outage would not start at a known point.
  ASSERT_TRUE(runner.wait_log("connection lost"));
  // All these events are made before the broker is started again, so each of them has to go
  // through the queue.
  for (int i = 0; i < outage.events_during; ++i) latch();
  broker.start();

  // Works out what must arrive. With a bound of 10000 and 12 events, 12 are kept, none dropped,
  // and 3 + 12 = 15 messages are expected. With a bound of 5 and 9 events, 5 are kept, 4 dropped,
  // and 3 + 5 + 1 = 9 are expected, the last being the notice about the loss.
  const std::size_t kept =
      std::min<std::size_t>(outage.queue, static_cast<std::size_t>(outage.events_during));
  const std::size_t dropped = static_cast<std::size_t>(outage.events_during) - kept;
  const std::size_t expected = 3 + kept + (dropped > 0 ? 1 : 0);
  // Waiting for a plain number of messages could end too early, since a redelivered event would be
  // counted twice.
  ASSERT_TRUE(events.wait_for("quillon/r1/slot/0/event", [&](const auto &found) {
    // Duplicates are allowed (at least once); count distinct entries.
    std::set<std::string> distinct;
    for (const auto &event : found) distinct.insert(event.dump());
    return distinct.size() >= expected;
  })) << events.process().err();

  // In order, without gaps, duplicates removed by (run, seq).
  std::vector<json> unique;
  std::set<std::string> seen;
  for (const json &event : events.messages("quillon/r1/slot/0/event")) {
    const std::string key =
        event.contains("seq") ? "seq" + event["seq"].dump() : "dropped" + event["first_seq"].dump();
    // insert().second is true only at the first sight of a key, so unique keeps the order of first
    // arrival and a later redelivery cannot disturb it.
    if (seen.insert(key).second) unique.push_back(event);
  }
  ASSERT_EQ(unique.size(), expected);
  // The events that survive are the oldest ones: a full queue turns away the new event and does
  // not push out an old one. With the bound of 5 these are seq 1 to 8 with the values 7 to 56.
  for (std::size_t i = 0; i < 3 + kept; ++i) {
    EXPECT_EQ(unique[i]["seq"], i + 1);
    EXPECT_EQ(unique[i]["kind"], "index_latched");
    EXPECT_EQ(unique[i]["value"], 7 * static_cast<int>(i + 1));
  }
  if (dropped > 0) {
    // One notice stands for the whole gap and comes after the kept events. With the bound of 5 it
    // says count 4, first_seq 9 and last_seq 12, and has seq 13 itself, so a client can account
    // for each number.
    const json &notice = unique.back();
    EXPECT_EQ(notice["kind"], "dropped");
    EXPECT_EQ(notice["count"], dropped);
    EXPECT_EQ(notice["first_seq"], 3 + kept + 1);
    EXPECT_EQ(notice["last_seq"], 3 + kept + dropped);
    // The notice has the slot's next number: no gap, no number used twice.
    EXPECT_EQ(notice["seq"], 3 + kept + dropped + 1);
    EXPECT_EQ(runner.agent().stats().link.events_dropped, dropped);
  }
  // Shows that no latch() call ended early at its ASSERT, which would have made the numbers above
  // meaningless.
  EXPECT_EQ(sent, 3 + outage.events_during);
}

// SIGKILL gives the broker no chance to close connections or save its state, while SIGTERM lets it
// shut down in order. Only the third row makes more events than the queue holds. The row's name
// becomes part of the test's name, where googletest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Agent, BrokerOutage,
                         ::testing::Values(Outage{"killed", SIGKILL, 10000, 12},
                                           Outage{"stopped", SIGTERM, 10000, 12},
                                           Outage{"beyond_the_bound", SIGKILL, 5, 9}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Commands ---------------------------------------------------------------

TEST_F(AgentTest, CommandsChangeTheModuleAndGetRepliesWithTheSettingsReadBack) {
  Subscriber replies(broker, kOperator, {"quillon/c1/slot/+/reply", "quillon/c1/slot/+/config"});
  Options options = agent_options(broker, "c1");
  options.slots = std::vector<int>{0, 1};
  AgentRunner runner(options, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("connected"));
  // Gives channel 0 a count other than zero, so that the reset further down has something to
  // clear.
  modules.marden->turn_by(0, 321);

  // MQTT 3.1.1 style: the reply on slot/<n>/reply carries the command's id.
  ASSERT_EQ(broker
                .publish(kOperator, "quillon/c1/slot/0/cmd",
                         R"({"id":"c-1","op":"set","channel":1,"mode":2,"xor":3,"preset":-500})",
                         {"-V", "mqttv311"})
                .first,
            0);
  ASSERT_TRUE(replies.wait_count("quillon/c1/slot/0/reply", 1));
  json reply = replies.messages("quillon/c1/slot/0/reply").back();
  EXPECT_EQ(reply["id"], "c-1");
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["config"]["channels"][1]["mode"], 2);
  EXPECT_EQ(reply["config"]["channels"][1]["xor"], 3);
  EXPECT_EQ(reply["config"]["channels"][1]["preset"], -500);
  // The reply could merely repeat what was asked for, so the emulated module itself is checked
  // too.
  EXPECT_EQ(modules.marden->channel_state(1).mode, 2);
  EXPECT_EQ(modules.marden->channel_state(1).inversion, 3);
  // The retained config follows: a profile of the module, which an apply
  // takes back as it is.
  ASSERT_TRUE(replies.wait_for("quillon/c1/slot/0/config", [](const auto &found) {
    // Looks at the newest config, not just for any config, because one with the old settings may
    // have arrived first.
    return !found.empty() && found.back()["channels"][1]["mode"] == 2;
  }));
  // Kept for the last case below. It was taken after the set, so it holds mode 2 on channel 1, and
  // before the ext-signal command.
  const json config = replies.messages("quillon/c1/slot/0/config").back();
  EXPECT_EQ(config["generation"], "Marden");
  EXPECT_EQ(config["version"], 1);

  // MQTT 5: the reply goes to the response topic with the correlation data.
  Subscriber v5(broker, kOperator, {"replies/operator/op-7"}, {"-V", "mqttv5", "-F", "%t %D|%p"});
  // This command has no id; the correlation data ties the reply to it. The subscriber's format
  // prints topic, correlation data and payload as one line, "topic data|payload", which the checks
  // below take apart.
  ASSERT_EQ(broker
                .publish(kOperator, "quillon/c1/slot/0/cmd", R"({"op":"reset","channel":0})",
                         {"-V", "mqttv5", "-D", "publish", "response-topic",
                          "replies/operator/op-7", "-D", "publish", "correlation-data", "corr-42"})
                .first,
            0);
  // Works on the raw output lines because of that format. rfind with position 0 compares only at
  // the start of the line, so it is a test for a prefix.
  ASSERT_TRUE(v5.process().wait_for([](const auto &lines) {
    for (const auto &line : lines) {
      if (line.rfind("replies/operator/op-7 ", 0) == 0) return true;
    }
    return false;
  }));
  std::string line;
  for (const auto &l : v5.process().lines()) {
    if (l.rfind("replies/operator/op-7 ", 0) == 0) line = l;
  }
  // The topic has 21 characters, the space 1, corr-42 has 7 and the bar 1, which makes 30. The
  // JSON of the reply therefore begins at position 30.
  ASSERT_EQ(line.substr(0, 30), "replies/operator/op-7 corr-42|");
  EXPECT_EQ(json::parse(line.substr(30))["ok"], true);
  EXPECT_EQ(modules.marden->channel_state(0).count, 0);

  // The other operations, each checked on the module.
  struct Case {
    std::string payload;
    // Run after the reply has come, to ask the driver whether the command took effect.
    std::function<bool()> done;
  };
  // The order matters. The first case sets the external signal to 1, and the last one applies the
  // earlier config and must bring it back to 0.
  const Case cases[] = {
      {R"({"id":3,"op":"ext-signal","ext_signal":1})",
       [] {
         // Starts at 9, a value that is neither on nor off, so a call that leaves the variable
         // alone cannot pass for a correct answer.
         unsigned char s = 9;
         return zuk_Vorell_GetExSignal(0, &s) == ZUK_OK && s == 1;
       }},
      {R"({"id":4,"op":"trigger","channel":2,"trigger_out":true,"first_trig_position":1000,"trig_distance":250})",
       [] {
         unsigned char on = 0;
         int first = 0, selector = 0, distance = 0;
         return zuk_Vorell_GetTriggerOutConfig(0, 2, &on) == ZUK_OK && on == 1 &&
                zuk_Vorell_GetFirstTrigPosition(0, 2, &first) == ZUK_OK && first == 1000 &&
                zuk_Vorell_GetTrigDistance(0, 2, &selector, &distance) == ZUK_OK && distance == 250;
       }},
      {json{{"id", 5},
            {"op", "apply"},
            {"profile", marden_profile({json(nullptr), json(nullptr),
                                        json{{"mode", 1},
                                             {"filter", 4},
                                             {"trigger_out", 1},
                                             {"first_trig_position", 1000},
                                             {"trig_distance", 250}}},
                                       1)}}
           .dump(),
       [] {
         int mode = 0, level = 0;
         return zuk_Vorell_GetMode(0, 2, &mode) == ZUK_OK && mode == 1 &&
                zuk_Vorell_GetLowPassFilter(0, 2, &level) == ZUK_OK && level == 4;
       }},
      {R"({"id":6,"op":"clear-next","channel":2})", [] { return true; }},
      {R"({"id":7,"op":"clear-index"})",
       [] {
         // Starts at 1, so the expected 0 must have been written by the driver.
         int p = 1;
         return zuk_Vorell_ReadIndexLatchedPosition(0, 0, &p) == ZUK_OK && p == 0;
       }},
      // The config published before the ext-signal above, applied back.
      {json{{"id", 8}, {"op", "apply"}, {"profile", config}}.dump(),
       [] {
         // Channel 1 must still be, or again be, in mode 2, and the signal must have gone from 1
         // back to 0, so the config is shown to carry the module's settings as well as those of
         // its channels.
         int mode = 0;
         unsigned char signal = 9;
         return zuk_Vorell_GetMode(0, 1, &mode) == ZUK_OK && mode == 2 &&
                zuk_Vorell_GetExSignal(0, &signal) == ZUK_OK && signal == 0;
       }},
  };
  // Starts at 1 for the reply to c-1. The reset's reply went to its response topic and does not
  // count here, so the first case waits for reply 2 and the sixth for reply 7.
  std::size_t count = 1;
  for (const Case &c : cases) {
    // Each case waits for its own reply before the next is sent. That makes back() the reply to
    // this case and lets done() see the module as this command left it.
    ASSERT_EQ(broker.publish(kOperator, "quillon/c1/slot/0/cmd", c.payload).first, 0);
    ASSERT_TRUE(replies.wait_count("quillon/c1/slot/0/reply", ++count)) << c.payload;
    const json r = replies.messages("quillon/c1/slot/0/reply").back();
    EXPECT_EQ(r["ok"], true) << c.payload << " -> " << r.dump();
    EXPECT_EQ(r["id"], json::parse(c.payload)["id"]);
    EXPECT_TRUE(c.done()) << c.payload;
  }
}

TEST_F(AgentTest, TheViewerAccountCannotCommand) {
  Subscriber replies(broker, kOperator, {"quillon/v1/slot/+/reply"});
  Options options = agent_options(broker, "v1");
  options.slots = std::vector<int>{0};
  AgentRunner runner(options, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("connected"));
  // The viewer's command first, then the operator's: the agent takes them
  // in the broker's order, so once the operator's reply is there, the
  // viewer's would be too.
  broker.publish(kViewer, "quillon/v1/slot/0/cmd",
                 R"({"id":"viewer","op":"set","channel":0,"mode":3})", {"-V", "mqttv5"});
  // The operator sets another channel than the viewer tried to set. On the same channel the second
  // command would cover up any effect of the first.
  ASSERT_EQ(broker
                .publish(kOperator, "quillon/v1/slot/0/cmd",
                         R"({"id":"operator","op":"set","channel":1,"mode":1})")
                .first,
            0);
  // Waits for the operator's id and not for a number of replies, since a reply to the viewer would
  // otherwise end the wait.
  ASSERT_TRUE(replies.wait_for("quillon/v1/slot/0/reply", [](const auto &found) {
    for (const auto &r : found) {
      if (r["id"] == "operator") return true;
    }
    return false;
  }));
  for (const json &r : replies.messages("quillon/v1/slot/0/reply")) EXPECT_NE(r["id"], "viewer");
  // Three signs that the viewer's command had no effect: no reply, channel 0 still in mode 0, and
  // one command done in all.
  EXPECT_EQ(modules.marden->channel_state(0).mode, 0);
  EXPECT_EQ(modules.marden->channel_state(1).mode, 1);
  EXPECT_EQ(runner.agent().stats().commands_done, 1u);
}

// ---- TLS ----------------------------------------------------------------------

TEST_F(AgentTest, TlsWithTheBrokersCaConnectsAndWithAnotherCaIsRefused) {
  Options options = agent_options(broker, "t-good");
  options.broker.address = {true, "127.0.0.1", broker.tls_port()};
  options.broker.cafile = Pki::get().ca.string();
  options.slots = std::vector<int>{0};
  {
    // The inner scope ends the first agent before the second one starts, and its retained status
    // must have become "offline" by the final check.
    AgentRunner good(options, pacer);
    good.start();
    ASSERT_TRUE(pacer.ready());
    ASSERT_TRUE(good.wait_log("connected"));
  }
  // A pacer of its own, so that ready() speaks for the second agent and not for the one that has
  // already run.
  StepPacer other_pacer;
  // A new id gives the second agent a status topic of its own. Under the old id, its silence could
  // not be told from the status the first agent left behind.
  options.id = "t-wrong";
  options.broker.cafile = Pki::get().wrong_ca.string();
  AgentRunner wrong(options, other_pacer);
  wrong.start();
  ASSERT_TRUE(other_pacer.ready());
  ASSERT_TRUE(wrong.wait_log("TLS failed: the broker's certificate is not signed by a known CA"));
  EXPECT_FALSE(wrong.agent().stats().link.connected);
  // The good agent left "offline" retained; the refused one left nothing.
  auto args = broker.client("mosquitto_sub", kViewer);
  // The wildcard would show a retained status of either agent. --retained-only leaves out live
  // messages, and -W ends the client after two seconds, since it cannot know that nothing more
  // will come.
  args.insert(args.end(), {"-t", "quillon/+/status", "-v", "--retained-only", "-W", "2"});
  Process retained(args);
  retained.wait();
  // Compares the whole output, so a second line from t-wrong would fail as surely as a missing
  // line from t-good.
  EXPECT_EQ(retained.lines(), std::vector<std::string>{"quillon/t-good/status offline"});
}

// ---- A module that stops answering -------------------------------------------------

TEST_F(AgentTest, AModuleThatStopsAnsweringIsReportedInItsInfoAndFoundAgain) {
  Subscriber info(broker, kViewer, {"quillon/d1/slot/+/info"});
  Options options = agent_options(broker, "d1");
  options.slots = std::vector<int>{0, 1};
  // At 5 readings per second, the 5 steps further down amount to one second of the agent's time.
  options.rate = 5;
  AgentRunner runner(options, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  // The first info has to be there before the module is taken out; the counts 2 and 3 below build
  // on it.
  ASSERT_TRUE(info.wait_count("quillon/d1/slot/1/info", 1));
  EXPECT_EQ(info.messages("quillon/d1/slot/1/info").back()["present"], true);
  // Empties slot 1 while the agent is running. A single step is enough for the loss to be
  // reported.
  Backplane::instance().install(1, nullptr);
  ASSERT_TRUE(pacer.step());
  ASSERT_TRUE(info.wait_count("quillon/d1/slot/1/info", 2));
  const json gone = info.messages("quillon/d1/slot/1/info").back();
  EXPECT_EQ(gone["present"], false);
  EXPECT_NE(gone["reason"].get<std::string>().find("slot 1"), std::string::npos) << gone;
  // The same module object goes back in, so the agent has to find it again by itself, without a
  // restart.
  Backplane::instance().install(1, modules.vorell);
  ASSERT_TRUE(pacer.step(options.rate));  // probed once a second
  ASSERT_TRUE(info.wait_count("quillon/d1/slot/1/info", 3));
  const json back = info.messages("quillon/d1/slot/1/info").back();
  EXPECT_EQ(back["present"], true);
  EXPECT_EQ(back["generation"], "Vorell");
  EXPECT_EQ(back["firmware"], 4);
  // Slot 0 went on all along.
  EXPECT_EQ(info.messages("quillon/d1/slot/0/info").size(), 1u);
}

}  // namespace
}  // namespace quillon::agent::test
