#include "module.hpp"

namespace quillon::cli {

namespace {

Value value_of(const std::optional<int> &value) {
  if (!value) return NotAvailable{};
  return static_cast<long long>(*value);
}

}  // namespace

Record slot_record(const SlotInfo &info) {
  return {{"slot", info.slot},
          {"generation", std::string(generation_name(info.generation))},
          {"firmware", Firmware{info.firmware}}};
}

Record read_channel(int slot, int channel) {
  const ChannelReading reading = quillon::read_channel(slot, channel);
  return {
      {"channel", reading.channel},
      {"position", reading.position},
      {"index", value_of(reading.index)},
      {"index_latched_position", value_of(reading.index_latched_position)},
      {"ext_trig_latched_position", value_of(reading.ext_trig_latched_position)},
      {"next_position", value_of(reading.next_position)},
      {"frequency_hz", reading.frequency_hz ? Value{*reading.frequency_hz} : Value{NotAvailable{}}},
      {"latched", value_of(reading.latched)},
      {"latch_enabled", value_of(reading.latch_enabled)}};
}

Record channel_settings(int slot, int channel) {
  const ChannelSettings settings = quillon::channel_settings(slot, channel);
  return {{"channel", settings.channel},
          {"mode", value_of(settings.mode)},
          {"xor", value_of(settings.xor_value)},
          {"preset", value_of(settings.preset)},
          {"filter", value_of(settings.filter)},
          {"ext_trig_mode", value_of(settings.ext_trig_mode)},
          {"trigger_out", value_of(settings.trigger_out)},
          {"first_trig_position", value_of(settings.first_trig_position)},
          {"trig_distance", value_of(settings.trig_distance)},
          {"distance_selector", value_of(settings.distance_selector)},
          {"index_latch_enable", value_of(settings.index_latch_enable)}};
}

Value ext_signal(int slot) {
  return value_of(quillon::ext_signal(slot));
}

}  // namespace quillon::cli
