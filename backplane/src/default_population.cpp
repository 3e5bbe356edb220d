// The population the service starts with: see zuksdk/emu/default_population.hpp.
#include "default_population.hpp"

#include <chrono>

#include "zuksdk/emu/default_population.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"

namespace zuksdk {

namespace emu {

namespace {
using namespace std::chrono_literals;

struct Motion {
  std::int64_t speed;                  // counts per second, sign = direction
  std::int64_t counts_per_revolution;  // index every cpr / |speed| seconds
};

// Index every 2 to 4 seconds on every channel, no two channels alike.
constexpr Motion kMardenMotion[kChannelCount] = {{400, 1000}, {-300, 1200}, {1000, 2000}};
constexpr Motion kVorell4Motion[kChannelCount] = {{500, 1000}, {250, 1000}, {-800, 2400}};
constexpr Motion kVorell3Motion[kChannelCount] = {{200, 800}, {-600, 1800}, {1200, 4000}};

void set_in_motion(EmulatedModule &module, const Motion (&motion)[kChannelCount]) {
  for (int ch = 0; ch < kChannelCount; ++ch) {
    module.set_counts_per_revolution(ch, motion[ch].counts_per_revolution);
    module.set_speed(ch, motion[ch].speed);
  }
}
}  // namespace

std::array<std::shared_ptr<Device>, kSlotCount> make_default_modules(
    const std::shared_ptr<Clock> &clock) {
  auto marden = std::make_shared<MardenModule>(clock);
  set_in_motion(*marden, kMardenMotion);
  marden->set_external_trigger_period(0, 2s);
  marden->set_external_trigger_period(1, 3s);

  auto vorell4 = std::make_shared<VorellModule>(clock, 4);
  set_in_motion(*vorell4, kVorell4Motion);

  auto vorell3 = std::make_shared<VorellModule>(clock, 3);
  set_in_motion(*vorell3, kVorell3Motion);

  return {marden, vorell4, vorell3};
}

}  // namespace emu

std::array<std::shared_ptr<Device>, kSlotCount> make_default_population() {
  return emu::make_default_modules(emu::SteadyClock::shared());
}

}  // namespace zuksdk
