// An emulated module of a private backplane: the module's plain state
// (module_model.hpp) in process memory, a clock, a lock, and the test-side
// control interface. The behaviour is ModuleModel's; a shared backplane runs
// the same model on state in its segment.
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
// registers (ch*5+2..ch*5+5). The layout of the control byte and every other
// offset are the generation's.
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

#include "zuksdk/device.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/encoder.hpp"
#include "zuksdk/emu/module_model.hpp"

namespace zuksdk::emu {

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
  // One instant of a replay (Steering, module_model.hpp), whole under the
  // module's lock; the channels as they stand afterwards.
  std::array<ChannelState, kChannelCount> steer(const Steering &steering);
  // Moves the module's clock on. Throws std::logic_error unless the module
  // runs on a ManualClock (which other modules sharing it see move too).
  void advance_clock(Nanoseconds by);
  // Power cycle: every register returns to its power-up value and every
  // count to 0. The encoders keep turning.
  void power_up_reset();

  ChannelState channel_state(int ch);
  // A copy of the whole state, brought up to the clock's time.
  ModuleState state();
  const std::shared_ptr<Clock> &clock() const { return clock_; }
  // The firmware level the module was made with.
  std::uint8_t firmware() const { return firmware_; }

 protected:
  // A null clock means the shared steady clock.
  EmulatedModule(std::shared_ptr<Clock> clock, Generation generation, std::uint8_t firmware);

  // Runs f(ModuleModel&) with the lock held and the state up to the clock.
  template <typename F>
  auto with_model(F f) {
    std::lock_guard lock(mutex_);
    ModuleModel model(state_);
    model.sync(clock_->now());
    return f(model);
  }
  static void check_channel(int ch);

 private:
  std::shared_ptr<Clock> clock_;
  const std::uint8_t firmware_;
  std::mutex mutex_;
  ModuleState state_;
};

}  // namespace zuksdk::emu
