/*
 * Turns the driver's status codes into return values and exceptions, one driver call per wrapper.
 * A typical getter passes the address of an initialised local, runs the code through check and
 * returns the local only on ZUK_OK; a setter just checks. Other codes throw Refusal with the call
 * and its arguments spelled out. The pattern differs for init and detect_module, where ZUK_FAILED
 * is an answer, for firmware_version and read_position, whose non-negative result carries a value,
 * and for the library queries, which check no code.
 */
#include "quillon/driver_calls.hpp"

#include "calls.hpp"

namespace quillon::calls {

namespace {

using detail::call_text;
using detail::check;

// Any negative result is a refusal: most functions return Rejected or
// Failed, the firmware read a negative level.
void check_negative(int code, const char *function,
                    std::initializer_list<detail::Argument> arguments) {
  // Zero and positive codes pass, unlike in check, which refuses everything but ZUK_OK. A code of
  // 3 from the encoder read is therefore a status to hand on, while -1 throws.
  if (code < 0) throw Refusal{call_text(function, arguments), code};
}

}  // namespace

// False means the driver answered ZUK_FAILED; any other code but ZUK_OK throws, so callers have
// two kinds of failure to handle.
bool init(int slot) {
  const int code = zuk_Vorell_Init(slot);
  if (code == ZUK_FAILED) return false;
  check(code, "Init", {{"slot", slot}});
  return true;
}

std::optional<Setup> detect_module(int slot) {
  int set_up = 0;
  const int code = zuk_DetectModule(slot, &set_up);
  if (code == ZUK_FAILED) return std::nullopt;
  if (code != ZUK_OK) {
    // call_text would put zuk_Vorell_ before the name, and this function has no such prefix, so
    // the text is built by hand.
    throw Refusal{"zuk_DetectModule(slot " + std::to_string(slot) + ")", code};
  }
  // The flag has three states: -1 gives Untold, 0 gives NotSetUp and 1 gives SetUp.
  if (set_up < 0) return Setup::Untold;
  return set_up != 0 ? Setup::SetUp : Setup::NotSetUp;
}

// The version and the error share one short, so the sign has to be tested before the value means
// anything.
int firmware_version(int slot) {
  const short firmware = zuk_Vorell_GetFirmwareVersion(slot);
  check_negative(firmware, "GetFirmwareVersion", {{"slot", slot}});
  return firmware;
}

int lib_version() {
  // Keeps the low 16 bits as an unsigned number, so a result of -32767 becomes 32769 rather than a
  // negative version.
  return static_cast<unsigned short>(zuk_Vorell_GetLibVersion());
}

std::string lib_date() {
  // Room for 19 characters. The zeroed buffer gives an empty text if nothing is written, and the
  // last byte is set again after the call so that the string ends inside the buffer even when all
  // 20 bytes were filled.
  char date[20] = {};
  zuk_Vorell_GetLibDate(date);
  date[sizeof date - 1] = '\0';
  return date;
}

// The driver's result is both error and status: a negative one throws, any other is kept in
// read.status beside the position for the caller to look at.
PositionRead read_position(int slot, int channel) {
  PositionRead read;
  const int status = zuk_Vorell_Read32BitEncoder(slot, channel, &read.position);
  check_negative(status, "Read32BitEncoder", {{"slot", slot}, {"channel", channel}});
  read.status = status;
  return read;
}

void reset_encoder(int slot, int channel) {
  check(zuk_Vorell_ResetEncoder(slot, channel), "ResetEncoder",
        {{"slot", slot}, {"channel", channel}});
}

void set_preset_value(int slot, int channel, int value) {
  check(zuk_Vorell_SetPresetValue(slot, channel, value), "SetPresetValue",
        {{"slot", slot}, {"channel", channel}, {"value", value}});
}

int get_preset_value(int slot, int channel) {
  int value = 0;
  check(zuk_Vorell_GetPresetValue(slot, channel, &value), "GetPresetValue",
        {{"slot", slot}, {"channel", channel}});
  return value;
}

// The driver joins this mode with the inversion it holds into one control byte, which is why
// apply_channel runs load_control_settings before calling this or set_xor.
void set_mode(int slot, int channel, int mode) {
  check(zuk_Vorell_SetMode(slot, channel, mode), "SetMode",
        {{"slot", slot}, {"channel", channel}, {"mode", mode}});
}

int get_mode(int slot, int channel) {
  int mode = 0;
  check(zuk_Vorell_GetMode(slot, channel, &mode), "GetMode",
        {{"slot", slot}, {"channel", channel}});
  return mode;
}

void set_xor(int slot, int channel, int value) {
  check(zuk_Vorell_SetXOR(slot, channel, value), "SetXOR",
        {{"slot", slot}, {"channel", channel}, {"value", value}});
}

int get_xor(int slot, int channel) {
  int value = 0;
  check(zuk_Vorell_GetXOR(slot, channel, &value), "GetXOR", {{"slot", slot}, {"channel", channel}});
  return value;
}

LineLevels get_line_status(int slot, int channel) {
  LineLevels lines;
  check(zuk_Vorell_GetLineStatus(slot, channel, &lines.a, &lines.b, &lines.z), "GetLineStatus",
        {{"slot", slot}, {"channel", channel}});
  return lines;
}

int get_index(int slot, int channel) {
  int z = 0;
  check(zuk_Vorell_GetIndex(slot, channel, &z), "GetIndex", {{"slot", slot}, {"channel", channel}});
  return z;
}

float read_freq(int slot, int channel) {
  float hertz = 0.0F;
  check(zuk_Vorell_ReadFreq(slot, channel, &hertz), "ReadFreq",
        {{"slot", slot}, {"channel", channel}});
  return hertz;
}

void set_low_pass_filter(int slot, int channel, int level) {
  check(zuk_Vorell_SetLowPassFilter(slot, channel, level), "SetLowPassFilter",
        {{"slot", slot}, {"channel", channel}, {"level", level}});
}

int get_low_pass_filter(int slot, int channel) {
  // Starts at -1, unlike the 0 in get_mode or get_xor, so a level the driver left unwritten would
  // not look like level 0.
  int level = -1;
  check(zuk_Vorell_GetLowPassFilter(slot, channel, &level), "GetLowPassFilter",
        {{"slot", slot}, {"channel", channel}});
  return level;
}

void set_index_latch_status(int slot, int channel, int enable) {
  check(zuk_Vorell_SetIndexLatchStatus(slot, channel, enable), "SetIndexLatchStatus",
        {{"slot", slot}, {"channel", channel}, {"enable", enable}});
}

// Both values come from one call into a local status, which a refusal discards, so no half-filled
// status reaches the caller.
IndexLatchStatus get_index_latch_status(int slot, int channel) {
  IndexLatchStatus status;
  check(zuk_Vorell_GetIndexLatchStatus(slot, channel, &status.latched, &status.enabled),
        "GetIndexLatchStatus", {{"slot", slot}, {"channel", channel}});
  return status;
}

void clear_latched_index(int slot, int channel) {
  check(zuk_Vorell_ClearLatchedIndex(slot, channel), "ClearLatchedIndex",
        {{"slot", slot}, {"channel", channel}});
}

int read_index_latched_position(int slot, int channel) {
  int position = 0;
  check(zuk_Vorell_ReadIndexLatchedPosition(slot, channel, &position), "ReadIndexLatchedPosition",
        {{"slot", slot}, {"channel", channel}});
  return position;
}

// The byte is widened to long long in the argument list, so a refusal shows mode 2 as the digit 2
// and not as a control character.
void set_ex_trig_mode(int slot, int channel, unsigned char mode) {
  check(zuk_Vorell_SetExTrigMode(slot, channel, mode), "SetExTrigMode",
        {{"slot", slot}, {"channel", channel}, {"mode", mode}});
}

unsigned char get_ex_trig_mode(int slot, int channel) {
  unsigned char mode = 0;
  check(zuk_Vorell_GetExTrigMode(slot, channel, &mode), "GetExTrigMode",
        {{"slot", slot}, {"channel", channel}});
  return mode;
}

void set_ex_signal(int slot, unsigned char signal) {
  check(zuk_Vorell_SetExSignal(slot, signal), "SetExSignal", {{"slot", slot}, {"signal", signal}});
}

unsigned char get_ex_signal(int slot) {
  unsigned char signal = 0;
  check(zuk_Vorell_GetExSignal(slot, &signal), "GetExSignal", {{"slot", slot}});
  return signal;
}

int read_ex_trig_latched_position(int slot, int channel) {
  int position = 0;
  check(zuk_Vorell_ReadExTrigLatchedPosition(slot, channel, &position), "ReadExTrigLatchedPosition",
        {{"slot", slot}, {"channel", channel}});
  return position;
}

int read_next_position(int slot, int channel) {
  int position = 0;
  check(zuk_Vorell_ReadNextPosition(slot, channel, &position), "ReadNextPosition",
        {{"slot", slot}, {"channel", channel}});
  return position;
}

void clear_next_position(int slot, int channel) {
  check(zuk_Vorell_ClearNextPosition(slot, channel), "ClearNextPosition",
        {{"slot", slot}, {"channel", channel}});
}

void set_first_trig_position(int slot, int channel, int position) {
  check(zuk_Vorell_SetFirstTrigPosition(slot, channel, position), "SetFirstTrigPosition",
        {{"slot", slot}, {"channel", channel}, {"position", position}});
}

int get_first_trig_position(int slot, int channel) {
  int position = 0;
  check(zuk_Vorell_GetFirstTrigPosition(slot, channel, &position), "GetFirstTrigPosition",
        {{"slot", slot}, {"channel", channel}});
  return position;
}

// Writes selector and distance together; the function apply_channel calls by the same name takes
// optionals instead and is not this one.
void set_trig_distance(int slot, int channel, int selector, int distance) {
  check(zuk_Vorell_SetTrigDistance(slot, channel, selector, distance), "SetTrigDistance",
        {{"slot", slot}, {"channel", channel}, {"selector", selector}, {"distance", distance}});
}

TrigDistance get_trig_distance(int slot, int channel) {
  TrigDistance value;
  check(zuk_Vorell_GetTrigDistance(slot, channel, &value.selector, &value.distance),
        "GetTrigDistance", {{"slot", slot}, {"channel", channel}});
  return value;
}

// enable is a byte, so a wider argument is cut to its low eight bits and 256 would arrive as 0;
// apply_channel passes only 1 or 0.
void config_trigger_out(int slot, int channel, unsigned char enable) {
  check(zuk_Vorell_ConfigTriggerOut(slot, channel, enable), "ConfigTriggerOut",
        {{"slot", slot}, {"channel", channel}, {"enable", enable}});
}

unsigned char get_trigger_out_config(int slot, int channel) {
  unsigned char enable = 0;
  check(zuk_Vorell_GetTriggerOutConfig(slot, channel, &enable), "GetTriggerOutConfig",
        {{"slot", slot}, {"channel", channel}});
  return enable;
}

}  // namespace quillon::calls
