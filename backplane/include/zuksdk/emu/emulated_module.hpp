// Common part of the two emulated module generations: three counter channels
// fed by simulated encoders, a clock, and the test-side control interface.
//
// Counter channel
// ---------------
// Each channel counts its encoder's A and B lines as the channel sees them,
// after the inversion field of its control byte (bit 0 inverts A, bit 1 B,
// bit 2 Z; a Vorell has bit 0 only). Inverting one of A and B reverses the
// counting direction; inverting both shifts the phase by half a cycle and
// keeps the direction. The counting mode (0..3) decides which edges count:
//
//   mode 0  quadrature x4: every edge of A and B, up or down with direction
//   mode 1  quadrature x1: one count per cycle, at the rising edge of A going
//           forward and at the matching edge going backward
//   mode 2  quadrature x2: both edges of A, up or down with direction
//   mode 3  pulse counting: each rising edge of A counts up, whichever way
//           the shaft turns (B is ignored)
//
// With no inversion and mode 0 the count follows the encoder position one to
// one. A change of mode or inversion applies from the moment it is written
// and does not itself count. The count is held in 64 bits; the count
// registers show its low 32 bits.
//
// Registers both generations share
// ---------------------------------
// Offset 0 reads the module identification 0x32 and offset 45 the generation
// identification; both are read only. Offsets 1 to 15 are the counter block,
// five bytes per channel: the control byte (ch*5+1) and the four count
// registers (ch*5+2..ch*5+5). EmulatedModule decodes these offsets; the
// layout of the control byte and every other offset are the generation's.
//
// A write of 0 to a channel's first count register copies the live count
// into the four count registers, where it stays until the next such write;
// other writes to the count registers are ignored. What a write to the
// control byte does is the generation's (both clear the count on a write of
// the byte 0).
//
// Time
// ----
// Nothing runs between accesses. Each bus access and each control call first
// brings the module up to its clock's time: every encoder moves along at its
// speed, the index marks it passed and the external trigger pulses that went
// by in the meantime take effect at the count they happened at, then the
// access is carried out.
//
// Threads
// -------
// The backplane serialises bus accesses, but the control interface may be
// called from any thread while another one reads through the bus: one mutex
// inside the module covers both.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/encoder.hpp"

namespace zuksdk::emu {

inline constexpr int kChannelCount = 3;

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

class ZUKSDK_CXX_API EmulatedModule : public Device {
 public:
  ~EmulatedModule() override;
  EmulatedModule(const EmulatedModule &) = delete;
  EmulatedModule &operator=(const EmulatedModule &) = delete;

  // ---- Bus side: called by the backplane ----
  std::uint8_t read(std::uint8_t offset) final;
  void write(std::uint8_t offset, std::uint8_t value) final;

  // ---- Test-side control: any thread, at any time ----
  // Channel numbers outside 0..2 throw std::out_of_range.

  // Speed of the channel's encoder in counts per second; the sign is the
  // direction. The shaft keeps its current position.
  void set_speed(int ch, std::int64_t counts_per_second);
  // Puts the shaft at a position without counting the jump (no edge counts,
  // no index mark fires): sets the phase of the A, B and Z lines.
  void set_position(int ch, std::int64_t position);
  // Turns the shaft by `counts` edges at once: the channel counts them and an
  // index mark passed on the way fires, as if it had turned very fast.
  void turn_by(int ch, std::int64_t counts);
  // Throws std::invalid_argument unless a positive multiple of 4.
  void set_counts_per_revolution(int ch, std::int64_t counts);
  // An index pulse on the channel now, whatever the shaft position.
  void fire_index_pulse(int ch);
  // Moves the module's clock on. Throws std::logic_error unless the module
  // runs on a ManualClock (which other modules sharing it see move too).
  void advance_clock(Nanoseconds by);
  // Power cycle: every register returns to its power-up value and every
  // count to 0. The encoders keep turning.
  void power_up_reset();

  ChannelState channel_state(int ch);
  const std::shared_ptr<Clock> &clock() const { return clock_; }
  // The firmware level the module was made with.
  std::uint8_t firmware() const { return firmware_; }

 protected:
  // A null clock means the shared steady clock. `generation` is what the
  // generation identification register reads; the register that shows the
  // firmware level is the generation's.
  EmulatedModule(std::shared_ptr<Clock> clock, std::uint8_t generation, std::uint8_t firmware);

  struct Channel {
    SimulatedEncoder encoder;
    std::int64_t seen_position = 0;  // encoder position the count has caught up with
    std::int64_t count = 0;
    int mode = 0;
    int inversion = 0;
    std::uint32_t latched = 0;  // what the four count registers hold
  };

  // ---- The generation's part ----
  // Register map: every offset 0..255 but the shared registers (0, 1..15 and
  // 45) arrives here (the backplane passes only 0..95). Called with the state
  // up to date and the lock held.
  virtual std::uint8_t read_register(std::uint8_t offset) = 0;
  virtual void write_register(std::uint8_t offset, std::uint8_t value) = 0;
  // Channel ch's control byte as it reads, and a write to it. Called with the
  // state up to date and the lock held.
  virtual std::uint8_t control_byte(int ch) = 0;
  virtual void write_control_byte(int ch, std::uint8_t value) = 0;
  // Power-up values of the generation's own registers.
  virtual void reset_registers() = 0;
  // The shaft of channel ch entered its index state (or a pulse was fired)
  // when the count stood at count_at_mark.
  virtual void on_index(int ch, std::int64_t count_at_mark) = 0;
  // The count of channel ch moved from `from` to `to` by counting, step by
  // step and in one direction.
  virtual void on_counted(int ch, std::int64_t from, std::int64_t to);
  // Time passes from `from` to `to` (from < to). Runs before the channels
  // move on: count_at() gives each channel's count at any time in between.
  virtual void on_time_passed(Nanoseconds from, Nanoseconds to);

  // ---- Helpers for the generation; only with the lock held ----
  Channel &channel(int ch) { return channels_[static_cast<std::size_t>(ch)]; }
  std::int64_t count_at(int ch, Nanoseconds t) const;
  SimulatedEncoder::Lines seen_lines(int ch) const;
  void load_count(int ch, std::int64_t value) { channel(ch).count = value; }
  Nanoseconds now_synced() const { return synced_to_; }

  // Locks the module and brings it up to the clock's time; for the control
  // calls of the generations.
  std::unique_lock<std::mutex> lock_synced();
  static void check_channel(int ch);

  // Signed change of the count for a move of the shaft from `from` to `to`
  // under the given counting mode and inversion field.
  static std::int64_t count_delta(int mode, int inversion, std::int64_t from, std::int64_t to);

 private:
  void sync(Nanoseconds now);
  void move_channel(int ch, std::int64_t to);
  void reset_channels();
  void latch_count(int ch) { channel(ch).latched = static_cast<std::uint32_t>(channel(ch).count); }
  std::uint8_t latched_count_byte(int ch, int byte) {
    return static_cast<std::uint8_t>(channel(ch).latched >> (8 * byte));
  }

  std::shared_ptr<Clock> clock_;
  const std::uint8_t generation_;
  const std::uint8_t firmware_;
  std::mutex mutex_;
  Nanoseconds synced_to_;
  std::array<Channel, kChannelCount> channels_;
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
