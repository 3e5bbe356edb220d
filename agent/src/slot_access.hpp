// The modules as the agent reads them, through the driver's public functions
// only: what a slot holds, one reading of its three channels, its settings as
// JSON, and whether it still answers.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillon::agent {

enum class Generation { Vorell, Marden };

struct SlotModule {
  int slot = 0;
  Generation generation = Generation::Vorell;
  int firmware = 0;
};

const char *generation_name(Generation generation);

// A driver call that was refused.
struct Refusal {
  std::string call;  // e.g. "zuk_Vorell_SetMode(slot 0, channel 1, mode 2)"
  int code;
};

// Init, then the generation and firmware; nothing when no module answers.
std::optional<SlotModule> open_module(int slot);

// True while the module still answers as it did at open_module: its
// firmware register reads what it read then (an empty slot reads 0xff).
bool still_answers(const SlotModule &module);

struct ChannelReading {
  std::int32_t position = 0;
  std::array<int, 3> lines{};  // A, B, Z
  bool lines_ok = false;
  std::optional<std::int32_t> index_latched;
  std::optional<std::int32_t> ex_trig_latched;
  std::optional<std::int32_t> next_position;
  std::optional<float> frequency;
  std::optional<int> latched;        // Vorell index-latch flag
  std::optional<int> latch_enabled;  // Vorell index-latch enable
};
using Reading = std::array<ChannelReading, 3>;

// Every reading of the three channels that the module's generation offers;
// the others stay empty (null in JSON).
Reading read_module(const SlotModule &module);

// The "channels" array of a state message.
nlohmann::json reading_json(const Reading &reading);

// Settings of the three channels and the slot's external signal, as read
// back from the module: the payload of slot/<n>/config without time.
nlohmann::json settings_json(const SlotModule &module);

}  // namespace quillon::agent
