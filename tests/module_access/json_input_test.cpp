// The one reader of outside JSON: every fault refused as one line with its
// JSON path or byte offset, nothing thrown, and a good text read as the
// document it holds.
#include "quillon/json_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bad_profile_texts.hpp"
#include "quillon/profile.hpp"

namespace {

using json = nlohmann::json;
using quillon::JsonLimits;

// At most 64 bytes and 3 levels of nesting, small enough that a row can step just over a limit and
// still be readable.
constexpr JsonLimits kSmall{64, 3};

// A row holds a text, the limits it is read under, and the refusal expected. The two fields before
// the message are the noun it uses for the whole document and the JSON path of the fault; the path
// is empty when the fault is at the top level or is told by byte offset instead.
struct BadText {
  std::string name;
  std::string text;
  JsonLimits limits;
  std::string what;
  std::string path;
  std::string message;
};

std::vector<BadText> bad_texts() {
  // The first row is 6 bytes, 57 letters and 2 bytes: 65, one over the limit. In the second,
  // object, array and object use up the 3 levels and the array at a[0].b is the fourth. Byte
  // offsets count from 0. For bad UTF-8 they give the start of the broken sequence, so the
  // surrogate after the six bytes of {"k":" is at byte 6, even though its second byte is the one
  // that rules it out. For a text that ends too early they give its length, 14 for the unfinished
  // object.
  std::vector<BadText> rows = {
      {"size_over_the_limit", R"({"a":")" + std::string(57, 'x') + "\"}", kSmall, "the text", "",
       "the text is larger than 64 bytes, the most that is read"},
      {"depth_over_the_limit", R"({"a":[{"b":[]}]})", kSmall, "the text", "a[0].b",
       "a[0].b: nested more than 3 levels deep (arrays and objects), the most that is read"},
      {"depth_over_the_limit_in_an_array", "[[1,[2]],[3,[[4]]]]", kSmall, "the text", "[1][1][0]",
       "[1][1][0]: nested more than 3 levels deep (arrays and objects), the most that is read"},
      {"depth_limit_0", "[]", JsonLimits{64, 0}, "the text", "",
       "the text is nested more than 0 levels deep (arrays and objects), the most that is read"},
      {"duplicate_key_after_a_nested_object", R"({"a":{"a":1},"b":2,"a":3})", kSmall, "the text",
       "a", R"(a: the key "a" appears twice; give each key once)"},
      {"duplicate_key_not_a_plain_name", R"({"a b":{"x.y":1,"x.y":2}})", kSmall, "the text",
       R"(["a b"]["x.y"])", R"(["a b"]["x.y"]: the key "x.y" appears twice; give each key once)"},
      {"number_above_a_double_at_the_top", "1e400", kSmall, "the text", "",
       "the number 1e400 is outside the range of a double"},
      {"integer_above_a_double_cut_short", R"({"n":1)" + std::string(400, '0') + "}",
       JsonLimits{1024, 3}, "the text", "n",
       "n: the number 1000000000000000000000000000000000000000... is outside the range of a "
       "double"},
      {"utf8_invalid_byte", "[\"\xff\"]", kSmall, "the text", "",
       "the text is not valid UTF-8 (byte 2)"},
      {"utf8_lone_continuation_byte", "\"a\x80\"", kSmall, "the text", "",
       "the text is not valid UTF-8 (byte 2)"},
      {"utf8_overlong_slash", "\"\xc0\xaf\"", kSmall, "the text", "",
       "the text is not valid UTF-8 (byte 1)"},
      {"utf8_overlong_three_bytes", "\"\xe0\x80\xaf\"", kSmall, "the text", "",
       "the text is not valid UTF-8 (byte 1)"},
      {"utf8_surrogate", "{\"k\":\"\xed\xa0\x80\"}", kSmall, "the text", "",
       "the text is not valid UTF-8 (byte 6)"},
      {"utf8_above_u10ffff", "\"\xf4\x90\x80\x80\"", kSmall, "the text", "",
       "the text is not valid UTF-8 (byte 1)"},
      {"utf8_cut_short_at_the_end", "\"\xe2\x82", kSmall, "the text", "",
       "the text is not valid UTF-8 (byte 1)"},
      {"empty", "", kSmall, "the text", "",
       "the text is not valid JSON (at byte 0): syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"unfinished_object", R"({"version": 1,)", kSmall, "the profile", "",
       "the profile is not valid JSON (at byte 14): syntax error while parsing object key - "
       "unexpected end of input; expected string literal"},
      {"bad_literal", R"({"a":tru})", kSmall, "the text", "",
       "the text is not valid JSON (at byte 8): syntax error while parsing value - invalid "
       "literal"},
      {"trailing_garbage", R"({"a":1} x)", kSmall, "the text", "",
       "the text is not valid JSON (at byte 8): syntax error while parsing value - invalid "
       "literal; expected end of input"},
      {"second_document", "{}{}", kSmall, "the text", "",
       "the text is not valid JSON (at byte 2): syntax error while parsing value - unexpected "
       "'{'; expected end of input"},
      {"lone_surrogate_escape", R"(["\ud800"])", kSmall, "the text", "",
       "the text is not valid JSON (at byte 8): syntax error while parsing value - invalid "
       "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"control_character_in_a_string", "[\"" + std::string(50, 'a') + "\x01\"]",
       JsonLimits{128, 3}, "the text", "",
       "the text is not valid JSON (at byte 52): syntax error while parsing value - invalid "
       "string: control character U+0001 (SOH) must be escaped to \\u0001"},
  };
  // The profile texts run under the profile's real limits, not the small ones. The prefix keeps
  // their test names from colliding with the rows above.
  for (quillon::test::BadProfileText &row : quillon::test::bad_profile_texts()) {
    rows.push_back({"profile_" + row.name, std::move(row.text), quillon::kProfileLimits,
                    "the profile", std::move(row.path), std::move(row.message)});
  }
  return rows;
}

class BadJsonTest : public ::testing::TestWithParam<BadText> {};

TEST_P(BadJsonTest, IsRefusedAsOneLineWithItsPlace) {
  const BadText &row = GetParam();
  const quillon::JsonInput input = quillon::read_json_input(row.text, row.limits, row.what);
  // A false input means a refusal; only then may the error be dereferenced, so the test must stop
  // here otherwise.
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error->message, row.message);
  EXPECT_EQ(input.error->path, row.path);
  EXPECT_EQ(input.error->message.find('\n'), std::string::npos);
  // No half-read document is left behind: after a refusal it is null, whatever was parsed before
  // the fault.
  EXPECT_TRUE(input.document.is_null());
}

INSTANTIATE_TEST_SUITE_P(JsonInput, BadJsonTest, ::testing::ValuesIn(bad_texts()),
                         [](const auto &info) { return info.param.name; });

// A profile is read by the same reader: parse_profile gives its line.
TEST(JsonInputTest, ParseProfileGivesTheReadersLine) {
  // The same table as above, now through parse_profile. Its result carries the message but the
  // path is not compared separately here.
  for (const quillon::test::BadProfileText &row : quillon::test::bad_profile_texts()) {
    const quillon::Checked<quillon::Profile> profile = quillon::parse_profile(row.text);
    ASSERT_FALSE(profile.ok()) << row.name;
    EXPECT_EQ(profile.error(), row.message) << row.name;
  }
  // Blanks alone are no valid JSON either, so the message also shows the order: the size is judged
  // before the text is parsed. Otherwise a syntax error with a byte offset would come back.
  const std::string large(quillon::kMaxProfileBytes + 1, ' ');
  EXPECT_EQ(quillon::parse_profile(large).error(),
            "the profile is larger than 1048576 bytes, the most that is read");
}

// A text that must be accepted, placed close to a refusal in the other table where it can be.
struct GoodText {
  std::string name;
  std::string text;
};

class GoodJsonTest : public ::testing::TestWithParam<GoodText> {};

TEST_P(GoodJsonTest, IsReadAsTheDocumentItHolds) {
  const GoodText &row = GetParam();
  // The small limits apply here too, so the rows at the depth and size limits prove that a limit
  // itself is still allowed.
  const quillon::JsonInput input = quillon::read_json_input(row.text, kSmall, "the text");
  ASSERT_TRUE(input) << input.error->message;
  // The library's own parser is the measure: the reader adds refusals but must not change what an
  // accepted text means.
  EXPECT_EQ(input.document, json::parse(row.text));
}

// Many rows are the near side of a refusal: 56 letters make exactly 64 bytes, and U+10FFFF is the
// last code point before the one refused. 1e-400 is read as zero, while 1e400 is refused. Keys are
// compared within one object, so siblings may share them. The text with twelve opening brackets
// inside its strings is only one level deep.
INSTANTIATE_TEST_SUITE_P(
    JsonInput, GoodJsonTest,
    ::testing::Values(
        GoodText{"object_at_the_depth_limit", R"({"a":[{"b":1}],"c":[[]]})"},
        GoodText{"exactly_the_size_limit", R"({"a":")" + std::string(56, 'x') + "\"}"},
        GoodText{"largest_double", "[1.7976931348623157e308,-1.7976931348623157e308]"},
        GoodText{"number_below_the_smallest_double_is_zero", "[1e-400]"},
        GoodText{"largest_integers", "[18446744073709551615,-9223372036854775808]"},
        GoodText{"same_key_in_sibling_objects", R"([{"a":1},{"a":2}])"},
        // Brackets inside strings, also after an escaped quote, are no nesting.
        GoodText{"brackets_in_strings", R"(["[[[[{{", "\"[[[[{{"])"},
        GoodText{"utf8_of_every_length",
                 "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
        GoodText{"escaped_surrogate_pair", R"(["\ud83d\ude00"])"},
        GoodText{"byte_order_mark_and_crlf", "\xef\xbb\xbf{\r\n\t\"a\": 1\r\n}\r\n"},
        GoodText{"scalar", "true"}),
    [](const auto &info) { return info.param.name; });

// An agent names the command's id and op in its refusal: the members read
// before the fault are handed over.
TEST(JsonInputTest, TopLevelMembersBeforeAFaultAreHandedOver) {
  // A vector of pairs keeps the order and would show a key handed over twice, which a map would
  // hide.
  std::vector<std::pair<std::string, json>> members;
  const quillon::JsonInput input = quillon::read_json_input(
      R"({"id":7,"a":{"x":1},"op":"set","op":"reset","z":0})", kSmall, "the command",
      [&](const std::string &key, const json &value) { members.emplace_back(key, value); });
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error->path, "op");
  // The fault is the second "op". Its value "reset" is not handed over, so the caller keeps "set",
  // and "z" after it is never reached. The member "a" is missing as well, because its value is an
  // object, and so is the nested "x".
  const std::vector<std::pair<std::string, json>> expected = {{"id", 7}, {"op", "set"}};
  EXPECT_EQ(members, expected);
}

}  // namespace
