// The one model of each module generation, working on plain state.
//
// A module's whole state (registers, counters, encoders, the time it was last
// brought up to) is a ModuleState: trivially copyable, no pointers, no
// virtual functions, no lock and no clock. It lives either in process memory
// (inside an EmulatedModule of a private backplane) or in a slot of a shared
// backplane segment that several processes map. ModuleModel carries out bus
// accesses and control calls on such a state; whoever owns the state
// serialises the calls and supplies the time.
//
// The register maps and behaviours are described in marden_module.hpp and
// vorell_module.hpp, counting, the shared registers and time in
// emulated_module.hpp.
//
// State read from a shared segment is untrusted: another process, or a file
// changed behind the service's back, may hold anything. check() says
// whether every field lies in the range the model is defined on (no
// division by zero, no overflow, no index outside an array); the model is
// only ever run on a state that passes it.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/encoder.hpp"

namespace zuksdk::emu {

inline constexpr int kChannelCount = 3;
inline constexpr int kTriggerInputs = 2;

// What the generation identification register (45) reads.
enum class Generation : std::uint8_t { Vorell = 0, Marden = 1 };

// One channel as the test side sees it, brought up to the clock's time.
struct ChannelState {
  std::int64_t encoder_position;       // quadrature edges
  std::int64_t speed;                  // counts per second, sign = direction
  std::int64_t counts_per_revolution;  // one index mark per revolution
  std::int32_t count;                  // live count (low 32 bits)
  int mode;                            // counting mode 0..3
  int inversion;                       // bit 0 A, bit 1 B, bit 2 Z
  // Line levels as the channel sees them (after inversion): what the status
  // bits of the control byte show.
  bool line_a;
  bool line_b;
  bool line_z;
};

struct CounterChannel {
  SimulatedEncoder encoder;
  std::int64_t seen_position;  // encoder position the count has caught up with
  std::int64_t count;
  std::int32_t mode;
  std::int32_t inversion;
  std::uint32_t latched;  // what the four count registers hold
};

struct MardenTriggerUnit {
  std::uint32_t first;
  std::uint32_t distance;  // 24 bits
  std::uint8_t control;
  std::int64_t next;
  std::uint32_t next_view;  // snapshot taken at the read of the top byte
  std::uint64_t pulses;
};

struct MardenExternalLatch {
  std::uint32_t capture;
  std::uint32_t readable;
  std::uint8_t armed;  // for mode 2
};

struct MardenTriggerInput {
  std::int64_t period_ns;  // 0: no periodic pulses
  std::int64_t first_ns;   // time of pulse number 0
};

struct MardenRegisters {
  std::array<std::uint8_t, kChannelCount> filter;
  std::uint8_t index_latch_enable;
  std::array<std::uint32_t, kChannelCount> preset;
  std::uint8_t ext_control;
  std::array<MardenExternalLatch, kChannelCount> ext_latch;
  std::array<MardenTriggerUnit, kChannelCount> trigger;
  std::array<std::uint32_t, kChannelCount> index_latched;
  std::array<std::uint32_t, kChannelCount> index_view;
  std::uint8_t distance_selector;
  std::array<MardenTriggerInput, kTriggerInputs> inputs;
};

struct VorellRegisters {
  std::array<std::uint32_t, kChannelCount> period_view;
  std::uint8_t latch_enable;
  std::uint8_t latched_flags;  // bit ch
  std::uint8_t clear_strobe;
};

struct ModuleState {
  Generation generation;
  std::uint8_t firmware;
  std::int64_t synced_to_ns;  // time the state has been brought up to
  std::array<CounterChannel, kChannelCount> channels;
  MardenRegisters marden;  // used by a Marden
  VorellRegisters vorell;  // used by a Vorell
};
static_assert(std::is_trivially_copyable_v<ModuleState>);

// One instant of a replay (replay.hpp), carried out whole by
// ModuleModel::steer: where each steered channel's shaft is at time `at`
// and how fast it turns from there, the index pulses fired with a channel
// standing at a chosen count, and a pulse on the external trigger inputs.
struct Steering {
  enum class Kind : std::uint8_t {
    Keep,    // not touched
    Stop,    // stands where it is (speed 0)
    Follow,  // on the course given by position and speed
  };
  struct Channel {
    Kind kind = Kind::Keep;
    // Stop or Follow, first: moves the shaft by this many counts without
    // counting them (no edge counts, no index mark fires).
    std::int64_t shift = 0;
    // Stop or Follow: the new counts per revolution (0 keeps it).
    std::int64_t counts_per_revolution = 0;
    std::int64_t position = 0;  // Follow: the shaft at `at`
    std::int64_t speed = 0;     // Follow: counts per second from `at` on
    // Follow: an index pulse with the shaft at `latch_at` (turned there,
    // counted, just before the pulse); then the course again.
    bool fire_index = false;
    std::int64_t latch_at = 0;
  };
  std::int64_t at_ns = 0;  // the module's clock
  std::array<Channel, kChannelCount> channels{};
  // A pulse on both external trigger inputs (so on whichever one the module
  // has selected), with each channel that has fire_trigger_at standing at
  // its latch_at. Marden only; a Vorell ignores it.
  bool fire_trigger = false;
  std::array<bool, kChannelCount> trigger_at{};
};
static_assert(std::is_standard_layout_v<ModuleState>);

class ZUKSDK_CXX_API ModuleModel {
 public:
  static constexpr std::uint8_t kMardenDefaultFirmware = 0x21;
  static constexpr std::uint8_t kVorellDefaultFirmware = 4;
  static constexpr std::uint8_t kVorellPeriodFirmware = 3;      // period counts from here
  static constexpr std::uint8_t kVorellIndexLatchFirmware = 4;  // index-latch unit from here
  static constexpr std::uint32_t kStoppedPeriod = 0xFFFFFFFF;

  explicit ModuleModel(ModuleState &state) : s_(state) {}

  // A newly made module at time `now`: powered up, encoders standing at 0 on
  // their index mark with the default counts per revolution.
  static ModuleState made(Generation generation, std::uint8_t firmware, Nanoseconds now);
  // Null when every field lies in the model's range (see the top of this
  // file); otherwise what is out of it, in a few words.
  static const char *check(const ModuleState &state);

  // Brings the state up to time `to`: encoders move, index marks and trigger
  // pulses that went by take effect. Every call below expects it done.
  void sync(Nanoseconds to);

  // ---- Bus side ----
  std::uint8_t read(std::uint8_t offset);
  void write(std::uint8_t offset, std::uint8_t value);

  // ---- Control side (channels and inputs already checked) ----
  void set_speed(int ch, std::int64_t counts_per_second);
  void set_position(int ch, std::int64_t position);
  void turn_by(int ch, std::int64_t counts);
  void set_counts_per_revolution(int ch, std::int64_t counts);  // throws if invalid
  void fire_index_pulse(int ch);
  // Carries out one instant of a replay (Steering above), the state synced
  // to the present; counts per revolution that are not a positive multiple
  // of 4 throw std::invalid_argument before anything changes.
  void steer(const Steering &steering);
  void power_up_reset();
  ChannelState channel_state(int ch) const;

  // Marden only.
  void fire_external_trigger(int input);
  void set_external_trigger_period(int input, Nanoseconds period);
  std::int32_t next_position(int ch) const;
  std::int32_t index_latched_position(int ch) const;
  std::int32_t external_trigger_capture(int ch) const;
  std::uint64_t trigger_output_pulses(int ch) const;

  // Vorell only.
  std::uint8_t index_latch_register() const;
  std::uint32_t period_count(int ch) const;

  // Signed change of the count for a move of the shaft from `from` to `to`
  // under the given counting mode and inversion field.
  static std::int64_t count_delta(int mode, int inversion, std::int64_t from, std::int64_t to);

 private:
  bool marden() const { return s_.generation == Generation::Marden; }
  CounterChannel &channel(int ch) { return s_.channels[static_cast<std::size_t>(ch)]; }
  const CounterChannel &channel(int ch) const { return s_.channels[static_cast<std::size_t>(ch)]; }
  Nanoseconds now() const { return Nanoseconds(s_.synced_to_ns); }

  void move_channel(int ch, std::int64_t to);
  std::int64_t count_at(int ch, Nanoseconds t) const;
  SimulatedEncoder::Lines seen_lines(int ch) const;
  void reset_channels();
  void reset_registers();

  // The generation's part.
  std::uint8_t control_byte(int ch) const;
  void write_control_byte(int ch, std::uint8_t value);
  std::uint8_t read_register(std::uint8_t offset);
  void write_register(std::uint8_t offset, std::uint8_t value);
  void on_index(int ch, std::int64_t count_at_mark);
  void on_counted(int ch, std::int64_t from, std::int64_t to);
  void on_time_passed(Nanoseconds from, Nanoseconds to);

  std::uint8_t marden_read(std::uint8_t offset);
  void marden_write(std::uint8_t offset, std::uint8_t value);
  void marden_capture_external(int ch, std::int64_t count);
  int marden_selected_input() const { return (s_.marden.ext_control & 0x80) != 0 ? 1 : 0; }

  std::uint8_t vorell_read(std::uint8_t offset);
  void vorell_write(std::uint8_t offset, std::uint8_t value);
  std::uint32_t vorell_live_period(int ch) const;
  bool vorell_has_period_counter() const { return s_.firmware >= kVorellPeriodFirmware; }
  bool vorell_has_index_latch() const { return s_.firmware >= kVorellIndexLatchFirmware; }

  ModuleState &s_;
};

// Little-endian byte access to 32-bit register values.
constexpr std::uint8_t byte_of(std::uint32_t value, int byte) {
  return static_cast<std::uint8_t>(value >> (8 * byte));
}
constexpr std::uint32_t with_byte(std::uint32_t value, int byte, std::uint8_t b) {
  const std::uint32_t shift = 8u * static_cast<std::uint32_t>(byte);
  return (value & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(b) << shift);
}

}  // namespace zuksdk::emu
