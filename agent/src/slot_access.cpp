#include "slot_access.hpp"

#include <cmath>

#include "zuk_Vorell_UWP_x64.h"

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

template <typename T>
nlohmann::json got(int code, T value) {
  if (code != ZUK_OK) return nullptr;
  return static_cast<long long>(value);
}

}  // namespace

const char *generation_name(Generation generation) {
  return generation == Generation::Marden ? "Marden" : "Vorell";
}

std::optional<SlotModule> open_module(int slot) {
  if (zuk_Vorell_Init(slot) != ZUK_OK) return std::nullopt;
  // Only a Marden has the external signal selection.
  unsigned char signal = 0;
  const Generation generation =
      zuk_Vorell_GetExSignal(slot, &signal) == ZUK_OK ? Generation::Marden : Generation::Vorell;
  const short firmware = zuk_Vorell_GetFirmwareVersion(slot);
  if (firmware < 0) return std::nullopt;
  return SlotModule{slot, generation, firmware};
}

bool still_answers(const SlotModule &module) {
  return zuk_Vorell_GetFirmwareVersion(module.slot) == module.firmware;
}

Reading read_module(const SlotModule &module) {
  Reading reading;
  const int slot = module.slot;
  const bool marden = module.generation == Generation::Marden;
  for (int ch = 0; ch < 3; ++ch) {
    ChannelReading &channel = reading[static_cast<std::size_t>(ch)];
    int position = 0;
    const int status = zuk_Vorell_Read32BitEncoder(slot, ch, &position);
    channel.position = position;
    channel.lines_ok = zuk_Vorell_GetLineStatus(slot, ch, &channel.lines[0], &channel.lines[1],
                                                &channel.lines[2]) == ZUK_OK;
    if (marden) {
      int value = 0;
      if (zuk_Vorell_ReadIndexLatchedPosition(slot, ch, &value) == ZUK_OK)
        channel.index_latched = value;
      if (zuk_Vorell_ReadExTrigLatchedPosition(slot, ch, &value) == ZUK_OK)
        channel.ex_trig_latched = value;
      if (zuk_Vorell_ReadNextPosition(slot, ch, &value) == ZUK_OK) channel.next_position = value;
    } else {
      float frequency = 0;
      if (module.firmware >= 3 && zuk_Vorell_ReadFreq(slot, ch, &frequency) == ZUK_OK) {
        channel.frequency = frequency;
      }
      if (module.firmware >= 4 && status >= 0) {
        // The position read reports the index-latch status on these.
        channel.latch_enabled = status & 1;
        channel.latched = (status >> 1) & 1;
      }
    }
  }
  return reading;
}

nlohmann::json reading_json(const Reading &reading) {
  nlohmann::json channels = nlohmann::json::array();
  for (std::size_t ch = 0; ch < reading.size(); ++ch) {
    const ChannelReading &c = reading[ch];
    nlohmann::json line = nullptr;
    channels.push_back({
        {"channel", ch},
        {"position", c.position},
        {"line_a", c.lines_ok ? nlohmann::json(c.lines[0]) : line},
        {"line_b", c.lines_ok ? nlohmann::json(c.lines[1]) : line},
        {"line_z", c.lines_ok ? nlohmann::json(c.lines[2]) : line},
        {"index_latched_position", optional_json(c.index_latched)},
        {"ext_trig_latched_position", optional_json(c.ex_trig_latched)},
        {"next_position", optional_json(c.next_position)},
        {"frequency_hz", optional_json(c.frequency)},
        {"latched", optional_json(c.latched)},
        {"latch_enabled", optional_json(c.latch_enabled)},
    });
  }
  return channels;
}

nlohmann::json settings_json(const SlotModule &module) {
  const int slot = module.slot;
  nlohmann::json channels = nlohmann::json::array();
  for (int ch = 0; ch < 3; ++ch) {
    int mode = 0;
    int inversion = 0;
    int preset = 0;
    int level = -1;
    unsigned char trig_mode = 0;
    unsigned char enable = 0;
    int first = 0;
    int selector = 0;
    int distance = 0;
    const int mode_rc = zuk_Vorell_GetMode(slot, ch, &mode);
    const int xor_rc = zuk_Vorell_GetXOR(slot, ch, &inversion);
    const int preset_rc = zuk_Vorell_GetPresetValue(slot, ch, &preset);
    const int level_rc = zuk_Vorell_GetLowPassFilter(slot, ch, &level);
    const int trig_rc = zuk_Vorell_GetExTrigMode(slot, ch, &trig_mode);
    const int enable_rc = zuk_Vorell_GetTriggerOutConfig(slot, ch, &enable);
    const int first_rc = zuk_Vorell_GetFirstTrigPosition(slot, ch, &first);
    const int distance_rc = zuk_Vorell_GetTrigDistance(slot, ch, &selector, &distance);
    channels.push_back({
        {"channel", ch},
        {"mode", got(mode_rc, mode)},
        {"xor", got(xor_rc, inversion)},
        {"preset", got(preset_rc, preset)},
        {"filter", level < 0 ? nlohmann::json(nullptr) : got(level_rc, level)},
        {"ext_trig_mode", got(trig_rc, trig_mode)},
        {"trigger_out", got(enable_rc, enable)},
        {"first_trig_position", got(first_rc, first)},
        {"trig_distance", got(distance_rc, distance)},
        {"distance_selector", got(distance_rc, selector)},
    });
  }
  unsigned char signal = 0;
  const int signal_rc = zuk_Vorell_GetExSignal(slot, &signal);
  return {{"slot", slot}, {"ext_signal", got(signal_rc, signal)}, {"channels", channels}};
}

}  // namespace quillon::agent
