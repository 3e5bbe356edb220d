#include "module.hpp"

#include <initializer_list>
#include <type_traits>
#include <utility>

#include "zuk_Vorell_UWP_x64.h"

namespace quillon::cli {

namespace {

using Argument = std::pair<const char *, long long>;

std::string call_text(const char *function, std::initializer_list<Argument> arguments) {
  std::string text = std::string("zuk_Vorell_") + function + "(";
  bool first = true;
  for (const auto &[name, value] : arguments) {
    text += (first ? "" : ", ") + std::string(name) + " " + std::to_string(value);
    first = false;
  }
  return text + ")";
}

void check(int code, const char *function, std::initializer_list<Argument> arguments) {
  if (code != ZUK_OK) throw Refusal{call_text(function, arguments), code};
}

// A reading that is simply not there when the driver refuses it.
template <typename T>
Value available(int code, T value) {
  if (code != ZUK_OK) return NotAvailable{};
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<float>(value);
  } else {
    return static_cast<long long>(value);
  }
}

}  // namespace

std::string result_name(int code) {
  switch (code) {
    case ZUK_REJECTED:
      return "Rejected";
    case ZUK_FAILED:
      return "Failed";
    default:
      return "result " + std::to_string(code);
  }
}

const char *generation_name(Generation generation) {
  return generation == Generation::Marden ? "Marden" : "Vorell";
}

std::optional<SlotInfo> open_slot(int slot) {
  const int code = zuk_Vorell_Init(slot);
  if (code == ZUK_FAILED) return std::nullopt;
  check(code, "Init", {{"slot", slot}});
  // Only a Marden has the external signal selection: the driver refuses the
  // read on any other module, which tells the generation apart.
  unsigned char signal = 0;
  const Generation generation =
      zuk_Vorell_GetExSignal(slot, &signal) == ZUK_OK ? Generation::Marden : Generation::Vorell;
  const short firmware = zuk_Vorell_GetFirmwareVersion(slot);
  if (firmware < 0) throw Refusal{call_text("GetFirmwareVersion", {{"slot", slot}}), firmware};
  return SlotInfo{slot, generation, firmware};
}

Record slot_record(const SlotInfo &info) {
  return {{"slot", info.slot},
          {"generation", std::string(generation_name(info.generation))},
          {"firmware", info.firmware}};
}

Record read_channel(int slot, int channel) {
  Record record{{"channel", channel}};
  int position = 0;
  const int status = zuk_Vorell_Read32BitEncoder(slot, channel, &position);
  if (status < 0) {
    throw Refusal{call_text("Read32BitEncoder", {{"slot", slot}, {"channel", channel}}), status};
  }
  record.push_back({"position", position});

  // Each call runs before its output is taken: arguments of one call are
  // evaluated in no fixed order.
  int index = 0;
  int code = zuk_Vorell_GetIndex(slot, channel, &index);
  record.push_back({"index", available(code, index)});
  int latched_position = 0;
  code = zuk_Vorell_ReadIndexLatchedPosition(slot, channel, &latched_position);
  record.push_back({"index_latched_position", available(code, latched_position)});
  int trigger_position = 0;
  code = zuk_Vorell_ReadExTrigLatchedPosition(slot, channel, &trigger_position);
  record.push_back({"ext_trig_latched_position", available(code, trigger_position)});
  int next = 0;
  code = zuk_Vorell_ReadNextPosition(slot, channel, &next);
  record.push_back({"next_position", available(code, next)});
  float frequency = 0;
  code = zuk_Vorell_ReadFreq(slot, channel, &frequency);
  record.push_back({"frequency_hz", available(code, frequency)});
  int latched = 0;
  int enabled = 0;
  code = zuk_Vorell_GetIndexLatchStatus(slot, channel, &latched, &enabled);
  record.push_back({"latched", available(code, latched)});
  record.push_back({"latch_enabled", available(code, enabled)});
  return record;
}

Record channel_settings(int slot, int channel) {
  Record record{{"channel", channel}};
  int mode = 0;
  int code = zuk_Vorell_GetMode(slot, channel, &mode);
  record.push_back({"mode", available(code, mode)});
  int inversion = 0;
  code = zuk_Vorell_GetXOR(slot, channel, &inversion);
  record.push_back({"xor", available(code, inversion)});
  int preset = 0;
  code = zuk_Vorell_GetPresetValue(slot, channel, &preset);
  record.push_back({"preset", available(code, preset)});
  // The driver leaves the level alone when the module holds no known code.
  int level = -1;
  code = zuk_Vorell_GetLowPassFilter(slot, channel, &level);
  record.push_back({"filter", level < 0 ? Value{NotAvailable{}} : available(code, level)});
  unsigned char trig_mode = 0;
  code = zuk_Vorell_GetExTrigMode(slot, channel, &trig_mode);
  record.push_back({"ext_trig_mode", available(code, trig_mode)});
  unsigned char enable = 0;
  code = zuk_Vorell_GetTriggerOutConfig(slot, channel, &enable);
  record.push_back({"trigger_out", available(code, enable)});
  int first = 0;
  code = zuk_Vorell_GetFirstTrigPosition(slot, channel, &first);
  record.push_back({"first_trig_position", available(code, first)});
  int selector = 0;
  int distance = 0;
  code = zuk_Vorell_GetTrigDistance(slot, channel, &selector, &distance);
  record.push_back({"trig_distance", available(code, distance)});
  record.push_back({"distance_selector", available(code, selector)});
  return record;
}

Value ext_signal(int slot) {
  unsigned char signal = 0;
  const int code = zuk_Vorell_GetExSignal(slot, &signal);
  return available(code, signal);
}

void set_mode(int slot, int channel, int mode) {
  check(zuk_Vorell_SetMode(slot, channel, mode), "SetMode",
        {{"slot", slot}, {"channel", channel}, {"mode", mode}});
}

void set_xor(int slot, int channel, int value) {
  check(zuk_Vorell_SetXOR(slot, channel, value), "SetXOR",
        {{"slot", slot}, {"channel", channel}, {"value", value}});
}

void set_preset(int slot, int channel, int value) {
  check(zuk_Vorell_SetPresetValue(slot, channel, value), "SetPresetValue",
        {{"slot", slot}, {"channel", channel}, {"value", value}});
}

void set_filter(int slot, int channel, int level) {
  check(zuk_Vorell_SetLowPassFilter(slot, channel, level), "SetLowPassFilter",
        {{"slot", slot}, {"channel", channel}, {"level", level}});
}

void set_ext_trig_mode(int slot, int channel, int mode) {
  check(zuk_Vorell_SetExTrigMode(slot, channel, static_cast<unsigned char>(mode)), "SetExTrigMode",
        {{"slot", slot}, {"channel", channel}, {"mode", mode}});
}

void config_trigger_out(int slot, int channel, bool enable) {
  check(zuk_Vorell_ConfigTriggerOut(slot, channel, enable ? 1 : 0), "ConfigTriggerOut",
        {{"slot", slot}, {"channel", channel}, {"enable", enable ? 1 : 0}});
}

void set_first_trig_position(int slot, int channel, int position) {
  check(zuk_Vorell_SetFirstTrigPosition(slot, channel, position), "SetFirstTrigPosition",
        {{"slot", slot}, {"channel", channel}, {"position", position}});
}

void set_trig_distance(int slot, int channel, std::optional<int> selector,
                       std::optional<int> distance) {
  int current_selector = 0;
  int current_distance = 0;
  if (!selector || !distance) {
    check(zuk_Vorell_GetTrigDistance(slot, channel, &current_selector, &current_distance),
          "GetTrigDistance", {{"slot", slot}, {"channel", channel}});
  }
  const int new_selector = selector.value_or(current_selector);
  const int new_distance = distance.value_or(current_distance);
  check(zuk_Vorell_SetTrigDistance(slot, channel, new_selector, new_distance), "SetTrigDistance",
        {{"slot", slot},
         {"channel", channel},
         {"selector", new_selector},
         {"distance", new_distance}});
}

void set_ext_signal(int slot, int signal) {
  check(zuk_Vorell_SetExSignal(slot, static_cast<unsigned char>(signal)), "SetExSignal",
        {{"slot", slot}, {"signal", signal}});
}

void reset_encoder(int slot, int channel) {
  check(zuk_Vorell_ResetEncoder(slot, channel), "ResetEncoder",
        {{"slot", slot}, {"channel", channel}});
}

void clear_latched_index(int slot, int channel) {
  check(zuk_Vorell_ClearLatchedIndex(slot, channel), "ClearLatchedIndex",
        {{"slot", slot}, {"channel", channel}});
}

void clear_next_position(int slot, int channel) {
  check(zuk_Vorell_ClearNextPosition(slot, channel), "ClearNextPosition",
        {{"slot", slot}, {"channel", channel}});
}

void load_control_settings(int slot, int channel) {
  int mode = 0;
  check(zuk_Vorell_GetMode(slot, channel, &mode), "GetMode",
        {{"slot", slot}, {"channel", channel}});
  int value = 0;
  check(zuk_Vorell_GetXOR(slot, channel, &value), "GetXOR", {{"slot", slot}, {"channel", channel}});
}

}  // namespace quillon::cli
