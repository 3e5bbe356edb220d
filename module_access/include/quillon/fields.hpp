// Every value a program may send to a module, in one table: its name, the
// values it may take and which modules have it. quillon-cli checks its
// arguments with these functions, quillon-agent the fields of its JSON
// commands, profiles every setting of a document, so that one value gets
// the same answer and the same message everywhere.
//
// A check returns the value, or one line that names the value (by the label
// the caller passes: "--mode", "mode", "channels[1].mode") and the values it
// may take:
//   --mode must be an integer from 0 to 3, not "4"
//   channels[1].filter must be an integer from 0 to 8, not "two"
//   trig_distance is required: an integer from 0 to 16777215
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quillon/module.hpp"

namespace quillon {

// A checked value, or the message saying why there is none.
template <typename T>
class Checked {
 public:
  Checked(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  static Checked failure(const std::string &message) {
    Checked checked;
    checked.error_ = message;
    return checked;
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Throws std::logic_error (with the message) when there is no value.
  const T &value() const {
    if (!value_) throw std::logic_error(error_);
    return *value_;
  }
  const T &operator*() const { return value(); }
  const T *operator->() const { return &value(); }
  // Empty when there is a value.
  const std::string &error() const { return error_; }

 private:
  Checked() = default;
  std::optional<T> value_;
  std::string error_;
};

// Which modules have a field.
enum class Availability {
  Any,               // every module (and the addressing fields slot, channel)
  Marden,            // a Marden only
  VorellIndexLatch,  // a Vorell of firmware level 4 or more
};

// One field and the integers it may take.
struct Field {
  std::string_view key;     // name in JSON: commands, profiles, quillon-cli's output
  std::string_view option;  // quillon-cli's option or argument; empty when it has none
  std::string_view title;   // the operator page's words for it
  long long min;
  long long max;
  Availability where;
  bool on_off = false;  // 0 or 1 for off and on: JSON true and false are taken too
};

namespace field {
inline constexpr long long kIntMin = -2147483648LL;
inline constexpr long long kIntMax = 2147483647LL;

inline constexpr Field kSlot{"slot", "--slot", "Slot", 0, 7, Availability::Any};
inline constexpr Field kChannel{"channel", "--channel", "Channel", 0, 2, Availability::Any};
inline constexpr Field kMode{"mode", "--mode", "Counting mode", 0, 3, Availability::Any};
// The inversion field: three bits (A, B, Z) on a Marden, one on a Vorell.
inline constexpr Field kXor{"xor", "--xor", "Inversion", 0, 7, Availability::Any};
inline constexpr Field kXorVorell{"xor", "--xor", "Inversion", 0, 1, Availability::Any};
inline constexpr Field kPreset{"preset", "--preset", "Preset", kIntMin, kIntMax, Availability::Any};
inline constexpr Field kFilter{"filter", "--filter", "Filter", 0, 8, Availability::Marden};
inline constexpr Field kExtTrigMode{
    "ext_trig_mode", "--ext-trig-mode", "External trigger mode", 0, 2, Availability::Marden};
inline constexpr Field kTriggerOut{"trigger_out",        "",  "Trigger output", 0, 1,
                                   Availability::Marden, true};
inline constexpr Field kFirstTrigPosition{
    "first_trig_position", "--first", "First trigger position", kIntMin, kIntMax,
    Availability::Marden};
inline constexpr Field kTrigDistance{"trig_distance", "--distance",        "Trigger distance", 0,
                                     0xFFFFFF,        Availability::Marden};
inline constexpr Field kDistanceSelector{"distance_selector", "--selector", "Distance mode", 0, 1,
                                         Availability::Marden};
inline constexpr Field kExtSignal{"ext_signal",        "SIGNAL", "External signal", 0, 1,
                                  Availability::Marden};
inline constexpr Field kIndexLatchEnable{"index_latch_enable",           "",  "Index latch", 0, 1,
                                         Availability::VorellIndexLatch, true};
}  // namespace field

// What each code of a field means where the module defines one, code k at
// index k (the counting modes, external-trigger modes, distance modes,
// external signal selections, filter levels); empty for plain numbers.
// These are the words of the operator page's lists and of help texts.
std::span<const std::string_view> code_meanings(const Field &field);

// The whole table, in the order above (kXorVorell after kXor).
std::span<const Field *const> all_fields();

// The inversion field of a generation.
const Field &xor_field(Generation generation);

// "an integer from 0 to 7", "0 or 1".
std::string allowed_values(const Field &field);
// Whether a module of this generation and firmware level has the field.
bool available_on(const Field &field, Generation generation, int firmware);
// Where a field exists, for messages: "Marden only", "Vorell from firmware 4".
std::string_view availability_text(const Field &field);

// A value to check: the text of a command-line argument, or a JSON value.
class FieldInput {
 public:
  FieldInput(std::string_view text) : input_(std::string(text)) {}  // NOLINT
  FieldInput(const char *text) : input_(std::string(text)) {}       // NOLINT
  FieldInput(const std::string &text) : input_(text) {}             // NOLINT
  FieldInput(const nlohmann::json &value) : input_(value) {}        // NOLINT
  FieldInput(int number) : input_(nlohmann::json(number)) {}        // NOLINT
  FieldInput(long long number) : input_(nlohmann::json(number)) {}  // NOLINT

  const std::variant<std::string, nlohmann::json> &input() const { return input_; }

 private:
  std::variant<std::string, nlohmann::json> input_;
};

// A value as messages show it: a text in double quotes, a JSON scalar as
// JSON (ASCII only), an array or object as [...] or {...} ([] or {} when
// empty); cut after 64 characters.
std::string shown_value(const FieldInput &input);

// Checks a value against a field. A text must be a whole decimal number (a
// leading + is allowed); a JSON value must be an integer (or, for an on/off
// field, true or false). The label names the value in the message; the
// field's key when empty. The value shown is cut after 64 characters.
Checked<int> check(const Field &field, const FieldInput &input, std::string_view label = {});
// "<label> is required: <allowed values>".
std::string required_message(const Field &field, std::string_view label = {});

// One function per field.
Checked<int> check_slot(const FieldInput &input, std::string_view label = {});
Checked<int> check_channel(const FieldInput &input, std::string_view label = {});
Checked<int> check_mode(const FieldInput &input, std::string_view label = {});
// 0 to 7: what a Marden takes (a Vorell refuses more than 1).
Checked<int> check_xor(const FieldInput &input, std::string_view label = {});
// What the given generation takes.
Checked<int> check_xor(Generation generation, const FieldInput &input, std::string_view label = {});
Checked<int> check_preset(const FieldInput &input, std::string_view label = {});
Checked<int> check_filter(const FieldInput &input, std::string_view label = {});
Checked<int> check_ext_trig_mode(const FieldInput &input, std::string_view label = {});
Checked<int> check_trigger_out(const FieldInput &input, std::string_view label = {});
Checked<int> check_first_trig_position(const FieldInput &input, std::string_view label = {});
Checked<int> check_trig_distance(const FieldInput &input, std::string_view label = {});
Checked<int> check_distance_selector(const FieldInput &input, std::string_view label = {});
Checked<int> check_ext_signal(const FieldInput &input, std::string_view label = {});
Checked<int> check_index_latch_enable(const FieldInput &input, std::string_view label = {});

}  // namespace quillon
