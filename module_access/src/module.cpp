/*
 * Reads and describes a slot's module through the zuk driver. open_slot and attach_slot yield the
 * SlotInfo (slot, generation, firmware) that the availability functions are asked about. The
 * readers call the driver without asking those functions first: a refused optional read leaves its
 * field empty, so one code path serves both generations. The text functions put results, firmware
 * levels and lacking features into words for messages.
 */
#include "quillon/module.hpp"

#include <cstdio>

#include "calls.hpp"
#include "quillon/driver_calls.hpp"

namespace quillon {

namespace {

using detail::call_text;
using detail::check;

// A reading that is simply not there when the driver refuses it.
template <typename T>
std::optional<int> available(int code, T value) {
  // The code decides, not the value: after a refusal the caller's variable may still hold its
  // starting 0, which would pass for a real reading.
  if (code != ZUK_OK) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

// Codes without a name here keep their number, so 7 becomes "result 7".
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

std::string describe(const Refusal &refusal) {
  return refusal.call + " returned " + result_name(refusal.code) + " (" +
         std::to_string(refusal.code) + ")";
}

const char *generation_name(Generation generation) {
  return generation == Generation::Marden ? "Marden" : "Vorell";
}

// The mask keeps the text to four hex digits at most, which fits the buffer with room to spare: 3
// gives "0x03", 0x102 gives "0x102" and -1 gives "0xFFFF".
std::string firmware_text(int firmware) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(firmware) & 0xFFFFU);
  return text;
}

bool has_feature(Feature feature, Generation generation, int firmware) {
  if (generation == Generation::Marden) {
    // A Marden has everything but a Vorell's index-latch switch and frequency.
    return feature != Feature::IndexLatchEnable && feature != Feature::Frequency;
  }
  // Firmware counts only for a Vorell. An empty result means that no level brings the feature, so
  // it must not be treated like 0, which means that each level from 0 up has it.
  const std::optional<int> from = vorell_firmware_from(feature);
  return from.has_value() && firmware >= *from;
}

// Keep this in step with has_feature, which decides from it, and with feature_availability, which
// states the same rules in words. A feature missing from the switch counts as one no Vorell has.
std::optional<int> vorell_firmware_from(Feature feature) {
  switch (feature) {
    case Feature::Counter:
      return 0;
    case Feature::LowPassFilter:
    case Feature::ExternalTrigger:
    case Feature::TriggerOutput:
    case Feature::IndexLatchedPosition:
      return std::nullopt;
    case Feature::ClearLatchedIndex:
    case Feature::IndexLatchEnable:
      return kIndexLatchFirmware;
    case Feature::Frequency:
      return kFrequencyFirmware;
  }
  return std::nullopt;
}

// Gives the reason a module lacks a feature, or an empty string when it has it. Past that first
// test a Marden can only be here for IndexLatchEnable or Frequency, which is why just those two
// cases word both generations.
std::string lacking_text(Feature feature, Generation generation, int firmware) {
  if (has_feature(feature, generation, firmware)) return {};
  const bool marden = generation == Generation::Marden;
  // The 0 stands in for features without a Vorell level; their sentences do not use this text, so
  // it does not reach a message.
  const std::string from = firmware_text(vorell_firmware_from(feature).value_or(0));
  const std::string level = firmware_text(firmware);
  switch (feature) {
    case Feature::Counter:
      break;
    case Feature::LowPassFilter:
      return "A Vorell has no input low-pass filter";
    case Feature::ExternalTrigger:
      return "A Vorell has no external trigger";
    case Feature::TriggerOutput:
      return "A Vorell has no trigger output";
    case Feature::IndexLatchedPosition:
      return "A Vorell keeps no index latched position";
    case Feature::ClearLatchedIndex:
      return "A Vorell below firmware " + from + " has no index latch to clear (this one has " +
             level + ")";
    case Feature::IndexLatchEnable:
      return marden ? "A Marden latches every index pulse; only a Vorell from firmware " + from +
                          " has this switch"
                    : "A Vorell below firmware " + from +
                          " has no index-latch switch (this one has " + level + ")";
    case Feature::Frequency:
      return marden ? std::string("A Marden does not measure frequency")
                    : "A Vorell measures frequency from firmware " + from + " (this one has " +
                          level + ")";
  }
  return {};
}

// Speaks of modules in general, where lacking_text speaks of one given module. The levels come
// from the same constants that vorell_firmware_from returns, so a changed constant changes the
// text too.
std::string feature_availability(Feature feature) {
  switch (feature) {
    case Feature::Counter:
      return "every module";
    case Feature::LowPassFilter:
    case Feature::ExternalTrigger:
    case Feature::TriggerOutput:
    case Feature::IndexLatchedPosition:
      return "Marden only";
    case Feature::ClearLatchedIndex:
      return "Marden, and Vorell from firmware " + firmware_text(kIndexLatchFirmware);
    case Feature::IndexLatchEnable:
      return "Vorell from firmware " + firmware_text(kIndexLatchFirmware);
    case Feature::Frequency:
      return "Vorell from firmware " + firmware_text(kFrequencyFirmware);
  }
  return {};
}

std::string module_text(const SlotInfo &info) {
  return "slot " + std::to_string(info.slot) + " holds a " + generation_name(info.generation) +
         " with firmware " + firmware_text(info.firmware);
}

// No driver call is made here: the result is written in from ZUK_FAILED, so the text suits only a
// slot whose detection gave that result.
std::string empty_slot_text(int slot) {
  return "slot " + std::to_string(slot) + " is empty: zuk_DetectModule(slot " +
         std::to_string(slot) + ") returned " + result_name(ZUK_FAILED) + " (" +
         std::to_string(ZUK_FAILED) + "), no module answers";
}

Generation probe_generation(int slot) {
  // Only a Marden has the external signal selection: the driver refuses the
  // read on any other module, which tells the generation apart.
  unsigned char signal = 0;
  // Whatever the reason for a refusal, it counts as a Vorell. The slot must therefore be known to
  // hold a module first; open_slot and attach_slot ask only after initialising or detecting it.
  return zuk_Vorell_GetExSignal(slot, &signal) == ZUK_OK ? Generation::Marden : Generation::Vorell;
}

// Runs Init whatever state the module is in. Use attach_slot to join a module that may already be
// in use, since that one leaves a module that is set up as it is.
std::optional<SlotInfo> open_slot(int slot) {
  if (!calls::init(slot)) return std::nullopt;
  const int firmware = calls::firmware_version(slot);
  return SlotInfo{slot, probe_generation(slot), firmware};
}

std::optional<SlotInfo> attach_slot(int slot) {
  const std::optional<calls::Setup> setup = calls::detect_module(slot);
  if (!setup) return std::nullopt;
  // A Marden with its power-up setup holds nothing an operator set: Init
  // takes nothing from it. Init detects again (the slot may have changed in
  // between).
  if (*setup == calls::Setup::NotSetUp && !calls::init(slot)) return std::nullopt;
  const int firmware = calls::firmware_version(slot);
  return SlotInfo{slot, probe_generation(slot), firmware};
}

// Only the position and status are required, and a refusal there throws. Each later read is
// optional and leaves its field empty when refused, so a reading from either generation has the
// same shape.
ChannelReading read_channel(int slot, int channel) {
  ChannelReading reading;
  reading.channel = channel;
  const int status = zuk_Vorell_Read32BitEncoder(slot, channel, &reading.position);
  // The return value has two uses: below zero it is a result code, otherwise it holds the status
  // bits, which latch_events tests with kStatusLatched.
  if (status < 0) {
    throw Refusal{call_text("Read32BitEncoder", {{"slot", slot}, {"channel", channel}}), status};
  }
  reading.status = status;

  // Each call runs before its output is taken: arguments of one call are
  // evaluated in no fixed order.
  int index = 0;
  int code = zuk_Vorell_GetIndex(slot, channel, &index);
  reading.index = available(code, index);
  int latched_position = 0;
  code = zuk_Vorell_ReadIndexLatchedPosition(slot, channel, &latched_position);
  reading.index_latched_position = available(code, latched_position);
  int trigger_position = 0;
  code = zuk_Vorell_ReadExTrigLatchedPosition(slot, channel, &trigger_position);
  reading.ext_trig_latched_position = available(code, trigger_position);
  int next = 0;
  code = zuk_Vorell_ReadNextPosition(slot, channel, &next);
  reading.next_position = available(code, next);
  float frequency = 0;
  // Kept out of available(), which casts to int and would turn 12.7 into 12.
  if (zuk_Vorell_ReadFreq(slot, channel, &frequency) == ZUK_OK) reading.frequency_hz = frequency;
  int latched = 0;
  int enabled = 0;
  code = zuk_Vorell_GetIndexLatchStatus(slot, channel, &latched, &enabled);
  // One call fills both outputs, so its code decides for both fields.
  reading.latched = available(code, latched);
  reading.latch_enabled = available(code, enabled);
  return reading;
}

std::optional<LineLevels> read_lines(int slot, int channel) {
  LineLevels lines;
  // The three levels come from one call: the caller gets all of them or nullopt.
  if (zuk_Vorell_GetLineStatus(slot, channel, &lines.a, &lines.b, &lines.z) != ZUK_OK) {
    return std::nullopt;
  }
  return lines;
}

// Refused reads leave their setting empty here. read_profile reads the same settings more
// strictly, choosing the calls by feature and checking each result.
ChannelSettings channel_settings(int slot, int channel) {
  ChannelSettings settings;
  int mode = 0;
  int code = zuk_Vorell_GetMode(slot, channel, &mode);
  settings.mode = available(code, mode);
  int inversion = 0;
  code = zuk_Vorell_GetXOR(slot, channel, &inversion);
  settings.xor_value = available(code, inversion);
  int preset = 0;
  code = zuk_Vorell_GetPresetValue(slot, channel, &preset);
  settings.preset = available(code, preset);
  // The driver leaves the level alone when the module holds no known code.
  int level = -1;
  code = zuk_Vorell_GetLowPassFilter(slot, channel, &level);
  // Both tests are needed: a level still at -1 means no known code even if the call returned
  // ZUK_OK, and a refused call is dropped by available().
  if (level >= 0) settings.filter = available(code, level);
  unsigned char trig_mode = 0;
  code = zuk_Vorell_GetExTrigMode(slot, channel, &trig_mode);
  settings.ext_trig_mode = available(code, trig_mode);
  unsigned char enable = 0;
  code = zuk_Vorell_GetTriggerOutConfig(slot, channel, &enable);
  settings.trigger_out = available(code, enable);
  int first = 0;
  code = zuk_Vorell_GetFirstTrigPosition(slot, channel, &first);
  settings.first_trig_position = available(code, first);
  int selector = 0;
  int distance = 0;
  // Mind the order: the selector is the first output and the distance the second.
  code = zuk_Vorell_GetTrigDistance(slot, channel, &selector, &distance);
  settings.trig_distance = available(code, distance);
  settings.distance_selector = available(code, selector);
  int latched = 0;
  int latch_enable = 0;
  code = zuk_Vorell_GetIndexLatchStatus(slot, channel, &latched, &latch_enable);
  settings.index_latch_enable = available(code, latch_enable);
  return settings;
}

std::optional<int> ext_signal(int slot) {
  unsigned char signal = 0;
  const int code = zuk_Vorell_GetExSignal(slot, &signal);
  return available(code, signal);
}

SlotSettings slot_settings(int slot) {
  SlotSettings settings;
  for (int channel = 0; channel < kChannelCount; ++channel) {
    settings.channels[static_cast<std::size_t>(channel)] = channel_settings(slot, channel);
  }
  // The external signal belongs to the slot, so it is read once, outside the channel loop.
  settings.ext_signal = ext_signal(slot);
  return settings;
}

void set_trig_distance(int slot, int channel, std::optional<int> selector,
                       std::optional<int> distance) {
  calls::TrigDistance current;
  // The driver takes selector and distance together, so a missing one is read back first to be
  // written unchanged. With 2 and 100 in the module, passing only distance 500 writes 2 and 500.
  // When both are given the read is skipped.
  if (!selector || !distance) current = calls::get_trig_distance(slot, channel);
  calls::set_trig_distance(slot, channel, selector.value_or(current.selector),
                           distance.value_or(current.distance));
}

void load_control_settings(int slot, int channel) {
  // The values read are dropped here; channel_settings is the way to get them.
  calls::get_mode(slot, channel);
  calls::get_xor(slot, channel);
}

}  // namespace quillon
