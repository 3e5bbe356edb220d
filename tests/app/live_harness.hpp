// Test support for live monitoring: register offsets of the readings it
// compares, scripted modules whose readings a test changes between cycles,
// a module that answers slowly, and readings taken without the page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "page_harness.hpp"
#include "quillon/latch_events.hpp"
#include "quillon/module.hpp"
#include "zuksdk/scripted_register_file.hpp"

namespace live_harness {

// First (least significant) register of each 32-bit reading of channel c.
constexpr std::uint8_t Count(int c) {
  return static_cast<std::uint8_t>(c * 5 + 2);
}
constexpr std::uint8_t ExTrigLatched(int c) {
  return static_cast<std::uint8_t>(c * 4 + 33);
}
constexpr std::uint8_t NextPosition(int c) {
  return static_cast<std::uint8_t>(c * 12 + 54);
}
constexpr std::uint8_t IndexLatched(int c) {
  return static_cast<std::uint8_t>(c * 4 + 83);
}
// Vorell: bit c latch enable, bit 4 + c latched index flag of channel c.
constexpr std::uint8_t kIndexLatchControl = 29;

// Puts a 32-bit little-endian value over reg..reg+3 and holds it there, so
// that the latch writes the driver makes before a read do not change it.
inline void Hold32(zuksdk::ScriptedRegisterFile &device, std::uint8_t reg, std::uint32_t value) {
  for (int byte = 0; byte < 4; ++byte) {
    device.hold(static_cast<std::uint8_t>(reg + byte),
                static_cast<std::uint8_t>(value >> (8 * byte)));
  }
}

// A scripted module whose read of channel 0's first count register (made
// once per reading of the three channels) takes a set time while slow.
class SlowRegisterFile : public zuksdk::ScriptedRegisterFile {
 public:
  std::uint8_t read(std::uint8_t offset) override {
    const auto delay = std::chrono::microseconds(delay_us_.load());
    if (offset == Count(0) && delay.count() > 0) {
      const auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    return ScriptedRegisterFile::read(offset);
  }
  void set_delay(std::chrono::microseconds delay) { delay_us_.store(delay.count()); }

 private:
  std::atomic<std::int64_t> delay_us_{0};
};

// Identification of a Marden or a Vorell on a device of any scripted kind.
template <class Device>
std::shared_ptr<Device> Identify(std::shared_ptr<Device> device, int vorell_firmware) {
  device->set(harness::kIdRegister, harness::kIdValue);
  if (vorell_firmware > 0) {
    device->set(harness::kGenerationRegister, 0);
    device->set(harness::kVorellFirmwareRegister, static_cast<std::uint8_t>(vorell_firmware));
  } else {
    device->set(harness::kGenerationRegister, 1);
    device->set(harness::kMardenFirmwareRegister, 0x1F);
  }
  return device;
}

// One reading of the slot's three channels as module_access takes it
// (quillon::read_channel), for a monitor fed without the page; the input
// frequencies only when asked. A channel whose position the driver refuses
// stays empty.
inline quillon::SlotReading ReadSlot(int slot, bool frequency) {
  quillon::SlotReading reading{};
  for (int c = 0; c < quillon::kChannelCount; ++c) {
    quillon::ChannelReading &channel = reading[static_cast<std::size_t>(c)];
    try {
      channel = quillon::read_channel(slot, c);
    } catch (const quillon::Refusal &) {
      channel.channel = c;
    }
    if (!frequency) channel.frequency_hz.reset();
  }
  return reading;
}

// Time that moves only by hand, as the monitor's clock.
struct ManualTime {
  std::chrono::nanoseconds now{0};
  auto clock() {
    return [this] { return now; };
  }
};

}  // namespace live_harness
