// The basic module generation, Vorell: its register map and behaviour
// (carried out by ModuleModel, module_model.hpp) and its test-side control.
//
// Three encoder counter channels (see emulated_module.hpp for counting, the
// registers both generations share, the clock and threads) with a period
// counter per channel and, from firmware level 4, a small index-latch unit.
// The preset lives in the driver, so a reset clears the count to 0.
// Multi-byte values are little-endian.
//
// Offset    Power-up  Register and behaviour
// 0         0x32      module identification; read only
// 1, 6, 11  0x00      channel control byte. Bit 0 inversion (of line A, so it
//                     reverses the counting direction), bits 1-2 counting
//                     mode, bits 3/4/5 the A/B/Z levels the channel sees
//                     (read only), bits 6-7 read 0. A write stores bits 0-2;
//                     a write of the byte 0 also clears the count to 0.
// 2-5 ...   0         count registers (ch*5+2..ch*5+5): a write of 0 to the
//                     first latches the live count into all four
// 16        fw        firmware level, set when the module is made; read only
// 17-28     -         period count of channel ch's input (ch*4+17..20), from
//                     firmware level 3: the length of one cycle of line A in
//                     ticks of a 100 MHz time base, so 1.0e8 / n is the line
//                     frequency in hertz (a quarter of the speed in counts per
//                     second). A stopped input, or one slower than the
//                     counter can time, reads 0xFFFFFFFF (about 0.023 Hz).
//                     Read least significant byte first: reading ch*4+17
//                     takes a snapshot of the whole count that the other
//                     three bytes then return. Writes are ignored.
// 29        0x00      index-latch control, from firmware level 4: bits 0-2
//                     latch enable per channel (read/write), bits 4-6 latched
//                     flag per channel, bits 3 and 7 read 0. An index pulse
//                     sets the flag of an enabled channel. The flags are read
//                     only here: writing 0 to them does not clear them (the
//                     driver rewrites the enable bits with the flags as 0 and
//                     clears a flag through register 30). Disabling a channel
//                     keeps its flag.
// 30        0x00      latch-clear strobe, from firmware level 4: a write with
//                     bit ch set clears channel ch's latched flag and holds it
//                     clear until a write with the bit clear (the driver
//                     writes the channel bit, then 0). Reads back bits 0-2.
// 45        0x00      generation identification; read only
//
// Not present: every other offset (31-44, 46-95, and 17-28 or 29-30 below
// the firmware level that has them) reads 0x00 and ignores writes.
#pragma once

#include <cstdint>
#include <memory>

#include "zuksdk/emu/emulated_module.hpp"

namespace zuksdk::emu {

class ZUKSDK_CXX_API VorellModule final : public EmulatedModule {
 public:
  static constexpr std::uint8_t kDefaultFirmware = ModuleModel::kVorellDefaultFirmware;
  static constexpr std::uint8_t kPeriodFirmware = ModuleModel::kVorellPeriodFirmware;
  static constexpr std::uint8_t kIndexLatchFirmware = ModuleModel::kVorellIndexLatchFirmware;
  static constexpr std::uint32_t kStoppedPeriod = ModuleModel::kStoppedPeriod;

  // A null clock means the shared steady clock.
  explicit VorellModule(std::shared_ptr<Clock> clock = nullptr,
                        std::uint8_t firmware = kDefaultFirmware);

  // ---- Test-side control (see EmulatedModule for the common part) ----
  // Register 29 as it reads now (enable bits and latched flags).
  std::uint8_t index_latch_register();
  // The channel's period count as the registers would give it now.
  std::uint32_t period_count(int ch);
};

}  // namespace zuksdk::emu
