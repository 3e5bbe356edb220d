/*
 * Turns a slot's module into JSON: open_module() finds it, read_module() collects the values and
 * line levels of its channels, and reading_json() writes them as an array. An absent value becomes
 * null rather than a missing key, so the channel objects all have the same shape. No state is kept
 * between calls.
 */
#include "slot_access.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quillon::agent {

namespace {

nlohmann::json optional_json(const std::optional<int> &value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

nlohmann::json frequency_json(float hertz) {
  if (std::isinf(hertz)) return "inf";  // as quillon-cli writes it
  if (std::isnan(hertz)) return nullptr;
  char text[32];
  // Printing and parsing back does the rounding: 1234567 is printed as "1.23457e+06" and read as
  // 1234570.
  std::snprintf(text, sizeof text, "%.6g", static_cast<double>(hertz));
  const double rounded = std::strtod(text, nullptr);
  // Whole numbers as integers: 150, not 150.0.
  if (std::fabs(rounded) < 1e15 && rounded == std::trunc(rounded)) {
    // The limit of 1e15 keeps this cast within long long; a larger whole number such as 1e20 stays
    // a double.
    return static_cast<long long>(rounded);
  }
  return rounded;
}

std::optional<SlotModule> open_module(int slot) {
  try {
    // Only a Refusal means no module; another exception goes on to the caller.
    return quillon::attach_slot(slot);
  } catch (const quillon::Refusal &) {
    return std::nullopt;
  }
}

Reading read_module(const SlotModule &module) {
  Reading reading;
  for (int ch = 0; ch < quillon::kChannelCount; ++ch) {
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
        {"frequency_hz", c.frequency_hz ? frequency_json(*c.frequency_hz) : nullptr},
        {"latched", optional_json(c.latched)},
        {"latch_enabled", optional_json(c.latch_enabled)},
    });
  }
  return channels;
}

}  // namespace quillon::agent
