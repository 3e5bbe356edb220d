// JSON that comes from outside (a profile file, an agent command, the
// agent's state file), read one way by every program: the text is checked
// in one pass before any document is built, and the first fault becomes one
// line that names where it is. Nothing throws out of it.
//
//   size      more than the caller's byte limit is refused unread
//   UTF-8     bad bytes (overlong forms, surrogates, above U+10FFFF) are
//             named by the offset of the first one
//   depth     arrays and objects nested deeper than the caller's limit are
//             refused where they go deeper, without building anything (a
//             100000-deep text costs the levels up to the limit)
//   keys      a key given twice in one object is refused with its path
//             (a document would keep the last one silently)
//   numbers   a number beyond the range of a double (1e400, -1e400) is
//             refused with its path
//   syntax    invalid JSON and anything after the value are named by the
//             byte offset where reading stopped
//
// Paths are written as in every message about a profile: channels[1].mode,
// with ["..."] for a key that is not a plain name.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

struct JsonLimits {
  std::size_t max_bytes = 0;
  std::size_t max_depth = 0;  // arrays and objects; the outermost one is level 1
};

// What every program reads a profile with: a saved profile is under 2 KiB
// and 3 levels deep (the profile, its channel array, a channel).
inline constexpr std::size_t kMaxProfileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxProfileDepth = 16;
inline constexpr JsonLimits kProfileLimits{kMaxProfileBytes, kMaxProfileDepth};

struct JsonError {
  std::string path;     // the JSON path of the value at fault; empty for the text as a whole
  std::string message;  // one line; starts with the path where there is one
};

// nlohmann::json's destructor takes a document apart with a stack of its
// own, which bugprone-exception-escape takes for a throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct JsonInput {
  nlohmann::json document = nullptr;  // null when there is an error
  std::optional<JsonError> error;     // why the text was refused
  explicit operator bool() const { return !error.has_value(); }
};

// Called with each member of an outermost object that is neither an array
// nor an object, in the order read, up to the first fault: so that a caller
// can name what it could read of a text it refuses (an agent command's id).
using TopLevelMember = std::function<void(const std::string &key, const nlohmann::json &value)>;

// The document in the text, or the first fault. `what` names the text in
// the messages about it as a whole ("the profile is not valid JSON (at byte
// 14): ...").
//
//   the profile is larger than 1048576 bytes, the most that is read
//   the profile is not valid UTF-8 (byte 20)
//   channels[0][0][0]: nested more than 4 levels deep (arrays and objects), the most that is read
//   channels[1].mode: the key "mode" appears twice; give each key once
//   channels[0].preset: the number 1e400 is outside the range of a double
//   the profile is not valid JSON (at byte 14): syntax error while parsing object key - ...
JsonInput read_json_input(std::string_view text, const JsonLimits &limits, std::string_view what,
                          const TopLevelMember &top_level_member = {});

// The path of a member of the object at `parent` (empty: the document):
// parent.key, or parent["..."] when the key is not a plain name.
std::string json_member_path(const std::string &parent, const std::string &key);

// Where the text is not UTF-8: the offset of the first bad byte.
std::optional<std::size_t> utf8_error(std::string_view text);

}  // namespace quillon
