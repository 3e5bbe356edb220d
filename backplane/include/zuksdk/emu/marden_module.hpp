// The enhanced module generation, Marden: its register map and behaviour
// (carried out by ModuleModel, module_model.hpp) and its test-side control.
//
// Three encoder counter channels (see emulated_module.hpp for counting, the
// registers both generations share, the clock and threads) with hardware
// presets, input filters, an index-latched position per channel, an
// external-trigger latch per channel fed by one of two external trigger
// inputs, and a trigger unit per channel. Every register of the 96-byte
// window is present; multi-byte values are little-endian.
//
// Offset    Power-up  Register and behaviour
// 0         0x32      module identification; read only
// 1, 6, 11  0x00      channel control byte. Bits 0-2 inversion (A, B, Z),
//                     bits 3-4 counting mode, bits 5/6/7 the A/B/Z levels
//                     the channel sees (read only). A write stores bits 0-4;
//                     a write of the byte 0 also loads the channel's preset
//                     into the count (the reset).
// 2-5 ...   0         count registers (ch*5+2..ch*5+5): a write of 0 to the
//                     first latches the live count into all four
// 16-18     0x00      input filter code per channel; stored and read back.
//                     The simulated lines are clean, so no level changes the
//                     counting.
// 19        0x00      index-latch enable, bit ch per channel (bits 3-7 read
//                     0). While a channel's bit is clear its index-latched
//                     position is not updated. The driver's Init writes 7.
// 20-31     0         preset per channel (ch*4+20..23), read/write
// 32        0x00      external-trigger control, stored whole: bit ch enables
//                     channel ch's latch; bit 4+ch selects mode 2 for it; bit
//                     7 selects the trigger input (0 or 1) for all channels;
//                     bit 3 is stored and has no effect.
// 33-44     0         external-trigger latched position (ch*4+33..36). A
//                     trigger pulse on the selected input captures the count
//                     of every enabled channel into a hidden capture
//                     register:
//                       mode 1: every pulse captures (the latest wins);
//                       mode 2: only the first pulse after the channel was
//                               re-armed captures; later ones are ignored.
//                     A write of 0 to ch*4+33 copies the capture into the four
//                     readable registers and re-arms mode 2. Other writes are
//                     ignored.
// 45        0x01      generation identification; read only
// 46-81               trigger unit, 12 bytes per channel (base ch*12+46):
//   +0..+3  0           first trigger position, read/write
//   +4..+6  0           trigger distance, 24 bits, read/write
//   +7      0x00        output control, stored whole; bit 0 enables the unit.
//                       Bit 0 going from 0 to 1 (the re-arm pulse, or an
//                       enabling write) sets the next position to the first.
//   +8..+11 0           next position, read only. While enabled, each time the
//                       count reaches the next position by counting (from
//                       either side; standing on it does not count) the
//                       output fires once and the next position moves on by
//                       the distance: up when the channel's selector bit in
//                       register 95 is 0, down when it is 1. A distance of 0
//                       leaves it where it is. Disabled, it stays put.
// 82        0x21      firmware level (set when the module is made); read only
// 83-94     0         index-latched position (ch*4+83..86): the count at the
//                     channel's latest index pulse while enabled in register
//                     19. A write of 0 to ch*4+83 clears it to 0; other
//                     writes are ignored.
// 95        0x00      trigger-distance selector, bit ch per channel (bits 3-7
//                     read 0): the direction of its trigger positions.
//
// Tearing: the next position and the index-latched position are read most
// significant byte first without a latch write; reading the most significant
// byte (ch*12+57, ch*4+86) takes a snapshot of the whole value that the
// other three bytes then return, so the four bytes always belong together.
//
// The two external trigger inputs can pulse on their own at a fixed period
// (set_external_trigger_period) or be fired by hand.
#pragma once

#include <cstdint>
#include <memory>

#include "zuksdk/emu/emulated_module.hpp"

namespace zuksdk::emu {

class ZUKSDK_CXX_API MardenModule final : public EmulatedModule {
 public:
  static constexpr std::uint8_t kDefaultFirmware = ModuleModel::kMardenDefaultFirmware;
  static constexpr int kTriggerInputs = emu::kTriggerInputs;

  // A null clock means the shared steady clock.
  explicit MardenModule(std::shared_ptr<Clock> clock = nullptr,
                        std::uint8_t firmware = kDefaultFirmware);

  // ---- Test-side control (see EmulatedModule for the common part) ----
  // A pulse on external trigger input 0 or 1 now (others throw
  // std::out_of_range); only the input selected by bit 7 of register 32 acts.
  void fire_external_trigger(int input);
  // Makes input 0 or 1 pulse every `period`, the first one a period from
  // now; a period of 0 stops it.
  void set_external_trigger_period(int input, Nanoseconds period);

  // Internal state, brought up to the clock's time.
  std::int32_t next_position(int ch);
  std::int32_t index_latched_position(int ch);
  // The hidden capture register of the external-trigger latch (before the
  // write of 0 that makes it readable).
  std::int32_t external_trigger_capture(int ch);
  // How often the channel's trigger output has fired since power-up.
  std::uint64_t trigger_output_pulses(int ch);
};

}  // namespace zuksdk::emu
