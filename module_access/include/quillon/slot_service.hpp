// What the slot I/O service says about itself, beyond what a module answers:
// whether this process can reach modules at all (a simulated backplane that
// cannot be used is an empty bus, which must not pass for eight empty
// slots), and why a slot that reads as empty does (a damaged slot state).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace quillon {

// Nothing when the service is usable; otherwise one line naming what is
// wrong and, where something does, what makes it usable.
std::optional<std::string> slot_service_problem();

// Thrown by require_slot_service: what() is the problem line.
struct SlotServiceUnusable : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void require_slot_service();

// For a slot that reads as empty because its state is damaged, the line
// naming it and its remedy; nothing for any other slot.
std::optional<std::string> slot_damage(int slot);

}  // namespace quillon
