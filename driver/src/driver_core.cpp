// Slot bookkeeping, module detection and the version queries.
#include "driver_core.hpp"

#include <cstring>

namespace zuk {

// Static storage shared by all threads of the process. Each slot starts as Unknown, which the
// is_marden() tests treat like a Vorell when they pick registers and shifts.
SlotEntry SlotTable[kSlotCount];

namespace {
constexpr short kLibVersion = 0x3100;  // 3.1.0.0, one hex digit per part
constexpr char kLibDate[] = "Oct 15 2021";
}  // namespace

}  // namespace zuk

using namespace zuk;

extern "C" {

int zuk_Vorell_Init(int slot) {
  if (!valid_slot(slot)) return Rejected;
  lookup_base(slot);
  // Checked before the entry is touched, so an empty slot, which reads 0xFF, keeps its recorded
  // generation and gets no writes.
  if (in(slot, reg::kModuleId) != reg::kModuleIdValue) return Failed;
  SlotEntry &entry = slot_entry(slot);
  // Any value other than 1 counts as a Vorell, since the module id has already matched.
  if (in(slot, reg::kGenerationId) == reg::kGenerationMarden) {
    entry.variant.store(ModuleVariant::Marden, std::memory_order_relaxed);
    out(slot, reg::kMardenSetup, reg::kMardenSetupValue);
    out(slot, reg::kDistanceSelector, 0);  // every channel's distance selector back to 0
  } else {
    entry.variant.store(ModuleVariant::Vorell, std::memory_order_relaxed);
  }
  return Ok;
}

// Follows the detection steps of zuk_Vorell_Init but only reads, so it can run on a module in use
// without disturbing its distance selectors.
int zuk_DetectModule(int slot, int *set_up) {
  if (!valid_slot(slot) || set_up == nullptr) return Rejected;
  lookup_base(slot);
  if (in(slot, reg::kModuleId) != reg::kModuleIdValue) return Failed;
  SlotEntry &entry = slot_entry(slot);
  if (in(slot, reg::kGenerationId) == reg::kGenerationMarden) {
    entry.variant.store(ModuleVariant::Marden, std::memory_order_relaxed);
    *set_up = in(slot, reg::kMardenSetup) == reg::kMardenSetupValue ? 1 : 0;
  } else {
    entry.variant.store(ModuleVariant::Vorell, std::memory_order_relaxed);
    *set_up = -1;  // no register of a Vorell tells
  }
  return Ok;
}

short zuk_Vorell_GetFirmwareVersion(int slot) {
  if (!valid_slot(slot)) return Rejected;
  lookup_base(slot);
  // The byte widens to 0 to 255, so a firmware level never collides with the negative Rejected.
  return in(slot, is_marden(slot) ? reg::kMardenFirmware : reg::kVorellFirmware);
}

short zuk_Vorell_GetLibVersion(void) {
  return kLibVersion;
}

void zuk_Vorell_GetLibDate(char *date) {
  if (date == nullptr) return;
  std::memcpy(date, kLibDate, sizeof kLibDate);
}

}  // extern "C"
