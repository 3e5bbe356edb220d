/*
 * Reads a JSON text in two passes and returns either the document or one error with a path.
 * read_json_input checks the size, then the UTF-8, then runs Check over the parser's events to
 * find duplicate keys, excess depth, numbers too large and syntax errors; only a text that passes
 * is parsed again into a document. Check keeps a stack of open arrays and objects, from which it
 * builds paths such as channels[1].mode, and hands simple members of the outermost object to the
 * callback as it meets them.
 */
#include "quillon/json_input.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "quillon/fields.hpp"

namespace quillon {

namespace {

using json = nlohmann::json;

// The most of a number's text a message repeats.
constexpr std::size_t kShownToken = 40;

// What nlohmann's parser reports for a number that does not fit a double.
constexpr int kNumberOverflow = 406;

// A text cut to `most` bytes without splitting a UTF-8 sequence.
std::string cut(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  std::size_t end = most;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string at(const std::string &path, const std::string &sentence) {
  return path.empty() ? sentence : path + ": " + sentence;
}

// The parser's reason without its prefix and without the text it last
// read (the offset says where): "syntax error while parsing value -
// invalid literal; expected end of input".
std::string reason_of(const json::exception &error) {
  std::string what = error.what();
  if (const std::size_t column = what.find("column "); column != std::string::npos) {
    // Drops everything up to the colon after the column number; a message without one is kept
    // whole.
    if (const std::size_t colon = what.find(": ", column); colon != std::string::npos) {
      what.erase(0, colon + 2);
    }
  }
  if (const std::size_t start = what.find("; last read: '"); start != std::string::npos) {
    // Searched from the back because the token itself may hold a quote. Without an expected part
    // the token's closing quote is taken to be the last character, and the erase includes it.
    std::size_t end = what.rfind("'; expected ");
    if (end == std::string::npos || end < start) end = what.size() - 1;
    what.erase(start, end + 1 - start);
  }
  return what;
}

// Reads the text's structure without keeping any value: stops at the first
// fault, before a document is built.
class Check final : public nlohmann::json_sax<json> {
 public:
  // limits and top_level_member are kept as references and what as a view, so they have to outlive
  // the parse, as the arguments of read_json_input do.
  Check(const JsonLimits &limits, std::string_view what, const TopLevelMember &top_level_member)
      : limits_(limits), what_(what), top_level_member_(top_level_member) {}
  Check(const Check &) = delete;
  Check &operator=(const Check &) = delete;
  Check(Check &&) = delete;
  Check &operator=(Check &&) = delete;
  ~Check() override = default;

  std::optional<JsonError> problem;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t &) override { return value(v); }
  bool string(string_t &v) override { return value(v); }
  bool binary(binary_t &) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t &name) override {
    Frame &frame = frames_.back();
    if (!frame.keys.insert(name).second) {
      const std::string path = json_member_path(frame.path, name);
      fail(path, "the key " + shown_value(json(name)) + " appears twice; give each key once");
      return false;
    }
    frame.key = name;
    return true;
  }
  bool parse_error(std::size_t position, const std::string &last_token,
                   const json::exception &error) override {
    if (error.id == kNumberOverflow) {
      fail(here(),
           "the number " + cut(last_token, kShownToken) + " is outside the range of a double");
      return false;
    }
    // The parser counts the bytes it has read, the one it stopped at
    // included (or the end of the text).
    const std::size_t offset = position == 0 ? 0 : position - 1;
    problem = JsonError{"", std::string(what_) + " is not valid JSON (at byte " +
                                std::to_string(offset) + "): " + reason_of(error)};
    return false;
  }

 private:
  // One open array or object. Objects use keys and key, arrays use index, and path is where the
  // container itself stands.
  struct Frame {
    bool object = false;
    std::string path;  // "" for the outermost value
    std::set<std::string> keys;
    std::string key;  // the member being read
    std::size_t index = 0;
  };

  // The path of the value about to be read.
  std::string here() const {
    // In an array with path "channels", index 1 gives "channels[1]"; in the object found there,
    // the key mode gives "channels[1].mode".
    if (frames_.empty()) return {};
    const Frame &frame = frames_.back();
    if (frame.object) return json_member_path(frame.path, frame.key);
    return frame.path + "[" + std::to_string(frame.index) + "]";
  }
  void fail(const std::string &path, const std::string &sentence) {
    if (!problem) problem = JsonError{path, at(path, sentence)};
  }
  // Called when an element is finished, so until then index names the element being read.
  void advance() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }
  bool value(const json &v) {
    // Only null, booleans, numbers and strings directly inside the outermost object reach the
    // callback; containers go through open. The call comes during the first pass, so members may
    // have been reported before a later fault refuses the text.
    if (top_level_member_ && frames_.size() == 1 && frames_.back().object) {
      top_level_member_(frames_.back().key, v);
    }
    advance();
    return true;
  }
  bool open(bool object) {
    // With max_depth 2, [[1]] is read and [[[1]]] is refused at its third bracket, before a frame
    // is pushed.
    if (frames_.size() >= limits_.max_depth) {
      const std::string path = here();
      const std::string sentence = "nested more than " + std::to_string(limits_.max_depth) +
                                   " levels deep (arrays and objects), the most that is read";
      fail(path, path.empty() ? std::string(what_) + " is " + sentence : sentence);
      return false;
    }
    Frame frame;
    frame.object = object;
    // Taken before the push: here() has to see the parent as the last frame.
    frame.path = here();
    frames_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    // The pop comes first so that advance counts in the parent, where the closed value was one
    // element.
    frames_.pop_back();
    advance();
    return true;
  }

  const JsonLimits &limits_;
  std::string_view what_;
  const TopLevelMember &top_level_member_;
  std::vector<Frame> frames_;
};

JsonInput refused(std::string path, std::string message) {
  JsonInput input;
  input.error = JsonError{std::move(path), std::move(message)};
  return input;
}

}  // namespace

std::string json_member_path(const std::string &parent, const std::string &key) {
  // Only a plain key is joined with a dot. The key a.b under x is written x["a.b"], which cannot
  // be mistaken for b inside a.
  const bool plain =
      !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
      });
  if (plain) return parent.empty() ? key : parent + "." + key;
  return parent + "[" + shown_value(json(key)) + "]";
}

// Gives the offset where the first bad sequence starts, not of the byte inside it that is wrong;
// empty text passes.
std::optional<std::size_t> utf8_error(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned min_second = 0x80;
    unsigned max_second = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) min_second = 0xA0;  // no overlong form
      if (lead == 0xED) max_second = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) min_second = 0x90;  // no overlong form
      if (lead == 0xF4) max_second = 0x8F;  // nothing above U+10FFFF
    } else {
      // Stray continuation bytes, C0 and C1, which could only start overlong forms, and F5 and
      // above end up here.
      return i;
    }
    // Comes before the reads below, which would otherwise run past the end on a cut-off sequence.
    if (i + length > text.size()) return i;
    if (byte(i + 1) < min_second || byte(i + 1) > max_second) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return i;
    }
    i += length;
  }
  return std::nullopt;
}

JsonInput read_json_input(std::string_view text, const JsonLimits &limits, std::string_view what,
                          const TopLevelMember &top_level_member) {
  const std::string name(what);
  try {
    if (text.size() > limits.max_bytes) {
      return refused("", name + " is larger than " + std::to_string(limits.max_bytes) +
                             " bytes, the most that is read");
    }
    if (const std::optional<std::size_t> bad = utf8_error(text)) {
      return refused("", name + " is not valid UTF-8 (byte " + std::to_string(*bad) + ")");
    }
    Check check(limits, what, top_level_member);
    // The result is not needed: each handler that returns false has set problem first.
    json::sax_parse(text.begin(), text.end(), &check);
    if (check.problem) {
      JsonInput input;
      input.error = std::move(check.problem);
      return input;
    }
    // Within the limits and well formed: the parse cannot fail now.
    JsonInput input;
    input.document = json::parse(text.begin(), text.end());
    return input;
  } catch (const std::exception &error) {
    // Standard exceptions thrown by the callback land here too, as it runs inside sax_parse.
    return refused("", name + " cannot be read: " + error.what());
  }
}

}  // namespace quillon
