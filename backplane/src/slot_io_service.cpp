// The three functions of the slot I/O service, over the simulated backplane.
#include "zuksdk/backplane.hpp"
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
