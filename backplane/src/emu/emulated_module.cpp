/*
 * Joins one module state to a clock and exposes it as register accesses and control calls. Each
 * call that touches the state passes a lambda to with_model, which supplies the ModuleModel to run
 * it on, so the behaviour itself stays in the model. Channel numbers are checked here first and
 * throw std::out_of_range.
 */
#include "zuksdk/emu/emulated_module.hpp"

#include <stdexcept>

namespace zuksdk::emu {

// A null clock falls back to the shared steady clock. Members are initialised in declaration
// order, so clock_ has to be declared before state_, whose start time is read from it.
EmulatedModule::EmulatedModule(std::shared_ptr<Clock> clock, Generation generation,
                               std::uint8_t firmware)
    : clock_(clock ? std::move(clock) : SteadyClock::shared()),
      firmware_(firmware),
      state_(ModuleModel::made(generation, firmware, clock_->now())) {}

EmulatedModule::~EmulatedModule() = default;

void EmulatedModule::check_channel(int ch) {
  if (ch < 0 || ch >= kChannelCount) throw std::out_of_range("channel must be 0, 1 or 2");
}

std::uint8_t EmulatedModule::read(std::uint8_t offset) {
  return with_model([&](ModuleModel &m) { return m.read(offset); });
}

void EmulatedModule::write(std::uint8_t offset, std::uint8_t value) {
  with_model([&](ModuleModel &m) { m.write(offset, value); });
}

void EmulatedModule::set_speed(int ch, std::int64_t counts_per_second) {
  check_channel(ch);
  with_model([&](ModuleModel &m) { m.set_speed(ch, counts_per_second); });
}

void EmulatedModule::set_position(int ch, std::int64_t position) {
  check_channel(ch);
  with_model([&](ModuleModel &m) { m.set_position(ch, position); });
}

// The channel states are gathered in the same with_model call as the steering, so they describe
// the result of this very steering.
std::array<ChannelState, kChannelCount> EmulatedModule::steer(const Steering &steering) {
  return with_model([&](ModuleModel &m) {
    m.steer(steering);
    std::array<ChannelState, kChannelCount> after{};
    for (int ch = 0; ch < kChannelCount; ++ch)
      after[static_cast<std::size_t>(ch)] = m.channel_state(ch);
    return after;
  });
}

void EmulatedModule::turn_by(int ch, std::int64_t counts) {
  check_channel(ch);
  with_model([&](ModuleModel &m) { m.turn_by(ch, counts); });
}

void EmulatedModule::set_counts_per_revolution(int ch, std::int64_t counts) {
  check_channel(ch);
  with_model([&](ModuleModel &m) { m.set_counts_per_revolution(ch, counts); });
}

void EmulatedModule::fire_index_pulse(int ch) {
  check_channel(ch);
  with_model([&](ModuleModel &m) { m.fire_index_pulse(ch); });
}

// Modules that share the manual clock all see the step. The state is not touched here.
void EmulatedModule::advance_clock(Nanoseconds by) {
  auto *manual = dynamic_cast<ManualClock *>(clock_.get());
  if (manual == nullptr) throw std::logic_error("the module does not run on a manual clock");
  manual->advance(by);
}

void EmulatedModule::power_up_reset() {
  with_model([](ModuleModel &m) { m.power_up_reset(); });
}

ChannelState EmulatedModule::channel_state(int ch) {
  check_channel(ch);
  return with_model([&](ModuleModel &m) { return m.channel_state(ch); });
}

// Copies the state inside with_model, like the other accesses, instead of reading state_ directly.
ModuleState EmulatedModule::state() {
  return with_model([this](ModuleModel &) { return state_; });
}

}  // namespace zuksdk::emu
