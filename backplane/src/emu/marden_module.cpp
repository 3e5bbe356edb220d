// Register map and behaviour: see marden_module.hpp; the model is ModuleModel.
#include "zuksdk/emu/marden_module.hpp"

#include <stdexcept>

namespace zuksdk::emu {

namespace {
// The model indexes its trigger inputs without a check, so a bad number has to be stopped here.
void check_input(int input) {
  if (input < 0 || input >= kTriggerInputs) throw std::out_of_range("trigger input must be 0 or 1");
}
}  // namespace

MardenModule::MardenModule(std::shared_ptr<Clock> clock, std::uint8_t firmware)
    : EmulatedModule(std::move(clock), Generation::Marden, firmware) {}

// A valid input that is not the selected one is accepted but captures nothing.
void MardenModule::fire_external_trigger(int input) {
  check_input(input);
  with_model([&](ModuleModel &m) { m.fire_external_trigger(input); });
}

// A period of zero or less stops the pulses. Otherwise the first one comes a full period after the
// model's current time.
void MardenModule::set_external_trigger_period(int input, Nanoseconds period) {
  check_input(input);
  with_model([&](ModuleModel &m) { m.set_external_trigger_period(input, period); });
}

// Reads the live value and leaves alone the snapshot that the bus registers serve.
std::int32_t MardenModule::next_position(int ch) {
  check_channel(ch);
  return with_model([&](ModuleModel &m) { return m.next_position(ch); });
}

std::int32_t MardenModule::index_latched_position(int ch) {
  check_channel(ch);
  return with_model([&](ModuleModel &m) { return m.index_latched_position(ch); });
}

// Returns the capture itself, which the bus sees only after a write of 0 to the latch's first
// byte.
std::int32_t MardenModule::external_trigger_capture(int ch) {
  check_channel(ch);
  return with_model([&](ModuleModel &m) { return m.external_trigger_capture(ch); });
}

std::uint64_t MardenModule::trigger_output_pulses(int ch) {
  check_channel(ch);
  return with_model([&](ModuleModel &m) { return m.trigger_output_pulses(ch); });
}

}  // namespace zuksdk::emu
