// ---------------------------------------------------------------------------
// MINIMAL ADAPTER until the shared module presence check of module_access/
// is merged: a module still answers while its firmware register reads what
// it read when the slot was opened (an empty slot reads 0xff).
// ---------------------------------------------------------------------------
#pragma once

#include "quillon/module.hpp"
#include "zuk_Vorell_UWP_x64.h"

namespace quillon::agent {

inline bool module_answers(const quillon::SlotInfo &module) {
  return zuk_Vorell_GetFirmwareVersion(module.slot) == module.firmware;
}

}  // namespace quillon::agent
