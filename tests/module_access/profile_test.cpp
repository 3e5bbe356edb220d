// Configuration profiles over emulated modules: saved, changed, applied and
// read back equal; every document error named by its JSON path before any
// bus access; a profile for the other generation or for missing firmware
// features refused before any write.
#include "quillon/profile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "quillon/driver_calls.hpp"
#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace {

using json = nlohmann::json;
using quillon::Generation;
using quillon::Profile;
using zuksdk::emu::ManualClock;
using zuksdk::emu::MardenModule;
using zuksdk::emu::VorellModule;

// Fixture for tests that need modules on the backplane. It starts with no modules installed and
// records the bus accesses made while it is up, so a test can show that a refusal came before any
// read or write.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zuksdk::Backplane::instance().clear();
    // The callback holds a pointer to this fixture while the backplane is a single instance that
    // outlives it. TearDown must therefore take the callback out again, or a later access would
    // write into a destroyed object.
    zuksdk::Backplane::instance().set_observer([this](const zuksdk::BusAccess &access) {
      const std::lock_guard lock(mutex_);
      bus_.push_back(access);
    });
  }
  void TearDown() override {
    // The observer goes first, so the accesses of anything that follows are not sent to a fixture
    // about to be destroyed. The default modules then go back in for whatever runs next in this
    // process.
    zuksdk::Backplane::instance().set_observer({});
    zuksdk::Backplane::instance().install_default_population();
  }

  // Puts the module in, opens the slot as a program would, and then drops the recorded traffic.
  // What accesses() and writes() count afterwards is therefore the work of the test itself, not of
  // the detection that open_slot does.
  quillon::SlotInfo install_and_open(int slot, std::shared_ptr<zuksdk::Device> module) {
    zuksdk::Backplane::instance().install(slot, std::move(module));
    const std::optional<quillon::SlotInfo> info = quillon::open_slot(slot);
    // EXPECT and not ASSERT, because an ASSERT macro returns without a value and cannot be used in
    // a function that returns one. The fallback below lets the test run on, already marked as
    // failed.
    EXPECT_TRUE(info.has_value());
    forget_bus();
    return info.value_or(quillon::SlotInfo{slot, Generation::Vorell, 0});
  }

  // Starts the count again from zero without touching the modules or the observer.
  void forget_bus() {
    const std::lock_guard lock(mutex_);
    bus_.clear();
  }
  // Reads and writes together. A test that expects 0 here claims that the bus was not touched at
  // all, which is stronger than expecting no writes.
  std::size_t accesses() {
    const std::lock_guard lock(mutex_);
    return bus_.size();
  }
  std::size_t writes() {
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // The comparison is a bool and adds 1 for a write and 0 for anything else, so three reads and
    // two writes give 2.
    for (const auto &access : bus_) count += access.kind == zuksdk::BusAccess::Kind::Write;
    return count;
  }

  // Time for the emulated modules, shared with them by pointer. No test here moves it forward, so
  // nothing that depends on elapsed time changes between a save and the comparison after it.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();

 private:
  // Guards bus_, which the observer fills and the counting methods read. Hold it for any new use
  // of bus_.
  std::mutex mutex_;
  std::vector<zuksdk::BusAccess> bus_;
};

// ---- Round trip ------------------------------------------------------------

TEST_F(ProfileTest, MardenProfileSavedChangedAndAppliedComesBackEqual) {
  // The round trip runs in this order: set, save to text, overwrite, parse the text, apply, read
  // back. The final comparison means something only because the overwriting in the middle is
  // itself checked.
  const quillon::SlotInfo info = install_and_open(0, std::make_shared<MardenModule>(clock_));
  // Settings away from the power-up values, different on each channel.
  for (int ch = 0; ch < 3; ++ch) {
    // Channels 0, 1 and 2 get filters 2, 3 and 4. The differing values make a mix-up of channels
    // visible, which one value for all three would hide.
    quillon::calls::set_low_pass_filter(0, ch, 2 + ch);
    quillon::calls::set_ex_trig_mode(0, ch, 2 - ch);
    // Gives 5, 6 and 5. All are above 1, the highest value a Vorell profile may hold, so the wider
    // Marden range is what gets exercised.
    quillon::calls::set_xor(0, ch, 5 + ch % 2);
    quillon::calls::set_mode(0, ch, 1 + ch);
    quillon::calls::set_preset_value(0, ch, -1000 * (ch + 1));
    // On, off, on for channels 0, 1 and 2, which is why channel 1 is expected to read 0 below.
    quillon::calls::config_trigger_out(0, ch, ch != 1);
    quillon::calls::set_first_trig_position(0, ch, 400 + ch);
    // The distances run from 0xABCDE0 to 0xABCDE2 and fill all 24 bits the setting has. Their
    // three bytes differ, so bytes stored in the wrong order would not read back equal. The
    // selector goes 0, 1, 0.
    quillon::set_trig_distance(0, ch, ch % 2, 0xABCDE0 + ch);
  }
  // Set once outside the loop, because this setting belongs to the module and not to a channel. In
  // the document it stands at the top level, beside the channels.
  quillon::calls::set_ex_signal(0, 1);
  const Profile saved = quillon::read_profile(info);
  EXPECT_EQ(saved.generation, Generation::Marden);
  EXPECT_EQ(saved.firmware, 0x21);
  EXPECT_EQ(saved.ext_signal, 1);
  // These checks compare the saved values with the numbers written above, for instance 1 + 2 = 3
  // for the mode of channel 2. Without them, a read_profile that returned the same wrong values
  // twice would still pass the final comparison.
  EXPECT_EQ(saved.channels[2].mode, 3);
  EXPECT_EQ(saved.channels[1].xor_value, 6);
  EXPECT_EQ(saved.channels[0].preset, -1000);
  EXPECT_EQ(saved.channels[1].filter, 3);
  EXPECT_EQ(saved.channels[0].ext_trig_mode, 2);
  EXPECT_EQ(saved.channels[1].trigger_out, 0);
  EXPECT_EQ(saved.channels[2].first_trig_position, 402);
  EXPECT_EQ(saved.channels[1].trig_distance, 0xABCDE1);
  EXPECT_EQ(saved.channels[1].distance_selector, 1);
  // The index-latch enable is a Vorell setting, so a profile read from a Marden must leave it
  // unset and not hold a 0.
  EXPECT_FALSE(saved.channels[0].index_latch_enable.has_value());
  // The text is made before the settings are overwritten, so it carries the first set of values
  // and is all that the restore below works from.
  const std::string text = quillon::to_text(saved);

  for (int ch = 0; ch < 3; ++ch) {
    quillon::calls::set_low_pass_filter(0, ch, 0);
    quillon::calls::set_ex_trig_mode(0, ch, 0);
    quillon::calls::set_xor(0, ch, 0);
    quillon::calls::set_mode(0, ch, 0);
    // 7 is none of the saved presets (-1000, -2000, -3000), so each channel's preset really has to
    // be written back.
    quillon::calls::set_preset_value(0, ch, 7);
    quillon::calls::config_trigger_out(0, ch, false);
    quillon::calls::set_first_trig_position(0, ch, 0);
    quillon::set_trig_distance(0, ch, 0, 0);
  }
  quillon::calls::set_ex_signal(0, 0);
  // Proves that the overwriting took effect. If it had not, the comparison after apply_profile
  // would succeed even when applying did nothing.
  ASSERT_NE(quillon::read_profile(info), saved);

  const quillon::Checked<Profile> loaded = quillon::parse_profile(text);
  // Has to be an ASSERT, since the lines after it dereference the result, which holds a profile
  // only when parsing succeeded.
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, saved);
  // An empty result means that the profile fits the module in the slot. A filled one holds the
  // reason for the refusal, as the MismatchTest cases show.
  EXPECT_FALSE(quillon::mismatch(*loaded, info).has_value());
  quillon::apply_profile(*loaded, info);
  EXPECT_EQ(quillon::read_profile(info), saved);
  // Applying left each count at its preset.
  for (int ch = 0; ch < 3; ++ch) {
    int position = 0;
    // Read through the driver's own C call and not through the profile code, so the count is
    // confirmed independently. A negative return value is taken as a failed read, in which case
    // position says nothing.
    ASSERT_GE(zuk_Vorell_Read32BitEncoder(0, ch, &position), 0);
    EXPECT_EQ(position, -1000 * (ch + 1)) << "channel " << ch;
  }
}

// Works on a document alone, so it needs neither a module nor the bus record and is a plain TEST.
TEST(ProfileGeneration, IsTakenInEitherLetterCase) {
  for (const char *name : {"vorell", "VORELL", "Vorell"}) {
    // The smallest complete Vorell document: firmware 3 has no index-latch enable to give, and the
    // channel numbers are left out because they are optional. Only the generation changes from one
    // round to the next.
    json document = json::parse(R"({"version":1,"generation":"Vorell","firmware":3,"channels":[
      {"mode":0,"xor":0,"preset":0},{"mode":0,"xor":0,"preset":0},{"mode":0,"xor":0,"preset":0}]})");
    document["generation"] = name;
    const quillon::Checked<Profile> profile = quillon::profile_from_json(document);
    ASSERT_TRUE(profile.ok()) << name << ": " << profile.error();
    EXPECT_EQ(profile->generation, Generation::Vorell);
  }
}

// The same round trip on a Vorell of firmware 4, the first whose profile holds the index-latch
// enable. The four settings written first are spread over the channels, so that a value landing on
// the wrong one shows.
TEST_F(ProfileTest, VorellProfileKeepsTheIndexLatchEnableFromFirmware4) {
  const quillon::SlotInfo info = install_and_open(1, std::make_shared<VorellModule>(clock_, 4));
  quillon::calls::set_xor(1, 0, 1);
  quillon::calls::set_mode(1, 1, 2);
  quillon::calls::set_preset_value(1, 2, 123456);
  quillon::calls::set_index_latch_status(1, 1, 1);
  const Profile saved = quillon::read_profile(info);
  EXPECT_EQ(saved.generation, Generation::Vorell);
  // Settings that only a Marden has must come back unset, both here at module level and for the
  // filter of channel 0 below.
  EXPECT_FALSE(saved.ext_signal.has_value());
  EXPECT_EQ(saved.channels[1].index_latch_enable, 1);
  // Channel 0 was left alone and still reads 0 and not unset: on firmware 4 the enable is present
  // on a channel even when it is off.
  EXPECT_EQ(saved.channels[0].index_latch_enable, 0);
  EXPECT_FALSE(saved.channels[0].filter.has_value());
  const std::string text = quillon::to_text(saved);

  quillon::calls::set_xor(1, 0, 0);
  quillon::calls::set_mode(1, 1, 0);
  quillon::calls::set_preset_value(1, 2, 0);
  quillon::calls::set_index_latch_status(1, 1, 0);
  // Turns on an enable that is off in the saved profile. Applying must then write the 0 of channel
  // 2 as well as the 1 of channel 1; code that wrote only enables that are on would fail here.
  quillon::calls::set_index_latch_status(1, 2, 1);

  const quillon::Checked<Profile> loaded = quillon::parse_profile(text);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  quillon::apply_profile(*loaded, info);
  EXPECT_EQ(quillon::read_profile(info), saved);
}

// Pins the text byte for byte: the key order, the indent of two spaces and the line end after the
// last brace. Settings that the profile does not hold are left out and not written as null. A
// change here alters what saved files look like.
TEST(ProfileText, IsTheDocumentedFormat) {
  Profile profile;
  profile.generation = Generation::Vorell;
  profile.firmware = 3;
  // The channel settings are optional values, so mode, xor and preset are filled in by hand to
  // make the profile complete for a Vorell of firmware 3.
  for (quillon::ChannelSettings &channel : profile.channels) {
    channel.mode = 0;
    channel.xor_value = 0;
    channel.preset = 0;
  }
  profile.channels[1].mode = 2;
  profile.channels[1].xor_value = 1;
  profile.channels[1].preset = -5;
  EXPECT_EQ(quillon::to_text(profile),
            "{\n"
            "  \"version\": 1,\n"
            "  \"generation\": \"Vorell\",\n"
            "  \"firmware\": 3,\n"
            "  \"channels\": [\n"
            "    {\n      \"channel\": 0,\n      \"mode\": 0,\n      \"xor\": 0,\n"
            "      \"preset\": 0\n    },\n"
            "    {\n      \"channel\": 1,\n      \"mode\": 2,\n      \"xor\": 1,\n"
            "      \"preset\": -5\n    },\n"
            "    {\n      \"channel\": 2,\n      \"mode\": 0,\n      \"xor\": 0,\n"
            "      \"preset\": 0\n    }\n"
            "  ]\n"
            "}\n");
  // The text must also be accepted by the parser and give the same profile, so that writer and
  // reader agree on the format.
  EXPECT_EQ(*quillon::parse_profile(quillon::to_text(profile)), profile);
}

// ---- Document errors ---------------------------------------------------------

json marden_document() {
  // A template with all ten settings of a Marden channel, each inside its range. The xor of 5 is
  // deliberately above what a Vorell takes, and a case of MismatchTest relies on that.
  json channel = {{"channel", 0},
                  {"mode", 1},
                  {"xor", 5},
                  {"preset", -3},
                  {"filter", 2},
                  {"ext_trig_mode", 1},
                  {"trigger_out", 1},
                  {"first_trig_position", 10},
                  {"trig_distance", 20},
                  {"distance_selector", 1}};
  // Firmware 33 is the 0x21 that the emulated Marden reports and that the refusal messages print
  // in hex.
  json document = {{"version", 1},
                   {"generation", "Marden"},
                   {"firmware", 33},
                   {"ext_signal", 0},
                   {"channels", json::array()}};
  for (int ch = 0; ch < 3; ++ch) {
    // The number must equal the place in the array, or the parser refuses the document. push_back
    // copies the template, so changing it in the next round leaves the earlier entries as they
    // are.
    channel["channel"] = ch;
    document["channels"].push_back(channel);
  }
  return document;
}

// A valid Vorell document for the given firmware. It has none of the Marden settings, and its xor
// of 1 is the top of the Vorell range.
json vorell_document(int firmware) {
  json document = {{"version", 1},
                   {"generation", "Vorell"},
                   {"firmware", firmware},
                   {"channels", json::array()}};
  for (int ch = 0; ch < 3; ++ch) {
    json channel = {{"channel", ch}, {"mode", 0}, {"xor", 1}, {"preset", 9}};
    // The key is required from firmware 4 on and refused below it, so its presence has to follow
    // the number that was asked for.
    if (firmware >= 4) channel["index_latch_enable"] = 1;
    document["channels"].push_back(channel);
  }
  return document;
}

// One broken document and the whole message it must give. The name becomes part of the test's
// name, so it must be unique in the list and made of letters, digits and underscores.
struct DocumentError {
  std::string name;
  std::function<json()> make;
  std::string message;
};

// Joins the bus record of ProfileTest with the parameter of googletest. TestWithParam cannot serve
// here, as it would bring in a second Test base class.
class DocumentErrorTest : public ProfileTest,
                          public ::testing::WithParamInterface<DocumentError> {};

TEST_P(DocumentErrorTest, IsNamedByItsPathAndNothingReachesTheBus) {
  // A module is in the slot although the test never opens it, so that an access made during
  // parsing would have a module to reach.
  zuksdk::Backplane::instance().install(0, std::make_shared<MardenModule>(clock_));
  const json document = GetParam().make();
  // Goes through text and not through profile_from_json, so the path a saved file takes is what
  // gets tested.
  const quillon::Checked<Profile> parsed = quillon::parse_profile(document.dump());
  ASSERT_FALSE(parsed.ok());
  // The complete message is compared and not just a part of it, so a change of wording in the
  // parser has to be made in the list below too.
  EXPECT_EQ(parsed.error(), GetParam().message);
  EXPECT_EQ(accesses(), 0u);
}

// Wraps an edit of the valid Marden document. A fresh document is built at each call, so no case
// sees the edits of another, and the edit is captured by value because the lambda passed in is a
// temporary.
template <typename Change>
std::function<json()> marden_with(Change change) {
  return [change] {
    json document = marden_document();
    change(document);
    return document;
  };
}

// Apart from the first, each case makes one change to a document that is otherwise valid, so the
// message can only come from that change. Keep to this when adding cases, since a second error
// might be the one reported.
INSTANTIATE_TEST_SUITE_P(
    EveryPath, DocumentErrorTest,
    ::testing::Values(
        DocumentError{"NotAnObject", [] { return json::array({1, 2}); },
                      "a profile must be a JSON object, not [...]"},
        DocumentError{"NoVersion", marden_with([](json &d) { d.erase("version"); }),
                      "version is required: 1"},
        DocumentError{"NewerVersion", marden_with([](json &d) { d["version"] = 2; }),
                      "version must be 1, not 2"},
        DocumentError{"VersionAsText", marden_with([](json &d) { d["version"] = "1"; }),
                      "version must be 1, not \"1\""},
        DocumentError{"NoGeneration", marden_with([](json &d) { d.erase("generation"); }),
                      "generation is required: \"Vorell\" or \"Marden\""},
        DocumentError{"UnknownGeneration",
                      marden_with([](json &d) { d["generation"] = "Mardens"; }),
                      "generation must be \"Vorell\" or \"Marden\", not \"Mardens\""},
        DocumentError{"FirmwareAboveAByte", marden_with([](json &d) { d["firmware"] = 256; }),
                      "firmware must be an integer from 0 to 255, not 256"},
        DocumentError{"UnknownTopKey", marden_with([](json &d) { d["slot"] = 0; }),
                      "slot is not a setting of a profile: a profile holds version, generation, "
                      "firmware, ext_signal and channels"},
        DocumentError{"OddKey", marden_with([](json &d) { d["ext signal"] = 0; }),
                      "[\"ext signal\"] is not a setting of a profile: a profile holds version, "
                      "generation, firmware, ext_signal and channels"},
        DocumentError{"NoExtSignal", marden_with([](json &d) { d.erase("ext_signal"); }),
                      "ext_signal is required: 0 or 1"},
        DocumentError{"ExtSignalOutOfRange", marden_with([](json &d) { d["ext_signal"] = 2; }),
                      "ext_signal must be 0 or 1, not 2"},
        DocumentError{"NoChannels", marden_with([](json &d) { d.erase("channels"); }),
                      "channels is required: an array of 3 objects, the settings of channels 0, "
                      "1 and 2"},
        DocumentError{"TwoChannels",
                      marden_with([](json &d) { d["channels"].erase(2); }),
                      "channels must be an array of 3 objects, the settings of channels 0, 1 and "
                      "2, not an array of 2"},
        DocumentError{"ChannelsAsObject",
                      marden_with([](json &d) { d["channels"] = json::object({{"0", 1}}); }),
                      "channels must be an array of 3 objects, the settings of channels 0, 1 and "
                      "2, not {...}"},
        DocumentError{"ChannelNotAnObject", marden_with([](json &d) { d["channels"][1] = 4; }),
                      "channels[1] must be a JSON object of the channel's settings, not 4"},
        DocumentError{"ChannelsOutOfOrder",
                      marden_with([](json &d) { d["channels"][1]["channel"] = 2; }),
                      "channels[1].channel must be 1 (channels are listed in the order 0, 1, 2), "
                      "not 2"},
        DocumentError{"UnknownChannelKey",
                      marden_with([](json &d) { d["channels"][2]["filtre"] = 1; }),
                      "channels[2].filtre is not a setting of a channel: the settings are "
                      "channel, mode, xor, preset, filter, ext_trig_mode, trigger_out, "
                      "first_trig_position, trig_distance, distance_selector and "
                      "index_latch_enable"},
        DocumentError{"NoMode", marden_with([](json &d) { d["channels"][0].erase("mode"); }),
                      "channels[0].mode is required: an integer from 0 to 3"},
        DocumentError{"ModeOutOfRange", marden_with([](json &d) { d["channels"][1]["mode"] = 4; }),
                      "channels[1].mode must be an integer from 0 to 3, not 4"},
        DocumentError{"XorOutOfRange", marden_with([](json &d) { d["channels"][1]["xor"] = 8; }),
                      "channels[1].xor must be an integer from 0 to 7, not 8"},
        DocumentError{"PresetBeyond32Bits",
                      marden_with([](json &d) { d["channels"][2]["preset"] = 2147483648LL; }),
                      "channels[2].preset must be an integer from -2147483648 to 2147483647, not "
                      "2147483648"},
        DocumentError{"FilterAsText",
                      marden_with([](json &d) { d["channels"][1]["filter"] = "two"; }),
                      "channels[1].filter must be an integer from 0 to 8, not \"two\""},
        DocumentError{"ExtTrigModeOutOfRange",
                      marden_with([](json &d) { d["channels"][0]["ext_trig_mode"] = 3; }),
                      "channels[0].ext_trig_mode must be an integer from 0 to 2, not 3"},
        DocumentError{"TriggerOutAsFloat",
                      marden_with([](json &d) { d["channels"][0]["trigger_out"] = 1.0; }),
                      "channels[0].trigger_out must be 0 or 1, not 1.0"},
        DocumentError{"FirstPositionNull",
                      marden_with([](json &d) { d["channels"][0]["first_trig_position"] = nullptr; }),
                      "channels[0].first_trig_position must be an integer from -2147483648 to "
                      "2147483647, not null"},
        DocumentError{"DistanceBeyond24Bits",
                      marden_with([](json &d) { d["channels"][2]["trig_distance"] = 16777216; }),
                      "channels[2].trig_distance must be an integer from 0 to 16777215, not "
                      "16777216"},
        DocumentError{"NoSelector",
                      marden_with([](json &d) { d["channels"][2].erase("distance_selector"); }),
                      "channels[2].distance_selector is required: 0 or 1"},
        DocumentError{"IndexLatchOnAMarden",
                      marden_with([](json &d) { d["channels"][0]["index_latch_enable"] = 1; }),
                      "channels[0].index_latch_enable is not a setting of a Marden (Vorell from "
                      "firmware 0x04)"},
        DocumentError{"VorellWithAFilter",
                      [] {
                        json d = vorell_document(4);
                        // 0 is within the range a Marden takes for this setting, so the refusal is
                        // about the key being there and not about its value.
                        d["channels"][1]["filter"] = 0;
                        return d;
                      },
                      "channels[1].filter is not a setting of a Vorell (Marden only)"},
        DocumentError{"VorellWithExtSignal",
                      [] {
                        json d = vorell_document(4);
                        d["ext_signal"] = 0;
                        return d;
                      },
                      "ext_signal is not a setting of a Vorell (Marden only)"},
        DocumentError{"VorellXorAboveOne",
                      [] {
                        json d = vorell_document(4);
                        // 2 would be accepted in a Marden document, where xor runs from 0 to 7.
                        // The range depends on the generation.
                        d["channels"][0]["xor"] = 2;
                        return d;
                      },
                      "channels[0].xor must be 0 or 1, not 2"},
        DocumentError{"VorellFirmware4WithoutIndexLatch",
                      [] {
                        json d = vorell_document(4);
                        // Channels 0 and 1 still have the key, so this shows that it is required
                        // on each channel and not just somewhere in the document.
                        d["channels"][2].erase("index_latch_enable");
                        return d;
                      },
                      "channels[2].index_latch_enable is required: 0 or 1"},
        DocumentError{"VorellFirmware3WithIndexLatch",
                      [] {
                        json d = vorell_document(3);
                        // 0 means off, yet it is refused as well: what counts is that the key is
                        // present for a firmware that lacks the setting.
                        d["channels"][2]["index_latch_enable"] = 0;
                        return d;
                      },
                      "channels[2].index_latch_enable is not a setting of a Vorell of firmware "
                      "0x03 (Vorell from firmware 0x04)"}),
    [](const auto &info) { return info.param.name; });

TEST_F(ProfileTest, TextThatIsNotJsonIsRefusedWithWhereItBreaks) {
  // Byte positions count from 0. The second text is 14 bytes long and breaks off at its end,
  // position 14; in the third, the surplus brace is the fifteenth byte, also position 14. The byte
  // 0xff cannot occur in UTF-8 and has a message of its own.
  const std::pair<std::string, std::string> texts[] = {
      {"", "the profile is not valid JSON (at byte 0): "},
      {"{\"version\": 1,", "the profile is not valid JSON (at byte 14): "},
      {"{\"version\": 1}}", "the profile is not valid JSON (at byte 14): "},
      {"\xff", "the profile is not valid UTF-8 (byte 0)"},
  };
  for (const auto &[text, start] : texts) {
    const quillon::Checked<Profile> parsed = quillon::parse_profile(text);
    ASSERT_FALSE(parsed.ok()) << text;
    // rfind with position 0 looks for a match at the very beginning only, so the result is 0
    // exactly when the error starts with the expected words. What follows them is not pinned.
    EXPECT_EQ(parsed.error().rfind(start, 0), 0u) << parsed.error();
  }
  EXPECT_EQ(accesses(), 0u);
}

TEST_F(ProfileTest, ValidDocumentsOfBothGenerationsParse) {
  for (const json &document : {marden_document(), vorell_document(4), vorell_document(3)}) {
    const quillon::Checked<Profile> parsed = quillon::parse_profile(document.dump());
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // Both sides are compared as plain json, where the order of the keys does not count. The order
    // is checked in ProfileText instead.
    EXPECT_EQ(json::parse(quillon::to_json(*parsed).dump()), document);
  }
  // JSON true and false stand for the on/off settings; the channel numbers
  // may be left out.
  json document = marden_document();
  document["channels"][0]["trigger_out"] = false;
  document["channels"][1].erase("channel");
  const quillon::Checked<Profile> parsed = quillon::parse_profile(document.dump());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The false given above arrives as the number 0, so code that uses a profile has one form to
  // deal with.
  EXPECT_EQ(parsed->channels[0].trigger_out, 0);
}

// ---- The slot's module ---------------------------------------------------------

struct Refused {
  std::string name;
  json document;
  // Makes the module when the test runs. The parameters are built before any fixture exists, so
  // the clock can only be handed over later.
  std::function<std::shared_ptr<zuksdk::Device>(std::shared_ptr<ManualClock>)> module;
  std::string message;
};

// Adds the module to put in the slot and the expected refusal to the bus record of ProfileTest.
class MismatchTest : public ProfileTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(MismatchTest, IsRefusedNamingWhatTheModuleLacksAndNothingIsWritten) {
  const quillon::SlotInfo info = install_and_open(2, GetParam().module(clock_));
  // The document must be valid in itself, so that the refusal below comes from the module in the
  // slot and not from the parser.
  const quillon::Checked<Profile> profile = quillon::profile_from_json(GetParam().document);
  ASSERT_TRUE(profile.ok()) << profile.error();
  // The result is an optional, and comparing it with a string is true only if it holds that very
  // text. An empty result fails the check.
  EXPECT_EQ(quillon::mismatch(*profile, info), GetParam().message);
  try {
    // apply_profile has to make the same check on its own, for callers that did not ask mismatch
    // first, and throw the same message.
    quillon::apply_profile(*profile, info);
    ADD_FAILURE() << "applied";
  } catch (const std::invalid_argument &refused) {
    EXPECT_EQ(refused.what(), GetParam().message);
  }
  // Not even a read is allowed: the refusal must rest on the generation and firmware already held
  // in info.
  EXPECT_EQ(accesses(), 0u);
}

// This and the two functions after it have the signature that Refused::module asks for, and fix
// the generation and firmware of the module.
std::shared_ptr<zuksdk::Device> vorell4(std::shared_ptr<ManualClock> clock) {
  return std::make_shared<VorellModule>(std::move(clock), 4);
}
std::shared_ptr<zuksdk::Device> vorell3(std::shared_ptr<ManualClock> clock) {
  return std::make_shared<VorellModule>(std::move(clock), 3);
}
std::shared_ptr<zuksdk::Device> marden(std::shared_ptr<ManualClock> clock) {
  return std::make_shared<MardenModule>(std::move(clock));
}

// Takes the document by value, so the change stays in the copy that is returned.
json with_xor(json document, int value) {
  for (json &channel : document["channels"]) channel["xor"] = value;
  return document;
}

// The first two cases differ in xor as well as firmware: with 1 the message stops at
// distance_selector, with the 5 of marden_document it goes on to "xor above 1". The fourth shows
// that a profile without any unsupported setting is still refused on the other generation.
INSTANTIATE_TEST_SUITE_P(
    OtherModules, MismatchTest,
    ::testing::Values(
        Refused{"MardenProfileOnAVorell", with_xor(marden_document(), 1), vorell4,
                "the profile was made for a Marden of firmware 0x21; the Vorell in slot 2 "
                "(firmware 0x04) lacks ext_signal, filter, ext_trig_mode, trigger_out, "
                "first_trig_position, trig_distance and distance_selector"},
        Refused{"MardenInversionAboveOneOnAVorell", marden_document(), vorell3,
                "the profile was made for a Marden of firmware 0x21; the Vorell in slot 2 "
                "(firmware 0x03) lacks ext_signal, filter, ext_trig_mode, trigger_out, "
                "first_trig_position, trig_distance, distance_selector and xor above 1"},
        Refused{"VorellProfileOnAMarden", vorell_document(4), marden,
                "the profile was made for a Vorell of firmware 0x04; the Marden in slot 2 "
                "(firmware 0x21) lacks index_latch_enable"},
        Refused{"VorellWithoutIndexLatchOnAMarden", vorell_document(3), marden,
                "the profile was made for a Vorell of firmware 0x03; it holds none of the "
                "settings of the Marden in slot 2 (firmware 0x21) that a Vorell lacks: "
                "filter, ext_trig_mode, trigger_out, first_trig_position, trig_distance, "
                "distance_selector and ext_signal"},
        Refused{"IndexLatchOnAnOlderVorell", vorell_document(4), vorell3,
                "the profile was made for a Vorell of firmware 0x04; the Vorell in slot 2 "
                "(firmware 0x03) lacks index_latch_enable"}),
    [](const auto &info) { return info.param.name; });

TEST_F(ProfileTest, AnOlderVorellsProfileAppliesToANewerOneAndClearsItsLatches) {
  const quillon::SlotInfo info = install_and_open(2, vorell4(clock_));
  const quillon::Checked<Profile> profile = quillon::profile_from_json(vorell_document(3));
  ASSERT_TRUE(profile.ok()) << profile.error();
  EXPECT_FALSE(quillon::mismatch(*profile, info).has_value());
  // Switched on before applying, because the enable is 0 on a new module. Left at 0, it could not
  // show whether applying had wrongly written to it.
  quillon::calls::set_index_latch_status(2, 0, 1);
  quillon::apply_profile(*profile, info);
  const Profile after = quillon::read_profile(info);
  EXPECT_EQ(after.channels[0].xor_value, 1);
  EXPECT_EQ(after.channels[0].preset, 9);
  // The enable the older profile does not hold stays as it was.
  EXPECT_EQ(after.channels[0].index_latch_enable, 1);
}

// Looks for a few words of each warning and not the whole text, so the sentences around them may
// change as long as these effects are still named.
TEST(ApplyWarning, SaysWhatApplyingResetsOnEachGeneration) {
  EXPECT_NE(quillon::apply_warning(Generation::Marden).find("resets the count of each channel"),
            std::string::npos);
  EXPECT_NE(quillon::apply_warning(Generation::Marden).find("re-arms"), std::string::npos);
  EXPECT_NE(quillon::apply_warning(Generation::Vorell).find("index-latch flag"), std::string::npos);
  EXPECT_NE(quillon::apply_warning(Generation::Vorell).find("other programs do not see it"),
            std::string::npos);
}

}  // namespace
