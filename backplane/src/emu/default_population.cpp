// The population the service starts with: see zuksdk/emu/default_population.hpp.
#include "zuksdk/emu/default_population.hpp"

#include <chrono>

#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace zuksdk::emu {

namespace {
using namespace std::chrono_literals;

struct Motion {
  std::int64_t speed;                  // counts per second, sign = direction
  std::int64_t counts_per_revolution;  // index every cpr / |speed| seconds
};

// Index every 2 to 4 seconds on every channel, no two channels alike.
constexpr Motion kMardenMotion[kChannelCount] = {{400, 1000}, {-300, 1200}, {1000, 2000}};
// Channel 2 turns backwards at 800 counts per second with 2400 counts per revolution, so its index
// comes every 3 seconds.
constexpr Motion kVorell4Motion[kChannelCount] = {{500, 1000}, {250, 1000}, {-800, 2400}};
constexpr Motion kVorell3Motion[kChannelCount] = {{200, 800}, {-600, 1800}, {1200, 4000}};

constexpr Nanoseconds kMardenTriggerPeriods[kTriggerInputs] = {2s, 3s};

// Works for an EmulatedModule and a ModuleModel alike.
template <typename Module>
void set_in_motion(Module &module, const Motion (&motion)[kChannelCount]) {
  for (int ch = 0; ch < kChannelCount; ++ch) {
    module.set_counts_per_revolution(ch, motion[ch].counts_per_revolution);
    module.set_speed(ch, motion[ch].speed);
  }
}

// Needs a module type with external trigger inputs; the periods are indexed by input, not by
// channel.
template <typename Module>
void set_trigger_periods(Module &module) {
  for (int input = 0; input < kTriggerInputs; ++input) {
    module.set_external_trigger_period(input, kMardenTriggerPeriods[input]);
  }
}

// Builds a state by value for callers that need no device or clock. The model works directly on
// the local state, so what it sets is already in the object returned.
ModuleState made_in_motion(Generation generation, std::uint8_t firmware, Nanoseconds now,
                           const Motion (&motion)[kChannelCount]) {
  ModuleState state = ModuleModel::made(generation, firmware, now);
  ModuleModel model(state);
  set_in_motion(model, motion);
  // A Vorell state keeps the zero periods it was made with; the model reads a period of 0 as no
  // pulses.
  if (generation == Generation::Marden) set_trigger_periods(model);
  return state;
}
}  // namespace

// The array index is the slot. All three modules share the given clock, so their time advances
// together.
std::array<std::shared_ptr<Device>, kSlotCount> make_default_modules(
    const std::shared_ptr<Clock> &clock) {
  auto marden = std::make_shared<MardenModule>(clock);
  set_in_motion(*marden, kMardenMotion);
  set_trigger_periods(*marden);

  auto vorell4 = std::make_shared<VorellModule>(clock, 4);
  set_in_motion(*vorell4, kVorell4Motion);

  auto vorell3 = std::make_shared<VorellModule>(clock, 3);
  set_in_motion(*vorell3, kVorell3Motion);

  return {marden, vorell4, vorell3};
}

// Slot order, firmware and motion have to match make_default_modules, or the two forms of the
// population drift apart. Every state starts at the same `now`, so the first trigger pulse on
// input 0 comes at now + 2 s.
std::array<std::optional<ModuleState>, kSlotCount> default_module_states(Nanoseconds now) {
  return {made_in_motion(Generation::Marden, MardenModule::kDefaultFirmware, now, kMardenMotion),
          made_in_motion(Generation::Vorell, 4, now, kVorell4Motion),
          made_in_motion(Generation::Vorell, 3, now, kVorell3Motion)};
}

}  // namespace zuksdk::emu
