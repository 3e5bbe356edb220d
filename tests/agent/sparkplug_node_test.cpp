// The Sparkplug B edge node against a real mosquitto: emulated modules on
// the private backplane, a feeder doing the agent's part, an outside client
// that decodes every message with the project's own payload classes.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "emulated_modules.hpp"
#include "quillon/module.hpp"
#include "sparkplug_harness.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace quillon::agent::sparkplug::test {
namespace {

using zuksdk::Backplane;
using zuksdk::emu::ManualClock;
using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;

std::string topic_of(const std::string &type, const std::string &device = {}) {
  return "spBv1.0/plant1/" + type + "/line4" + (device.empty() ? "" : "/" + device);
}

using test_support::Modules;

// The messages the node sent (the host's STATE and commands left out).
std::vector<Received> node_messages(const std::vector<Received> &all) {
  std::vector<Received> mine;
  for (const Received &r : all) {
    if (r.topic.rfind("spBv1.0/plant1/", 0) == 0 && r.type() != "NCMD" && r.type() != "DCMD")
      mine.push_back(r);
  }
  return mine;
}

std::size_t count(const std::vector<Received> &all, const std::string &topic) {
  std::size_t n = 0;
  for (const Received &r : all) n += r.topic == topic ? 1 : 0;
  return n;
}

// Checks the session rules over a stream of the node's messages: each
// NBIRTH has seq 0, every other message (NDEATH aside) the seq one more
// than the message before; births name every metric and give it an alias;
// data messages use aliases only, each defined by the last birth, with a
// timestamp. Returns the number of data messages.
std::size_t check_stream(const std::vector<Received> &messages) {
  std::optional<std::uint64_t> last;
  std::map<std::string, std::set<std::uint64_t>> defined;  // birth topic -> aliases
  std::size_t data = 0;
  for (const Received &r : messages) {
    const std::string type = r.type();
    if (type == "NDEATH") continue;
    const wire::Payload payload = r.decoded();
    EXPECT_TRUE(payload.has_seq()) << r.topic;
    EXPECT_TRUE(payload.has_timestamp()) << r.topic;
    if (type == "NBIRTH") {
      EXPECT_EQ(payload.seq(), 0U);
      defined.clear();
    } else {
      EXPECT_TRUE(last.has_value()) << r.topic << " before any NBIRTH";
      if (last) {
        EXPECT_EQ(payload.seq(), (*last + 1) % 256) << r.topic;
      }
    }
    last = payload.seq();
    const std::string device = r.topic.substr(r.topic.rfind('/') + 1);
    if (type == "NBIRTH" || type == "DBIRTH") {
      auto &aliases = defined[type == "NBIRTH" ? "node" : device];
      aliases.clear();
      for (const wire::Metric &metric : payload.metrics()) {
        EXPECT_TRUE(metric.has_name() && metric.has_alias()) << r.topic;
        aliases.insert(metric.alias());
      }
    } else if (type == "NDATA" || type == "DDATA") {
      ++data;
      const auto &aliases = defined[type == "NDATA" ? "node" : device];
      for (const wire::Metric &metric : payload.metrics()) {
        EXPECT_FALSE(metric.has_name()) << r.topic << ": " << metric.name();
        EXPECT_EQ(aliases.count(metric.alias()), 1U)
            << r.topic << ": alias " << metric.alias() << " not defined by a birth";
        EXPECT_TRUE(metric.has_timestamp()) << r.topic;
      }
    }
  }
  return data;
}

std::uint64_t bd_seq_of(const Received &r) {
  const wire::Payload payload = r.decoded();
  const wire::Metric *metric = metric_named(payload, "bdSeq");
  if (metric == nullptr) throw std::runtime_error("no bdSeq in " + r.topic);
  return metric->long_value();
}

// The value of a metric, by alias, in the last message of a topic.
std::optional<wire::Metric> last_value(const std::vector<Received> &all, const std::string &topic,
                                       std::uint64_t alias) {
  std::optional<wire::Metric> found;
  for (const Received &r : all) {
    if (r.topic != topic) continue;
    const wire::Payload payload = r.decoded();
    for (const wire::Metric &metric : payload.metrics())
      if (metric.alias() == alias) found = metric;
  }
  return found;
}

std::uint64_t alias_in_birth(const Received &birth, const std::string &name) {
  const wire::Payload payload = birth.decoded();
  const wire::Metric *metric = metric_named(payload, name);
  if (metric == nullptr) throw std::runtime_error("no " + name + " in " + birth.topic);
  return metric->alias();
}

class SparkplugNode : public ::testing::Test {
 protected:
  Modules modules;
  Broker broker;

  // Waits for NBIRTH and the DBIRTH of both slots (at least `n` of each).
  // The feeder runs cycles meanwhile: a DBIRTH follows a module's first
  // reading.
  static bool born(Feeder &feeder, Client &client, std::size_t n = 1) {
    return feeder.run_until(client, [n](const std::vector<Received> &all) {
      return count(all, topic_of("NBIRTH")) >= n && count(all, topic_of("DBIRTH", "slot0")) >= n &&
             count(all, topic_of("DBIRTH", "slot1")) >= n;
    });
  }
};

TEST_F(SparkplugNode, BirthsThenDataWithSeqRunningOnThroughAWrap) {
  Client client(broker.port());
  Feeder feeder(test_settings(broker.port()), {0, 1});
  feeder.start();
  ASSERT_TRUE(born(feeder, client));
  // The birth of the first connection: bdSeq 0, Rebirth false.
  const auto nbirth = client.wait_topic(topic_of("NBIRTH"));
  EXPECT_EQ(bd_seq_of(*nbirth), 0U);
  EXPECT_FALSE(metric_named(nbirth->decoded(), "Node Control/Rebirth")->boolean_value());
  const auto dbirth0 = client.wait_topic(topic_of("DBIRTH", "slot0"));
  const std::uint64_t position1 = alias_in_birth(*dbirth0, "Channel 1/Position");

  // 300 readings, each with a turn of slot 0's channel 1: one DDATA each,
  // and the seq wraps at least once.
  for (int n = 1; n <= 300; ++n) {
    modules.marden->turn_by(1, 3);
    const std::size_t before = count(client.messages(), topic_of("DDATA", "slot0"));
    ASSERT_TRUE(feeder.run_until(
        client, [&](const auto &all) { return count(all, topic_of("DDATA", "slot0")) > before; }))
        << "reading " << n;
  }
  const auto all = node_messages(client.messages());
  EXPECT_GE(check_stream(all), 300U);
  const auto position = last_value(all, topic_of("DDATA", "slot0"), position1);
  ASSERT_TRUE(position.has_value());
  EXPECT_EQ(static_cast<std::int32_t>(position->int_value()), 900);
  std::size_t wraps = 0;
  for (const Received &r : all) wraps += r.type() != "NBIRTH" && r.decoded().seq() == 0 ? 1 : 0;
  EXPECT_GE(wraps, 1U);
}

TEST_F(SparkplugNode, ARebirthCommandRepublishesEveryBirth) {
  Client client(broker.port());
  Feeder feeder(test_settings(broker.port()), {0, 1});
  feeder.start();
  ASSERT_TRUE(born(feeder, client));
  wire::Payload command;
  wire::Metric *rebirth = command.add_metrics();
  rebirth->set_name("Node Control/Rebirth");
  rebirth->set_datatype(11);
  rebirth->set_boolean_value(true);
  client.publish(topic_of("NCMD"), command.SerializeAsString());
  ASSERT_TRUE(born(feeder, client, 2));
  const auto all = node_messages(client.messages());
  check_stream(all);
  std::vector<std::uint64_t> bd_seqs;
  for (const Received &r : all)
    if (r.type() == "NBIRTH") bd_seqs.push_back(bd_seq_of(r));
  EXPECT_EQ(bd_seqs, (std::vector<std::uint64_t>{0, 0}));  // the same connection
  EXPECT_TRUE(feeder.logged("rebirth"));
}

TEST_F(SparkplugNode, AnUnpluggedModuleGetsDDeathAndOnReturnDBirth) {
  Client client(broker.port());
  Feeder feeder(test_settings(broker.port()), {0, 1});
  feeder.start();
  ASSERT_TRUE(born(feeder, client));
  Backplane::instance().install(1, nullptr);
  ASSERT_TRUE(feeder.run_until(
      client, [](const auto &all) { return count(all, topic_of("DDEATH", "slot1")) == 1; }));
  Backplane::instance().install(1, modules.vorell);
  ASSERT_TRUE(feeder.run_until(
      client, [](const auto &all) { return count(all, topic_of("DBIRTH", "slot1")) == 2; }));
  const auto all = node_messages(client.messages());
  check_stream(all);
  EXPECT_EQ(count(all, topic_of("DDEATH", "slot0")), 0U);
  // Nothing of slot 1 between its death and its new birth.
  bool dead = false;
  for (const Received &r : all) {
    if (r.topic == topic_of("DDEATH", "slot1")) dead = true;
    if (r.topic == topic_of("DBIRTH", "slot1") && dead) break;
    if (dead) {
      EXPECT_NE(r.topic, topic_of("DDATA", "slot1"));
    }
  }
}

TEST_F(SparkplugNode, DcmdWritesGoThroughTheChecksAndComeBackInDData) {
  Client client(broker.port());
  Feeder feeder(test_settings(broker.port()), {0, 1});
  feeder.start();
  ASSERT_TRUE(born(feeder, client));
  const auto birth0 = client.wait_topic(topic_of("DBIRTH", "slot0"));
  const auto birth1 = client.wait_topic(topic_of("DBIRTH", "slot1"));
  const std::uint64_t mode = alias_in_birth(*birth0, "Channel 1/Settings/Counting Mode");
  const std::uint64_t inversion = alias_in_birth(*birth1, "Channel 0/Settings/Inversion");
  const auto dcmd = [&](const std::string &device, const std::string &name, std::uint64_t alias,
                        std::uint32_t value) {
    wire::Payload payload;
    wire::Metric *metric = payload.add_metrics();
    if (!name.empty()) metric->set_name(name);
    if (alias != 0) metric->set_alias(alias);
    metric->set_int_value(value);
    client.publish(topic_of("DCMD", device), payload.SerializeAsString());
  };
  const auto reported = [&](const std::string &device, std::uint64_t alias, std::uint32_t value,
                            std::size_t times) {
    return feeder.run_until(client, [&](const auto &all) {
      std::size_t n = 0;
      for (const Received &r : all) {
        if (r.topic != topic_of("DDATA", device)) continue;
        const wire::Payload payload = r.decoded();
        for (const wire::Metric &m : payload.metrics())
          n += m.alias() == alias && m.int_value() == value ? 1 : 0;
      }
      return n >= times;
    });
  };

  // By name: the counting mode of slot 0's channel 1 becomes 2.
  dcmd("slot0", "Channel 1/Settings/Counting Mode", 0, 2);
  ASSERT_TRUE(reported("slot0", mode, 2, 1));
  EXPECT_EQ(quillon::channel_settings(0, 1).mode, 2);
  // By alias, on the Vorell: the inversion of channel 0 becomes 1.
  dcmd("slot1", "", inversion, 1);
  ASSERT_TRUE(reported("slot1", inversion, 1, 1));
  EXPECT_EQ(quillon::channel_settings(1, 0).xor_value, 1);
  // Refused by the module's rules (no mode 9): logged, and the value kept
  // is reported again.
  dcmd("slot0", "Channel 1/Settings/Counting Mode", 0, 9);
  ASSERT_TRUE(reported("slot0", mode, 2, 2));
  EXPECT_EQ(quillon::channel_settings(0, 1).mode, 2);
  EXPECT_TRUE(feeder.logged("Counting Mode) refused"));
  // Refused before it reaches the module: a reading is not writable.
  dcmd("slot0", "Channel 0/Position", 0, 5);
  ASSERT_TRUE(feeder.run_until(client, [&](const auto &) {
    return feeder.logged("\"Channel 0/Position\" is not writable");
  }));
  check_stream(node_messages(client.messages()));
}

TEST_F(SparkplugNode, AReadOnlyAgentRefusesEveryWrite) {
  Client client(broker.port());
  NodeSettings settings = test_settings(broker.port());
  settings.read_only = true;
  Feeder feeder(settings, {0, 1});
  feeder.start();
  ASSERT_TRUE(born(feeder, client));
  const std::uint64_t mode = alias_in_birth(*client.wait_topic(topic_of("DBIRTH", "slot0")),
                                            "Channel 1/Settings/Counting Mode");
  wire::Payload payload;
  wire::Metric *metric = payload.add_metrics();
  metric->set_name("Channel 1/Settings/Counting Mode");
  metric->set_int_value(2);
  client.publish(topic_of("DCMD", "slot0"), payload.SerializeAsString());
  ASSERT_TRUE(feeder.run_until(client, [&](const auto &all) {
    const auto value = last_value(all, topic_of("DDATA", "slot0"), mode);
    return value && value->int_value() == 0;
  }));
  EXPECT_TRUE(feeder.logged("read-only"));
  EXPECT_EQ(quillon::channel_settings(0, 1).mode, 0);
}

TEST_F(SparkplugNode, BirthsWaitForThePrimaryHostAndItsOfflineEndsTheSession) {
  Client client(broker.port());
  NodeSettings settings = test_settings(broker.port());
  settings.primary_host = "scada1";
  Feeder feeder(settings, {0, 1});
  feeder.start();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!feeder.node().stats().connected && std::chrono::steady_clock::now() < deadline)
    feeder.cycle();
  ASSERT_TRUE(feeder.node().stats().connected);
  // Connected, readings going on, the host silent: no birth, no data.
  for (int n = 0; n < 20; ++n) {
    modules.marden->turn_by(0, 1);
    feeder.cycle();
  }
  EXPECT_FALSE(client.wait_for([](const auto &all) { return !node_messages(all).empty(); }, 300ms));

  const auto state = [&](bool online, std::uint64_t timestamp = 1800000000000) {
    const nlohmann::json payload{{"online", online}, {"timestamp", timestamp}};
    client.publish("spBv1.0/STATE/scada1", payload.dump(), 1, true);
  };
  state(true);
  ASSERT_TRUE(born(feeder, client));
  EXPECT_EQ(bd_seq_of(*client.wait_topic(topic_of("NBIRTH"))), 0U);
  // An offline older than the online taken is stale: nothing happens.
  state(false, 1700000000000);
  ASSERT_TRUE(feeder.run_until(client, [&](const auto &) { return feeder.logged("older"); }));
  EXPECT_TRUE(feeder.node().stats().born);
  // Offline: the node's own NDEATH with the birth's bdSeq, then a new
  // connection that waits again.
  state(false);
  const auto death = client.wait_topic(topic_of("NDEATH"));
  ASSERT_TRUE(death.has_value());
  EXPECT_EQ(bd_seq_of(*death), 0U);
  ASSERT_TRUE(feeder.run_until(client, [&](const auto &) {
    const NodeStats stats = feeder.node().stats();
    return stats.connected && stats.bd_seq >= 1;
  }));
  EXPECT_FALSE(feeder.node().stats().born);
  state(true);
  ASSERT_TRUE(born(feeder, client, 2));
  const auto all = node_messages(client.messages());
  check_stream(all);
  EXPECT_EQ(bd_seq_of(*client.wait_topic(topic_of("NBIRTH"))), feeder.node().stats().bd_seq);
}

// A STATE that is not one clear answer is refused (logged) and nothing is
// born from it: a key given twice, no timestamp, a timestamp of the wrong
// type, no JSON. The good one after them gives the births.
TEST_F(SparkplugNode, AnUnclearPrimaryHostStateIsRefusedAndBirthsNothing) {
  struct BadState {
    std::string payload;
    std::string logged;
  };
  const std::vector<BadState> rows = {
      {R"({"online":false,"online":true,"timestamp":1800000000000})",
       "the key \"online\" appears twice"},
      {R"({"online":true,"timestamp":1,"timestamp":1800000000000})",
       "the key \"timestamp\" appears twice"},
      {R"({"online":true})", "\"timestamp\" (ms since the epoch)"},
      {R"({"online":true,"timestamp":"1800000000000"})", "\"timestamp\" (ms since the epoch)"},
      {"online", "not valid JSON"},
  };
  Client client(broker.port());
  NodeSettings settings = test_settings(broker.port());
  settings.primary_host = "scada1";
  Feeder feeder(settings, {0, 1});
  feeder.start();
  std::size_t refusals = 0;
  for (const BadState &row : rows) {
    client.publish("spBv1.0/STATE/scada1", row.payload, 1, true);
    ++refusals;
    ASSERT_TRUE(feeder.run_until(client, [&](const auto &) {
      std::size_t n = 0;
      for (const std::string &line : feeder.log())
        n += line.find("spBv1.0/STATE/scada1 refused") != std::string::npos ? 1 : 0;
      return n >= refusals;
    })) << row.payload;
    EXPECT_TRUE(feeder.logged(row.logged)) << row.payload;
  }
  EXPECT_FALSE(feeder.node().stats().born);
  EXPECT_TRUE(node_messages(client.messages()).empty());
  client.publish("spBv1.0/STATE/scada1", R"({"online":true,"timestamp":1800000000000})", 1, true);
  ASSERT_TRUE(born(feeder, client));
}

TEST_F(SparkplugNode, ABrokerKilledAndRestartedGetsANewBdSeqAndBirthsAgain) {
  // A persistent client: what the node sends while it is not back yet is
  // kept for it.
  Client client(broker.port(), "sparkplug-test-persistent", true);
  Feeder feeder(test_settings(broker.port()), {0, 1});
  feeder.start();
  ASSERT_TRUE(born(feeder, client));
  const std::uint64_t first = bd_seq_of(*client.wait_topic(topic_of("NBIRTH")));
  broker.stop(SIGKILL);
  ASSERT_TRUE(
      feeder.run_until(client, [&](const auto &) { return !feeder.node().stats().connected; }));
  broker.start();
  ASSERT_TRUE(feeder.run_until(client, [](const auto &all) {
    return count(all, topic_of("NBIRTH")) >= 2 && count(all, topic_of("DBIRTH", "slot0")) >= 2 &&
           count(all, topic_of("DBIRTH", "slot1")) >= 2;
  }));
  std::vector<std::uint64_t> bd_seqs;
  for (const Received &r : client.messages())
    if (r.topic == topic_of("NBIRTH")) bd_seqs.push_back(bd_seq_of(r));
  ASSERT_EQ(bd_seqs.size(), 2U);
  EXPECT_EQ(bd_seqs[0], first);
  EXPECT_NE(bd_seqs[1], first);
  EXPECT_EQ(bd_seqs[1], feeder.node().stats().bd_seq);
  check_stream(node_messages(client.messages()));
}

// The node in a process of its own: a clean stop publishes NDEATH itself, a
// kill leaves it to the broker (the will); both with the birth's bdSeq.
class SparkplugProcess : public ::testing::TestWithParam<int> {};

TEST_P(SparkplugProcess, NDeathCarriesTheBirthsBdSeq) {
  Broker broker;
  Client client(broker.port());
  Child node({SPARKPLUG_TEST_NODE, std::to_string(broker.port())});
  ASSERT_TRUE(client.wait_for([](const auto &all) {
    return count(all, topic_of("NBIRTH")) == 1 && count(all, topic_of("DBIRTH", "slot0")) == 1;
  }));
  const std::uint64_t birth = bd_seq_of(*client.wait_topic(topic_of("NBIRTH")));
  node.signal(GetParam());
  const int code = node.wait();
  EXPECT_EQ(code, GetParam() == SIGTERM ? 0 : 128 + SIGKILL);
  const auto death = client.wait_topic(topic_of("NDEATH"));
  ASSERT_TRUE(death.has_value());
  EXPECT_FALSE(death->retain);
  EXPECT_EQ(bd_seq_of(*death), birth);
  EXPECT_EQ(death->decoded().metrics_size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sparkplug, SparkplugProcess, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto &info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigkill");
                         });

}  // namespace
}  // namespace quillon::agent::sparkplug::test
