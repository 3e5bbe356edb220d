// Configuration profiles: every setting of a slot's three channels and of
// the slot itself as one JSON document, to save a module's configuration and
// bring it back (docs/profiles.md has the format and an example).
//
//   read_profile    the module's settings, through the driver's getters
//   to_text         the JSON document
//   parse_profile   the whole document checked before anything is sent: an
//                   error names the JSON path and the allowed values
//   mismatch        a profile made for the other generation (or for a
//                   firmware with settings this module lacks) is refused,
//                   naming the settings the slot's module lacks
//   apply_profile   every setting sent; apply_warning says beforehand what
//                   applying resets
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/change.hpp"
#include "quillon/fields.hpp"
#include "quillon/module.hpp"

namespace quillon {

// The version this program writes and reads.
inline constexpr int kProfileVersion = 1;

// A slot's settings and the module they were made for. Every setting the
// module has is given (mode, inversion and preset on every module); a
// setting it lacks is empty.
struct Profile : SlotSettings {
  Generation generation = Generation::Marden;  // the module it was made for
  int firmware = 0;

  bool operator==(const Profile &) const = default;
};

// The settings of the module in an opened slot. Throws Refusal when a getter
// the module has is refused, and std::runtime_error when a setting holds
// nothing a profile could bring back (a filter register with no known code).
Profile read_profile(const SlotInfo &info);

// The JSON document, keys in a fixed order; to_text indents it and ends it
// with a line end.
nlohmann::ordered_json to_json(const Profile &profile);
std::string to_text(const Profile &profile);

// Checks the whole document; calls no driver function. An error is one line
// that starts with the JSON path, e.g.
//   channels[1].mode must be an integer from 0 to 3, not 4
// parse_profile reads the text with read_json_input (json_input.hpp) and
// kProfileLimits, as every program reads a profile; neither throws.
Checked<Profile> parse_profile(std::string_view text);
Checked<Profile> profile_from_json(const nlohmann::json &document);

// Why the profile cannot be applied to the module in the slot, or nothing.
// Calls no driver function.
std::optional<std::string> mismatch(const Profile &profile, const SlotInfo &info);

// What applying a profile to this generation changes besides the settings;
// callers show it before they apply.
std::string apply_warning(Generation generation);

// The change that brings the profile's settings back: every setting of
// every channel and of the slot, and the clearing of each latched index
// where the module can (applying a profile starts the latches afresh).
SlotChange profile_change(const Profile &profile);

// Sends every setting of the profile to the module in the slot: its change,
// made with apply_change. Throws std::invalid_argument (with the mismatch)
// before any call when mismatch() is not empty, and Refusal at the first
// refused call (settings sent before it stay sent).
void apply_profile(const Profile &profile, const SlotInfo &info);

}  // namespace quillon
