// The three functions of the slot I/O service, over the simulated backplane,
// and the simulated service's own diagnostics.
#include <cstdio>
#include <string>

#include "zuksdk/backplane.hpp"
#include "zuksdk/service_diagnostics.h"
#include "zuksdk_uwp.h"

extern "C" {

int _zuk_get_slot_offset(unsigned char slot) {
  return static_cast<int>(zuksdk::Backplane::slot_base(slot));
}

int _zuk_inp(unsigned int address) {
  return zuksdk::Backplane::instance().read(address);
}

void _zuk_outp(unsigned int address, unsigned char value) {
  zuksdk::Backplane::instance().write(address, value);
}

}  // extern "C"

// The simulated service's own diagnostics.
extern "C" {

const char *zuksdk_service_problem(void) {
  const zuksdk::Backplane &backplane = zuksdk::Backplane::instance();
  return backplane.usable() ? nullptr : backplane.problem().c_str();
}

size_t zuksdk_slot_damage(int slot, char *text, size_t size) {
  const std::string damage = zuksdk::Backplane::instance().slot_damage(slot);
  if (damage.empty()) return 0;
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", damage.c_str());
  return damage.size();
}

}  // extern "C"
