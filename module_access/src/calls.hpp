// A driver call as the messages name it, and the check that turns a refusal
// into a Refusal.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "quillon/module.hpp"
#include "zuk_Vorell_UWP_x64.h"

namespace quillon::detail {

using Argument = std::pair<const char *, long long>;

// "zuk_Vorell_SetMode(slot 0, channel 1, mode 2)".
inline std::string call_text(const char *function, std::initializer_list<Argument> arguments) {
  std::string text = std::string("zuk_Vorell_") + function + "(";
  bool first = true;
  for (const auto &[name, value] : arguments) {
    text += (first ? "" : ", ") + std::string(name) + " " + std::to_string(value);
    first = false;
  }
  return text + ")";
}

inline void check(int code, const char *function, std::initializer_list<Argument> arguments) {
  if (code != ZUK_OK) throw Refusal{call_text(function, arguments), code};
}

}  // namespace quillon::detail
