// The slot device interface: see zuksdk/device.hpp.
#include "zuksdk/device.hpp"

namespace zuksdk {

Device::~Device() = default;

}  // namespace zuksdk
