// What sits in a slot of the simulated backplane, as the backplane sees it:
// a device that answers byte reads and writes at offsets of its slot window.
// The module emulators and the test register files implement it; the
// backplane (backplane.hpp) routes the bus to it. Nothing here knows which
// backplane a process uses.
#pragma once

#include <cstdint>

#if defined(__GNUC__)
#define ZUKSDK_CXX_API __attribute__((visibility("default")))
#else
#define ZUKSDK_CXX_API
#endif

namespace zuksdk {

// Number of slots that can hold a module, and registers each slot window covers.
inline constexpr int kSlotCount = 8;
inline constexpr unsigned kRegistersPerSlot = 96;

// Calls arrive serialised by the backplane: a device never sees two accesses
// at once, so it needs no lock of its own for them.
class ZUKSDK_CXX_API Device {
 public:
  virtual ~Device();
  virtual std::uint8_t read(std::uint8_t offset) = 0;
  virtual void write(std::uint8_t offset, std::uint8_t value) = 0;
};

}  // namespace zuksdk
