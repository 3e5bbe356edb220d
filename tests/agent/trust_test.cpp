// The command side a plant can trust: commands as JSON is written, retained
// commands never carried out, replies only where they belong, access
// problems said plainly, health, reload, settings after a power cycle.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "slot_access.hpp"
#include "tls_probe.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"

namespace quillon::agent::test {
namespace {

using nlohmann::json;
using zuksdk::Backplane;
using zuksdk::emu::ManualClock;
using zuksdk::emu::MardenModule;

// A Marden in slot 0 on a clock the test moves; the other slots empty.
struct OneMarden {
  // Has to stand before marden, whose initialiser uses it: members are initialised in the order
  // they are declared.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MardenModule> marden = std::make_shared<MardenModule>(clock);
  // The backplane is one object for the whole process, so whatever an earlier test left in it is
  // cleared before the one module goes in.
  OneMarden() {
    Backplane::instance().clear();
    Backplane::instance().install(0, marden);
  }
  // Puts the default modules back for the tests that run later in the same process.
  ~OneMarden() {
    Backplane::instance().clear();
    Backplane::instance().install_default_population();
  }
};

// What each test here starts from. The members are built in this order and destroyed in reverse,
// so the module is in place before the broker starts and outlives it. A test's own runners and
// subscribers are locals and are gone before any of these members.
class TrustTest : public ::testing::Test {
 protected:
  OneMarden modules;
  Broker broker;
  StepPacer pacer;

  // The id is also the second level of the agent's topics, as in quillon/pp/slot/0/cmd, so a test
  // has to use the same id in its options and in its topics. Only slot 0 is served, the one that
  // holds a module.
  Options options(const std::string &id) {
    Options o = agent_options(broker, id);
    o.slots = std::vector<int>{0};
    return o;
  }
};

// ---- Commands as JSON is written ----------------------------------------------

TEST_F(TrustTest, APrettyPrintedProfileWithCrLfSentFromAFileApplies) {
  // Subscribed before the agent runs, so that no reply can go out unheard.
  Subscriber replies(broker, kOperator, {"quillon/pp/slot/0/reply"});
  AgentRunner runner(options("pp"), pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  // The command is not retained, so the broker would not hand it to an agent that subscribes
  // later; hence the wait before it is sent.
  ASSERT_TRUE(runner.wait_log("connected"));
  const json command{
      {"id", "pretty"},
      {"op", "apply"},
      {"profile", marden_profile({json{{"mode", 2}}, json(nullptr), json(nullptr)})}};
  std::string text = command.dump(2) + "\n";
  std::string crlf;
  // Turns every line feed into CR LF and copies the other characters as they are.
  for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Index 1 is just after the opening brace, a place where JSON allows a tab as white space.
  crlf.insert(1, "\t");
  const fs::path file = broker.dir() / "command.json";
  write_file(file, crlf);
  auto args = broker.client("mosquitto_pub", kOperator);
  // With -f the client sends the whole file as one message, line ends included, which a payload on
  // the command line might not keep.
  args.insert(args.end(), {"-q", "1", "-t", "quillon/pp/slot/0/cmd", "-f", file.string()});
  ASSERT_EQ(run_command(args).first, 0);
  ASSERT_TRUE(replies.wait_count("quillon/pp/slot/0/reply", 1));
  const json reply = replies.messages("quillon/pp/slot/0/reply").back();
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["id"], "pretty");
  // The reply alone could be wrong, so the module itself is asked: mode 2 is what the profile gave
  // channel 0.
  EXPECT_EQ(modules.marden->channel_state(0).mode, 2);
}

// ---- Retained commands ------------------------------------------------------------

TEST_F(TrustTest, ARetainedCommandIsRefusedAtStartAndWhileRunningAndChangesNothing) {
  // Published before an agent exists, so the broker stores it and delivers it, marked as retained,
  // as soon as the agent subscribes.
  ASSERT_EQ(broker
                .publish(kOperator, "quillon/rt/slot/0/cmd",
                         R"({"id":"old","op":"set","channel":0,"mode":3})", {"-r"})
                .first,
            0);
  Subscriber replies(broker, kOperator, {"quillon/rt/slot/0/reply"});
  AgentRunner runner(options("rt"), pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  // No wait for the connection is needed here: a reply can only come from an agent that is
  // connected and has read the command.
  ASSERT_TRUE(replies.wait_count("quillon/rt/slot/0/reply", 1));
  json reply = replies.messages("quillon/rt/slot/0/reply").back();
  EXPECT_EQ(reply["id"], "old");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["op"], "set");
  EXPECT_EQ(reply["slot"], 0);
  EXPECT_NE(reply["error"].get<std::string>().find("retain flag"), std::string::npos) << reply;
  EXPECT_TRUE(runner.wait_log("retained commands are never carried out"));
  // Published with the retain flag while the agent listens: refused too.
  ASSERT_EQ(broker
                .publish(kOperator, "quillon/rt/slot/0/cmd",
                         R"({"id":"new","op":"set","channel":1,"mode":2})", {"-r"})
                .first,
            0);
  // A broker normally clears the retain flag for a subscription that already exists, unless the
  // subscriber asked in MQTT 5 to have it kept. This second refusal therefore depends on the flag
  // reaching the agent.
  ASSERT_TRUE(replies.wait_count("quillon/rt/slot/0/reply", 2));
  reply = replies.messages("quillon/rt/slot/0/reply").back();
  EXPECT_EQ(reply["id"], "new");
  EXPECT_EQ(reply["ok"], false);
  // Carried out, the first command would have left channel 0 at mode 3 and the second channel 1 at
  // mode 2.
  EXPECT_EQ(modules.marden->channel_state(0).mode, 0);
  EXPECT_EQ(modules.marden->channel_state(1).mode, 0);
  EXPECT_EQ(runner.agent().stats().commands_done, 0u);
  EXPECT_EQ(runner.agent().stats().commands_refused, 2u);

  // Cleared the documented way: an empty retained message, taken as the
  // clearing it is (no reply, no count, no log line). A plain command after
  // it shows that the agent got that far.
  const std::size_t lines = runner.log().size();
  auto clear = broker.client("mosquitto_pub", kOperator);
  clear.insert(clear.end(), {"-q", "1", "-r", "-n", "-t", "quillon/rt/slot/0/cmd"});
  ASSERT_EQ(run_command(clear).first, 0);
  // The unknown op is refused with a reply, which makes it a marker: once its reply is here, the
  // empty message sent before it has been dealt with.
  ASSERT_EQ(
      broker.publish(kOperator, "quillon/rt/slot/0/cmd", R"({"id":"after","op":"nope"})").first, 0);
  ASSERT_TRUE(replies.wait_count("quillon/rt/slot/0/reply", 3));
  EXPECT_EQ(replies.messages("quillon/rt/slot/0/reply").back()["id"], "after");
  // Old, new and after make three; an empty message counted as a command would make four.
  EXPECT_EQ(runner.agent().stats().commands_refused, 3u);
  // Compared with the number taken before the clearing, so neither the empty message nor the
  // unknown op may add a log line.
  EXPECT_EQ(runner.log().size(), lines);
}

// A command larger than the agent reads, with room for its topic and
// properties, is dropped by the broker (the agent declares the largest
// packet it takes): it never reaches the agent, which stays connected. One
// over the command limit but within that room still gets its error reply.
TEST_F(TrustTest, ACommandBeyondTheDeclaredPacketSizeNeverReachesTheAgent) {
  Subscriber replies(broker, kOperator, {"quillon/mp/slot/0/reply"});
  Options o = options("mp");
  // Set low so that 3,000 bytes are over the command limit and yet fit the packet size the agent
  // declares, while 40,000 do not.
  o.max_command_bytes = 1000;
  AgentRunner runner(o, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("connected"));
  // Pads the command to exactly size bytes; the 2 taken off is the closing quote and brace. For
  // "after" and 200 the text before the padding is 33 bytes, so 165 letters follow. A size smaller
  // than the fixed text would wrap round in the unsigned subtraction.
  const auto command = [](const std::string &id, std::size_t size) {
    std::string text = R"({"id":")" + id + R"(","op":"nope","pad":")";
    text += std::string(size - text.size() - 2, 'p') + "\"}";
    return text;
  };
  // The order matters: "after" goes last, so its reply shows that the two before it have been
  // handled or dropped.
  for (const auto &[id, size] : {std::pair<std::string, std::size_t>{"dropped", 40'000},
                                 {"over_the_limit", 3'000},
                                 {"after", 200}}) {
    // Expected to succeed for the largest one too: the broker accepts it from the publisher and
    // drops it only on the way to the agent.
    ASSERT_EQ(broker.publish(kOperator, "quillon/mp/slot/0/cmd", command(id, size)).first, 0) << id;
  }
  // Two replies to three commands. One to "dropped" would come ahead of the others and upset the
  // checks on got[0] and got[1].
  ASSERT_TRUE(replies.wait_count("quillon/mp/slot/0/reply", 2));
  const auto got = replies.messages("quillon/mp/slot/0/reply");
  ASSERT_EQ(got.size(), 2u);
  // The error has to name the limit in force, 1000, so that the sender can see what to change.
  EXPECT_NE(got[0]["error"].get<std::string>().find("1000"), std::string::npos) << got[0];
  EXPECT_EQ(got[1]["id"], "after");
  const AgentStats stats = runner.agent().stats();
  EXPECT_EQ(stats.commands_refused, 2u);
  EXPECT_TRUE(stats.link.connected);
  // Still one connect: the large command did not cost the agent its connection, not even for a
  // moment followed by a reconnect.
  EXPECT_EQ(stats.link.connects, 1u);
}

// ---- Replies only where they belong ------------------------------------------------

TEST_F(TrustTest, ResponseTopicsInTheAgentsTreeOrWithWildcardsGetNoPublishAndALogLine) {
  // Covers both places where a stray reply could land: the agent's own tree and the operator's
  // reply topics. MQTT 5 is asked for, as in the commands below, because response topics exist
  // only there.
  Subscriber watch(broker, kOperator, {"quillon/rq/#", "replies/operator/#"}, {"-V", "mqttv5"});
  AgentRunner runner(options("rq"), pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("connected"));
  // Every command sets channel 0 to mode 1 and differs only in its id and response topic, so the
  // id tells in the watcher's output which command a line belongs to.
  const auto command = [&](const std::string &id, const std::string &response_topic) {
    return broker.publish(kOperator, "quillon/rq/slot/0/cmd",
                          R"({"op":"set","channel":0,"mode":1,"id":")" + id + "\"}",
                          {"-V", "mqttv5", "-D", "publish", "response-topic", response_topic});
  };
  // (Control characters in a topic are refused by the client and the
  // broker already; a long one reaches the agent.)
  const std::string long_topic = "quillon/rq/" + std::string(5000, 'x');
  // Two topics in the agent's own tree, two with wildcards, one under $SYS, and one in the agent's
  // tree that is 5,011 bytes long.
  for (const std::string &bad :
       {std::string("quillon/rq/slot/1/config"), std::string("quillon/rq/status"),
        std::string("replies/operator/+"), std::string("replies/#"), std::string("$SYS/x"),
        long_topic}) {
    const auto [code, err] = command("bad", bad);
    (void)code;  // the client may refuse a wildcard itself; nothing may arrive either way
    (void)err;
  }
  ASSERT_EQ(command("good", "replies/operator/me").first, 0);
  // The good reply marks the point up to which the watcher's lines can be judged; looked at
  // earlier, a missing stray reply would prove nothing.
  ASSERT_TRUE(watch.wait_count("replies/operator/me", 1));
  // Commands are taken in order: the refused ones came before the good one.
  for (const std::string &line : watch.process().lines()) {
    // The watcher's filter quillon/rq/# also matches the command topic, and those payloads do
    // contain "bad". The space at the end of the prefix is the one between topic and payload, so
    // only this exact topic is skipped.
    if (line.rfind("quillon/rq/slot/0/cmd ", 0) == 0) continue;  // the commands themselves
    EXPECT_EQ(line.find("\"bad\""), std::string::npos) << line;
  }
  EXPECT_TRUE(runner.wait_log("response topic \"quillon/rq/slot/1/config\" is refused"));
  EXPECT_TRUE(runner.wait_log("response topic \"quillon/rq/status\" is refused"));
  // A topic from a client is cut on its log line, naming how much was left out.
  const std::string cut =
      "\"quillon/rq/" + std::string(109, 'x') + "\xe2\x80\xa6 (4891 more bytes)\"";
  // The prefix of 11 bytes and 109 letters make 120 bytes kept; 5,011 less 120 leaves the 4,891
  // named. The three escaped bytes before the bracket are an ellipsis in UTF-8.
  EXPECT_TRUE(runner.wait_log(cut)) << ::testing::PrintToString(runner.log());
  for (const std::string &line : runner.log()) {
    if (line.find(cut) != std::string::npos) {
      // Bounds the whole line, wording included, so that a client cannot fill the log through a
      // long topic.
      EXPECT_LT(line.size(), 400u) << line;
    }
  }
  // Only the good command counts as done: a refused response topic keeps the command itself from
  // being counted as carried out.
  EXPECT_EQ(runner.agent().stats().commands_done, 1u);
}

// The forged message goes out first, on the very topic the operator listens to, and two real
// commands follow. Both real replies must arrive, and nothing among the messages may carry the
// forged key.
TEST_F(TrustTest, UnderTheDocumentedAclAViewerCannotForgeAnOperatorsReply) {
  Subscriber operator_replies(broker, kOperator, {"replies/operator/#"}, {"-V", "mqttv5"});
  AgentRunner runner(options("fg"), pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("connected"));
  // The client's result is ignored because the outcome that counts is what the operator's
  // subscriber receives.
  const auto [code, err] = broker.publish(
      kViewer, "replies/operator/line4", R"({"id":"x","ok":true,"forged":true})", {"-V", "mqttv5"});
  (void)code;
  (void)err;
  ASSERT_EQ(
      broker
          .publish(kOperator, "quillon/fg/slot/0/cmd", R"({"id":"real","op":"reset"})",
                   {"-V", "mqttv5", "-D", "publish", "response-topic", "replies/operator/line4"})
          .first,
      0);
  ASSERT_TRUE(operator_replies.wait_count("replies/operator/line4", 1));
  // The broker delivers in order per publisher only; give a forged message
  // the time of a second round trip to show up.
  ASSERT_EQ(
      broker
          .publish(kOperator, "quillon/fg/slot/0/cmd", R"({"id":"again","op":"reset"})",
                   {"-V", "mqttv5", "-D", "publish", "response-topic", "replies/operator/line4"})
          .first,
      0);
  ASSERT_TRUE(operator_replies.wait_count("replies/operator/line4", 2));
  // Goes through all messages received so far, not just the last, since a forged one could stand
  // anywhere among them.
  for (const json &reply : operator_replies.messages("replies/operator/line4")) {
    EXPECT_FALSE(reply.contains("forged")) << reply;
    EXPECT_EQ(reply["ok"], true) << reply;
  }
}

TEST_F(TrustTest, ReadOnlyAnswersEveryCommandWithARefusal) {
  Subscriber replies(broker, kOperator, {"quillon/ro/slot/0/reply"});
  Options o = options("ro");
  // The one difference from the usual options; the command below would otherwise be a valid one.
  o.read_only = true;
  AgentRunner runner(o, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("connected"));
  ASSERT_EQ(broker
                .publish(kOperator, "quillon/ro/slot/0/cmd",
                         R"({"id":1,"op":"set","channel":0,"mode":2})")
                .first,
            0);
  ASSERT_TRUE(replies.wait_count("quillon/ro/slot/0/reply", 1));
  const json reply = replies.messages("quillon/ro/slot/0/reply").back();
  EXPECT_EQ(reply["ok"], false);
  // The id was sent as a number and has to come back as a number, not as a string.
  EXPECT_EQ(reply["id"], 1);
  EXPECT_NE(reply["error"].get<std::string>().find("read-only"), std::string::npos) << reply;
  EXPECT_EQ(modules.marden->channel_state(0).mode, 0);
}

// ---- Access problems -------------------------------------------------------------------

TEST_F(TrustTest, APublishRefusedByTheAclIsLoggedWithItsTopicAndOfflineIsNotClaimed) {
  Options o = options("mu");
  // This account may log in but may not publish the status topic, so the refusal shows up on a
  // publish and not at the connection.
  o.broker.username = kMuted.user;
  o.broker.password = kMuted.password;
  AgentRunner runner(o, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("the broker refused a publish to quillon/mu/status: Not authorized"));
  // Stops the agent, which is when it would announce itself offline. The log has to be read after
  // this, or the line looked for below is not there yet.
  runner.finish();
  const auto log = runner.log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string &line) {
    return line.find("offline not published") != std::string::npos;
  }));
}

// The broker allows one connection for each client id, so the second agent's arrival ends the
// first one's connection. The first has to explain this in its log and not just report a lost
// connection.
TEST_F(TrustTest, TwoAgentsWithOneIdAreToldThatTheSessionWasTakenOver) {
  AgentRunner first(options("twin"), pacer);
  first.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(first.wait_log("connected"));
  // Each agent gets a pacer of its own, so that waiting for the second to be ready is not answered
  // by the first.
  StepPacer other;
  AgentRunner second(options("twin"), other);
  second.start();
  ASSERT_TRUE(other.ready());
  // On failure both logs are printed, as it takes the two together to see who pushed out whom.
  ASSERT_TRUE(
      first.wait_log("took the session over: is a second agent running with the same --id?"))
      << ::testing::PrintToString(first.log()) << ::testing::PrintToString(second.log());
}

// ---- Health ----------------------------------------------------------------------------

TEST_F(TrustTest, HealthShowsTheDroppedRangeAfterAnOutage) {
  Options o = options("h1");
  // Room for two events. Five arise during the outage, so seq 1 and 2 are kept and 3, 4 and 5 are
  // dropped: a full queue turns away the newest, not the oldest.
  o.event_queue = 2;
  AgentRunner runner(o, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("connected"));
  // SIGKILL gives the broker no chance to say goodbye, so the agent sees a broken connection.
  broker.stop(SIGKILL);
  ASSERT_TRUE(runner.wait_log("connection lost"));
  // One index pulse for each reading, at a new position each time, gives five separate latch
  // events. Without the step in between, several pulses could fall into one reading.
  for (int i = 0; i < 5; ++i) {
    modules.marden->turn_by(0, 3);
    modules.marden->fire_index_pulse(0);
    ASSERT_TRUE(pacer.step());
  }
  broker.start();
  ASSERT_TRUE(runner.wait_log("connected to"));
  ASSERT_TRUE(runner.wait_log("3 latch events dropped (seq 3 to 5)"));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  json health;
  // The retained health message may still be the one from before the outage, so each round steps
  // the agent and fetches the message anew until it shows the reconnect or the time is up.
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(pacer.step());
    auto args = broker.client("mosquitto_sub", kViewer);
    // Takes one retained message and ends, or gives up after two seconds when there is none.
    args.insert(args.end(), {"-t", "quillon/h1/health", "--retained-only", "-C", "1", "-W", "2"});
    Process sub(args);
    sub.wait();
    // With exceptions switched off, text that does not parse gives a discarded value, which
    // is_object() below turns down, and the loop goes on.
    if (!sub.lines().empty()) health = json::parse(sub.lines().front(), nullptr, false);
    if (health.is_object() && health["reconnects"] == 1 && health["connected_since"].is_string())
      break;
  }
  // Asserted before the fields are read; health is still null when no message ever came.
  ASSERT_TRUE(health.is_object()) << health;
  EXPECT_EQ(health["reconnects"], 1) << health;
  EXPECT_EQ(health["events_dropped"], 3) << health;
  ASSERT_EQ(health["drops"].size(), 1u) << health;
  // The whole range as one entry: seq 3 to 5 in slot 0 is a count of three.
  EXPECT_EQ(health["drops"][0],
            (json{{"slot", 0}, {"count", 3}, {"first_seq", 3}, {"last_seq", 5}}));
  EXPECT_EQ(health["read_only"], false);
  EXPECT_EQ(health["run"], runner.agent().run_id());
}

// ---- Settings after a power cycle ----------------------------------------------------

struct PowerCycle {
  const char *name;
  // Goes into the agent's restore_settings option and also decides which log line is expected.
  bool restore;
  const char *kind;  // the event
  int mode_after;    // channel 1's mode on the new module
};

// Takes the parameter interface and not TestWithParam, because TrustTest is already a gtest test
// and a second Test base would clash with it.
class SettingsAfterAPowerCycle : public TrustTest,
                                 public ::testing::WithParamInterface<PowerCycle> {};

// The module is taken out for one reading and replaced by a new object, so the agent sees the gap.
// The settings come from a command sent first, since there must be something to restore or to
// lose.
TEST_P(SettingsAfterAPowerCycle, AreRestoredOrAnnouncedAsLost) {
  const PowerCycle row = GetParam();
  const fs::path dir = make_temp_dir("state");
  Subscriber watch(broker, kOperator, {"quillon/pc/slot/0/event", "quillon/pc/slot/0/reply"});
  Options o = options("pc");
  o.rate = 5;
  o.restore_settings = row.restore;
  o.state_file = (dir / "pc.json").string();
  AgentRunner runner(o, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("connected"));
  // Two settings at once, mode 2 and xor 5; the module shows the second as its inversion.
  ASSERT_EQ(broker
                .publish(kOperator, "quillon/pc/slot/0/cmd",
                         R"({"id":1,"op":"set","channel":1,"mode":2,"xor":5})")
                .first,
            0);
  ASSERT_TRUE(watch.wait_count("quillon/pc/slot/0/reply", 1));
  ASSERT_EQ(modules.marden->channel_state(1).mode, 2);
  if (row.restore) {
    // Read straight after the reply, without a wait: the agent has to write the file before it
    // answers.
    const json kept = json::parse(read_file(dir / "pc.json"));
    EXPECT_EQ(kept["slots"]["0"]["channels"][1]["mode"], 2) << kept;
  } else {
    // Without restore no file may appear, although the options do name one.
    EXPECT_FALSE(fs::exists(dir / "pc.json"));
  }
  // Unplugged, and a module at its power-up settings plugged in.
  Backplane::instance().install(0, nullptr);
  // One reading with the slot empty, so that the agent notices the gap before the next module goes
  // in.
  ASSERT_TRUE(pacer.step());
  ASSERT_TRUE(runner.wait_log("no module answers"));
  // From here on the checks ask this object; modules.marden is the unplugged one and still holds
  // the old settings.
  auto fresh = std::make_shared<MardenModule>(modules.clock);
  Backplane::instance().install(0, fresh);
  // Several readings and not one, to give the agent time to find the new module and set it up.
  ASSERT_TRUE(pacer.step(o.rate));
  ASSERT_TRUE(watch.wait_count("quillon/pc/slot/0/event", 1));
  const json event = watch.messages("quillon/pc/slot/0/event").back();
  EXPECT_EQ(event["kind"], row.kind) << event;
  EXPECT_EQ(event["run"], runner.agent().run_id());
  EXPECT_EQ(fresh->channel_state(1).mode, row.mode_after);
  EXPECT_EQ(fresh->channel_state(1).inversion, row.restore ? 5 : 0);
  EXPECT_TRUE(runner.wait_log(row.restore ? "the kept settings were applied again"
                                          : "the plant's settings were lost"));
  // The agent is stopped before its directory is removed, so that it cannot write its state file
  // there afterwards.
  runner.finish();
  fs::remove_all(dir);
}

// The same module power-cycled between two readings, never seen unplugged:
// one module_reset event and no latch event, then the kept settings applied
// again or announced as lost, and the retained config shows what the module
// now holds.
TEST_P(SettingsAfterAPowerCycle, ShorterThanOneReadingIsSeenAsOne) {
  const PowerCycle row = GetParam();
  const fs::path dir = make_temp_dir("state");
  Subscriber watch(broker, kOperator,
                   {"quillon/sc/slot/0/event", "quillon/sc/slot/0/reply",
                    "quillon/sc/slot/0/config", "quillon/sc/slot/0/state"});
  Options o = options("sc");
  o.rate = 5;
  o.restore_settings = row.restore;
  o.state_file = (dir / "sc.json").string();
  AgentRunner runner(o, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  ASSERT_TRUE(runner.wait_log("connected"));
  ASSERT_EQ(broker
                .publish(kOperator, "quillon/sc/slot/0/cmd",
                         R"({"id":1,"op":"set","channel":1,"mode":2,"xor":5})")
                .first,
            0);
  ASSERT_TRUE(watch.wait_count("quillon/sc/slot/0/reply", 1));
  ASSERT_TRUE(pacer.step());  // the reference reading after the command
  // Channel 0's trigger unit armed at 500: a next position that a power
  // cycle drops to 0.
  ASSERT_EQ(zuk_Vorell_SetFirstTrigPosition(0, 0, 500), ZUK_OK);
  // The calls go straight to the emulated module in this process, past the agent, which learns of
  // the change only from its next reading.
  ASSERT_EQ(zuk_Vorell_ConfigTriggerOut(0, 0, 1), ZUK_OK);
  ASSERT_TRUE(pacer.step());
  // Arming is itself an event, next_moved. It is waited for here so that the power cycle's events
  // are known to be the second and third.
  ASSERT_TRUE(watch.wait_count("quillon/sc/slot/0/event", 1));
  ASSERT_EQ(watch.messages("quillon/sc/slot/0/event").back()["kind"], "next_moved");

  // Resets the same object in place, so the slot is not empty at any reading and modules.marden
  // stays the one to check.
  modules.marden->power_up_reset();
  ASSERT_TRUE(pacer.step());
  // Three in all: next_moved from the arming, then module_reset, then the restored or lost event,
  // the last two after a single step.
  ASSERT_TRUE(watch.wait_count("quillon/sc/slot/0/event", 3));
  const auto events = watch.messages("quillon/sc/slot/0/event");
  EXPECT_EQ(events[1]["kind"], "module_reset") << events[1];
  // Channel 0 is where the next position fell from 500 to 0, which gives the power cycle away.
  EXPECT_EQ(events[1]["channel"], 0) << events[1];
  EXPECT_EQ(events[2]["kind"], row.kind) << events[2];
  EXPECT_EQ(modules.marden->channel_state(1).mode, row.mode_after);
  EXPECT_TRUE(runner.wait_log(row.restore ? "the kept settings were applied again"
                                          : "the plant's settings were lost"));
  // The newest config has to show the module after the agent dealt with the reset: mode 2 when
  // restored, 0 when lost.
  const json config = watch.messages("quillon/sc/slot/0/config").back();
  EXPECT_EQ(config["channels"][1]["mode"], row.mode_after) << config;

  // The readings go on with the module set up again, without further events
  // (the link keeps only a slot's latest state: one newer state at least).
  const std::size_t states = watch.messages("quillon/sc/slot/0/state").size();
  // The count was taken before these steps, so a state beyond it stems from a later publish than
  // those already seen.
  ASSERT_TRUE(pacer.step(2));
  ASSERT_TRUE(watch.wait_count("quillon/sc/slot/0/state", states + 1));
  // Still the same three: setting the module up again must not be reported as a new change.
  EXPECT_EQ(watch.messages("quillon/sc/slot/0/event").size(), 3u);
  runner.finish();
  fs::remove_all(dir);
}

// No command is sent: the settings can only come from the file, which is written before the agent
// starts. It gives channel 1 mode 3 and the slot an external signal of 1, and both are read back
// from the module.
TEST_F(TrustTest, AtStartTheStateFileRestoresAModuleFoundAtItsPowerUpSettings) {
  const fs::path dir = make_temp_dir("state");
  // A controller restarted: the state file of the last run, the module at
  // power-up.
  write_file(
      dir / "st.json",
      json{{"version", 1},
           {"slots", {{"0", marden_profile({json(nullptr), json{{"mode", 3}}, json(nullptr)}, 1)}}}}
          .dump());
  Subscriber events(broker, kViewer, {"quillon/st/slot/0/event"}, {"-q", "1"});
  Options o = options("st");
  o.restore_settings = true;
  o.state_file = (dir / "st.json").string();
  AgentRunner runner(o, pacer);
  runner.start();
  ASSERT_TRUE(pacer.ready());
  // The subscriber was there before the agent, so an event sent right at the start is caught.
  ASSERT_TRUE(events.wait_count("quillon/st/slot/0/event", 1));
  EXPECT_EQ(events.messages("quillon/st/slot/0/event").back()["kind"], "settings_restored");
  EXPECT_EQ(modules.marden->channel_state(1).mode, 3);
  unsigned char signal = 0;
  // Asks through the library and not the emulator's state, so this checks the setting that belongs
  // to the module as a whole.
  ASSERT_EQ(zuk_Vorell_GetExSignal(0, &signal), ZUK_OK);
  EXPECT_EQ(signal, 1);
  runner.finish();
  fs::remove_all(dir);
}

// Both parameterised tests run with both rows, four tests in all. The channel was set to mode 2
// before the power cycle: restored brings the 2 back, lost leaves the power-up 0.
INSTANTIATE_TEST_SUITE_P(Agent, SettingsAfterAPowerCycle,
                         ::testing::Values(PowerCycle{"restored", true, "settings_restored", 2},
                                           PowerCycle{"lost", false, "settings_lost", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Plain helpers -----------------------------------------------------------------------

TEST(AgentFrequency, IsWrittenWithTheSixDigitsAFloatCarries) {
  struct Row {
    float hertz;
    json expected;
  };
  // Rounded to six significant digits: 149.99992 becomes 150 and 1234.5678 becomes 1234.57. Zero
  // is written as 0, and infinity as the string "inf", since JSON has no number for it.
  for (const Row &row : {Row{149.9999237060547f, 150}, Row{0.023283064365386963f, 0.0232831},
                         Row{1234.5678f, 1234.57}, Row{0.0f, 0},
                         Row{std::numeric_limits<float>::infinity(), "inf"}}) {
    // The written text is compared, not the values: as JSON values 150 and 150.0 are equal, but
    // they are not written alike.
    EXPECT_EQ(frequency_json(row.hertz).dump(), row.expected.dump()) << row.hertz;
  }
}

TEST(AgentTls, AFailedHandshakeNamesItsCause) {
  Broker broker;
  const Pki &pki = Pki::get();
  struct Row {
    std::string host;
    int port;
    std::string cafile;
    // Only a part of the message, the words that set this cause apart from the others.
    const char *cause;
  };
  // A TLS server whose certificate expired yesterday.
  const int expired_port = free_port();
  Process expired({"openssl", "s_server", "-quiet", "-accept",
                   "127.0.0.1:" + std::to_string(expired_port), "-cert", pki.expired_cert.string(),
                   "-key", pki.server_key.string()});
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // openssl needs a moment to open its port; a connection tried before that would fail for a
  // different reason than the expired certificate.
  while (!port_open(expired_port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Each row has one thing wrong: a CA that did not sign the certificate, a certificate out of
  // date, a host name it was not issued for, and a port that speaks plain MQTT. The other settings
  // are right, so that no other cause can be named first.
  for (const Row &row :
       {Row{"127.0.0.1", broker.tls_port(), pki.wrong_ca.string(), "not signed by a known CA"},
        Row{"127.0.0.1", expired_port, pki.ca.string(), "the broker's certificate has expired"},
        Row{"localhost", broker.tls_port(), pki.ca.string(), "not for the host name \"localhost\""},
        Row{"127.0.0.1", broker.port(), pki.ca.string(), "is not a TLS listener"}}) {
    const std::string problem = tls_problem(row.host, row.port, row.cafile, "");
    EXPECT_NE(problem.find(row.cause), std::string::npos)
        << row.host << ":" << row.port << " -> " << problem;
  }
}

}  // namespace
}  // namespace quillon::agent::test
