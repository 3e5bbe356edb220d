// Every value a program may send to a module, in one table: its name, the
// values it may take, what its codes mean, which modules have it and where
// the settings types hold it. quillon-cli's options and columns, the
// agent's JSON keys and Sparkplug B metrics, profiles, Quillon's labels and
// lists and Live's CSV columns are all made from these rows, so that one
// setting has one name and one value gets the same answer and the same
// message everywhere.
//
// A check returns the value, or one line that names the value (by the label
// the caller passes: "--mode", "mode", "channels[1].mode") and the values it
// may take:
//   --mode must be an integer from 0 to 3, not "4"
//   channels[1].filter must be an integer from 0 to 8, not "two"
//   trig_distance is required: an integer from 0 to 16777215
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// The command of quillon-cli and the operation of quillon-agent's JSON
// commands that carries a setting.
enum class SettingGroup {
  None,     // not a setting: an address (slot, channel) or another value
  Counter,  // set: the channel's counting settings
  Trigger,  // trigger: the channel's trigger output (Marden)
  Slot,     // ext-signal: the slot's own setting (Marden)
};

// One field: a value a program may send or show, and the integers it may
// take. A setting of the module is a row of the field table below; every
// program's names, checks, columns, options, keys and metrics for it are
// made from its row.
struct Field {
  // The one name of the field wherever a program writes or reads it as
  // text: JSON keys (commands, replies, profiles), CSV headers and output
  // columns. The command-line option is the same words with dashes
  // (option_name).
  std::string_view key{};
  std::string_view title{};  // the operator's words: labels, tool tips, messages
  std::string_view unit{};   // "counts", or empty
  long long min = 0;
  long long max = 0;
  Feature feature = Feature::Counter;  // which modules have it
  bool on_off = false;  // 0 or 1 for off and on: JSON true and false, and on/off words too
  // What each code means, code k at index k; empty for plain numbers.
  std::span<const std::string_view> meanings{};
  // Where a setting is held: a channel's, or the slot's. Null for a value
  // that is not a setting.
  std::optional<int> ChannelSettings::*channel_member = nullptr;
  std::optional<int> SlotWideSettings::*slot_member = nullptr;
  SettingGroup group = SettingGroup::None;
  // The Sparkplug B metric's name under "Settings/".
  std::string_view metric{};
};

namespace field {
inline constexpr long long kIntMin = -2147483648LL;
inline constexpr long long kIntMax = 2147483647LL;

// What the modules do with each code (the emulated modules do the same).
inline constexpr std::array<std::string_view, 4> kModeMeanings{
    "quadrature, 4 counts per cycle", "quadrature, 1 count per cycle",
    "quadrature, 2 counts per cycle", "pulse count (rising edges of A)"};
inline constexpr std::array<std::string_view, 3> kExtTrigModeMeanings{
    "off", "latch at every trigger", "latch at the first trigger only"};
inline constexpr std::array<std::string_view, 2> kDistanceSelectorMeanings{
    "forward: next position + distance", "backward: next position - distance"};
inline constexpr std::array<std::string_view, 2> kExtSignalMeanings{"trigger input 0",
                                                                    "trigger input 1"};
inline constexpr std::array<std::string_view, 2> kOnOffMeanings{"off", "on"};
// A filter level sets one bit of the channel's filter register (level 0
// none); the module defines no time constant or cut-off for them.
inline constexpr std::array<std::string_view, 9> kFilterMeanings{
    "no filter (register code 0x00)",    "filter bit 0 (register code 0x01)",
    "filter bit 1 (register code 0x02)", "filter bit 2 (register code 0x04)",
    "filter bit 3 (register code 0x08)", "filter bit 4 (register code 0x10)",
    "filter bit 5 (register code 0x20)", "filter bit 6 (register code 0x40)",
    "filter bit 7 (register code 0x80)"};

// Addresses.
inline constexpr Field kSlot{.key = "slot", .title = "Slot", .min = 0, .max = kSlotCount - 1};
inline constexpr Field kChannel{
    .key = "channel", .title = "Channel", .min = 0, .max = kChannelCount - 1};

// The settings, in the order every program lists them.
inline constexpr Field kMode{.key = "mode",
                             .title = "Counting mode",
                             .min = 0,
                             .max = 3,
                             .meanings = kModeMeanings,
                             .channel_member = &ChannelSettings::mode,
                             .group = SettingGroup::Counter,
                             .metric = "Counting Mode"};
// The inversion: three bits (A, B, Z) on a Marden, one on a Vorell
// (xor_field gives a generation's row).
inline constexpr Field kXor{.key = "xor",
                            .title = "Inversion",
                            .min = 0,
                            .max = 7,
                            .channel_member = &ChannelSettings::xor_value,
                            .group = SettingGroup::Counter,
                            .metric = "Inversion"};
inline constexpr Field kXorVorell{.key = "xor",
                                  .title = "Inversion",
                                  .min = 0,
                                  .max = 1,
                                  .channel_member = &ChannelSettings::xor_value,
                                  .group = SettingGroup::Counter,
                                  .metric = "Inversion"};
inline constexpr Field kPreset{.key = "preset",
                               .title = "Preset",
                               .unit = "counts",
                               .min = kIntMin,
                               .max = kIntMax,
                               .channel_member = &ChannelSettings::preset,
                               .group = SettingGroup::Counter,
                               .metric = "Preset"};
inline constexpr Field kFilter{.key = "filter",
                               .title = "Filter",
                               .min = 0,
                               .max = 8,
                               .feature = Feature::LowPassFilter,
                               .meanings = kFilterMeanings,
                               .channel_member = &ChannelSettings::filter,
                               .group = SettingGroup::Counter,
                               .metric = "Filter"};
inline constexpr Field kExtTrigMode{.key = "ext_trig_mode",
                                    .title = "External trigger mode",
                                    .min = 0,
                                    .max = 2,
                                    .feature = Feature::ExternalTrigger,
                                    .meanings = kExtTrigModeMeanings,
                                    .channel_member = &ChannelSettings::ext_trig_mode,
                                    .group = SettingGroup::Counter,
                                    .metric = "External Trigger Mode"};
inline constexpr Field kTriggerOut{.key = "trigger_out",
                                   .title = "Trigger output",
                                   .min = 0,
                                   .max = 1,
                                   .feature = Feature::TriggerOutput,
                                   .on_off = true,
                                   .meanings = kOnOffMeanings,
                                   .channel_member = &ChannelSettings::trigger_out,
                                   .group = SettingGroup::Trigger,
                                   .metric = "Trigger Output"};
inline constexpr Field kFirstTrigPosition{.key = "first_trig_position",
                                          .title = "First trigger position",
                                          .unit = "counts",
                                          .min = kIntMin,
                                          .max = kIntMax,
                                          .feature = Feature::TriggerOutput,
                                          .channel_member = &ChannelSettings::first_trig_position,
                                          .group = SettingGroup::Trigger,
                                          .metric = "First Trigger Position"};
inline constexpr Field kTrigDistance{.key = "trig_distance",
                                     .title = "Trigger distance",
                                     .unit = "counts",
                                     .min = 0,
                                     .max = 0xFFFFFF,
                                     .feature = Feature::TriggerOutput,
                                     .channel_member = &ChannelSettings::trig_distance,
                                     .group = SettingGroup::Trigger,
                                     .metric = "Trigger Distance"};
inline constexpr Field kDistanceSelector{.key = "distance_selector",
                                         .title = "Distance mode",
                                         .min = 0,
                                         .max = 1,
                                         .feature = Feature::TriggerOutput,
                                         .meanings = kDistanceSelectorMeanings,
                                         .channel_member = &ChannelSettings::distance_selector,
                                         .group = SettingGroup::Trigger,
                                         .metric = "Distance Selector"};
inline constexpr Field kIndexLatchEnable{.key = "index_latch_enable",
                                         .title = "Index latch",
                                         .min = 0,
                                         .max = 1,
                                         .feature = Feature::IndexLatchEnable,
                                         .on_off = true,
                                         .meanings = kOnOffMeanings,
                                         .channel_member = &ChannelSettings::index_latch_enable,
                                         .group = SettingGroup::Counter,
                                         .metric = "Index Latch Enable"};
inline constexpr Field kExtSignal{.key = "ext_signal",
                                  .title = "External signal",
                                  .min = 0,
                                  .max = 1,
                                  .feature = Feature::ExternalTrigger,
                                  .meanings = kExtSignalMeanings,
                                  .slot_member = &SlotWideSettings::ext_signal,
                                  .group = SettingGroup::Slot,
                                  .metric = "External Signal"};
}  // namespace field

// What each code of a field means (its meanings).
std::span<const std::string_view> code_meanings(const Field &field);

// Every field: the addresses, then the settings in the order above
// (kXorVorell after kXor).
std::span<const Field *const> all_fields();
// Every setting once: the channel's (channel_fields), then the slot's own
// (slot_fields).
std::span<const Field *const> setting_fields();
// The settings of a channel, each once (kXor for the inversion), in the
// order every program lists them: profiles, outputs, columns, metrics.
std::span<const Field *const> channel_fields();
// The settings of the slot itself (the external signal).
std::span<const Field *const> slot_fields();
// The settings a command carries (SettingGroup), in the order above.
std::vector<const Field *> fields_of(SettingGroup group);

// The inversion field of a generation.
const Field &xor_field(Generation generation);
// The row whose range holds for a module of this generation: the inversion
// is as wide as the module's, every other field is the same everywhere.
const Field &field_for(const Field &field, Generation generation);

// The command-line option of a field: its key with dashes ("--ext-trig-mode").
std::string option_name(const Field &field);

// "an integer from 0 to 7", "0 or 1".
std::string allowed_values(const Field &field);
// Whether a module of this generation and firmware level has the field.
bool available_on(const Field &field, Generation generation, int firmware);
// Where a field exists, for messages: "Marden only", "Vorell from firmware 0x04".
std::string availability_text(const Field &field);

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

}  // namespace quillon
