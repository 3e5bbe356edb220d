// The Sparkplug B session rules without a network: what each feed gives to
// publish, decoded with the project's own payload classes.
#include <gtest/gtest.h>

#include <set>

#include "proto/sparkplug_b.pb.h"
#include "sparkplug/session.hpp"

namespace quillon::agent::sparkplug {
namespace {

namespace wire = quillon::sparkplug::wire;
using Time = std::chrono::system_clock::time_point;

// Drives a Session directly and decodes the messages it returns, with all times passed in. Most
// tests start from a BornSession, which opens a connection, announces two modules, reads each once
// and takes the births; those use seq 0 to 2, so the next message has seq 3. Later readings,
// settings, health figures and lost modules draw on that same counter. The command cases build a
// payload, pass it with a topic to decode_command and check which kind of Command comes back.
const quillon::SlotInfo kMarden{0, quillon::Generation::Marden, 0x21};
const quillon::SlotInfo kVorell{1, quillon::Generation::Vorell, 4};
// A fixed start instead of the clock, so that timestamps can be compared exactly: at(200) is
// 1'800'000'000'200 ms.
const Time kT0 = Time(std::chrono::milliseconds(1'800'000'000'000));

Time at(int ms) {
  return kT0 + std::chrono::milliseconds(ms);
}

wire::Payload decode(const Message &message) {
  wire::Payload payload;
  // A function that returns a value cannot use ASSERT_TRUE, so a failed parse is recorded here and
  // the caller goes on with whatever the payload then holds.
  EXPECT_TRUE(payload.ParseFromString(message.payload)) << message.topic;
  return payload;
}

// The pointer points into the payload, so the payload must outlive it; a call on a temporary is
// good only within the same full expression. Metrics sent by alias alone have no name and are
// never found here.
const wire::Metric *named(const wire::Payload &payload, const std::string &name) {
  for (const wire::Metric &metric : payload.metrics())
    if (metric.has_name() && metric.name() == name) return &metric;
  return nullptr;
}

// Sets the positions of channels 0 and 1 and nothing for the frequency, which the births test
// relies on when it expects a null Frequency metric.
SlotReading reading_with(int position0, int position1 = 0) {
  SlotReading reading;
  for (int ch = 0; ch < 3; ++ch) reading.channels[static_cast<std::size_t>(ch)].channel = ch;
  reading.channels[0].position = position0;
  reading.channels[1].position = position1;
  // Only channel 0 gets levels here: the first is line A, high, and the second line B, low, as the
  // births test checks.
  reading.lines[0] = quillon::LineLevels{1, 0, 0};
  return reading;
}

// Gives every channel the same zeros, so settings_with(3) after settings_with(0) differs in one
// setting only, the mode of channel 0.
SlotSettings settings_with(int mode0) {
  SlotSettings settings;
  for (int ch = 0; ch < 3; ++ch) {
    auto &s = settings.channels[static_cast<std::size_t>(ch)];
    s.mode = 0;
    s.xor_value = 0;
    s.preset = 0;
  }
  settings.channels[0].mode = mode0;
  return settings;
}

// A session with slot 0 (Marden) and slot 1 (Vorell) read once and born.
struct BornSession {
  // The first two arguments turn up in the topics, as in spBv1.0/plant1/NBIRTH/line4, and the
  // third as the Properties/Version metric.
  Session session{"plant1", "line4", "3.1.0"};
  // Kept because later data names its metrics by alias only; tests look the aliases up here.
  std::vector<Message> births;
  // The order matters: the connection comes first, then each module, then its first reading, and
  // births last. The calls before births must return nothing, or seq would not start with the
  // NBIRTH.
  BornSession() {
    session.begin_connection();
    EXPECT_TRUE(session.module_present(kMarden, settings_with(0), kT0).empty());
    EXPECT_TRUE(session.module_present(kVorell, settings_with(0), kT0).empty());
    EXPECT_TRUE(session.reading(0, reading_with(0), kT0).empty());
    EXPECT_TRUE(session.reading(1, reading_with(0), kT0).empty());
    births = session.births(kT0);
  }
};

TEST(SparkplugSession, TheWillHoldsOnlyBdSeqWhichGrowsPerConnectionAndWraps) {
  Session session("plant1", "line4", "3.1.0");
  // 258 connections take bdSeq from 0 to 255 and then to 0 and 1 again, so the wrap and the step
  // after it are both seen.
  for (std::uint64_t connection = 0; connection < 258; ++connection) {
    const Message will = session.begin_connection();
    EXPECT_EQ(will.topic, "spBv1.0/plant1/NDEATH/line4");
    EXPECT_EQ(will.qos, 1);
    EXPECT_FALSE(will.retain);
    const wire::Payload payload = decode(will);
    ASSERT_EQ(payload.metrics_size(), 1);
    EXPECT_FALSE(payload.has_seq());
    EXPECT_EQ(payload.metrics(0).name(), "bdSeq");
    EXPECT_EQ(payload.metrics(0).datatype(), static_cast<std::uint32_t>(DataType::Int64));
    EXPECT_EQ(payload.metrics(0).long_value(), connection % 256);
    // The birth of the connection carries the same bdSeq.
    const wire::Payload birth = decode(session.births(kT0).front());
    ASSERT_NE(named(birth, "bdSeq"), nullptr);
    EXPECT_EQ(named(birth, "bdSeq")->long_value(), connection % 256);
    session.end_connection();
  }
}

TEST(SparkplugSession, BirthsDefineEveryMetricWithNameTypeAndAnAliasUniqueInTheNode) {
  BornSession s;
  ASSERT_EQ(s.births.size(), 3U);
  EXPECT_EQ(s.births[0].topic, "spBv1.0/plant1/NBIRTH/line4");
  EXPECT_EQ(s.births[1].topic, "spBv1.0/plant1/DBIRTH/line4/slot0");
  EXPECT_EQ(s.births[2].topic, "spBv1.0/plant1/DBIRTH/line4/slot1");
  // One set for all three messages: an alias used in both slot0 and slot1 fails, not just one
  // repeated within a message.
  std::set<std::uint64_t> aliases;
  std::uint64_t expected_seq = 0;
  for (const Message &message : s.births) {
    EXPECT_EQ(message.qos, 0);
    EXPECT_FALSE(message.retain);
    const wire::Payload payload = decode(message);
    EXPECT_EQ(payload.seq(), expected_seq++) << message.topic;
    EXPECT_EQ(payload.timestamp(), unix_ms(kT0));
    for (const wire::Metric &metric : payload.metrics()) {
      EXPECT_FALSE(metric.name().empty());
      EXPECT_TRUE(metric.has_alias()) << metric.name();
      // insert gives false in second when the alias is already in the set.
      EXPECT_TRUE(aliases.insert(metric.alias()).second) << "alias used twice: " << metric.name();
      EXPECT_TRUE(metric.has_datatype()) << metric.name();
      EXPECT_TRUE(metric.has_timestamp()) << metric.name();
    }
  }
  const wire::Payload node = decode(s.births[0]);
  const wire::Metric *rebirth = named(node, "Node Control/Rebirth");
  ASSERT_NE(rebirth, nullptr);
  EXPECT_EQ(rebirth->datatype(), static_cast<std::uint32_t>(DataType::Boolean));
  EXPECT_FALSE(rebirth->boolean_value());
  ASSERT_NE(named(node, "Properties/Version"), nullptr);
  EXPECT_EQ(named(node, "Properties/Version")->string_value(), "3.1.0");

  // The device metrics follow the module: a Marden has the trigger output
  // and no frequency, a Vorell of firmware 4 the frequency (with its unit)
  // and the index-latch enable.
  const wire::Payload marden = decode(s.births[1]);
  const wire::Payload vorell = decode(s.births[2]);
  EXPECT_EQ(named(marden, "Generation")->string_value(), "Marden");
  EXPECT_EQ(named(marden, "Firmware")->int_value(), 0x21U);
  EXPECT_TRUE(named(marden, "Present")->boolean_value());
  EXPECT_NE(named(marden, "Channel 2/Settings/Trigger Output"), nullptr);
  EXPECT_EQ(named(marden, "Channel 0/Frequency"), nullptr);
  EXPECT_EQ(named(vorell, "Channel 0/Settings/Trigger Output"), nullptr);
  const wire::Metric *frequency = named(vorell, "Channel 0/Frequency");
  ASSERT_NE(frequency, nullptr);
  EXPECT_EQ(frequency->datatype(), static_cast<std::uint32_t>(DataType::Float));
  // Must stop the test if it fails, since keys(0) and values(0) below need an entry to read.
  ASSERT_EQ(frequency->properties().keys_size(), 1);
  EXPECT_EQ(frequency->properties().keys(0), "engUnit");
  EXPECT_EQ(frequency->properties().values(0).string_value(), "Hz");
  // Not read (the reading had no frequency): null, not a made-up value.
  EXPECT_TRUE(frequency->is_null());
  EXPECT_NE(named(vorell, "Channel 1/Settings/Index Latch Enable"), nullptr);
  // Line A of channel 0 is high in the reading, B low.
  EXPECT_TRUE(named(marden, "Channel 0/Line A")->boolean_value());
  EXPECT_FALSE(named(marden, "Channel 0/Line B")->boolean_value());
}

TEST(SparkplugSession, NothingIsPublishedBeforeTheBirthsOrAfterTheConnectionIsGone) {
  Session session("plant1", "line4", "3.1.0");
  session.begin_connection();
  EXPECT_TRUE(session.module_present(kMarden, settings_with(0), kT0).empty());
  // The module is known and has a reading, so only the absence of births can keep this empty.
  EXPECT_TRUE(session.reading(0, reading_with(5), kT0).empty());
  EXPECT_TRUE(session.health(NodeHealth{}, kT0).empty());
  session.end_connection();
  // Position 6 differs from the 5 above, so the empty result comes from the ended connection and
  // not from an unchanged reading.
  EXPECT_TRUE(session.reading(0, reading_with(6), kT0).empty());
  EXPECT_TRUE(session.module_gone(0, kT0).empty());
}

TEST(SparkplugSession, DataCarriesOnlyTheChangedMetricsByAliasWithTheirReadingsTime) {
  BornSession s;
  const wire::Payload birth = decode(s.births[1]);
  const std::uint64_t position1 = named(birth, "Channel 1/Position")->alias();
  // A call that returns nothing also uses up no seq: the next message still has 3.
  EXPECT_TRUE(s.session.reading(0, reading_with(0), at(100)).empty());  // nothing changed
  // Position 0 stays at 0 and position 1 goes from 0 to -5, so exactly one metric is due.
  const auto data = s.session.reading(0, reading_with(0, -5), at(200));
  ASSERT_EQ(data.size(), 1U);
  EXPECT_EQ(data[0].topic, "spBv1.0/plant1/DDATA/line4/slot0");
  const wire::Payload payload = decode(data[0]);
  EXPECT_EQ(payload.seq(), 3U);  // NBIRTH 0, DBIRTH 1 and 2
  ASSERT_EQ(payload.metrics_size(), 1);
  const wire::Metric &metric = payload.metrics(0);
  EXPECT_FALSE(metric.has_name());
  EXPECT_EQ(metric.datatype(), static_cast<std::uint32_t>(DataType::Int32));
  EXPECT_EQ(metric.alias(), position1);
  EXPECT_EQ(metric.timestamp(), unix_ms(at(200)));
  EXPECT_EQ(metric.int_value(), 0xFFFFFFFBU);  // -5 as two's complement
  // A settings change: only the changed setting.
  const auto settings = s.session.settings(0, settings_with(3), at(300));
  ASSERT_EQ(settings.size(), 1U);
  const wire::Payload changed = decode(settings[0]);
  ASSERT_EQ(changed.metrics_size(), 1);
  EXPECT_EQ(changed.metrics(0).alias(), named(birth, "Channel 0/Settings/Counting Mode")->alias());
  EXPECT_EQ(changed.metrics(0).int_value(), 3U);
  EXPECT_EQ(changed.seq(), 4U);
  // The node's health changes go in NDATA the same way.
  NodeHealth health;
  // The other figures keep their defaults, which match what the NBIRTH reported, so this count is
  // the only change.
  health.commands_done = 2;
  const auto ndata = s.session.health(health, at(400));
  ASSERT_EQ(ndata.size(), 1U);
  EXPECT_EQ(ndata[0].topic, "spBv1.0/plant1/NDATA/line4");
  const wire::Payload node = decode(ndata[0]);
  ASSERT_EQ(node.metrics_size(), 1);
  EXPECT_EQ(node.metrics(0).alias(), named(decode(s.births[0]), "Health/Commands Done")->alias());
  EXPECT_EQ(node.metrics(0).long_value(), 2U);
  // Node and device messages share one counter: DDATA took 3 and 4, this NDATA takes 5.
  EXPECT_EQ(node.seq(), 5U);
}

TEST(SparkplugSession, SeqRunsWithoutGapsAndWrapsAfter255) {
  BornSession s;
  std::uint64_t last = decode(s.births.back()).seq();
  int wrapped = 0;
  for (int n = 1; n <= 600; ++n) {
    // The slots take turns, and each position n differs from the one its slot last had (n - 2, or
    // the born 0), so every call must give one message.
    const auto data = s.session.reading(n % 2, reading_with(n), at(n));
    ASSERT_EQ(data.size(), 1U);
    const std::uint64_t seq = decode(data[0]).seq();
    ASSERT_EQ(seq, (last + 1) % 256) << "message " << n;
    if (seq == 0) ++wrapped;
    last = seq;
  }
  // The births end at seq 2, so message n has seq (2 + n) % 256, which is 0 at n = 254 and n =
  // 510; the next would be 766, beyond the loop.
  EXPECT_EQ(wrapped, 2);
  // A rebirth starts again at 0.
  const auto births = s.session.births(at(1000));
  EXPECT_EQ(decode(births[0]).seq(), 0U);
  EXPECT_EQ(decode(births[1]).seq(), 1U);
}

TEST(SparkplugSession, AModuleThatGoesGetsDDeathAndOnReturnDBirth) {
  BornSession s;
  const auto death = s.session.module_gone(1, at(10));
  ASSERT_EQ(death.size(), 1U);
  EXPECT_EQ(death[0].topic, "spBv1.0/plant1/DDEATH/line4/slot1");
  EXPECT_EQ(decode(death[0]).seq(), 3U);
  // The reading differs from the last one, but a slot that is gone is not reported. It takes no
  // seq either: the DBIRTH below has 4, right after the DDEATH's 3.
  EXPECT_TRUE(s.session.reading(1, reading_with(1), at(20)).empty());
  EXPECT_TRUE(s.session.module_gone(1, at(30)).empty());  // once only
  // Back as another module: its birth follows its first reading.
  const quillon::SlotInfo marden_in_1{1, quillon::Generation::Marden, 0x21};
  EXPECT_TRUE(s.session.module_present(marden_in_1, settings_with(0), at(40)).empty());
  // During a connection that is already born, the first reading brings the DBIRTH by itself,
  // without a call of births. The values of that reading are in the birth, so no separate DDATA
  // follows.
  const auto birth = s.session.reading(1, reading_with(7), at(50));
  ASSERT_EQ(birth.size(), 1U);
  EXPECT_EQ(birth[0].topic, "spBv1.0/plant1/DBIRTH/line4/slot1");
  const wire::Payload payload = decode(birth[0]);
  EXPECT_EQ(payload.seq(), 4U);
  EXPECT_EQ(named(payload, "Generation")->string_value(), "Marden");
  EXPECT_EQ(named(payload, "Channel 0/Position")->int_value(), 7U);
}

// ---- Commands -------------------------------------------------------------

struct CommandCase {
  // Printed by PrintTo when a case fails, in place of the functions, which have no readable form.
  const char *label;
  std::string topic;
  std::function<void(wire::Payload &)> build;  // nothing: bytes that are no payload
  // Left null where decode_command must return nothing at all, as for another node's or another
  // group's topic.
  std::function<void(const Command &)> check;
};

void PrintTo(const CommandCase &c, std::ostream *out) {
  *out << c.label;
}

// An empty name leaves the field unset, which makes a metric known by its alias only. The caller
// sets alias and value through the returned reference, which points into the payload.
wire::Metric &add(wire::Payload &payload, const std::string &name) {
  wire::Metric &metric = *payload.add_metrics();
  if (!name.empty()) metric.set_name(name);
  return metric;
}

void is_rebirth(const Command &command) {
  EXPECT_TRUE(std::holds_alternative<Rebirth>(command));
}

// The message is matched by a part, but the names must be equal as a whole. In these cases they
// are the writable metrics the payload addressed, so a row without names also checks that none is
// listed.
std::function<void(const Command &)> is_problem(const std::string &needle,
                                                std::vector<std::string> names = {}) {
  // The needle and the names are captured by value, because the check runs long after the
  // arguments of this call are gone.
  return [needle, names = std::move(names)](const Command &command) {
    ASSERT_TRUE(std::holds_alternative<CommandProblem>(command));
    const auto &problem = std::get<CommandProblem>(command);
    EXPECT_NE(problem.message.find(needle), std::string::npos) << problem.message;
    EXPECT_EQ(problem.names, names);
  };
}

// Compares the whole SlotChange, so a setting changed by mistake fails as much as one that is
// missing. The slot is fixed at 0, so rows using this need the topic kDcmd0.
std::function<void(const Command &)> writes(const quillon::SlotChange &expected) {
  return [expected](const Command &command) {
    ASSERT_TRUE(std::holds_alternative<DeviceWrite>(command));
    EXPECT_EQ(std::get<DeviceWrite>(command).slot, 0);
    EXPECT_TRUE(std::get<DeviceWrite>(command).change == expected);
  };
}

// Lets a row build its expected SlotChange inside an expression; what the function does not set
// keeps its default.
quillon::SlotChange change(const std::function<void(quillon::SlotChange &)> &make) {
  quillon::SlotChange c;
  make(c);
  return c;
}

const std::string kNcmd = "spBv1.0/plant1/NCMD/line4";
const std::string kDcmd0 = "spBv1.0/plant1/DCMD/line4/slot0";
const std::string kMode1 = "Channel 1/Settings/Counting Mode";

class SparkplugCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SparkplugCommand, IsDecoded) {
  // A fresh session for each case, with slot0 and slot1 born and no other device, so no command
  // can affect the next one.
  BornSession s;
  const CommandCase &c = GetParam();
  // The low three bits of the first byte, 0xff, are 7, which is no protobuf wire type, so the
  // parse fails at once. A case without a build function sends these bytes.
  std::string bytes = "\xff\xff not a payload";
  if (c.build) {
    wire::Payload payload;
    c.build(payload);
    bytes = payload.SerializeAsString();
  }
  const auto command = s.session.decode_command(c.topic, bytes);
  // A topic that is not this node's gives no Command, which differs from a CommandProblem: there
  // is nothing to report.
  if (!c.check) {
    EXPECT_FALSE(command.has_value());
    return;
  }
  ASSERT_TRUE(command.has_value());
  c.check(*command);
}

// The alias of "Channel 1/Settings/Counting Mode" in slot 0's birth.
std::uint64_t mode1_alias() {
  // Looks the alias up in the definitions for the same SlotInfo that BornSession announces in slot
  // 0. The result is 0 if no definition has the name.
  for (const MetricDef &def : device_metrics(kMarden))
    if (def.name == kMode1) return def.alias;
  return 0;
}

INSTANTIATE_TEST_SUITE_P(Sparkplug, SparkplugCommand,
                         ::
                             testing::Values(CommandCase{"rebirth by name", kNcmd,
                                                         [](wire::Payload &p) {
                                                           add(p, "Node Control/Rebirth")
                                                               .set_boolean_value(true);
                                                         },
                                                         is_rebirth},
                                             CommandCase{"rebirth by alias", kNcmd,
                                                         [](wire::Payload &p) {
                                                           // Alias 2 is Node Control/Rebirth; the command must
                                                           // have the same effect as the one by name.
                                                           add(p, "").set_alias(2);
                                                           p.mutable_metrics(0)->set_boolean_value(
                                                               true);
                                                         },
                                                         is_rebirth},
                                             CommandCase{"rebirth false", kNcmd,
                                                         [](wire::Payload &p) {
                                                           // A well-formed value that asks for nothing is
                                                           // answered with a problem, not taken as a rebirth.
                                                           add(p, "Node Control/Rebirth")
                                                               .set_boolean_value(false);
                                                         },
                                                         is_problem("nothing to do")},
                                             CommandCase{"NCMD not a payload", kNcmd, nullptr,
                                                         is_problem("not a Sparkplug B payload")},
                                             CommandCase{"mode by name", kDcmd0,
                                                         [](wire::Payload &p) {
                                                           // The metric has no datatype, here and in the other
                                                           // rows, so the decoder has to go by which value
                                                           // field is set.
                                                           add(p, kMode1).set_int_value(2);
                                                         },
                                                         writes(change([](quillon::SlotChange &c) {
                                                           c.channel(1).mode = 2;
                                                         }))},
                                             CommandCase{"mode by alias", kDcmd0,
                                                         [](wire::Payload &p) {
                                                           wire::Metric &m = add(p, "");
                                                           // With the name unset, the alias alone has to lead
                                                           // to channel 1's mode.
                                                           m.set_alias(mode1_alias());
                                                           m.set_int_value(3);
                                                         },
                                                         writes(change([](quillon::SlotChange &c) {
                                                           c.channel(1).mode = 3;
                                                         }))},
                                             CommandCase{
                                                 "negative preset, two's complement", kDcmd0,
                                                 [](wire::Payload &p) {
                                                   // 0xFFFFFFF6 is 2^32 - 10, the unsigned form of -10
                                                   // in the 32-bit field.
                                                   add(p, "Channel 2/Settings/Preset")
                                                       .set_int_value(0xFFFFFFF6U);
                                                 },
                                                 writes(
                                                     change([](quillon::SlotChange &c) {
                                                       c.channel(2).preset = -10;
                                                     }))},
                                             CommandCase{"preset as Int64", kDcmd0,
                                                         [](wire::Payload &p) {
                                                           // The 64-bit field holds 2^64 - 7, the unsigned form
                                                           // of -7. The wider type is accepted because the
                                                           // value fits an Int32.
                                                           add(p, "Channel 2/Settings/Preset")
                                                               .set_long_value(
                                                                   static_cast<std::uint64_t>(
                                                                       std::int64_t{-7}));
                                                         },
                                                         writes(change([](quillon::SlotChange &c) {
                                                           c.channel(2).preset = -7;
                                                         }))},
                                             CommandCase{
                                                 "two settings and the slot's", kDcmd0,
                                                 [](wire::Payload &p) {
                                                   // Three metrics of one payload end up in a single
                                                   // SlotChange: the Boolean true becomes trigger_out
                                                   // 1, and the slot's own setting sits beside those of
                                                   // channel 0.
                                                   add(p, "Channel 0/Settings/Trigger Output")
                                                       .set_boolean_value(true);
                                                   add(p, "Channel 0/Settings/Trigger Distance")
                                                       .set_int_value(40);
                                                   add(p, "Settings/External Signal")
                                                       .set_int_value(1);
                                                 },
                                                 writes(change([](quillon::SlotChange &c) {
                                                   c.channel(0).trigger_out = 1;
                                                   c.channel(0).trig_distance = 40;
                                                   c.ext_signal = 1;
                                                 }))},
                                             CommandCase{
                                                 "a reading is not writable", kDcmd0,
                                                 [](wire::Payload &p) {
                                                   // The metric exists in the birth but is a reading,
                                                   // so the refusal differs from that for an unknown
                                                   // name, and the list of names stays empty.
                                                   add(p, "Channel 0/Position").set_int_value(1);
                                                 },
                                                 is_problem(
                                                     "\"Channel 0/Position\" is not writable")},
                                             CommandCase{
                                                 "a boolean written as a number", kDcmd0,
                                                 [](wire::Payload &p) {
                                                   // A 1 is not taken for true. The metric is writable
                                                   // all the same, so it is among the names of the
                                                   // problem.
                                                   add(p, "Channel 0/Settings/Trigger Output")
                                                       .set_int_value(1);
                                                 },
                                                 is_problem("takes a Boolean",
                                                            {"Channel 0/Settings/Trigger Output"})},
                                             CommandCase{
                                                 "Int64 beyond Int32", kDcmd0,
                                                 [](wire::Payload &p) {
                                                   // 2^40 is 1099511627776, and its low 32 bits are all
                                                   // 0: cut down instead of checked, it would set the
                                                   // preset to 0.
                                                   add(p, "Channel 0/Settings/Preset")
                                                       .set_long_value(1ULL << 40);
                                                 },
                                                 is_problem("from -2147483648 to 2147483647",
                                                            {"Channel 0/Settings/Preset"})},
                                             CommandCase{
                                                 "one bad metric refuses the whole write", kDcmd0,
                                                 [](wire::Payload &p) {
                                                   // Valid by itself, but not written, since the next
                                                   // metric is unknown. Only this one is in the names,
                                                   // as the unknown one has no value to report.
                                                   add(p, kMode1).set_int_value(1);
                                                   add(p, "No Such Metric").set_int_value(1);
                                                 },
                                                 is_problem(
                                                     "\"No Such Metric\" is no metric of slot0",
                                                     {kMode1})},
                                             CommandCase{
                                                 "one metric written twice", kDcmd0,
                                                 [](wire::Payload &p) {
                                                   // Neither value wins: the write is refused, and the
                                                   // names list the metric once although it came twice.
                                                   add(p, kMode1).set_int_value(1);
                                                   add(p, kMode1).set_int_value(2);
                                                 },
                                                 is_problem("\"" + kMode1 +
                                                                "\" is written more than once",
                                                            {kMode1})},
                                             CommandCase{
                                                 "once by name, once by alias", kDcmd0,
                                                 [](wire::Payload &p) {
                                                   add(p, kMode1).set_int_value(1);
                                                   wire::Metric &m = add(p, "");
                                                   // Repeats are found by the metric meant and not by
                                                   // how it is written, so a name and its alias count
                                                   // as the same one.
                                                   m.set_alias(mode1_alias());
                                                   m.set_int_value(2);
                                                 },
                                                 is_problem("written more than once", {kMode1})},
                                             CommandCase{"unknown alias", kDcmd0,
                                                         [](wire::Payload &p) {
                                                           wire::Metric &m = add(p, "");
                                                           // No metric of slot0 has alias 99, and without a
                                                           // name the message can only give the number.
                                                           m.set_alias(99);
                                                           m.set_int_value(1);
                                                         },
                                                         is_problem("alias 99 is no metric")},
                                             CommandCase{"no metric", kDcmd0,
                                                         [](wire::Payload &) {},
                                                         is_problem("no metric to write")},
                                             CommandCase{"device without a module",
                                                         "spBv1.0/plant1/DCMD/line4/slot5",
                                                         [](wire::Payload &p) {
                                                           // The metric would be valid for slot0, so the
                                                           // refusal rests on the device alone: nothing was
                                                           // announced in slot 5.
                                                           add(p, kMode1).set_int_value(1);
                                                         },
                                                         is_problem("no such device")},
                                             CommandCase{"DCMD not a payload", kDcmd0, nullptr,
                                                         is_problem("not a Sparkplug B payload")},
                                             CommandCase{"another node's command",
                                                         "spBv1.0/plant1/NCMD/line5",
                                                         [](wire::Payload &p) {
                                                           // The command itself would be valid; only the node
                                                           // in the topic, line5, makes it none of this
                                                           // session's business.
                                                           add(p, "Node Control/Rebirth")
                                                               .set_boolean_value(true);
                                                         },
                                                         nullptr},
                                             CommandCase{"another group's command",
                                                         "spBv1.0/plant2/DCMD/line4/slot0",
                                                         [](wire::Payload &p) {
                                                           // Here the node and device match and only the group
                                                           // differs, so all parts of the topic have to be
                                                           // compared.
                                                           add(p, kMode1).set_int_value(1);
                                                         },
                                                         nullptr}));

// A refused DCMD makes one log line of bounded length whatever its metric
// names hold: no forged line, no raw control byte, not every name listed.
TEST(SparkplugSession, ARefusedCommandOfManyHostileNamesMakesOneShortLine) {
  using namespace std::string_literals;
  BornSession s;
  wire::Payload payload;
  // The s suffix keeps the zero byte and sets the length from the literal; built from a plain char
  // pointer the string would end before it.
  const std::string hostile = "x\nquillon-agent: FAKE LINE\0"s + std::string(500, 'y');
  // The number at the end makes each of the 5000 names different, so they are refused as unknown
  // and not as repeats.
  for (int i = 0; i < 5000; ++i) add(payload, hostile + std::to_string(i)).set_int_value(1);
  // The device part of the topic is everything after line4/, line break included, so it must not
  // pass for slot0.
  const auto command = s.session.decode_command(
      "spBv1.0/plant1/DCMD/line4/slot0\nquillon-agent: FAKE", payload.SerializeAsString());
  ASSERT_TRUE(command.has_value());
  // The device name comes from the topic: refused as no device, escaped.
  ASSERT_TRUE(std::holds_alternative<CommandProblem>(*command));
  // The doubled backslash looks for a backslash followed by n, the escaped form, and not for a
  // real line break.
  EXPECT_NE(std::get<CommandProblem>(*command).message.find("slot0\\nquillon-agent"),
            std::string::npos)
      << std::get<CommandProblem>(*command).message;

  const auto refused = s.session.decode_command(kDcmd0, payload.SerializeAsString());
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(std::holds_alternative<CommandProblem>(*refused));
  // A reference into refused, which therefore has to stay alive and unchanged for the checks
  // below.
  const std::string &line = std::get<CommandProblem>(*refused).message;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\0'), std::string::npos);
  // The names come to more than 2.5 million characters together, so the limit holds only if most
  // of them are left out.
  EXPECT_LT(line.size(), 2000U);
  EXPECT_NE(line.find("x\\nquillon-agent: FAKE LINE\\x00yyy"), std::string::npos) << line;
  // 5000 - 4995 = 5, so five names are written out before the rest are counted.
  EXPECT_NE(line.find("and 4995 more"), std::string::npos) << line;
}

TEST(SparkplugSession, AWriteReportsItsMetricsEvenWhenUnchanged) {
  BornSession s;
  const std::uint64_t alias = mode1_alias();
  // Refused: the module keeps mode 0, which is reported again.
  const auto again = s.session.report_again(0, {kMode1}, at(10));
  ASSERT_EQ(again.size(), 1U);
  wire::Payload payload = decode(again[0]);
  ASSERT_EQ(payload.metrics_size(), 1);
  EXPECT_EQ(payload.metrics(0).alias(), alias);
  EXPECT_EQ(payload.metrics(0).int_value(), 0U);
  // Done: the new value, and the written metric though it did not change.
  SlotSettings settings = settings_with(2);
  // Channel 0's mode goes from 0 to 2 and is sent as a change. Channel 1's mode stays 0 and is
  // sent only because it is named in the last argument, which makes two metrics in one DDATA.
  const auto data = s.session.settings(0, settings, at(20), {kMode1});
  ASSERT_EQ(data.size(), 1U);
  payload = decode(data[0]);
  ASSERT_EQ(payload.metrics_size(), 2);
  EXPECT_EQ(payload.metrics(0).int_value(), 2U);  // channel 0's mode changed
  EXPECT_EQ(payload.metrics(1).alias(), alias);
}

}  // namespace
}  // namespace quillon::agent::sparkplug
