#include "quillon/slot_service.hpp"

#include "zuksdk/backplane.hpp"

namespace quillon {

std::optional<std::string> slot_service_problem() {
  const zuksdk::Backplane &backplane = zuksdk::Backplane::instance();
  if (backplane.usable()) return std::nullopt;
  return backplane.problem();
}

void require_slot_service() {
  if (std::optional<std::string> problem = slot_service_problem()) {
    throw SlotServiceUnusable(*problem);
  }
}

std::optional<std::string> slot_damage(int slot) {
  std::string damage = zuksdk::Backplane::instance().slot_damage(slot);
  if (damage.empty()) return std::nullopt;
  return damage;
}

}  // namespace quillon
