// The modules the slot I/O service starts with, so that a program run
// without hardware shows something alive:
//
//   slot 0    Marden (firmware 0x21)
//   slot 1    Vorell, firmware level 4
//   slot 2    Vorell, firmware level 3
//   slots 3-7 empty
//
// Every channel turns at its own modest speed (200 to 1200 counts per
// second, some backwards) and passes its index mark every 2 to 4 seconds;
// the Marden's two external trigger inputs pulse every 2 and 3 seconds, so
// its latches fill while an operator watches.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "zuksdk/device.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/module_model.hpp"

namespace zuksdk::emu {

// The default population as devices on the given clock (null: the steady
// clock), for a private backplane. The service uses the steady clock; tests
// build the same population on a ManualClock and install it slot by slot.
ZUKSDK_CXX_API std::array<std::shared_ptr<Device>, kSlotCount> make_default_modules(
    const std::shared_ptr<Clock> &clock = nullptr);

// The same population as plain module states made at `now`, for a shared
// backplane's segment; nothing in an empty slot.
ZUKSDK_CXX_API std::array<std::optional<ModuleState>, kSlotCount> default_module_states(
    Nanoseconds now);

}  // namespace zuksdk::emu
