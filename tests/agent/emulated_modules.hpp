// The emulated modules most of the agent's tests run on.
#pragma once

#include <memory>

#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace quillon::agent::test_support {

// Slot 0 a Marden, slot 1 a Vorell of firmware level 4, on a clock that moves
// only when the test says so; the other slots empty. The default modules
// come back when the test ends.
struct Modules {
  std::shared_ptr<zuksdk::emu::ManualClock> clock = std::make_shared<zuksdk::emu::ManualClock>();
  std::shared_ptr<zuksdk::emu::MardenModule> marden =
      std::make_shared<zuksdk::emu::MardenModule>(clock);
  std::shared_ptr<zuksdk::emu::VorellModule> vorell =
      std::make_shared<zuksdk::emu::VorellModule>(clock, 4);
  Modules() {
    zuksdk::Backplane::instance().clear();
    zuksdk::Backplane::instance().install(0, marden);
    zuksdk::Backplane::instance().install(1, vorell);
  }
  ~Modules() {
    zuksdk::Backplane::instance().clear();
    zuksdk::Backplane::instance().install_default_population();
  }
  Modules(const Modules &) = delete;
  Modules &operator=(const Modules &) = delete;
};

}  // namespace quillon::agent::test_support
