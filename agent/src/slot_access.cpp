#include "slot_access.hpp"

#include <cmath>

namespace quillon::agent {

namespace {

template <typename T>
nlohmann::json optional_json(const std::optional<T> &value) {
  if (!value) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isinf(*value)) return "inf";  // as quillon-cli writes it
  }
  return *value;
}

}  // namespace

std::optional<SlotModule> open_module(int slot) {
  try {
    return quillon::open_slot(slot);
  } catch (const quillon::Refusal &) {
    return std::nullopt;
  }
}

Reading read_module(const SlotModule &module) {
  Reading reading;
  for (int ch = 0; ch < 3; ++ch) {
    const auto index = static_cast<std::size_t>(ch);
    reading.channels[index] = quillon::read_channel(module.slot, ch);
    reading.lines[index] = quillon::read_lines(module.slot, ch);
  }
  return reading;
}

nlohmann::json reading_json(const Reading &reading) {
  nlohmann::json channels = nlohmann::json::array();
  for (std::size_t ch = 0; ch < reading.channels.size(); ++ch) {
    const quillon::ChannelReading &c = reading.channels[ch];
    const auto &lines = reading.lines[ch];
    channels.push_back({
        {"channel", ch},
        {"position", c.position},
        {"line_a", lines ? nlohmann::json(lines->a) : nlohmann::json(nullptr)},
        {"line_b", lines ? nlohmann::json(lines->b) : nlohmann::json(nullptr)},
        {"line_z", lines ? nlohmann::json(lines->z) : nlohmann::json(nullptr)},
        {"index_latched_position", optional_json(c.index_latched_position)},
        {"ext_trig_latched_position", optional_json(c.ext_trig_latched_position)},
        {"next_position", optional_json(c.next_position)},
        {"frequency_hz", optional_json(c.frequency_hz)},
        {"latched", optional_json(c.latched)},
        {"latch_enabled", optional_json(c.latch_enabled)},
    });
  }
  return channels;
}

nlohmann::json settings_json(const SlotModule &module) {
  nlohmann::json channels = nlohmann::json::array();
  for (int ch = 0; ch < 3; ++ch) {
    const quillon::ChannelSettings s = quillon::channel_settings(module.slot, ch);
    channels.push_back({
        {"channel", ch},
        {"mode", optional_json(s.mode)},
        {"xor", optional_json(s.xor_value)},
        {"preset", optional_json(s.preset)},
        {"filter", optional_json(s.filter)},
        {"ext_trig_mode", optional_json(s.ext_trig_mode)},
        {"trigger_out", optional_json(s.trigger_out)},
        {"first_trig_position", optional_json(s.first_trig_position)},
        {"trig_distance", optional_json(s.trig_distance)},
        {"distance_selector", optional_json(s.distance_selector)},
        {"index_latch_enable", optional_json(s.index_latch_enable)},
    });
  }
  return {{"slot", module.slot},
          {"ext_signal", optional_json(quillon::ext_signal(module.slot))},
          {"channels", channels}};
}

}  // namespace quillon::agent
