// Test support: register access through the three functions of the slot I/O
// service, exactly as a driver would make it, and a fixture that puts one
// emulated module on a manual clock into a slot.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk_uwp.h"

namespace bus {

using namespace std::chrono_literals;

inline std::uint32_t base(int slot) {
  return static_cast<std::uint32_t>(_zuk_get_slot_offset(static_cast<unsigned char>(slot)));
}
inline std::uint8_t in(int slot, int reg) {
  return static_cast<std::uint8_t>(_zuk_inp(base(slot) + static_cast<std::uint32_t>(reg)));
}
inline void out(int slot, int reg, std::uint8_t value) {
  _zuk_outp(base(slot) + static_cast<std::uint32_t>(reg), value);
}

// Four registers reg..reg+3 read most significant first.
inline std::uint32_t read32_msb_first(int slot, int reg) {
  std::uint32_t value = 0;
  for (int byte = 3; byte >= 0; --byte) {
    value |= static_cast<std::uint32_t>(in(slot, reg + byte)) << (8 * byte);
  }
  return value;
}
// Four registers reg..reg+3 read least significant first.
inline std::uint32_t read32_lsb_first(int slot, int reg) {
  std::uint32_t value = 0;
  for (int byte = 0; byte < 4; ++byte) {
    value |= static_cast<std::uint32_t>(in(slot, reg + byte)) << (8 * byte);
  }
  return value;
}
// Writes `bytes` registers from reg on, least significant first.
inline void write_le(int slot, int reg, std::uint32_t value, int bytes = 4) {
  for (int byte = 0; byte < bytes; ++byte) {
    out(slot, reg + byte, static_cast<std::uint8_t>(value >> (8 * byte)));
  }
}

// Counter block of a channel: control byte, then four count registers.
inline int control_reg(int ch) {
  return ch * 5 + 1;
}
inline int count_reg(int ch) {
  return ch * 5 + 2;
}

// The latch-and-read: a write of 0 to the first count register, then the four
// count bytes most significant first.
inline std::int32_t latch_and_read_count(int slot, int ch) {
  out(slot, count_reg(ch), 0);
  return static_cast<std::int32_t>(read32_msb_first(slot, count_reg(ch)));
}

// The reset sequence: read the control byte, write 0, write it back masked
// to its configuration bits.
inline void reset_sequence(int slot, int ch, std::uint8_t config_mask) {
  const std::uint8_t control = in(slot, control_reg(ch));
  out(slot, control_reg(ch), 0);
  out(slot, control_reg(ch), control & config_mask);
}

// One module of type Module on a manual clock in slot kSlot.
template <typename Module>
class ModuleFixture : public ::testing::Test {
 protected:
  static constexpr int kSlot = 4;

  void SetUp() override { install(std::make_shared<Module>(clock)); }
  void TearDown() override { zuksdk::Backplane::instance().install_default_population(); }

  void install(std::shared_ptr<Module> made) {
    module = std::move(made);
    zuksdk::Backplane::instance().install(kSlot, module);
  }

  std::uint8_t in(int reg) const { return bus::in(kSlot, reg); }
  void out(int reg, std::uint8_t value) const { bus::out(kSlot, reg, value); }
  std::int32_t count(int ch) const { return latch_and_read_count(kSlot, ch); }

  std::shared_ptr<zuksdk::emu::ManualClock> clock =
      std::make_shared<zuksdk::emu::ManualClock>(std::chrono::seconds(100));
  std::shared_ptr<Module> module;
};

}  // namespace bus
