// The modules the service puts into its slots when it loads.
#pragma once

#include <array>
#include <memory>

#include "zuksdk/backplane.hpp"

namespace zuksdk {

std::array<std::shared_ptr<Device>, kSlotCount> make_default_population();

}  // namespace zuksdk
