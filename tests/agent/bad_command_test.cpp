// Every kind of bad command gets an error reply naming the field at fault,
// changes nothing on the module, and the agent goes on.
#include <gtest/gtest.h>

#include "../module_access/bad_profile_texts.hpp"
#include "harness.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace quillon::agent::test {
namespace {

using nlohmann::json;
using zuksdk::Backplane;

// One row of the table: what to send, and what the error reply must say. The name becomes the
// test's name, so it may hold only letters, digits and underscores.
struct BadCommand {
  std::string name;
  // A string and not a number, because one row sends to the slot "x".
  std::string slot;  // topic level
  std::string payload;
  std::string field;    // "" when the payload as a whole is at fault
  // Looked up as a substring of the error, so a row needs to spell out only the part that matters
  // to it.
  std::string message;  // part of the error text
};

// One broker and one agent for the whole table; rows run one after another
// and each waits for its own reply (the agent answers in order).
struct Bench {
  // Both modules run on this clock. It has to stay above them, since their initializers use it and
  // members are initialized in the order they are declared.
  std::shared_ptr<zuksdk::emu::ManualClock> clock = std::make_shared<zuksdk::emu::ManualClock>();
  std::shared_ptr<zuksdk::emu::MardenModule> marden =
      std::make_shared<zuksdk::emu::MardenModule>(clock);
  // The 4 is the firmware, which the replies for slot 1 quote as 0x04.
  std::shared_ptr<zuksdk::emu::VorellModule> vorell =
      std::make_shared<zuksdk::emu::VorellModule>(clock, 4);
  Broker broker;
  StepPacer pacer;
  // Pointers, because the subscriber and the agent may be made only in the constructor's body,
  // once the modules are in the backplane. The runner comes after the pacer and the broker, which
  // it uses, and so would also be destroyed before them.
  std::unique_ptr<Subscriber> replies;
  std::unique_ptr<AgentRunner> runner;
  // The snapshot from before the first command; each row is compared with it.
  std::string before;

  // The order counts: modules first, then the subscriber, then the agent, so that the agent finds
  // its slots filled and no reply is missed. The snapshot comes last, when the agent is up, so
  // that nothing done during its start is blamed on a command.
  Bench() {
    Backplane::instance().clear();
    Backplane::instance().install(0, marden);
    Backplane::instance().install(1, vorell);
    // Gives each channel a count of its own, 100 to 102 and 200 to 202. With counts of zero, a
    // reset carried out by mistake would leave no trace in the snapshot.
    for (int ch = 0; ch < 3; ++ch) {
      marden->turn_by(ch, 100 + ch);
      vorell->turn_by(ch, 200 + ch);
    }
    replies = std::make_unique<Subscriber>(broker, kOperator,
                                           std::vector<std::string>{"quillon/b1/slot/+/reply"});
    Options options = agent_options(broker, "b1");
    // Slot 3 is served but has no module, while slot 5 is not served at all. The two get different
    // errors, and the table has a row for each.
    options.slots = std::vector<int>{0, 1, 3};  // 3 is empty
    runner = std::make_unique<AgentRunner>(options, pacer);
    runner->start();
    // A constructor cannot use the ASSERT macros, which return from the function with a value.
    // When this throws, bench stays null and each row stops at its first check.
    if (!pacer.ready() || !runner->wait_log("connected")) throw std::runtime_error("agent not up");
    before = snapshot();
  }
  // The agent goes first, because it must not be reading while the slots are emptied. The
  // backplane is shared by the whole process, so the default modules are put back for the tests
  // that follow.
  ~Bench() {
    runner.reset();
    Backplane::instance().clear();
    Backplane::instance().install_default_population();
  }

  // What a command could change: counts, modes, inversions and every
  // setting, read straight from the emulated modules and the driver.
  std::string snapshot() const {
    json all;
    // The cast to the common base lets one loop read both kinds of module.
    for (const auto &module : {std::static_pointer_cast<zuksdk::emu::EmulatedModule>(marden),
                               std::static_pointer_cast<zuksdk::emu::EmulatedModule>(vorell)}) {
      for (int ch = 0; ch < 3; ++ch) {
        const auto state = module->channel_state(ch);
        all.push_back({state.count, state.mode, state.inversion});
      }
    }
    // These settings are read from slot 0 only, the Marden. The Vorell refuses filter and trigger
    // settings as "Marden only", and its counts, modes and inversions are already covered by the
    // loop above.
    for (int ch = 0; ch < 3; ++ch) {
      int level = -1, first = 0, selector = 0, distance = 0, preset = 0;
      unsigned char trig = 0, out = 0;
      zuk_Vorell_GetLowPassFilter(0, ch, &level);
      zuk_Vorell_GetFirstTrigPosition(0, ch, &first);
      zuk_Vorell_GetTrigDistance(0, ch, &selector, &distance);
      zuk_Vorell_GetExTrigMode(0, ch, &trig);
      zuk_Vorell_GetTriggerOutConfig(0, ch, &out);
      zuk_Vorell_GetPresetValue(0, ch, &preset);
      all.push_back({level, first, selector, distance, trig, out, preset});
    }
    unsigned char signal = 0;
    zuk_Vorell_GetExSignal(0, &signal);
    all.push_back(signal);
    // As text, two snapshots can be compared with ==, and a failure prints both so that the
    // changed value can be found.
    return all.dump();
  }
};

// Shared by all rows. It is null outside the suite and also when the bench could not be set up.
Bench *bench = nullptr;

class BadCommandTest : public ::testing::TestWithParam<BadCommand> {
 public:
  // Runs once for the whole suite. Starting a broker and an agent for each row would be slow, and
  // it would not show that the agent goes on after a bad command.
  static void SetUpTestSuite() { bench = new Bench; }
  static void TearDownTestSuite() {
    delete bench;
    bench = nullptr;
  }
};

TEST_P(BadCommandTest, GetsAnErrorNamingTheFieldAndChangesNothing) {
  const BadCommand &row = GetParam();
  ASSERT_NE(bench, nullptr);
  const std::string topic = "quillon/b1/slot/" + row.slot + "/reply";
  // Rows share the bench, so the topic may already hold replies to earlier rows. The one that
  // makes the count before + 1 belongs to this row.
  const std::size_t before = bench->replies->messages(topic).size();
  std::vector<std::string> extra;
  ASSERT_EQ(
      bench->broker.publish(kOperator, "quillon/b1/slot/" + row.slot + "/cmd", row.payload).first,
      0);
  ASSERT_TRUE(bench->replies->wait_count(topic, before + 1));
  const json reply = bench->replies->messages(topic).back();
  EXPECT_EQ(reply["ok"], false) << reply.dump();
  // Every error reply has the field (null for the command as a whole), the
  // slot of the topic (null when it names none), the id and, where the
  // command's op could be read, the op.
  if (!row.field.empty()) {
    // value() gives "" when the key is missing, so a reply without a field fails the comparison
    // and does not throw.
    EXPECT_EQ(reply.value("field", ""), row.field) << reply.dump();
  } else {
    // Checked first, and with ASSERT, because operator[] on a const json requires the key to be
    // there. The same goes for slot and id below.
    ASSERT_TRUE(reply.contains("field")) << reply.dump();
    EXPECT_TRUE(reply["field"].is_null()) << reply.dump();
  }
  ASSERT_TRUE(reply.contains("slot")) << reply.dump();
  // Only a single digit from 0 to 7 names a slot. Slot "5" therefore comes back as the number 5
  // although it is not served, while "x" comes back as null.
  if (row.slot.size() == 1 && row.slot[0] >= '0' && row.slot[0] <= '7') {
    EXPECT_EQ(reply["slot"], row.slot[0] - '0') << reply.dump();
  } else {
    EXPECT_TRUE(reply["slot"].is_null()) << reply.dump();
  }
  ASSERT_TRUE(reply.contains("id")) << reply.dump();
  // (A command over the size limit is not read at all.)
  const json sent = row.payload.size() <= 4096 ? json::parse(row.payload, nullptr, false) : json();
  // An op that is not a string, such as 5, cannot be expected back.
  if (sent.is_object() && sent.contains("op") && sent["op"].is_string()) {
    EXPECT_EQ(reply.value("op", ""), sent["op"]) << reply.dump();
  }
  // Only a string or a number is a valid id, so the row that sends an object as id is left out
  // here.
  if (sent.is_object() && sent.contains("id") &&
      (sent["id"].is_string() || sent["id"].is_number())) {
    EXPECT_EQ(reply["id"], sent["id"]) << reply.dump();
  }
  EXPECT_NE(reply.value("error", "").find(row.message), std::string::npos)
      << "error: " << reply.value("error", "") << "\nexpected: " << row.message;
  // Compares with the state from before the first row, not the previous one, so a setting changed
  // by one row makes the later rows fail too. The first failing row is the one to look at.
  EXPECT_EQ(bench->snapshot(), bench->before);
  // Refused commands do not count as done, so this stays at 0 for the whole table.
  EXPECT_EQ(bench->runner->agent().stats().commands_done, 0u);
}

// Well-formed JSON of 5023 bytes with a known op, so its size comes into play before its content
// does. The limit is 4096.
const std::string kBigPayload = R"({"op":"reset","pad":")" + std::string(5000, 'x') + "\"}";

// Builds the table: first the rows written out here, then one for each shared bad profile that
// fits into a command, then one for a profile nested too deep.
std::vector<BadCommand> bad_commands() {
  // Most rows have a single fault, so the reply can name only one field. In utf8_surrogate, 20
  // characters stand before the bad sequence, hence byte 20 counted from 0. In nested_too_deep the
  // object is level 1 and channel level 2, so channel with seven [0] is level 9, the first one too
  // many. later_field_bad_nothing_sent has a good mode before a bad filter: the snapshot proves
  // that the mode was not set either. refused_by_the_driver passes the agent's own checks, so the
  // error comes from the driver and names no field.
  std::vector<BadCommand> rows = {
      BadCommand{"over_the_size_limit", "0", kBigPayload, "",
                 "the command is larger than 4096 bytes, the most that is read"},
      BadCommand{"invalid_utf8", "0", "{\"op\":\"reset\",\"id\":\"\xff\xfe\"}", "",
                 "not valid UTF-8"},
      BadCommand{"utf8_surrogate", "0", "{\"op\":\"reset\",\"id\":\"\xed\xa0\x80\"}", "",
                 "not valid UTF-8 (byte 20)"},
      BadCommand{"duplicate_key", "0",
                 "{\"id\":\"d1\",\"op\":\"set\",\"channel\":1,\n \"mode\":1,\"mode\":3}", "mode",
                 "the key \"mode\" appears twice"},
      BadCommand{"nested_too_deep", "0", R"({"id":9,"op":"set","channel":[[[[[[[[0]]]]]]]]})",
                 "channel[0][0][0][0][0][0][0]", "nested more than 8 levels deep"},
      BadCommand{"invalid_json", "0", R"({"op":"reset",)", "", "not valid JSON"},
      BadCommand{"not_an_object", "0", R"(["reset"])", "", "must be a JSON object, not an array"},
      BadCommand{"empty", "0", "", "", "not valid JSON"},
      BadCommand{"no_op", "0", R"({"channel":1})", "op", "op is required"},
      BadCommand{"op_not_a_string", "0", R"({"op":5})", "op", "op must be one of set, trigger"},
      BadCommand{"unknown_op", "0", R"({"op":"format-disk"})", "op", "unknown op \"format-disk\""},
      BadCommand{"unknown_field", "0", R"({"op":"set","channel":1,"mode":1,"speed":9})", "speed",
                 "unknown field \"speed\""},
      BadCommand{"id_an_object", "0", R"({"op":"reset","id":{"a":1}})", "id",
                 "id must be a string or a number"},
      BadCommand{"set_without_channel", "0", R"({"op":"set","mode":1})", "channel",
                 "channel is required: an integer from 0 to 2"},
      BadCommand{"channel_out_of_range", "0", R"({"op":"set","channel":3,"mode":1})", "channel",
                 "channel must be an integer from 0 to 2, not 3"},
      BadCommand{"mode_out_of_range", "0", R"({"op":"set","channel":1,"mode":7})", "mode",
                 "mode must be an integer from 0 to 3, not 7"},
      BadCommand{"mode_a_string", "0", R"({"op":"set","channel":1,"mode":"2"})", "mode",
                 "mode must be an integer from 0 to 3, not \"2\""},
      BadCommand{"mode_a_fraction", "0", R"({"op":"set","channel":1,"mode":1.5})", "mode",
                 "not 1.5"},
      BadCommand{"later_field_bad_nothing_sent", "0",
                 R"({"op":"set","channel":1,"mode":1,"filter":9})", "filter",
                 "filter must be an integer from 0 to 8, not 9"},
      BadCommand{"xor_out_of_range", "0", R"({"op":"set","channel":0,"xor":8})", "xor",
                 "from 0 to 7"},
      BadCommand{"preset_beyond_32_bits", "0", R"({"op":"set","channel":0,"preset":2147483648})",
                 "preset", "from -2147483648 to 2147483647"},
      BadCommand{"set_with_nothing_to_set", "0", "{\"op\":\"set\",\r\n\t\"channel\":0}\r\n", "",
                 "set needs at least one"},
      BadCommand{"distance_negative", "0", R"({"op":"trigger","channel":0,"trig_distance":-1})",
                 "trig_distance", "from 0 to 16777215"},
      BadCommand{"selector_2", "0", R"({"op":"trigger","channel":0,"distance_selector":2})",
                 "distance_selector", "0 or 1"},
      BadCommand{"trigger_out_not_on_off", "0",
                 R"({"op":"trigger","channel":0,"trigger_out":"yes"})", "trigger_out",
                 "trigger_out must be 0 or 1, not \"yes\""},
      BadCommand{"signal_missing", "0", R"({"op":"ext-signal"})", "ext_signal",
                 "ext_signal is required: 0 or 1"},
      BadCommand{"signal_2", "0", R"({"op":"ext-signal","ext_signal":2})", "ext_signal",
                 "0 or 1, not 2"},
      BadCommand{"reset_channel_null", "0", R"({"op":"reset","channel":null})", "channel",
                 "not null"},
      BadCommand{"profile_missing", "0", R"({"op":"apply"})", "profile", "profile is required"},
      BadCommand{"profile_not_an_object", "0", R"({"op":"apply","profile":[1]})", "profile",
                 "profile: a profile must be a JSON object"},
      BadCommand{
          "profile_bad_value", "0",
          json{{"op", "apply"}, {"profile", marden_profile({json(nullptr), json{{"mode", 9}}})}}
              .dump(),
          "profile.channels[1].mode",
          "profile.channels[1].mode must be an integer from 0 to 3, not 9"},
      BadCommand{"slot_not_served", "5", R"({"op":"reset"})", "slot",
                 "slot 5 (in the topic) is not served"},
      BadCommand{"slot_not_a_number", "x", R"({"op":"reset"})", "slot",
                 "slot x (in the topic) is not served"},
      BadCommand{"slot_empty", "3", R"({"op":"reset"})", "slot", "no module answers in slot 3"},
      BadCommand{"marden_setting_on_a_vorell", "1",
                 R"({"op":"set","channel":0,"mode":1,"filter":2})", "filter",
                 "filter: Marden only; slot 1 holds a Vorell with firmware 0x04"},
      BadCommand{"xor_above_1_on_a_vorell", "1", R"({"op":"set","channel":0,"xor":2})", "xor",
                 "xor must be 0 or 1, not 2 on a Vorell"},
      BadCommand{"trigger_on_a_vorell", "1", R"({"op":"trigger","channel":0,"trig_distance":5})",
                 "trig_distance", "trig_distance: Marden only; slot 1 holds a Vorell"},
      BadCommand{"a_marden_profile_for_a_vorell", "1",
                 json{{"op", "apply"}, {"profile", marden_profile()}}.dump(), "profile",
                 "profile: the profile was made for a Marden"},
      BadCommand{"refused_by_the_driver", "1", R"({"op":"clear-next","channel":0})", "",
                 "zuk_Vorell_ClearNextPosition(slot 1, channel 0) returned Rejected (-5); slot 1 "
                 "holds a Vorell with firmware 0x04"}};
  // A profile the reader of outside JSON refuses: the line quillon-cli and
  // Quillon give, with the path in the command. The deepest one is over the
  // command's size limit; one within it goes deeper than the command's own
  // depth limit.
  for (const quillon::test::BadProfileText &bad : quillon::test::bad_profile_texts()) {
    // A longer text would be refused for its size before the profile was looked at, and would get
    // a different error.
    if (!bad.fits_a_command) continue;
    // The shared texts give path and message as seen from the profile. Inside a command the
    // profile is one level down, so both get "profile." in front.
    rows.push_back({"profile_" + bad.name, "0",
                    R"({"id":"p1","op":"apply","profile":)" + bad.text + "}", "profile." + bad.path,
                    "profile." + bad.message});
  }
  // The 200 brackets stay far below 4096 bytes, so the depth is what fails. The command is level
  // 1, profile 2 and channels 3, which makes channels with six [0] level 9.
  rows.push_back({"profile_nested_too_deep", "0",
                  R"({"op":"apply","profile":{"channels":)" + std::string(100, '[') +
                      std::string(100, ']') + "}}",
                  "profile.channels[0][0][0][0][0][0]",
                  "profile.channels[0][0][0][0][0][0]: nested more than 8 levels deep (arrays and "
                  "objects), the most that is read"});
  return rows;
}

// The table's names become the test names, so two rows must not share one.
INSTANTIATE_TEST_SUITE_P(Agent, BadCommandTest, ::testing::ValuesIn(bad_commands()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace quillon::agent::test
