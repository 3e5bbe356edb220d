// A C face on the backplane's control interface, for the Python tests: it
// puts register files into slots and lets a test set, hold and inspect their
// registers through ctypes. It shares the service library, and so the
// backplane, with the driver that the module under test loads.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/scripted_register_file.hpp"

#define TESTBENCH_API extern "C" __attribute__((visibility("default")))

namespace {
std::shared_ptr<zuksdk::ScriptedRegisterFile> file_in(int slot) {
  return std::dynamic_pointer_cast<zuksdk::ScriptedRegisterFile>(
      zuksdk::Backplane::instance().device(slot));
}
}  // namespace

// Empties every slot.
TESTBENCH_API void testbench_clear() {
  zuksdk::Backplane::instance().clear();
}

// Puts back the modules the service starts with.
TESTBENCH_API void testbench_restore() {
  zuksdk::Backplane::instance().install_default_population();
}

// Puts an empty register file (all registers 0) into the slot.
TESTBENCH_API void testbench_install_register_file(int slot) {
  zuksdk::Backplane::instance().install(slot, std::make_shared<zuksdk::ScriptedRegisterFile>());
}

// The calls below return -1, or do nothing, when the slot holds no register file.
TESTBENCH_API void testbench_set(int slot, int reg, int value) {
  if (auto file = file_in(slot)) {
    file->set(static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(value));
  }
}

TESTBENCH_API void testbench_hold(int slot, int reg, int value) {
  if (auto file = file_in(slot)) {
    file->hold(static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(value));
  }
}

TESTBENCH_API int testbench_value(int slot, int reg) {
  auto file = file_in(slot);
  return file ? file->value(static_cast<std::uint8_t>(reg)) : -1;
}

// Copies up to `capacity` writes (register, value) seen since the last
// clear, in order; returns how many there were.
TESTBENCH_API int testbench_writes(int slot, unsigned char *regs, unsigned char *values,
                                   int capacity) {
  auto file = file_in(slot);
  if (!file) return -1;
  int count = 0;
  for (const auto &access : file->trace()) {
    if (access.op != zuksdk::ScriptedRegisterFile::Op::Write) continue;
    if (count < capacity) {
      regs[count] = access.reg;
      values[count] = access.value;
    }
    ++count;
  }
  return count;
}

TESTBENCH_API void testbench_clear_trace(int slot) {
  if (auto file = file_in(slot)) file->clear_trace();
}

namespace {
// A stop that never comes: the commands run here do not wait.
class NoStop final : public quillon::cli::StopSignal {
 public:
  bool wait_until(std::chrono::steady_clock::time_point) override { return false; }
};
}  // namespace

// Runs quillon-cli in this process, on this process's backplane and driver:
// `args` holds the arguments, each ended by a line end. What it writes to
// stdout and stderr goes to `output` (cut to `capacity` - 1 bytes, ended by
// a NUL). Returns its exit code.
TESTBENCH_API int testbench_cli(const char *args, char *output, int capacity) {
  std::vector<std::string> arguments;
  std::istringstream lines(args);
  for (std::string line; std::getline(lines, line);) arguments.push_back(line);
  std::ostringstream out;
  NoStop stop;
  const int code = quillon::cli::run(arguments, out, out, stop);
  const std::string text = out.str();
  if (capacity > 0) {
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(output, text.data(), n);
    output[n] = '\0';
  }
  return code;
}
