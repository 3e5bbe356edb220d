// The module in a slot as quillon-cli sees it, through the driver's public
// functions only.
#pragma once

#include <optional>
#include <string>

#include "output.hpp"

namespace quillon::cli {

// A driver call that returned Rejected or Failed.
struct Refusal {
  std::string call;  // function and arguments, e.g. "zuk_Vorell_SetMode(slot 0, channel 1, mode 2)"
  int code;
};

// "Rejected", "Failed", or "result N" for anything else.
std::string result_name(int code);

enum class Generation { Vorell, Marden };
const char *generation_name(Generation generation);

struct SlotInfo {
  int slot;
  Generation generation;
  int firmware;
};

// Initialises the slot and finds out what it holds; nothing when no module
// answers. Throws Refusal when the driver refuses anything else.
std::optional<SlotInfo> open_slot(int slot);

// The slot's own values: slot, generation, firmware.
Record slot_record(const SlotInfo &info);

// Every reading of a channel; readings the driver refuses on this module are
// NotAvailable. Fields: channel, position, index, index_latched_position,
// ext_trig_latched_position, next_position, frequency_hz, latched,
// latch_enabled.
Record read_channel(int slot, int channel);

// A channel's settings as the driver reads them back. Fields: channel, mode,
// xor, preset, filter, ext_trig_mode, trigger_out, first_trig_position,
// trig_distance, distance_selector.
Record channel_settings(int slot, int channel);

// The slot-wide external signal selection, or NotAvailable.
Value ext_signal(int slot);

// The calls that change a module; each throws Refusal on a refusal.
void set_mode(int slot, int channel, int mode);
void set_xor(int slot, int channel, int value);
void set_preset(int slot, int channel, int value);
void set_filter(int slot, int channel, int level);
void set_ext_trig_mode(int slot, int channel, int mode);
void config_trigger_out(int slot, int channel, bool enable);
void set_first_trig_position(int slot, int channel, int position);
// Keeps the current selector or distance where one is not given.
void set_trig_distance(int slot, int channel, std::optional<int> selector,
                       std::optional<int> distance);
void set_ext_signal(int slot, int signal);
void reset_encoder(int slot, int channel);
void clear_latched_index(int slot, int channel);
void clear_next_position(int slot, int channel);
// Reads the channel's mode and inversion back into the driver, so that a
// following set_mode or set_xor keeps the module's other half.
void load_control_settings(int slot, int channel);

}  // namespace quillon::cli
