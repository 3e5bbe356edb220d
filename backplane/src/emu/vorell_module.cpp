// Register map and behaviour: see vorell_module.hpp; the model is ModuleModel.
#include "zuksdk/emu/vorell_module.hpp"

namespace zuksdk::emu {

VorellModule::VorellModule(std::shared_ptr<Clock> clock, std::uint8_t firmware)
    : EmulatedModule(std::move(clock), Generation::Vorell, firmware) {}

std::uint8_t VorellModule::index_latch_register() {
  return with_model([](ModuleModel &m) { return m.index_latch_register(); });
}

std::uint32_t VorellModule::period_count(int ch) {
  check_channel(ch);
  return with_model([&](ModuleModel &m) { return m.period_count(ch); });
}

}  // namespace zuksdk::emu
