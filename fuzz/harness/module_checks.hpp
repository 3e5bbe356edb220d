// What every target that writes settings checks on the emulated modules:
// the modules of both generations in their slots, the bus writes an input
// made, and the settings a module holds afterwards against the field table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillon/change.hpp"
#include "quillon/module.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/emulated_module.hpp"

namespace fuzzing {

// The service's population on a clock that stands still: a Marden
// (firmware 0x21) in slot 0, a Vorell of firmware level 4 in slot 1 and one
// of level 3 in slot 2; slots 3 to 7 empty. Made afresh for each input and
// taken out again, so that no input sees what the one before it left.
class EmulatedRack {
 public:
  static constexpr int kModules = 3;

  EmulatedRack();
  ~EmulatedRack();
  EmulatedRack(const EmulatedRack &) = delete;
  EmulatedRack &operator=(const EmulatedRack &) = delete;

  // The modules opened as every program but Quillon opens them (attach_slot).
  const std::array<quillon::SlotInfo, kModules> &modules() const { return infos_; }
  // Empty when every module's state lies in its model's range, else which
  // slot does not and why.
  std::string model_problem() const;

 private:
  std::shared_ptr<zuksdk::emu::ManualClock> clock_;
  std::array<std::shared_ptr<zuksdk::emu::EmulatedModule>, kModules> devices_;
  std::array<quillon::SlotInfo, kModules> infos_{};
};

// Counts the register writes on the bus, per slot, while it lives.
class WriteCounter {
 public:
  WriteCounter();
  ~WriteCounter();
  WriteCounter(const WriteCounter &) = delete;
  WriteCounter &operator=(const WriteCounter &) = delete;

  std::size_t total() const;
  // Writes to any slot other than this one.
  std::size_t outside(int slot) const;
  void clear() { writes_.fill(0); }

 private:
  std::array<std::size_t, 9> writes_{};  // index 8: writes that reached no slot
};

// Empty when every setting the slot's module holds (read back through the
// driver's getters) is one the field table allows for the module, and a
// setting the module lacks reads as nothing; else the first that is not.
std::string settings_problem(const quillon::SlotInfo &module);

// Empty when the module holds every setting the change gives, as given.
std::string holds_problem(const quillon::SlotInfo &module, const quillon::SlotChange &change);

// The checks after an accepted change: the change held, the settings in the
// field table, every module in its model's range.
std::string accepted_problem(const EmulatedRack &rack, const quillon::SlotInfo &module,
                             const quillon::SlotChange &change);

}  // namespace fuzzing
