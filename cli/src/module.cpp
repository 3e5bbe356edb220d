/*
 * Converts what the quillon module access returns into ordered name and value records for output.
 * Readings are listed by hand, while settings follow the shared field tables, so a field added to
 * a table appears in the record without a change here.
 */
#include "module.hpp"

#include "quillon/fields.hpp"

namespace quillon::cli {

namespace {

// An empty optional becomes NotAvailable, which keeps a missing value distinct from a real 0.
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
  // The qualification is needed: unqualified, the name would find this function itself.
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
  Record record{{std::string(quillon::field::kChannel.key), channel}};
  for (const quillon::Field *setting : quillon::channel_fields()) {
    // The arrow binds tighter than .*, so the table entry's member pointer is fetched first and
    // then applied to settings.
    record.push_back({std::string(setting->key), value_of(settings.*setting->channel_member)});
  }
  return record;
}

Record slot_settings(int slot) {
  quillon::SlotWideSettings settings;
  settings.ext_signal = quillon::ext_signal(slot);
  Record record;
  for (const quillon::Field *setting : quillon::slot_fields()) {
    record.push_back({std::string(setting->key), value_of(settings.*setting->slot_member)});
  }
  return record;
}

}  // namespace quillon::cli
