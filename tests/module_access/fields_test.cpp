// The shared rules for every value sent to a module: each field's range at
// its edges, texts and JSON values of the wrong kind, and the one-line
// messages that name the value and what it may be.
#include "quillon/fields.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using quillon::Checked;
using quillon::FieldInput;
using json = nlohmann::json;

using CheckFunction = std::function<Checked<int>(const FieldInput &, std::string_view)>;

// One row is a field seen from outside: its key, its check, its edges and the wording of its
// range. The three FieldRange tests run over each row, so a new field needs only a new row to have
// its edges, refusals and messages checked.
struct FieldCase {
  std::string name;
  CheckFunction check;
  // The edges are long long although the fields yield int, because the tests step one past them:
  // INT_MIN - 1 and INT_MAX + 1 must be representable.
  long long min;
  long long max;
  std::string allowed;  // as the messages say it
};

// The check of one row of the table.
CheckFunction check_with(const quillon::Field &field) {
  // The lambda keeps a reference to the field, not a copy, so the field must outlive the test
  // parameters. Passing a temporary Field here would leave the reference dangling by the time a
  // test runs.
  return [&field](const FieldInput &in, std::string_view label) {
    return quillon::check(field, in, label);
  };
}

std::string text_of(long long value) {
  return std::to_string(value);
}

class FieldRange : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldRange, TakesEveryValueFromMinToMaxAsTextAndAsJson) {
  const FieldCase &c = GetParam();
  // Both edges, their inner neighbours and the middle. In a range of 0 to 1 these collapse to 0
  // and 1 and simply repeat; for the full int range the sum is -1 and the middle is 0.
  for (const long long value : {c.min, c.min + 1, (c.min + c.max) / 2, c.max - 1, c.max}) {
    const Checked<int> from_text = c.check(text_of(value), "");
    // The assertion ends the test before a refused result is dereferenced, and prints the refusal
    // as the reason.
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    EXPECT_EQ(*from_text, value);
    const Checked<int> from_json = c.check(json(value), "");
    ASSERT_TRUE(from_json.ok()) << from_json.error();
    EXPECT_EQ(*from_json, value);
    // A result that holds a value carries no error text.
    EXPECT_TRUE(from_json.error().empty());
  }
  // A leading + is a sign, as the command line has always taken it.
  if (c.max > 0) {
    // The guard is for a field whose largest value is negative: the text would then be a plus
    // followed by a minus, which the NotANumber table expects to be refused.
    EXPECT_EQ(*c.check("+" + text_of(c.max), ""), c.max);
  }
}

TEST_P(FieldRange, RefusesJustOutsideTheRangeNamingTheLabelAndTheAllowedValues) {
  const FieldCase &c = GetParam();
  // For the slot these are -1 and 8. For the preset they are -2147483649 and 2147483648, which fit
  // in 64 bits but not in an int, so the range has to be compared before narrowing; otherwise
  // 2147483648 would wrap to -2147483648 and be accepted.
  for (const long long value : {c.min - 1, c.max + 1}) {
    const Checked<int> checked = c.check(text_of(value), "--x");
    ASSERT_FALSE(checked.ok());
    // A text is quoted in the message and a JSON number is bare, so the reader can tell "8" from
    // 8.
    EXPECT_EQ(checked.error(), "--x must be " + c.allowed + ", not \"" + text_of(value) + "\"");
    const Checked<int> from_json = c.check(json(value), "channels[1].x");
    ASSERT_FALSE(from_json.ok());
    EXPECT_EQ(from_json.error(), "channels[1].x must be " + c.allowed + ", not " + text_of(value));
  }
}

// An empty label falls back to the field's key. Both xor ranges must answer to the same name
// "xor", since the generation changes the range and not the key.
TEST_P(FieldRange, WithoutALabelTheMessageNamesTheFieldsKey) {
  const FieldCase &c = GetParam();
  const Checked<int> checked = c.check("none", "");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), c.name + " must be " + c.allowed + ", not \"none\"");
}

// Each field's row of the table.
INSTANTIATE_TEST_SUITE_P(
    EveryField, FieldRange,
    ::testing::Values(
        FieldCase{"slot", check_with(quillon::field::kSlot), 0, 7, "an integer from 0 to 7"},
        FieldCase{"channel", check_with(quillon::field::kChannel), 0, 2, "an integer from 0 to 2"},
        FieldCase{"mode", check_with(quillon::field::kMode), 0, 3, "an integer from 0 to 3"},
        FieldCase{"xor", check_with(quillon::field::kXor), 0, 7, "an integer from 0 to 7"},
        FieldCase{"xor", check_with(quillon::xor_field(quillon::Generation::Vorell)), 0, 1,
                  "0 or 1"},
        FieldCase{"xor", check_with(quillon::xor_field(quillon::Generation::Marden)), 0, 7,
                  "an integer from 0 to 7"},
        FieldCase{"preset", check_with(quillon::field::kPreset), INT_MIN, INT_MAX,
                  "an integer from -2147483648 to 2147483647"},
        FieldCase{"filter", check_with(quillon::field::kFilter), 0, 8, "an integer from 0 to 8"},
        FieldCase{"ext_trig_mode", check_with(quillon::field::kExtTrigMode), 0, 2,
                  "an integer from 0 to 2"},
        FieldCase{"trigger_out", check_with(quillon::field::kTriggerOut), 0, 1, "0 or 1"},
        FieldCase{"first_trig_position", check_with(quillon::field::kFirstTrigPosition), INT_MIN,
                  INT_MAX, "an integer from -2147483648 to 2147483647"},
        FieldCase{"trig_distance", check_with(quillon::field::kTrigDistance), 0, 16777215,
                  "an integer from 0 to 16777215"},
        FieldCase{"distance_selector", check_with(quillon::field::kDistanceSelector), 0, 1,
                  "0 or 1"},
        FieldCase{"ext_signal", check_with(quillon::field::kExtSignal), 0, 1, "0 or 1"},
        FieldCase{"index_latch_enable", check_with(quillon::field::kIndexLatchEnable), 0, 1,
                  "0 or 1"}),
    [](const auto &info) { return info.param.name + "_" + std::to_string(info.index); });

// ---- Values that are not whole numbers ------------------------------------

struct BadInput {
  // One input that is no whole number, with the form in which the refusal must show it. The quotes
  // are part of the shown form, so each row decides whether its value appears quoted or bare.
  std::string name;
  FieldInput input;
  std::string shown;  // the value as the message shows it
};

class NotANumber : public ::testing::TestWithParam<BadInput> {};

TEST_P(NotANumber, IsRefusedWithTheValueAsGiven) {
  // The mode field stands for the others here; its range of 0 to 3 means that several rows, such
  // as 2.0 or the string "2", would be in range if their kind were ignored.
  const Checked<int> checked = quillon::check(quillon::field::kMode, GetParam().input, "mode");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "mode must be an integer from 0 to 3, not " + GetParam().shown);
  // Reading the value of a refused result throws instead of yielding a number that could reach a
  // module.
  EXPECT_THROW((void)checked.value(), std::logic_error);
}

INSTANTIATE_TEST_SUITE_P(
    TextsAndJsonValues, NotANumber,
    ::testing::Values(BadInput{"EmptyText", FieldInput(""), "\"\""},
                      BadInput{"SignAlone", FieldInput("+"), "\"+\""},
                      BadInput{"TwoSigns", FieldInput("+-1"), "\"+-1\""},
                      BadInput{"LetterAfterDigits", FieldInput("1x"), "\"1x\""},
                      BadInput{"Hexadecimal", FieldInput("0x1"), "\"0x1\""},
                      BadInput{"LeadingBlank", FieldInput(" 1"), "\" 1\""},
                      BadInput{"TrailingBlank", FieldInput("1 "), "\"1 \""},
                      BadInput{"Decimal", FieldInput("1.0"), "\"1.0\""},
                      BadInput{"BeyondSixtyFourBits", FieldInput("99999999999999999999"),
                               "\"99999999999999999999\""},
                      BadInput{"JsonString", FieldInput(json("2")), "\"2\""},
                      BadInput{"JsonFloat", FieldInput(json(2.0)), "2.0"},
                      BadInput{"JsonTrue", FieldInput(json(true)), "true"},
                      BadInput{"JsonNull", FieldInput(json(nullptr)), "null"},
                      BadInput{"JsonArray", FieldInput(json::array({1})), "[...]"},
                      BadInput{"JsonEmptyArray", FieldInput(json::array()), "[]"},
                      BadInput{"JsonObject", FieldInput(json::object({{"mode", 1}})), "{...}"},
                      BadInput{"JsonBeyondSixtyFourBits", FieldInput(json(18446744073709551615ULL)),
                               "18446744073709551615"},
                      BadInput{"JsonNonAscii", FieldInput(json("zw\xc3\xb6lf")), "\"zw\\u00f6lf\""},
                      BadInput{"LongTextIsCut", FieldInput(std::string(100, '7')),
                               "\"" + std::string(64, '7') + "...\""}),
    [](const auto &info) { return info.param.name; });

// Whether true and false are taken depends on the field, not on its range: trigger_out and
// distance_selector both allow just 0 and 1, yet only the first accepts a boolean or a word.
TEST(OnOffFields, TakeJsonTrueAndFalseWhereOtherFieldsDoNot) {
  EXPECT_EQ(*quillon::check(quillon::field::kTriggerOut, json(true)), 1);
  EXPECT_EQ(*quillon::check(quillon::field::kTriggerOut, json(false)), 0);
  EXPECT_EQ(*quillon::check(quillon::field::kIndexLatchEnable, json(true)), 1);
  // A selector is a direction, not an on/off switch.
  const Checked<int> selector = quillon::check(quillon::field::kDistanceSelector, json(true));
  ASSERT_FALSE(selector.ok());
  EXPECT_EQ(selector.error(), "distance_selector must be 0 or 1, not true");
  // On a command line an on/off field takes the same words as everywhere;
  // other fields stay numbers.
  EXPECT_EQ(*quillon::check(quillon::field::kTriggerOut, "false"), 0);
  // The capital letter is deliberate input: the words are not matched in lower case only.
  EXPECT_EQ(*quillon::check(quillon::field::kTriggerOut, "On"), 1);
  EXPECT_FALSE(quillon::check(quillon::field::kTriggerOut, "maybe").ok());
  EXPECT_FALSE(quillon::check(quillon::field::kDistanceSelector, "true").ok());
}

// The second call leaves the label out and gets the field's key, as the checks do with an empty
// label.
TEST(Required, NamesTheLabelAndTheAllowedValues) {
  EXPECT_EQ(quillon::required_message(quillon::field::kSlot, "--slot"),
            "--slot is required: an integer from 0 to 7");
  EXPECT_EQ(quillon::required_message(quillon::field::kTrigDistance),
            "trig_distance is required: an integer from 0 to 16777215");
}

// ---- Which modules have a field --------------------------------------------

struct Where {
  // The flags after the field are the answers expected for a Marden with firmware 0x21 and for a
  // Vorell at levels 3 and 4, the two sides of the level where index_latch_enable begins.
  const quillon::Field *field;
  bool marden;
  bool vorell3;
  bool vorell4;
};

class Availability : public ::testing::TestWithParam<Where> {};

// The three modules are asked separately because a newer Vorell does not imply a Marden's
// features, nor the reverse: filter is a Marden's alone, index_latch_enable a Vorell's alone.
TEST_P(Availability, FollowsTheGenerationAndFirmware) {
  using quillon::Generation;
  const Where &w = GetParam();
  EXPECT_EQ(quillon::available_on(*w.field, Generation::Marden, 0x21), w.marden);
  EXPECT_EQ(quillon::available_on(*w.field, Generation::Vorell, 3), w.vorell3);
  EXPECT_EQ(quillon::available_on(*w.field, Generation::Vorell, 4), w.vorell4);
}

// Each test is named after the field's key, and GoogleTest needs those names to be unique within
// the suite. A second row with the key "xor", for the Vorell range, would therefore need a
// different naming function.
INSTANTIATE_TEST_SUITE_P(
    EveryField, Availability,
    ::testing::Values(Where{&quillon::field::kMode, true, true, true},
                      Where{&quillon::field::kXor, true, true, true},
                      Where{&quillon::field::kPreset, true, true, true},
                      Where{&quillon::field::kFilter, true, false, false},
                      Where{&quillon::field::kExtTrigMode, true, false, false},
                      Where{&quillon::field::kTriggerOut, true, false, false},
                      Where{&quillon::field::kFirstTrigPosition, true, false, false},
                      Where{&quillon::field::kTrigDistance, true, false, false},
                      Where{&quillon::field::kDistanceSelector, true, false, false},
                      Where{&quillon::field::kExtSignal, true, false, false},
                      Where{&quillon::field::kIndexLatchEnable, false, false, true}),
    [](const auto &info) { return std::string(info.param.field->key); });

// The comparison is exact, so adding, dropping or reordering a field fails here until the list is
// updated on purpose.
TEST(Table, HoldsEveryFieldOnceUnderItsKey) {
  std::vector<std::string> keys;
  for (const quillon::Field *f : quillon::all_fields()) {
    EXPECT_LE(f->min, f->max) << f->key;
    // The key alone would not tell the two xor rows apart, so the maximum is joined to it: xor/7
    // is the general range and xor/1 the Vorell's.
    keys.emplace_back(std::string(f->key) + "/" + std::to_string(f->max));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"slot/7", "channel/2", "mode/3", "xor/7", "xor/1",
                                            "preset/2147483647", "filter/8", "ext_trig_mode/2",
                                            "trigger_out/1", "first_trig_position/2147483647",
                                            "trig_distance/16777215", "distance_selector/1",
                                            "index_latch_enable/1", "ext_signal/1"}));
  // Addresses are compared, not contents: the lookup must hand back the table's own row, which
  // callers such as check_with may keep a reference to.
  EXPECT_EQ(&quillon::xor_field(quillon::Generation::Vorell), &quillon::field::kXorVorell);
  EXPECT_EQ(&quillon::field_for(quillon::field::kXor, quillon::Generation::Vorell),
            &quillon::field::kXorVorell);
  // A field without a range of its own for the generation comes back unchanged.
  EXPECT_EQ(&quillon::field_for(quillon::field::kMode, quillon::Generation::Vorell),
            &quillon::field::kMode);
}

// Each setting's option is its key with dashes.
TEST(Table, TheOptionIsTheKeyWithDashes) {
  // The channel's options come first and the slot's after them, which is why --ext-signal stands
  // last. The slot and channel numbers are fields too, but not settings, so they are absent from
  // these lists.
  std::vector<std::string> options;
  for (const quillon::Field *f : quillon::channel_fields())
    options.push_back(quillon::option_name(*f));
  for (const quillon::Field *f : quillon::slot_fields())
    options.push_back(quillon::option_name(*f));
  EXPECT_EQ(options, (std::vector<std::string>{
                         "--mode", "--xor", "--preset", "--filter", "--ext-trig-mode",
                         "--trigger-out", "--first-trig-position", "--trig-distance",
                         "--distance-selector", "--index-latch-enable", "--ext-signal"}));
}

// A row that points at another row's member would make two keys one
// setting: writing each row's value through its member must leave every
// value where its own row reads it back.
TEST(Table, EachSettingHasAMemberOfItsOwn) {
  quillon::SlotSettings settings;
  // Every row gets a different number: 1 for mode, 2 for xor, 3 for preset, 4 for filter and so
  // on. If filter pointed at the preset's member, the 4 would overwrite the 3 and the preset's
  // read below would fail.
  int value = 1;
  for (const quillon::Field *f : quillon::channel_fields()) {
    // Using a null member pointer is undefined behaviour, so this check must end the test and not
    // merely record a failure.
    ASSERT_NE(f->channel_member, nullptr) << f->key;
    // A setting belongs either to a channel or to the slot: exactly one of the two member pointers
    // is set.
    EXPECT_EQ(f->slot_member, nullptr) << f->key;
    settings.channels[1].*f->channel_member = value++;
  }
  for (const quillon::Field *f : quillon::slot_fields()) {
    ASSERT_NE(f->slot_member, nullptr) << f->key;
    EXPECT_EQ(f->channel_member, nullptr) << f->key;
    settings.*f->slot_member = value++;
  }
  // The count starts again and the lists are walked in the same order as for the writes, so each
  // row expects the number it wrote.
  value = 1;
  for (const quillon::Field *f : quillon::channel_fields()) {
    EXPECT_EQ(settings.channels[1].*f->channel_member, value++) << f->key;
  }
  for (const quillon::Field *f : quillon::slot_fields()) {
    EXPECT_EQ(settings.*f->slot_member, value++) << f->key;
  }
  // Nothing left unset: every member of the settings types has its row.
  const quillon::ChannelSettings &channel = settings.channels[1];
  // This list is written by hand. A member added to the settings types is only covered once it is
  // added here as well; it then fails until a row of the table points at it.
  for (const std::optional<int> &member :
       {channel.mode, channel.xor_value, channel.preset, channel.filter, channel.ext_trig_mode,
        channel.trigger_out, channel.first_trig_position, channel.trig_distance,
        channel.distance_selector, channel.index_latch_enable, settings.ext_signal}) {
    EXPECT_TRUE(member.has_value());
  }
}

// The settings each command of quillon-cli and operation of the agent carry.
TEST(Table, GroupsFollowTheCommands) {
  // Collects the keys in the order fields_of returns them, so the comparisons below hold the order
  // as well as the membership.
  const auto keys = [](quillon::SettingGroup group) {
    std::vector<std::string> names;
    for (const quillon::Field *f : quillon::fields_of(group)) names.emplace_back(f->key);
    return names;
  };
  // The three groups together hold 6, 4 and 1 settings, the same eleven that channel_fields and
  // slot_fields list, and no setting is in two groups.
  EXPECT_EQ(keys(quillon::SettingGroup::Counter),
            (std::vector<std::string>{"mode", "xor", "preset", "filter", "ext_trig_mode",
                                      "index_latch_enable"}));
  EXPECT_EQ(keys(quillon::SettingGroup::Trigger),
            (std::vector<std::string>{"trigger_out", "first_trig_position", "trig_distance",
                                      "distance_selector"}));
  EXPECT_EQ(keys(quillon::SettingGroup::Slot), (std::vector<std::string>{"ext_signal"}));
}

}  // namespace
