/*
 * Keeps the ordered tables of settings and checks values against them. kSettings is the one list
 * behind setting_fields, channel_fields, slot_fields and fields_of, and all_fields adds the
 * addresses and the Vorell's inversion row. check reads a value given as text or JSON through
 * number_of, compares it with the field's limits and returns either an int or a sentence made with
 * allowed_values and shown_value. The spans over these tables point at storage that lives as long
 * as the program.
 */
#include "quillon/fields.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "quillon/integer_text.hpp"

namespace quillon {

namespace {

// The settings in the order every program lists them: a channel's, then
// the slot's own.
constexpr std::array<const Field *, 11> kSettings = {
    &field::kMode,
    &field::kXor,
    &field::kPreset,
    &field::kFilter,
    &field::kExtTrigMode,
    &field::kTriggerOut,
    &field::kFirstTrigPosition,
    &field::kTrigDistance,
    &field::kDistanceSelector,
    &field::kIndexLatchEnable,
    &field::kExtSignal,
};
// The split point of kSettings: the first ten belong to a channel, the rest to the slot. A new
// channel setting goes before kExtSignal and raises this count and the array size, since
// check_change reads channel_member for the first part and slot_member for the second.
constexpr std::size_t kChannelSettingCount = 10;

// The addresses, then the settings with the Vorell's inversion after the
// inversion.
std::vector<const Field *> make_table() {
  std::vector<const Field *> table{&field::kSlot, &field::kChannel};
  for (const Field *setting : kSettings) {
    table.push_back(setting);
    if (setting == &field::kXor) table.push_back(&field::kXorVorell);
  }
  return table;
}

constexpr std::size_t kShownMax = 64;

// A text cut to kShownMax bytes without splitting a UTF-8 sequence.
std::string cut(const std::string &text) {
  if (text.size() <= kShownMax) return text;
  // text[end] is the first byte left out. If a three-byte character sits at bytes 63 to 65, byte
  // 64 is a continuation byte, so end steps back to 63 and the whole character goes.
  std::size_t end = kShownMax;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  return text.substr(0, end) + "...";
}

std::optional<long long> number_of(const Field &field, const FieldInput &input) {
  if (const auto *text = std::get_if<std::string>(&input.input())) {
    // Range is checked by the caller, which names the field's own limits.
    const IntegerText number = parse_integer(*text, std::numeric_limits<long long>::min(),
                                             std::numeric_limits<long long>::max());
    // Digits win: "1" is already a number, and only text that is none, such as "on", is tried as a
    // word. A "2" stays the number 2 and is left to the limits.
    if (field.on_off && !number.value) {
      if (const std::optional<bool> on = parse_on_off(*text)) return *on ? 1 : 0;
    }
    return number.value;
  }
  const auto &value = std::get<nlohmann::json>(input.input());
  // Unsigned goes first because is_number_integer is also true for it, and reading
  // 18446744073709551615 as long long would give -1.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
      return std::nullopt;
    }
    return static_cast<long long>(number);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (field.on_off && value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // A JSON float is no integer here, so 2.0 is refused just like 2.5.
  return std::nullopt;
}

std::string_view name_of(const Field &field, std::string_view label) {
  return label.empty() ? field.key : label;
}

}  // namespace

std::string shown_value(const FieldInput &input) {
  if (const auto *text = std::get_if<std::string>(&input.input())) return "\"" + cut(*text) + "\"";
  const auto &value = std::get<nlohmann::json>(input.input());
  // Containers are not written out: they may be large or deeply nested.
  if (value.is_array()) return value.empty() ? "[]" : "[...]";
  if (value.is_object()) return value.empty() ? "{}" : "{...}";
  // ASCII only, with anything that is not valid UTF-8 replaced.
  return cut(value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

std::span<const Field *const> all_fields() {
  static const std::vector<const Field *> table = make_table();
  return table;
}

std::span<const Field *const> setting_fields() {
  return kSettings;
}

std::span<const Field *const> channel_fields() {
  return setting_fields().first(kChannelSettingCount);
}

std::span<const Field *const> slot_fields() {
  return setting_fields().subspan(kChannelSettingCount);
}

std::vector<const Field *> fields_of(SettingGroup group) {
  std::vector<const Field *> fields;
  for (const Field *f : kSettings) {
    if (f->group == group) fields.push_back(f);
  }
  return fields;
}

const Field &xor_field(Generation generation) {
  return generation == Generation::Vorell ? field::kXorVorell : field::kXor;
}

const Field &field_for(const Field &field, Generation generation) {
  // Any other field comes back as the same object, not a copy, which check_value relies on when it
  // compares addresses.
  return field.key == field::kXor.key ? xor_field(generation) : field;
}

std::string option_name(const Field &field) {
  std::string option = "--";
  // A key such as a_b gives "--a-b".
  for (const char c : field.key) option += c == '_' ? '-' : c;
  return option;
}

std::string allowed_values(const Field &field) {
  return integer_range_text(field.min, field.max);
}

bool available_on(const Field &field, Generation generation, int firmware) {
  return has_feature(field.feature, generation, firmware);
}

std::string availability_text(const Field &field) {
  return feature_availability(field.feature);
}

Checked<int> check(const Field &field, const FieldInput &input, std::string_view label) {
  const std::optional<long long> number = number_of(field, input);
  // The limits are compared with the long long, before the cast, so 4294967296 is not first cut
  // down to 0 and then accepted.
  if (!number || *number < field.min || *number > field.max) {
    return Checked<int>::failure(std::string(name_of(field, label)) + " must be " +
                                 allowed_values(field) + ", not " + shown_value(input));
  }
  return static_cast<int>(*number);
}

std::string required_message(const Field &field, std::string_view label) {
  return std::string(name_of(field, label)) + " is required: " + allowed_values(field);
}

}  // namespace quillon

namespace quillon {

std::span<const std::string_view> code_meanings(const Field &field) {
  return field.meanings;
}

}  // namespace quillon
