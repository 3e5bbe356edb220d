/*
 * Turns the agent's readings, settings and health figures into Sparkplug B messages, and incoming
 * command payloads into requests for the agent. The feeds store new values beside the last
 * reported ones, and the difference, or a birth that has become due, is what they return. A
 * device's definitions, current values, reported values and stamps are parallel vectors sized
 * together when a module is set up, so one index serves all four. The calls have an order:
 * begin_connection() picks the bdSeq that births() repeats, births() opens reporting and
 * end_connection() closes it. Decoding a command changes no session state.
 */
#include "sparkplug/session.hpp"

#include <algorithm>
#include <limits>

#include "outside_text.hpp"
#include "proto/sparkplug_b.pb.h"

namespace quillon::agent::sparkplug {

namespace {

namespace wire = quillon::sparkplug::wire;

// These two aliases are fixed because births() writes their metrics by hand. node_metrics()
// numbers on from 3, and the devices start at 1000.
constexpr std::uint64_t kBdSeqAlias = 1;
constexpr std::uint64_t kRebirthAlias = 2;
constexpr const char *kRebirth = "Node Control/Rebirth";
constexpr const char *kNamespace = "spBv1.0";
// The problems of a refused DCMD named in its log line; the rest counted.
constexpr std::size_t kProblemsListed = 5;

// The value must hold the alternative that its type calls for, since std::get throws
// std::bad_variant_access otherwise: std::int64_t for Int32 and Int64, std::uint64_t for UInt32,
// UInt64 and DateTime, float for Float and Double. Null goes with any type, which is why it is
// handled before the switch.
void put_value(wire::Metric &metric, DataType type, const Value &value) {
  if (std::holds_alternative<std::monostate>(value)) {
    metric.set_is_null(true);
    return;
  }
  switch (type) {
    case DataType::Int32:
      // Signed integers travel as two's complement in unsigned fields, so -1 goes out as
      // 4294967295. written_value() makes the reverse cast for a command.
      metric.set_int_value(
          static_cast<std::uint32_t>(static_cast<std::int32_t>(std::get<std::int64_t>(value))));
      break;
    case DataType::UInt32:
      metric.set_int_value(static_cast<std::uint32_t>(std::get<std::uint64_t>(value)));
      break;
    case DataType::Int64:
      metric.set_long_value(static_cast<std::uint64_t>(std::get<std::int64_t>(value)));
      break;
    case DataType::UInt64:
    case DataType::DateTime:
      metric.set_long_value(std::get<std::uint64_t>(value));
      break;
    case DataType::Float:
      metric.set_float_value(std::get<float>(value));
      break;
    case DataType::Double:
      // Value has no double alternative: a Double metric is held as a float and widened here.
      metric.set_double_value(static_cast<double>(std::get<float>(value)));
      break;
    case DataType::Boolean:
      metric.set_boolean_value(std::get<bool>(value));
      break;
    case DataType::String:
      metric.set_string_value(std::get<std::string>(value));
      break;
  }
}

// A metric with its name, alias, type and unit, as a birth defines it.
void put_definition(wire::Metric &metric, const MetricDef &def) {
  metric.set_name(def.name);
  metric.set_alias(def.alias);
  metric.set_datatype(static_cast<std::uint32_t>(def.type));
  if (!def.unit.empty()) {
    wire::PropertySet *properties = metric.mutable_properties();
    // A PropertySet pairs its keys and values by position, so one value has to be added for this
    // key.
    properties->add_keys("engUnit");
    wire::PropertyValue *unit = properties->add_values();
    unit->set_type(static_cast<std::uint32_t>(DataType::String));
    unit->set_string_value(def.unit);
  }
}

// Messages go out with QoS 0 and unretained; death() is the caller that asks for QoS 1.
Message encode(std::string topic, const wire::Payload &payload, int qos = 0) {
  return Message{std::move(topic), payload.SerializeAsString(), qos, false};
}

// An absent number becomes null rather than 0, so that a host can tell "not known" from a real
// zero.
Value optional_int(const std::optional<int> &value) {
  if (!value) return std::monostate{};
  return static_cast<std::int64_t>(*value);
}

Value optional_bool(const std::optional<int> &value) {
  if (!value) return std::monostate{};
  return *value != 0;
}

// device_metrics(), reading() and settings() all build channel names from this prefix. They must
// agree to the letter, because set() silently ignores a name it does not find. Channel 0 gives
// "Channel 0/".
std::string channel_prefix(int ch) {
  return "Channel " + std::to_string(ch) + "/";
}

}  // namespace

const char *type_name(DataType type) {
  switch (type) {
    case DataType::Int32:
      return "Int32";
    case DataType::Int64:
      return "Int64";
    case DataType::UInt32:
      return "UInt32";
    case DataType::UInt64:
      return "UInt64";
    case DataType::Float:
      return "Float";
    case DataType::Double:
      return "Double";
    case DataType::Boolean:
      return "Boolean";
    case DataType::String:
      return "String";
    case DataType::DateTime:
      return "DateTime";
  }
  // Reached only by a number outside the enum, as each enumerator returns above.
  return "?";
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point time) {
  // The epoch itself gives 0, the number that the stamps use for "not set".
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

namespace {

// "Settings/Counting Mode".
std::string setting_metric_name(const quillon::Field &setting) {
  return "Settings/" + std::string(setting.metric);
}

// An on/off setting is a Boolean metric, any other an Int32.
DataType setting_type(const quillon::Field &setting) {
  return setting.on_off ? DataType::Boolean : DataType::Int32;
}

}  // namespace

// Lists the metrics in a fixed order and leaves out those that this generation and firmware do not
// have. The result is fixed for a module, so module_present() builds it once and keeps it until
// the module changes.
std::vector<MetricDef> device_metrics(const quillon::SlotInfo &module) {
  using quillon::Feature;
  const auto has = [&](Feature feature) {
    return quillon::has_feature(feature, module.generation, module.firmware);
  };
  std::vector<MetricDef> defs;
  const auto add = [&](std::string name, DataType type, std::string unit = {},
                       const quillon::Field *setting = nullptr, int channel = -1) {
    defs.push_back(MetricDef{std::move(name), type, std::move(unit), 0, setting, channel});
  };
  // A setting's metric: its name, type and unit from the field table.
  const auto add_setting = [&](const std::string &prefix, const quillon::Field &setting,
                               int channel) {
    // A setting that the module lacks gets no metric. It then cannot be written, and set() drops
    // the value that settings() still offers for it.
    if (!quillon::available_on(setting, module.generation, module.firmware)) return;
    add(prefix + setting_metric_name(setting), setting_type(setting), std::string(setting.unit),
        &setting, channel);
  };
  add("Generation", DataType::String);
  add("Firmware", DataType::Int32);
  add("Present", DataType::Boolean);
  for (const quillon::Field *setting : quillon::slot_fields()) add_setting({}, *setting, -1);
  for (int ch = 0; ch < quillon::kChannelCount; ++ch) {
    const std::string p = channel_prefix(ch);
    add(p + "Position", DataType::Int32, "counts");
    if (has(Feature::IndexLatchedPosition))
      add(p + "Index Latched Position", DataType::Int32, "counts");
    if (has(Feature::ExternalTrigger))
      add(p + "External Trigger Latched Position", DataType::Int32, "counts");
    if (has(Feature::TriggerOutput)) add(p + "Next Trigger Position", DataType::Int32, "counts");
    if (has(Feature::IndexLatchEnable)) add(p + "Index Latched", DataType::Boolean);
    add(p + "Line A", DataType::Boolean);
    add(p + "Line B", DataType::Boolean);
    add(p + "Line Z", DataType::Boolean);
    if (has(Feature::Frequency)) add(p + "Frequency", DataType::Float, "Hz");
    for (const quillon::Field *setting : quillon::channel_fields()) add_setting(p, *setting, ch);
  }
  // The alias follows from the place in the finished list: for slot 2 the base is 3000, so
  // Generation is 3000, Firmware 3001 and Present 3002. A metric left out shifts those behind it,
  // so the same name may have another alias on another module. A list must stay within 1000
  // entries to keep clear of the next slot's range.
  const auto base = 1000 * static_cast<std::uint64_t>(module.slot + 1);
  for (std::size_t i = 0; i < defs.size(); ++i) defs[i].alias = base + i;
  return defs;
}

// The order here is shared with the values array in health(), which fills these metrics by index.
// A metric added, moved or retyped here needs the same change there.
std::vector<MetricDef> node_metrics() {
  std::vector<MetricDef> defs = {
      {"Properties/Version", DataType::String, {}},
      {"Health/Connected Since", DataType::DateTime, {}},
      {"Health/Reconnects", DataType::UInt64, {}},
      {"Health/Event Queue", DataType::UInt64, "events"},
      {"Health/Events Dropped", DataType::UInt64, "events"},
      {"Health/Commands Done", DataType::UInt64, {}},
      {"Health/Commands Refused", DataType::UInt64, {}},
      {"Health/Read Only", DataType::Boolean, {}},
  };
  for (std::size_t i = 0; i < defs.size(); ++i) defs[i].alias = kRebirthAlias + 1 + i;
  return defs;
}

Session::Session(std::string group, std::string node, std::string version)
    : group_(std::move(group)),
      node_(std::move(node)),
      version_(std::move(version)),
      node_defs_(node_metrics()),
      node_current_(node_defs_.size()),
      node_reported_(node_defs_.size()),
      node_stamps_(node_defs_.size(), 0) {
  // Fills the current values with the version and default figures, so that an NBIRTH sent before
  // the first real health report has no unset entries by accident. born_ is still false, so
  // nothing is returned for publishing.
  health(NodeHealth{}, std::chrono::system_clock::time_point{});
  node_stamps_.assign(node_defs_.size(), 0);  // not known yet: the birth's time
}

// With group "plant" and node "edge1", type "DDATA" and device "slot3" give
// "spBv1.0/plant/DDATA/edge1/slot3". An empty device gives the node's own topic, without a
// trailing slash.
std::string Session::topic(const std::string &type, const std::string &device) const {
  std::string topic = std::string(kNamespace) + "/" + group_ + "/" + type + "/" + node_;
  if (!device.empty()) topic += "/" + device;
  return topic;
}

std::string Session::device_name(int slot) {
  return "slot" + std::to_string(slot);
}

std::optional<int> Session::device_slot(const std::string &device) {
  // The fixed length allows exactly one digit: "slot3" gives 3, while "slot" and "slot03" give
  // nothing. A slot number of two digits would need another parser.
  if (device.size() != 5 || device.rfind("slot", 0) != 0) return std::nullopt;
  const char digit = device[4];
  if (digit < '0' || digit >= '0' + quillon::kSlotCount) return std::nullopt;
  return digit - '0';
}

std::optional<quillon::SlotInfo> Session::module(int slot) const {
  const auto it = devices_.find(slot);
  if (it == devices_.end()) return std::nullopt;
  return it->second.module;
}

Message Session::begin_connection() {
  // Must run before births() on a new connection, since the NDEATH and the NBIRTH have to carry
  // the same bdSeq: a host uses it to tell which birth a death belongs to. A rebirth within the
  // connection keeps the number.
  bd_seq_ = (bd_seq_ + 1) % 256;
  born_ = false;
  return death();
}

// Reads bd_seq_ without advancing it, so a death sent on a clean stop matches the will registered
// for this connection. It carries no seq and leaves the running count untouched.
Message Session::death() const {
  wire::Payload payload;
  payload.set_timestamp(unix_ms(std::chrono::system_clock::now()));
  wire::Metric *metric = payload.add_metrics();
  metric->set_name("bdSeq");
  metric->set_datatype(static_cast<std::uint32_t>(DataType::Int64));
  metric->set_long_value(bd_seq_);
  return encode(topic("NDEATH"), payload, 1);
}

void Session::end_connection() {
  born_ = false;
  // report() looks at the device's own flag, not at born_. Left set, it would go on building DDATA
  // and using up sequence numbers with no connection.
  for (auto &[slot, device] : devices_) device.born = false;
}

// Call it only for a message that will be returned for publishing: a number taken and not sent is
// a gap, which a host reads as a lost message. After 255 comes 0.
std::uint64_t Session::next_seq() {
  seq_ = (seq_ + 1) % 256;
  return seq_;
}

std::vector<Message> Session::births(std::chrono::system_clock::time_point now) {
  const std::uint64_t now_ms = unix_ms(now);
  // Set before the loop over the devices, because maybe_birth() refuses while the node is not
  // born. The count restarts at 0 for NBIRTH, so the first DBIRTH takes 1.
  born_ = true;
  seq_ = 0;
  wire::Payload payload;
  payload.set_timestamp(now_ms);
  payload.set_seq(0);
  wire::Metric *bd_seq = payload.add_metrics();
  put_definition(*bd_seq, {"bdSeq", DataType::Int64, {}, kBdSeqAlias, nullptr, -1});
  bd_seq->set_timestamp(now_ms);
  bd_seq->set_long_value(bd_seq_);
  wire::Metric *rebirth = payload.add_metrics();
  put_definition(*rebirth, {kRebirth, DataType::Boolean, {}, kRebirthAlias, nullptr, -1});
  rebirth->set_timestamp(now_ms);
  rebirth->set_boolean_value(false);
  for (std::size_t i = 0; i < node_defs_.size(); ++i) {
    wire::Metric *metric = payload.add_metrics();
    put_definition(*metric, node_defs_[i]);
    // A stamp of 0 marks a figure not yet reported by the agent, which then gets the time of the
    // birth.
    metric->set_timestamp(node_stamps_[i] != 0 ? node_stamps_[i] : now_ms);
    put_value(*metric, node_defs_[i].type, node_current_[i]);
  }
  // The birth has just told the host all current values, so later NDATA starts from them.
  node_reported_ = node_current_;
  std::vector<Message> out{encode(topic("NBIRTH"), payload)};
  for (auto &[slot, device] : devices_) {
    // On a rebirth the devices are already born; without this reset maybe_birth() would skip them.
    // One that still lacks a module, a reading or its settings stays unborn and follows later,
    // through a feed.
    device.born = false;
    for (Message &message : maybe_birth(slot, device, now_ms)) out.push_back(std::move(message));
  }
  return out;
}

// Tried after each feed for an unborn device, so whichever of the first reading and the settings
// comes last brings the DBIRTH. An empty list means that it is not due yet, or already done.
std::vector<Message> Session::maybe_birth(int slot, Device &device, std::uint64_t now_ms) {
  if (!born_ || device.born || !device.module || !device.have_reading || !device.have_settings)
    return {};
  return {birth(slot, device, now_ms)};
}

Message Session::birth(int slot, Device &device, std::uint64_t now_ms) {
  wire::Payload payload;
  payload.set_timestamp(now_ms);
  payload.set_seq(next_seq());
  for (std::size_t i = 0; i < device.defs.size(); ++i) {
    wire::Metric *metric = payload.add_metrics();
    put_definition(*metric, device.defs[i]);
    metric->set_timestamp(device.stamps[i] != 0 ? device.stamps[i] : now_ms);
    put_value(*metric, device.defs[i].type, device.current[i]);
  }
  // Changes gathered before the birth are part of it; copying them here keeps the next DDATA from
  // sending them again.
  device.reported = device.current;
  device.born = true;
  return encode(topic("DBIRTH", device_name(slot)), payload);
}

// An unborn device gets its DBIRTH if it is due, and no DDATA, because aliases mean nothing to a
// host before the birth defines them. The names in "also" are then of no account, as a birth holds
// all metrics anyway.
std::vector<Message> Session::report(int slot, Device &device, std::uint64_t now_ms,
                                     const std::vector<std::string> &also) {
  if (!device.born) return maybe_birth(slot, device, now_ms);
  wire::Payload payload;
  for (std::size_t i = 0; i < device.defs.size(); ++i) {
    const bool asked = std::find(also.begin(), also.end(), device.defs[i].name) != also.end();
    if (device.current[i] == device.reported[i] && !asked) continue;
    wire::Metric *metric = payload.add_metrics();
    metric->set_alias(device.defs[i].alias);
    // The type again, for the decoders that keep no birth.
    metric->set_datatype(static_cast<std::uint32_t>(device.defs[i].type));
    // The stamp is that of the last change, so a metric sent merely because it was asked for keeps
    // its older time.
    metric->set_timestamp(device.stamps[i]);
    put_value(*metric, device.defs[i].type, device.current[i]);
    device.reported[i] = device.current[i];
  }
  // Checked before next_seq(), so that a feed without changes uses up no sequence number.
  if (payload.metrics_size() == 0) return {};
  payload.set_timestamp(now_ms);
  payload.set_seq(next_seq());
  return {encode(topic("DDATA", device_name(slot)), payload)};
}

// A name that the device does not define is ignored. reading() and settings() rely on this: they
// offer all their fields and leave it to the metric list which of them the module has.
void Session::set(Device &device, const std::string &name, Value value, std::uint64_t time) {
  for (std::size_t i = 0; i < device.defs.size(); ++i) {
    if (device.defs[i].name == name) {
      // Compares before the value is overwritten. A value 5 stamped 1000 keeps that stamp when 5
      // is read again at 2000, and a 6 at 3000 moves it to 3000.
      if (device.current[i] != value || device.stamps[i] == 0) device.stamps[i] = time;
      device.current[i] = std::move(value);
      return;
    }
  }
}

std::vector<Message> Session::module_present(const quillon::SlotInfo &module,
                                             const SlotSettings &settings,
                                             std::chrono::system_clock::time_point time) {
  Device &device = devices_[module.slot];
  // After module_gone() the slot holds no module, so even the same module coming back counts as
  // new.
  const bool same = device.module && device.module->generation == module.generation &&
                    device.module->firmware == module.firmware;
  if (!same) {
    // Drops the old readings, settings and born flag together, because the new list may have other
    // metrics and aliases. A fresh reading is then needed before the DBIRTH. For an unchanged
    // module all of this is kept, and only changed settings are reported.
    device = Device{};
    device.module = module;
    device.defs = device_metrics(module);
    device.current.assign(device.defs.size(), std::monostate{});
    device.reported.assign(device.defs.size(), std::monostate{});
    device.stamps.assign(device.defs.size(), 0);
    const std::uint64_t ms = unix_ms(time);
    set(device, "Generation", std::string(quillon::generation_name(module.generation)), ms);
    set(device, "Firmware", static_cast<std::int64_t>(module.firmware), ms);
    set(device, "Present", true, ms);
  }
  // Needs "this->", since the parameter hides the method of the same name.
  return this->settings(module.slot, settings, time);
}

std::vector<Message> Session::module_gone(int slot, std::chrono::system_clock::time_point time) {
  const auto it = devices_.find(slot);
  if (it == devices_.end() || !it->second.module) return {};
  Device &device = it->second;
  // Saved before the reset clears it: a DDEATH is due only for a device whose DBIRTH went out. The
  // emptied entry stays in the map, which is why other methods test the module as well as the
  // iterator.
  const bool was_born = device.born;
  device = Device{};
  if (!born_ || !was_born) return {};
  wire::Payload payload;
  payload.set_timestamp(unix_ms(time));
  payload.set_seq(next_seq());
  return {encode(topic("DDEATH", device_name(slot)), payload)};
}

std::vector<Message> Session::reading(int slot, const SlotReading &reading,
                                      std::chrono::system_clock::time_point time) {
  const auto it = devices_.find(slot);
  if (it == devices_.end() || !it->second.module) return {};
  Device &device = it->second;
  const std::uint64_t ms = unix_ms(time);
  for (int ch = 0; ch < quillon::kChannelCount; ++ch) {
    const auto index = static_cast<std::size_t>(ch);
    const quillon::ChannelReading &c = reading.channels[index];
    const auto &lines = reading.lines[index];
    const std::string p = channel_prefix(ch);
    set(device, p + "Position", static_cast<std::int64_t>(c.position), ms);
    set(device, p + "Index Latched Position", optional_int(c.index_latched_position), ms);
    set(device, p + "External Trigger Latched Position", optional_int(c.ext_trig_latched_position),
        ms);
    set(device, p + "Next Trigger Position", optional_int(c.next_position), ms);
    set(device, p + "Index Latched", optional_bool(c.latched), ms);
    set(device, p + "Line A", lines ? Value(lines->a != 0) : Value(std::monostate{}), ms);
    set(device, p + "Line B", lines ? Value(lines->b != 0) : Value(std::monostate{}), ms);
    set(device, p + "Line Z", lines ? Value(lines->z != 0) : Value(std::monostate{}), ms);
    set(device, p + "Frequency", c.frequency_hz ? Value(*c.frequency_hz) : Value(std::monostate{}),
        ms);
  }
  // Set before report(), so that this very reading can complete the conditions for a birth.
  device.have_reading = true;
  return report(slot, device, ms);
}

std::vector<Message> Session::settings(int slot, const SlotSettings &settings,
                                       std::chrono::system_clock::time_point time,
                                       const std::vector<std::string> &also) {
  const auto it = devices_.find(slot);
  if (it == devices_.end() || !it->second.module) return {};
  Device &device = it->second;
  const std::uint64_t ms = unix_ms(time);
  // Must follow setting_type(): an on/off setting yields a bool for its Boolean metric, any other
  // a std::int64_t for Int32. A mismatch would make put_value() throw when the metric is sent.
  const auto value = [](const quillon::Field &setting, const std::optional<int> &held) {
    return setting.on_off ? optional_bool(held) : optional_int(held);
  };
  for (const quillon::Field *setting : quillon::slot_fields()) {
    set(device, setting_metric_name(*setting), value(*setting, settings.*setting->slot_member), ms);
  }
  for (int ch = 0; ch < quillon::kChannelCount; ++ch) {
    const quillon::ChannelSettings &s = settings.channels[static_cast<std::size_t>(ch)];
    const std::string p = channel_prefix(ch);
    for (const quillon::Field *setting : quillon::channel_fields()) {
      set(device, p + setting_metric_name(*setting), value(*setting, s.*setting->channel_member),
          ms);
    }
  }
  device.have_settings = true;
  return report(slot, device, ms, also);
}

std::vector<Message> Session::health(const NodeHealth &health,
                                     std::chrono::system_clock::time_point time) {
  const std::uint64_t ms = unix_ms(time);
  // In the order of node_metrics(), from Version at index 0 to Read Only at 7, each holding the
  // alternative that its metric's type needs.
  const std::array<Value, 8> values = {
      version_,
      health.connected_since_ms ? Value(*health.connected_since_ms) : Value(std::monostate{}),
      health.reconnects,
      health.event_queue,
      health.events_dropped,
      health.commands_done,
      health.commands_refused,
      health.read_only,
  };
  for (std::size_t i = 0; i < values.size() && i < node_current_.size(); ++i) {
    if (node_current_[i] != values[i] || node_stamps_[i] == 0) node_stamps_[i] = ms;
    node_current_[i] = values[i];
  }
  // Until the births the figures are just stored, and NBIRTH takes them from there.
  if (!born_) return {};
  wire::Payload payload;
  for (std::size_t i = 0; i < node_defs_.size(); ++i) {
    if (node_current_[i] == node_reported_[i]) continue;
    wire::Metric *metric = payload.add_metrics();
    metric->set_alias(node_defs_[i].alias);
    metric->set_datatype(static_cast<std::uint32_t>(node_defs_[i].type));
    metric->set_timestamp(node_stamps_[i]);
    put_value(*metric, node_defs_[i].type, node_current_[i]);
    node_reported_[i] = node_current_[i];
  }
  if (payload.metrics_size() == 0) return {};
  payload.set_timestamp(ms);
  payload.set_seq(next_seq());
  return {encode(topic("NDATA"), payload)};
}

// Sends the values as they stand, so a host that showed its refused write at once falls back to
// the real ones. With no names there is nothing to repeat, and no message.
std::vector<Message> Session::report_again(int slot, const std::vector<std::string> &names,
                                           std::chrono::system_clock::time_point time) {
  const auto it = devices_.find(slot);
  if (it == devices_.end() || !it->second.module || names.empty()) return {};
  return report(slot, it->second, unix_ms(time), names);
}

namespace {

// The integer a DCMD writes into an Int32 or Boolean metric.
std::optional<int> written_value(const wire::Metric &metric, DataType type) {
  // A Boolean metric takes a boolean and nothing else: an integer 1 is refused.
  if (type == DataType::Boolean) {
    if (metric.value_case() == wire::Metric::kBooleanValue) return metric.boolean_value() ? 1 : 0;
    return std::nullopt;
  }
  if (metric.value_case() == wire::Metric::kIntValue)
    return static_cast<std::int32_t>(metric.int_value());
  if (metric.value_case() == wire::Metric::kLongValue) {
    const auto value = static_cast<std::int64_t>(metric.long_value());
    // A long is accepted if it fits 32 bits: 3000000000 is refused, while 18446744073709551611 is
    // the two's complement of -5 and passes as that.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(value);
  }
  return std::nullopt;
}

// The caller must have checked writable(), as def.setting is dereferenced untested. Successive
// calls gather the metrics of one DCMD into a single change.
void add_to_change(quillon::SlotChange &change, const MetricDef &def, int value) {
  const quillon::Field &setting = *def.setting;
  if (setting.slot_member != nullptr) change.*setting.slot_member = value;
  if (setting.channel_member != nullptr)
    change.channel(def.channel).*setting.channel_member = value;
}

std::string metric_text(const wire::Metric &metric) {
  if (metric.has_name()) return "\"" + shown(metric.name()) + "\"";
  if (metric.has_alias()) return "alias " + std::to_string(metric.alias());
  return "a metric with neither name nor alias";
}

}  // namespace

// Gives nothing for a topic that is not a command to this node, a CommandProblem for a command it
// cannot carry out, and otherwise the request. The caller does the writing and reports the outcome
// through settings() or report_again().
std::optional<Command> Session::decode_command(const std::string &topic,
                                               const std::string &payload_bytes) const {
  const std::string head = std::string(kNamespace) + "/" + group_ + "/";
  if (topic.rfind(head, 0) != 0) return std::nullopt;
  const std::string rest = topic.substr(head.size());
  const std::string ncmd = "NCMD/" + node_;
  // The closing slash keeps a node "edge1" from taking a command addressed to "edge12".
  const std::string dcmd = "DCMD/" + node_ + "/";
  wire::Payload payload;
  if (rest == ncmd) {
    if (!payload.ParseFromString(payload_bytes)) {
      return CommandProblem{"NCMD: the payload is not a Sparkplug B payload", -1, {}};
    }
    for (const wire::Metric &metric : payload.metrics()) {
      // An alias, when present, decides alone, and the name counts only without one. The same rule
      // finds the metrics of a DCMD below.
      const bool rebirth = (metric.has_alias() && metric.alias() == kRebirthAlias) ||
                           (!metric.has_alias() && metric.name() == kRebirth);
      if (rebirth && metric.value_case() == wire::Metric::kBooleanValue && metric.boolean_value())
        return Rebirth{};
    }
    return CommandProblem{
        "NCMD: nothing to do (this node takes only " + std::string(kRebirth) + " = true)", -1, {}};
  }
  if (rest.rfind(dcmd, 0) != 0) return std::nullopt;
  const std::string device = rest.substr(dcmd.size());
  const auto slot = device_slot(device);
  CommandProblem problem{"DCMD " + shown(device) + ": ", -1, {}};
  // A name that is no slot and a slot never filled both end up at end(), so one test covers them.
  // The problem keeps slot -1, which leaves nothing to report again.
  const auto it = slot ? devices_.find(*slot) : devices_.end();
  if (it == devices_.end() || !it->second.module) {
    problem.message += "no such device, or its module is gone";
    return problem;
  }
  if (!payload.ParseFromString(payload_bytes)) {
    problem.message += "the payload is not a Sparkplug B payload";
    return problem;
  }
  const Device &dev = it->second;
  DeviceWrite write{*slot, {}, {}};
  std::vector<std::string> problems;
  for (const wire::Metric &metric : payload.metrics()) {
    const auto def = std::find_if(dev.defs.begin(), dev.defs.end(), [&](const MetricDef &d) {
      return metric.has_alias() ? d.alias == metric.alias() : d.name == metric.name();
    });
    if (def == dev.defs.end()) {
      problems.push_back(metric_text(metric) + " is no metric of " + shown(device));
      continue;
    }
    if (!def->writable()) {
      problems.push_back("\"" + def->name + "\" is not writable");
      continue;
    }
    // Named twice (by name, by alias or both): which value was meant is not
    // for the node to guess.
    if (std::find(write.names.begin(), write.names.end(), def->name) != write.names.end()) {
      problems.push_back("\"" + def->name + "\" is written more than once");
      continue;
    }
    // Noted before the value is decoded, so that a metric with an unusable value is also reported
    // again, and a second mention of it is caught.
    write.names.push_back(def->name);
    const auto value = written_value(metric, def->type);
    if (!value) {
      problems.push_back("\"" + def->name + "\" takes a " + type_name(def->type) +
                         (def->type == DataType::Boolean ? "" : " from -2147483648 to 2147483647"));
      continue;
    }
    add_to_change(write.change, *def, *value);
  }
  if (payload.metrics_size() == 0) problems.emplace_back("no metric to write");
  // One bad metric refuses the whole DCMD, and the change gathered so far is dropped. With seven
  // problems the line lists five and ends in "and 2 more".
  if (!problems.empty()) {
    // One log line: the first problems, and how many more there are.
    const std::size_t listed = std::min(problems.size(), kProblemsListed);
    for (std::size_t i = 0; i < listed; ++i) problem.message += (i == 0 ? "" : "; ") + problems[i];
    if (problems.size() > listed)
      problem.message += "; and " + std::to_string(problems.size() - listed) + " more";
    problem.slot = *slot;
    problem.names = write.names;
    return problem;
  }
  return write;
}

}  // namespace quillon::agent::sparkplug
