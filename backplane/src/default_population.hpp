// The modules the service puts into its slots when it loads.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/module_model.hpp"

namespace zuksdk {

std::array<std::shared_ptr<Device>, kSlotCount> make_default_population();

// The same population as plain module states made at `now`, for a shared
// segment; nothing in an empty slot.
std::array<std::optional<emu::ModuleState>, kSlotCount> default_module_states(emu::Nanoseconds now);

}  // namespace zuksdk
