// The modules as the agent publishes them: one reading of a slot's three
// channels as JSON, from the shared module access.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "quillon/latch_events.hpp"
#include "quillon/module.hpp"

namespace quillon::agent {

using SlotModule = quillon::SlotInfo;

// attach_slot (nothing the module holds is changed; a Marden not set up
// since it powered up is set up), with a refusal other than "no module"
// counted as no module.
std::optional<SlotModule> open_module(int slot);

struct Reading {
  quillon::SlotReading channels;
  std::array<std::optional<quillon::LineLevels>, quillon::kChannelCount> lines;
};

Reading read_module(const SlotModule &module);

// The "channels" array of a state message.
nlohmann::json reading_json(const Reading &reading);

// A frequency as JSON: rounded to six significant digits, the precision the
// module's single-precision value carries (149.99992 Hz is written 150, a
// stopped encoder's 0.023283064 Hz 0.0232831); "inf" when no period was
// counted yet.
nlohmann::json frequency_json(float hertz);

}  // namespace quillon::agent
