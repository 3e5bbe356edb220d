// The modules as the agent publishes them: one reading of a slot's three
// channels and its settings as JSON, from the shared module access.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "quillon/module.hpp"

namespace quillon::agent {

using SlotModule = quillon::SlotInfo;

// open_slot, with a refusal other than "no module" counted as no module.
std::optional<SlotModule> open_module(int slot);

struct Reading {
  std::array<quillon::ChannelReading, 3> channels;
  std::array<std::optional<quillon::LineLevels>, 3> lines;
};

Reading read_module(const SlotModule &module);

// The "channels" array of a state message.
nlohmann::json reading_json(const Reading &reading);

// The slot's settings, as read back from the module: the payload of
// slot/<n>/config without its time. Also the shape of a profile.
nlohmann::json settings_json(const SlotModule &module);

}  // namespace quillon::agent
