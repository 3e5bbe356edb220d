// Runs a sequence of driver calls decoded from raw bytes and checks, after
// every call, the rules that hold whatever the module in the slot answers:
//
//  - every bus access of a call lands in the slot the call named;
//  - a call with a slot outside 0..7, a channel outside 0..2, a null output
//    pointer or a code the function does not take is refused with -5 and
//    makes no bus access at all;
//  - a refused call (-5) writes no register, and no call writes an output
//    unless it returns 0;
//  - results are one of the documented codes, and outputs are in range.
//
// The fuzz targets and the corpus replay test share this code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zuksdk/backplane.hpp"

namespace fuzzing {

// Reads the fuzz input front to back; yields zeros once it is used up.
class ByteStream {
 public:
  ByteStream(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A device whose every read returns the next byte of the stream and which
// ignores writes: a module that answers anything at all.
class RandomBusDevice : public zuksdk::Device {
 public:
  explicit RandomBusDevice(ByteStream &stream) : stream_(stream) {}
  std::uint8_t read(std::uint8_t offset) override;
  void write(std::uint8_t offset, std::uint8_t value) override;

 private:
  ByteStream &stream_;
};

// A device that reads 0xFF and drops writes, like an empty slot, but that the
// backplane still reports as present, so accesses to it are attributed.
class EmptySlotDevice : public zuksdk::Device {
 public:
  std::uint8_t read(std::uint8_t offset) override;
  void write(std::uint8_t offset, std::uint8_t value) override;
};

// Called with a description of the first broken rule.
using FailureHandler = std::function<void(const std::string &)>;

// Hook for target-specific operations (installing devices, moving a clock);
// gets the operation byte and the stream. Returns false for bytes it does
// not handle, which then select a driver call.
using ExtraOperation = std::function<bool(std::uint8_t op, ByteStream &)>;

// Watches the backplane while it lives: records every access in bus order.
class BusRecorder {
 public:
  BusRecorder();
  ~BusRecorder();
  BusRecorder(const BusRecorder &) = delete;
  BusRecorder &operator=(const BusRecorder &) = delete;

  void clear() { accesses_.clear(); }
  const std::vector<zuksdk::BusAccess> &accesses() const { return accesses_; }

 private:
  std::vector<zuksdk::BusAccess> accesses_;
};

// Decodes calls from the stream until it is used up (at most max_calls) and
// checks each. Stops at the first broken rule.
void RunDriverCalls(ByteStream &stream, const FailureHandler &fail,
                    const ExtraOperation &extra = nullptr, std::size_t max_calls = 256);

// One fuzz input over the emulated modules: a Marden, a Vorell of firmware
// level 4 and one of level 3 in slots 0 to 2, as the service starts, on a
// clock that only the input moves; the other slots hold EmptySlotDevice. Bytes
// from 238 up, where a call is expected, act on the modules instead: swap
// one, move the clock or an encoder, fire an index or trigger pulse.
void RunOverEmulatedModules(const std::uint8_t *data, std::size_t size, const FailureHandler &fail);

// One fuzz input over eight RandomBusDevice modules reading from the input.
void RunOverRandomBus(const std::uint8_t *data, std::size_t size, const FailureHandler &fail);

}  // namespace fuzzing
