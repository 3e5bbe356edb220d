// quillon-agent as a Sparkplug B edge node, the program itself in a process
// of its own: modules on a named backplane of the test's own, the test
// broker, and a host that decodes every message with the project's payload
// classes, commands the node and checks what the module then holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "harness.hpp"
#include "sparkplug_harness.hpp"

namespace quillon::agent::test {
namespace {

namespace sp = quillon::agent::sparkplug::test;
namespace wire = quillon::sparkplug::wire;
using sp::metric_named;
using sp::Received;

constexpr const char *kPrefix = "spBv1.0/plant1/";
// The devices of the slots with a module.
constexpr std::array<const char *, 3> kDevices{"slot0", "slot1", "slot2"};

std::string topic_of(const std::string &type, const std::string &device = {}) {
  return kPrefix + type + "/line4" + (device.empty() ? "" : "/" + device);
}

// The messages from the `from`th on, decoded, with their topics.
std::vector<std::pair<std::string, wire::Payload>> decoded(const std::vector<Received> &all,
                                                           std::size_t from = 0) {
  std::vector<std::pair<std::string, wire::Payload>> out;
  for (std::size_t i = from; i < all.size(); ++i) out.emplace_back(all[i].topic, all[i].decoded());
  return out;
}

std::size_t count_topic(const std::vector<Received> &all, const std::string &topic,
                        std::size_t from = 0) {
  return static_cast<std::size_t>(
      std::count_if(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                    all.end(), [&](const Received &r) { return r.topic == topic; }));
}

// The index of the first message of `topic` from `from` on; all.size() if none.
std::size_t find_topic(const std::vector<Received> &all, const std::string &topic,
                       std::size_t from = 0) {
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].topic == topic) return i;
  return all.size();
}

std::string write_payload(const std::string &name, wire::Metric metric) {
  wire::Payload payload;
  metric.set_name(name);
  *payload.add_metrics() = std::move(metric);
  payload.set_timestamp(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  return payload.SerializeAsString();
}

wire::Metric int32_metric(int value) {
  wire::Metric metric;
  metric.set_datatype(3);  // Int32
  metric.set_int_value(static_cast<std::uint32_t>(value));
  return metric;
}

bool logged(Process &agent, const std::string &needle) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (agent.err().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(AgentSparkplugProgram, BirthsDataCommandsAndDeathOfTheRealProgram) {
  Broker broker;
  const fs::path dir = make_temp_dir("sparkplug-program");
  write_file(dir / "pw", std::string(kAgentAccount.password) + "\n");
  // A named backplane of this test only: slot 0 a Marden 0x21, slots 1 and
  // 2 Vorells 0x04 and 0x03, all in motion; slot 3 empty.
  const std::string backplane = "QUILLON_BACKPLANE=" + (dir / "backplane").string();
  const auto [populated, populate_err] =
      run_command({"env", backplane, QUILLON_SIM_PATH, "populate", "--default"});
  ASSERT_EQ(populated, 0) << populate_err;

  Subscriber json(broker, kViewer, {"quillon/#"});
  sp::Client host(broker.port(), "sparkplug-e2e-host", false, kOperator.user, kOperator.password);
  Process agent({"env",
                 backplane,
                 QUILLON_AGENT_PATH,
                 "--broker",
                 broker.url(),
                 "--id",
                 "line4",
                 "--rate",
                 "10",
                 "--slots",
                 "0-3",
                 "--username",
                 kAgentAccount.user,
                 "--password-file",
                 (dir / "pw").string(),
                 "--reconnect-max",
                 "1",
                 "--sparkplug-group",
                 "plant1",
                 "--no-json"});

  // Birth: NBIRTH, then one DBIRTH per slot with a module, then DDATA of
  // every slot (the modules move).
  ASSERT_TRUE(host.wait_for([](const std::vector<Received> &all) {
    return std::ranges::all_of(kDevices, [&](const char *device) {
      return count_topic(all, topic_of("DDATA", device)) >= 2;
    });
  })) << agent.err();
  auto all = host.messages();
  ASSERT_EQ(all.front().topic, topic_of("NBIRTH")) << "the first message";
  const wire::Payload nbirth = all.front().decoded();
  EXPECT_EQ(nbirth.seq(), 0u);
  const wire::Metric *bd_seq = metric_named(nbirth, "bdSeq");
  ASSERT_NE(bd_seq, nullptr);
  EXPECT_EQ(bd_seq->datatype(), 4u);  // Int64
  const std::uint64_t birth_bd_seq = bd_seq->long_value();
  const wire::Metric *rebirth = metric_named(nbirth, "Node Control/Rebirth");
  ASSERT_NE(rebirth, nullptr);
  EXPECT_EQ(rebirth->datatype(), 11u);  // Boolean
  EXPECT_FALSE(rebirth->boolean_value());
  for (const char *device : kDevices)
    EXPECT_EQ(count_topic(all, topic_of("DBIRTH", device)), 1u) << device;
  EXPECT_EQ(count_topic(all, topic_of("DBIRTH", "slot3")), 0u) << "slot 3 is empty";
  // Every DBIRTH comes before the first data of its device.
  for (const char *device : kDevices)
    EXPECT_LT(find_topic(all, topic_of("DBIRTH", device)),
              find_topic(all, topic_of("DDATA", device)))
        << device;

  // The counting mode of channel 1 of the Marden, as born.
  const std::string mode_name = "Channel 1/Settings/Counting Mode";
  const wire::Payload dbirth0 = all[find_topic(all, topic_of("DBIRTH", "slot0"))].decoded();
  const wire::Metric *born_mode = metric_named(dbirth0, mode_name);
  ASSERT_NE(born_mode, nullptr);
  EXPECT_EQ(born_mode->datatype(), 3u);  // Int32
  const std::uint64_t mode_alias = born_mode->alias();
  const int new_mode = born_mode->int_value() == 2 ? 1 : 2;

  // The DDATA of slot 0 from `from` on that holds the counting mode.
  const auto mode_reported = [&](std::size_t from) {
    std::optional<std::uint32_t> value;
    host.wait_for([&](const std::vector<Received> &now) {
      for (std::size_t i = from; i < now.size(); ++i) {
        if (now[i].topic != topic_of("DDATA", "slot0")) continue;
        const wire::Payload payload = now[i].decoded();
        for (const wire::Metric &metric : payload.metrics())
          if (metric.alias() == mode_alias) value = metric.int_value();
      }
      return value.has_value();
    });
    return value;
  };

  // A DCMD by name: the new value comes back in DDATA.
  std::size_t mark = host.messages().size();
  host.publish(topic_of("DCMD", "slot0"), write_payload(mode_name, int32_metric(new_mode)));
  const auto written = mode_reported(mark);
  ASSERT_TRUE(written.has_value()) << agent.err();
  EXPECT_EQ(*written, static_cast<std::uint32_t>(new_mode));
  EXPECT_TRUE(logged(agent, "DCMD slot0 (" + mode_name + ") done")) << agent.err();

  // Refused by the module's checks: mode 9 is out of range; the DDATA shows
  // the value kept.
  mark = host.messages().size();
  host.publish(topic_of("DCMD", "slot0"), write_payload(mode_name, int32_metric(9)));
  const auto kept = mode_reported(mark);
  ASSERT_TRUE(kept.has_value()) << agent.err();
  EXPECT_EQ(*kept, static_cast<std::uint32_t>(new_mode));
  EXPECT_TRUE(logged(agent, "DCMD slot0 (" + mode_name + ") refused")) << agent.err();
  // A Vorell has no filter: refused whole, and named in the log.
  host.publish(topic_of("DCMD", "slot1"),
               write_payload("Channel 0/Settings/Filter", int32_metric(3)));
  EXPECT_TRUE(logged(agent, "DCMD slot1: \"Channel 0/Settings/Filter\" is no metric of slot1"))
      << agent.err();

  // Both writes that reached the module's checks count in the node's health
  // figures (Commands Done, Commands Refused: aliases 8 and 9).
  const auto health_reached = [&](std::uint64_t alias, std::uint64_t value) {
    return host.wait_for([&](const std::vector<Received> &now) {
      for (const Received &r : now) {
        if (r.topic != topic_of("NDATA")) continue;
        const wire::Payload payload = r.decoded();
        for (const wire::Metric &metric : payload.metrics())
          if (metric.alias() == alias && metric.long_value() == value) return true;
      }
      return false;
    });
  };
  EXPECT_TRUE(health_reached(8, 1)) << "Commands Done";
  EXPECT_TRUE(health_reached(9, 1)) << "Commands Refused";

  // Rebirth: NBIRTH (same bdSeq, seq 0) and every DBIRTH again, slot 0's
  // with the mode the module now holds.
  mark = host.messages().size();
  wire::Metric yes;
  yes.set_datatype(11);
  yes.set_boolean_value(true);
  host.publish(topic_of("NCMD"), write_payload("Node Control/Rebirth", yes));
  ASSERT_TRUE(host.wait_for([&](const std::vector<Received> &now) {
    const std::size_t reborn = find_topic(now, topic_of("NBIRTH"), mark);
    return std::ranges::all_of(kDevices, [&](const char *device) {
      return count_topic(now, topic_of("DBIRTH", device), reborn) >= 1;
    });
  })) << agent.err();
  all = host.messages();
  const std::size_t reborn = find_topic(all, topic_of("NBIRTH"), mark);
  const wire::Payload nbirth2 = all[reborn].decoded();
  EXPECT_EQ(nbirth2.seq(), 0u);
  ASSERT_NE(metric_named(nbirth2, "bdSeq"), nullptr);
  EXPECT_EQ(metric_named(nbirth2, "bdSeq")->long_value(), birth_bd_seq);
  for (const char *device : kDevices)
    EXPECT_EQ(count_topic(all, topic_of("DBIRTH", device), reborn), 1u) << device;
  const wire::Payload dbirth0_again =
      all[find_topic(all, topic_of("DBIRTH", "slot0"), reborn)].decoded();
  ASSERT_NE(metric_named(dbirth0_again, mode_name), nullptr);
  EXPECT_EQ(metric_named(dbirth0_again, mode_name)->int_value(),
            static_cast<std::uint32_t>(new_mode));
  EXPECT_EQ(metric_named(dbirth0_again, mode_name)->alias(), mode_alias);

  // SIGTERM: the node's own NDEATH with the birth's bdSeq.
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  const auto ndeath = host.wait_topic(topic_of("NDEATH"));
  ASSERT_TRUE(ndeath.has_value()) << agent.err();
  const wire::Payload death = ndeath->decoded();
  ASSERT_NE(metric_named(death, "bdSeq"), nullptr);
  EXPECT_EQ(metric_named(death, "bdSeq")->long_value(), birth_bd_seq);
  EXPECT_FALSE(death.has_seq());

  // Every message decodes; the node's seq runs on by one from each NBIRTH (mod 256),
  // with no gap, up to the NDEATH.
  all = host.messages();
  std::optional<std::uint64_t> last;
  std::size_t ddata = 0;
  for (const auto &[topic, payload] : decoded(all)) {
    // The host's own commands come back too; NDEATH has no seq.
    if (topic == topic_of("NDEATH") || topic.find("CMD/") != std::string::npos) continue;
    ASSERT_TRUE(payload.has_seq()) << topic;
    if (topic == topic_of("NBIRTH")) {
      EXPECT_EQ(payload.seq(), 0u);
    } else {
      ASSERT_TRUE(last.has_value()) << topic << " before any NBIRTH";
      EXPECT_EQ(payload.seq(), (*last + 1) % 256) << topic;
    }
    if (topic.find("/DDATA/") != std::string::npos) ++ddata;
    last = payload.seq();
  }
  EXPECT_GT(ddata, 6u);
  EXPECT_EQ(count_topic(all, topic_of("NDEATH")), 1u);

  // --no-json: not a message under quillon/ (only the subscriber's markers).
  for (const std::string &line : json.process().lines())
    EXPECT_NE(line.rfind("quillon/", 0), 0u) << line;

  // The module itself, read back by another program on the same backplane:
  // the written mode, kept through the refused write. (Setting the external
  // trigger mode it already has shows the channel's settings.)
  Process cli({"env", backplane, QUILLON_CLI_PATH, "set", "--slot", "0", "--channel", "1",
               "--ext-trig-mode", "0", "--format", "json"});
  ASSERT_EQ(cli.wait(), 0) << cli.err();
  ASSERT_FALSE(cli.lines().empty());
  const auto shown = nlohmann::json::parse(cli.lines().front(), nullptr, false);
  ASSERT_TRUE(shown.is_object()) << cli.lines().front();
  EXPECT_EQ(shown["channels"][0]["mode"], new_mode) << shown.dump();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillon::agent::test
