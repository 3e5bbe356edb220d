// ---------------------------------------------------------------------------
// MINIMAL ADAPTER: the field rules and configuration profiles that quillon-cli
// and the agent are to share from module_access/. Replaced by that library
// once it is merged; keep the interface small.
// ---------------------------------------------------------------------------
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "slot_access.hpp"

namespace quillon::agent {

struct FieldError {
  std::string field;
  std::string message;
};

// A whole-number field and the values it may take.
struct FieldRule {
  const char *name;
  long long min;
  long long max;
  // "0 or 1", "an integer from 0 to 3"
  std::string allowed() const;
  // The value of a decimal text, or an error naming the field.
  std::variant<int, FieldError> check(const std::string &text) const;
};

namespace rules {
const FieldRule &channel();
const FieldRule &mode();
const FieldRule &xor_value();
const FieldRule &preset();
const FieldRule &filter();
const FieldRule &ext_trig_mode();
const FieldRule &first();
const FieldRule &distance();
const FieldRule &selector();
const FieldRule &signal();
}  // namespace rules

// A profile has the shape of a slot/<n>/config payload: {"ext_signal": S,
// "channels": [{"channel": C, "mode": ..., ...}]}; null or absent values are
// left as they are. Throws FieldError.
void check_profile(const nlohmann::json &profile);
// Throws Refusal.
void apply_profile(const SlotModule &module, const nlohmann::json &profile);

}  // namespace quillon::agent
