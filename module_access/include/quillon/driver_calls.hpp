// Every function of the driver as one call: the same function with the same
// arguments, its output as the return value, and a refusal (Rejected,
// Failed or any other negative result) thrown as the one error type,
// Refusal, which names the call. Nothing is added before or after the call.
//
// This is the layer every program reaches the driver through. Commands
// whose driver calls and their order are documented behaviour (the operator
// page's, docs/quillon.md) use these; everything else uses the composite
// functions of module.hpp and change.hpp, built on these.
#pragma once

#include <optional>
#include <string>

#include "quillon/module.hpp"

namespace quillon::calls {

// zuk_Vorell_Init: true when a module answered, false when the driver
// returned Failed (nothing answers in the slot); Refusal otherwise.
bool init(int slot);
// zuk_DetectModule, the detection beside the driver's functions that writes
// nothing: whether the module has been set up since it powered up, or
// nothing when the driver returned Failed (nothing answers in the slot);
// Refusal otherwise.
enum class Setup {
  SetUp,     // a Marden set up by zuk_Vorell_Init since it powered up
  NotSetUp,  // a Marden with its power-up setup
  Untold,    // a Vorell: no register tells
};
std::optional<Setup> detect_module(int slot);
// The firmware level (0 to 255).
int firmware_version(int slot);
// The library version as the driver reports it (0x3100 for 3.1.0).
int lib_version();
// The library's build date text.
std::string lib_date();

struct PositionRead {
  int position = 0;
  // What the read reports besides the position: on a Vorell of firmware 4
  // or more, bit 0 the index-latch enable and bit 1 the latched flag.
  int status = 0;
};
PositionRead read_position(int slot, int channel);
void reset_encoder(int slot, int channel);
void set_preset_value(int slot, int channel, int value);
int get_preset_value(int slot, int channel);

void set_mode(int slot, int channel, int mode);
int get_mode(int slot, int channel);
void set_xor(int slot, int channel, int value);
int get_xor(int slot, int channel);
LineLevels get_line_status(int slot, int channel);
int get_index(int slot, int channel);

float read_freq(int slot, int channel);
void set_low_pass_filter(int slot, int channel, int level);
// -1 when the register holds no known filter code (the driver leaves the
// output alone then).
int get_low_pass_filter(int slot, int channel);

void set_index_latch_status(int slot, int channel, int enable);
struct IndexLatchStatus {
  int latched = 0;
  int enabled = 0;
};
IndexLatchStatus get_index_latch_status(int slot, int channel);
void clear_latched_index(int slot, int channel);
int read_index_latched_position(int slot, int channel);

void set_ex_trig_mode(int slot, int channel, unsigned char mode);
unsigned char get_ex_trig_mode(int slot, int channel);
void set_ex_signal(int slot, unsigned char signal);
unsigned char get_ex_signal(int slot);
int read_ex_trig_latched_position(int slot, int channel);
int read_next_position(int slot, int channel);
void clear_next_position(int slot, int channel);

void set_first_trig_position(int slot, int channel, int position);
int get_first_trig_position(int slot, int channel);
void set_trig_distance(int slot, int channel, int selector, int distance);
struct TrigDistance {
  int selector = 0;
  int distance = 0;
};
TrigDistance get_trig_distance(int slot, int channel);
void config_trigger_out(int slot, int channel, unsigned char enable);
unsigned char get_trigger_out_config(int slot, int channel);

}  // namespace quillon::calls
