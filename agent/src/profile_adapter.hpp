// ---------------------------------------------------------------------------
// MINIMAL ADAPTER until the configuration profiles of module_access/ are
// merged. A profile has the shape of a slot/<n>/config payload:
//   {"ext_signal": S, "channels": [{"channel": C, "mode": M, ...}]}
// Absent or null values are left as they are. Every value is checked by the
// shared field rules.
// ---------------------------------------------------------------------------
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "quillon/module.hpp"

namespace quillon::agent {

// A value of a profile that is not allowed, named by its path
// ("profile.channels[1].mode").
struct ProfileError {
  std::string field;
  std::string message;
};

// Throws ProfileError; checks also what the module's generation has.
void check_profile(const nlohmann::json &profile, const quillon::SlotInfo &module);
// Throws quillon::Refusal.
void apply_profile(const quillon::SlotInfo &module, const nlohmann::json &profile);

}  // namespace quillon::agent
