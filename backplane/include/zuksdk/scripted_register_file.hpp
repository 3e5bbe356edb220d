// A plain register file for tests: 96 byte registers that read back what was
// last written, with a record of every access in order.
//
// Registers can be held at a fixed value so that writes do not change them,
// which is how a count register behaves (a write of 0 latches the count, it
// does not store 0). Reads of a register can also be scripted as a queue of
// values that are returned one after another before it falls back to its
// stored value.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "zuksdk/device.hpp"

namespace zuksdk {

class ZUKSDK_CXX_API ScriptedRegisterFile : public Device {
 public:
  enum class Op : std::uint8_t { Read, Write };
  struct Access {
    Op op;
    std::uint8_t reg;
    std::uint8_t value;
    std::thread::id thread;
  };

  ScriptedRegisterFile();

  std::uint8_t read(std::uint8_t offset) override;
  void write(std::uint8_t offset, std::uint8_t value) override;

  // Sets the stored value (no access is recorded).
  void set(std::uint8_t reg, std::uint8_t value);
  // Sets a 32-bit little-endian value over reg..reg+3.
  void set32(std::uint8_t reg, std::uint32_t value);
  // Holds reg at value: later writes are recorded but do not change it.
  void hold(std::uint8_t reg, std::uint8_t value);
  void release(std::uint8_t reg);
  // The next reads of reg return these values in turn, then the stored value.
  void script_reads(std::uint8_t reg, std::vector<std::uint8_t> values);

  std::uint8_t value(std::uint8_t reg) const;
  std::vector<Access> trace() const;
  void clear_trace();

 private:
  mutable std::mutex mutex_;
  std::array<std::uint8_t, 256> regs_{};
  std::array<bool, 256> held_{};
  std::map<std::uint8_t, std::deque<std::uint8_t>> scripted_;
  std::vector<Access> trace_;
};

}  // namespace zuksdk
