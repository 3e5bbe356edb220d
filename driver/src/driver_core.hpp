// Internal frame shared by every family of the driver: the slot table, the
// one driver lock, result codes, the register map and the byte accessors.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk_uwp.h"

namespace zuk {

enum DriverResult : int {
  Ok = ZUK_OK,
  Failed = ZUK_FAILED,
  Rejected = ZUK_REJECTED,
};

// Generation of the module in a slot. Unknown until an Init succeeds, and it
// matches neither test: it always takes the negative side.
enum class ModuleVariant : std::int32_t { Unknown = 0, Vorell = 1, Marden = 2 };

inline constexpr int kSlotCount = 8;
inline constexpr int kChannelCount = 3;

// Bit of a channel in registers holding one bit per channel.
inline constexpr std::uint8_t ChannelMask[kChannelCount] = {0x01, 0x02, 0x04};

// Register map, offsets from the slot's base. Per-channel blocks are spaced
// 5 (counter), 4 (32-bit values) and 12 (trigger unit) bytes apart; multi-byte
// values are little-endian.
namespace reg {
inline constexpr std::uint32_t kModuleId = 0;  // reads kModuleIdValue
inline constexpr std::uint8_t kModuleIdValue = 0x32;
inline constexpr std::uint32_t kGenerationId = 45;  // 1 on a Marden
inline constexpr std::uint8_t kGenerationMarden = 1;

// Counter block: control byte, then count bits 0-7 .. 24-31. A write of 0 to
// the first count byte latches the whole count.
constexpr std::uint32_t control(int ch) {
  return static_cast<std::uint32_t>(ch) * 5 + 1;
}
constexpr std::uint32_t count(int ch) {
  return static_cast<std::uint32_t>(ch) * 5 + 2;
}

// Vorell only.
inline constexpr std::uint32_t kVorellFirmware = 16;
constexpr std::uint32_t period(int ch) {
  return static_cast<std::uint32_t>(ch) * 4 + 17;
}
inline constexpr std::uint32_t kIndexLatchControl = 29;  // enable bits 0-2, latched flags 4-6
inline constexpr std::uint32_t kIndexLatchClear = 30;    // strobe: channel bit, then 0

// Marden only.
constexpr std::uint32_t filter(int ch) {
  return 16 + static_cast<std::uint32_t>(ch);
}
inline constexpr std::uint32_t kMardenSetup = 19;  // Init writes kMardenSetupValue
inline constexpr std::uint8_t kMardenSetupValue = 7;
constexpr std::uint32_t preset(int ch) {
  return static_cast<std::uint32_t>(ch) * 4 + 20;
}
inline constexpr std::uint32_t kExTrigControl = 32;
constexpr std::uint32_t ex_trig_latch(int ch) {
  return static_cast<std::uint32_t>(ch) * 4 + 33;
}
constexpr std::uint32_t first_trig(int ch) {
  return static_cast<std::uint32_t>(ch) * 12 + 46;
}
constexpr std::uint32_t trig_distance(int ch) {
  return static_cast<std::uint32_t>(ch) * 12 + 50;
}
constexpr std::uint32_t trig_out_control(int ch) {
  return static_cast<std::uint32_t>(ch) * 12 + 53;
}
constexpr std::uint32_t next_position(int ch) {
  return static_cast<std::uint32_t>(ch) * 12 + 54;
}
inline constexpr std::uint32_t kMardenFirmware = 82;
constexpr std::uint32_t index_latch(int ch) {
  return static_cast<std::uint32_t>(ch) * 4 + 83;
}
inline constexpr std::uint32_t kDistanceSelector = 95;
}  // namespace reg

// Channel control byte fields.
namespace ctl {
inline constexpr std::uint8_t kMardenConfigMask = 0x1F;  // inversion bits 0-2, mode bits 3-4
inline constexpr std::uint8_t kVorellConfigMask = 0x07;  // inversion bit 0, mode bits 1-2
inline constexpr int kMardenModeShift = 3;
inline constexpr int kVorellModeShift = 1;
inline constexpr std::uint8_t kModeMask = 0x03;  // after the shift
inline constexpr std::uint8_t kMardenXorMask = 0x07;
inline constexpr std::uint8_t kVorellXorMask = 0x01;
inline constexpr int kMardenLineA = 5, kMardenLineB = 6, kMardenLineZ = 7;
inline constexpr int kVorellLineA = 3, kVorellLineB = 4, kVorellLineZ = 5;
}  // namespace ctl

// Index-latch control register (Vorell): latched flag of a channel.
constexpr std::uint8_t latched_flag(int ch) {
  return static_cast<std::uint8_t>(0x10 << ch);
}
// External-trigger control register (Marden).
namespace extrig {
constexpr std::uint8_t mode2_bit(int ch) {
  return static_cast<std::uint8_t>(0x10 << ch);
}
inline constexpr std::uint8_t kBit3 = 0x08;
inline constexpr std::uint8_t kSignalSelect = 0x80;
}  // namespace extrig
// Trigger-output control register (Marden).
namespace trigout {
inline constexpr std::uint8_t kEnable = 0x01;
inline constexpr std::uint8_t kFixedBits = 0xFE;  // bits 1-7 are written as 1
}  // namespace trigout

// Firmware levels that unlock features on a Vorell.
inline constexpr std::uint8_t kFrequencyFirmware = 3;
inline constexpr std::uint8_t kIndexLatchFirmware = 4;

// Per-slot bookkeeping. Fields are relaxed atomics so that callers driving
// the library from several threads never race on them; the driver's own
// ordering comes from DriverLock where it needs one.
struct ChannelRecord {
  std::atomic<std::int32_t> preset_offset{0};
  std::atomic<std::uint8_t> mode_setting{0};
  std::atomic<std::uint8_t> xor_setting{0};
};

struct SlotEntry {
  std::atomic<ModuleVariant> variant{ModuleVariant::Unknown};
  std::atomic<std::int32_t> base_offset{0};
  // Set once any function has asked the service for this slot's base.
  std::atomic<bool> base_known{false};
  ChannelRecord channel[kChannelCount];
};

extern SlotEntry SlotTable[kSlotCount];

// DriverLock, the one re-entrant lock of the driver: held by a guard from its
// construction to its destruction, on every path out of a sequence. It spans
// every process on the machine unless QUILLON_BACKPLANE gives this process a
// lock of its own (driver_lock.cpp).
class DriverLockGuard {
 public:
  DriverLockGuard();
  ~DriverLockGuard();
  DriverLockGuard(const DriverLockGuard &) = delete;
  DriverLockGuard &operator=(const DriverLockGuard &) = delete;

 private:
  pthread_mutex_t *held_;
};

inline constexpr bool valid_slot(int slot) {
  return slot >= 0 && slot < kSlotCount;
}
inline constexpr bool valid_channel(int ch) {
  return ch >= 0 && ch < kChannelCount;
}
// A slot and channel that the slot table has room for.
inline constexpr bool valid(int slot, int ch) {
  return valid_slot(slot) && valid_channel(ch);
}

inline SlotEntry &slot_entry(int slot) {
  return SlotTable[slot];
}

inline ModuleVariant variant_of(int slot) {
  return slot_entry(slot).variant.load(std::memory_order_relaxed);
}
inline bool is_marden(int slot) {
  return variant_of(slot) == ModuleVariant::Marden;
}
inline bool is_vorell(int slot) {
  return variant_of(slot) == ModuleVariant::Vorell;
}

// Asks the service for the slot's base offset and stores it.
inline void lookup_base(int slot) {
  SlotEntry &entry = slot_entry(slot);
  entry.base_offset.store(_zuk_get_slot_offset(static_cast<unsigned char>(slot)),
                          std::memory_order_relaxed);
  entry.base_known.store(true, std::memory_order_relaxed);
}

inline std::uint32_t address(int slot, std::uint32_t offset) {
  return static_cast<std::uint32_t>(slot_entry(slot).base_offset.load(std::memory_order_relaxed)) +
         offset;
}

// One byte-wide access at the stored base offset.
inline std::uint8_t in(int slot, std::uint32_t offset) {
  return static_cast<std::uint8_t>(_zuk_inp(address(slot, offset)));
}
inline void out(int slot, std::uint32_t offset, std::uint8_t value) {
  _zuk_outp(address(slot, offset), value);
}

// Reads four registers most significant first (offset + 3 down to offset)
// and composes them; the order matters to the module.
inline std::uint32_t read32_msb_first(int slot, std::uint32_t offset) {
  std::uint32_t value = 0;
  for (int byte = 3; byte >= 0; --byte) {
    value |= static_cast<std::uint32_t>(in(slot, offset + static_cast<std::uint32_t>(byte)))
             << (8 * byte);
  }
  return value;
}

// Internal routines shared between families. The exported functions whose
// sequence another function runs as a step of its own (the count reset, the
// trigger re-arm) are thin wrappers over these: the driver calls these, never
// the exported names, so that no other definition of such a name in the
// process (a user's wrapper, an LD_PRELOAD library) replaces a step of the
// driver's sequence. Hidden like everything but the 34 exports.
// Latches the channel's count and reads it under DriverLock.
void LatchAndReadCounter(int slot, int ch, std::uint32_t *count);
// zuk_Vorell_ResetEncoder for a valid slot and channel.
int ResetEncoder(int slot, int ch);
// zuk_Vorell_ClearNextPosition for a valid slot and channel.
int ClearNextPosition(int slot, int ch);
// Composes and writes the channel's control byte, then resets the count.
int WriteChannelControl(int slot, int ch, ChannelRecord &record);

}  // namespace zuk
