#include "default_population.hpp"

namespace zuksdk {

// Until the module emulators exist every slot is empty.
std::array<std::shared_ptr<Device>, kSlotCount> make_default_population() { return {}; }

}  // namespace zuksdk
