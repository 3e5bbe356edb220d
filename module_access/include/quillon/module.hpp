// The module in a slot, reached through the driver's public functions only.
// Shared by every program that talks to a module (quillon-cli, Quillon,
// quillon-agent, the capture tool): it opens a slot, reads its readings and
// settings into plain values, and changes settings, turning each refusal of
// the driver into a Refusal that names the call.
//
// Nothing here keeps state: every function is one or more driver calls on
// the caller's thread, under the driver's own thread-safety contract.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace quillon {

// A driver call that returned Rejected or Failed.
struct Refusal {
  std::string call;  // function and arguments, e.g. "zuk_Vorell_SetMode(slot 0, channel 1, mode 2)"
  int code;
};

// "Rejected", "Failed", or "result N" for anything else.
std::string result_name(int code);
// "zuk_Vorell_SetMode(slot 0, channel 1, mode 2) returned Rejected (-5)".
std::string describe(const Refusal &refusal);

enum class Generation { Vorell, Marden };
const char *generation_name(Generation generation);

// A firmware level as every program writes it in text: "0x21", "0x04".
// (In JSON it is a number.)
std::string firmware_text(int firmware);

// Vorell firmware levels from which the module has a feature. Written here
// only: everything else asks has_feature.
inline constexpr int kFrequencyFirmware = 3;   // frequency (period counts)
inline constexpr int kIndexLatchFirmware = 4;  // index-latch enable and flags
// The highest level a module reports (its firmware register is one byte).
inline constexpr int kLatestFirmware = 0xFF;

inline constexpr int kSlotCount = 8;
inline constexpr int kChannelCount = 3;

// What a module may offer besides its counters.
enum class Feature {
  Counter,               // position, reset, preset, mode, inversion, index line: every module
  LowPassFilter,         // Marden
  ExternalTrigger,       // mode, latched position, external signal: Marden
  TriggerOutput,         // output, first position, distance, next position: Marden
  IndexLatchedPosition,  // Marden
  ClearLatchedIndex,     // Marden; Vorell from firmware 4
  IndexLatchEnable,      // Vorell from firmware 4 (enable bit and latched flag)
  Frequency,             // Vorell from firmware 3
};
bool has_feature(Feature feature, Generation generation, int firmware);
// Where a feature exists, for messages: "Marden only", "Vorell from
// firmware 0x04", "every module".
std::string feature_availability(Feature feature);
// The first firmware level from which a Vorell has the feature: 0 for what
// every module has, nothing for what no Vorell has (a Marden's alone).
std::optional<int> vorell_firmware_from(Feature feature);
// Why a module of this generation and firmware level lacks the feature, in
// one sentence for the operator: "A Vorell below firmware 0x04 has no index
// latch to clear (this one has 0x03)". Empty when the module has it.
std::string lacking_text(Feature feature, Generation generation, int firmware);

struct SlotInfo {
  int slot;
  Generation generation;
  int firmware;
};

// Initialises the slot (zuk_Vorell_Init, which on a Marden sets the module
// up and turns every channel's trigger-distance selector back to 0) and
// finds out what it holds: zuk_Vorell_Init, zuk_Vorell_GetFirmwareVersion,
// then the generation probe. Nothing when no module answers. Throws Refusal
// when the driver refuses anything else. Quillon's slot choice only: every
// other program opens with attach_slot.
std::optional<SlotInfo> open_slot(int slot);
// Opens the slot without changing what the module holds: zuk_DetectModule
// (detection without writes), zuk_Vorell_GetFirmwareVersion, then the
// generation probe. Only a Marden that has not been set up since it powered
// up (its settings are power-up values then) is set up as zuk_Vorell_Init
// does, with zuk_Vorell_Init itself. Nothing when no module answers; throws
// Refusal when the driver refuses anything else.
std::optional<SlotInfo> attach_slot(int slot);
// The generation probe alone, for a slot whose Init succeeded: only a Marden
// has the external signal selection (zuk_Vorell_GetExSignal, a read that
// changes nothing).
Generation probe_generation(int slot);
// "slot 0 holds a Vorell with firmware 0x04".
std::string module_text(const SlotInfo &info);
// What every program says of a slot where attach_slot found no module:
// "slot 3 is empty: zuk_DetectModule(slot 3) returned Failed (-1), no module
// answers".
std::string empty_slot_text(int slot);

// The bits of zuk_Vorell_Read32BitEncoder's status on a Vorell of firmware 4
// or more.
inline constexpr int kStatusLatchEnabled = 0x1;  // the index latch is enabled
inline constexpr int kStatusLatched = 0x2;       // an index pulse was latched

// Every reading of a channel. A reading the driver refuses on this module
// (its generation or firmware lacks it) is empty.
struct ChannelReading {
  int channel = 0;
  int position = 0;
  // Result of zuk_Vorell_Read32BitEncoder: 0, or on a Vorell of firmware 4
  // or more the index-latch bits (kStatusLatchEnabled, kStatusLatched).
  int status = 0;
  std::optional<int> index;  // level of the index line Z, 0 or 1
  std::optional<int> index_latched_position;
  std::optional<int> ext_trig_latched_position;
  std::optional<int> next_position;
  std::optional<float> frequency_hz;  // may be +infinity: no period counted yet
  std::optional<int> latched;         // Vorell index-latch flag
  std::optional<int> latch_enabled;   // Vorell index-latch enable
};
// Throws Refusal when the position itself is refused (bad slot or channel).
ChannelReading read_channel(int slot, int channel);

// Levels of lines A, B and Z as the channel sees them (after inversion).
struct LineLevels {
  int a = 0;
  int b = 0;
  int z = 0;
};
std::optional<LineLevels> read_lines(int slot, int channel);

// A channel's settings: what the module holds, read back, or in a change
// (change.hpp) what is to be sent. A setting the module lacks, or a change
// leaves alone, is empty. Each member is a row of the field table
// (fields.hpp), which names it, bounds it and says which modules have it.
struct ChannelSettings {
  std::optional<int> mode;
  std::optional<int> xor_value;
  // On a Vorell the preset lives in the driver of the process that set it:
  // another program reads its own (0 until it sets one).
  std::optional<int> preset;
  // Empty also when the module holds no known filter code.
  std::optional<int> filter;
  std::optional<int> ext_trig_mode;
  std::optional<int> trigger_out;  // 0 or 1
  std::optional<int> first_trig_position;
  std::optional<int> trig_distance;
  std::optional<int> distance_selector;
  std::optional<int> index_latch_enable;  // Vorell from firmware 4

  bool operator==(const ChannelSettings &) const = default;
};

// The settings of the slot itself rather than of a channel: the external
// signal selection (Marden). Shared by SlotSettings and SlotChange.
struct SlotWideSettings {
  std::optional<int> ext_signal;

  bool operator==(const SlotWideSettings &) const = default;
};

// The settings of a slot: its three channels and its own.
struct SlotSettings : SlotWideSettings {
  std::array<ChannelSettings, kChannelCount> channels{};

  bool operator==(const SlotSettings &) const = default;
};

// A channel's settings as the driver reads them back; a getter the driver
// refuses leaves its setting empty.
ChannelSettings channel_settings(int slot, int channel);
// The settings of every channel and of the slot, the same way.
SlotSettings slot_settings(int slot);

// The slot-wide external signal selection (Marden).
std::optional<int> ext_signal(int slot);

// The one-call functions of every driver function are in driver_calls.hpp
// (quillon::calls); a change of settings is made with apply_change
// (change.hpp). Two composites remain here:

// Sets the trigger distance and its selector, keeping the current one
// (read with zuk_Vorell_GetTrigDistance) where one is not given. Throws
// Refusal.
void set_trig_distance(int slot, int channel, std::optional<int> selector,
                       std::optional<int> distance);
// Reads the channel's mode and inversion back into the driver, so that a
// following zuk_Vorell_SetMode or zuk_Vorell_SetXOR keeps the module's other
// half. Throws Refusal.
void load_control_settings(int slot, int channel);

}  // namespace quillon
