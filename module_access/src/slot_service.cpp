#include "quillon/slot_service.hpp"

#include <dlfcn.h>

#include <cstddef>

namespace quillon {

namespace {

// The simulated service's diagnostics, found by name in the process: a
// controller's own service has none, and is then taken as usable.
using ProblemFunction = const char *(*)();
using DamageFunction = std::size_t (*)(int, char *, std::size_t);

template <typename Function>
Function service_function(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));  // NOLINT
}

}  // namespace

std::optional<std::string> slot_service_problem() {
  static const auto problem = service_function<ProblemFunction>("zuksdk_service_problem");
  if (problem == nullptr) return std::nullopt;
  const char *text = problem();
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

void require_slot_service() {
  if (std::optional<std::string> problem = slot_service_problem()) {
    throw SlotServiceUnusable(*problem);
  }
}

std::optional<std::string> slot_damage(int slot) {
  static const auto damage = service_function<DamageFunction>("zuksdk_slot_damage");
  if (damage == nullptr) return std::nullopt;
  char text[512] = {};
  if (damage(slot, text, sizeof text) == 0) return std::nullopt;
  return std::string(text);
}

}  // namespace quillon
