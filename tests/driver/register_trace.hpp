// Test support: put a scripted register file into a slot and compare the
// accesses it saw with an expected table, printed side by side on mismatch.
//
// Register offsets are written out in each test on purpose: a wrong offset
// shared by the driver and its tests must not pass unseen.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zuksdk/backplane.hpp"
#include "zuksdk/scripted_register_file.hpp"

namespace trace {

using Op = zuksdk::ScriptedRegisterFile::Op;
inline constexpr Op R = Op::Read;
inline constexpr Op W = Op::Write;

struct Step {
  Op op;
  std::uint8_t reg;
  std::uint8_t value;
};

inline std::string describe(Op op, std::uint8_t reg, std::uint8_t value) {
  std::ostringstream out;
  out << (op == R ? "R " : "W ") << static_cast<int>(reg) << " = 0x" << std::hex
      << static_cast<int>(value);
  return out.str();
}

// Fails with the full expected and actual traces when they differ.
inline ::testing::AssertionResult Matches(const std::vector<zuksdk::ScriptedRegisterFile::Access> &actual,
                                          const std::vector<Step> &expected) {
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    same = actual[i].op == expected[i].op && actual[i].reg == expected[i].reg &&
           actual[i].value == expected[i].value;
  }
  if (same) return ::testing::AssertionSuccess();
  std::ostringstream out;
  out << "register trace differs\n  #   expected          actual\n";
  const std::size_t rows = std::max(actual.size(), expected.size());
  for (std::size_t i = 0; i < rows; ++i) {
    std::string want = i < expected.size()
                           ? describe(expected[i].op, expected[i].reg, expected[i].value)
                           : "-";
    std::string got =
        i < actual.size() ? describe(actual[i].op, actual[i].reg, actual[i].value) : "-";
    out << "  " << i << (want == got ? "   " : " * ") << want
        << std::string(want.size() < 18 ? 18 - want.size() : 1, ' ') << got << "\n";
  }
  return ::testing::AssertionFailure() << out.str();
}

// A scripted register file in a slot of the process-wide backplane. The
// other slots are emptied so that a stray access shows up as a missing one.
class SlotFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zuksdk::Backplane::instance().clear();
    device = std::make_shared<zuksdk::ScriptedRegisterFile>();
    zuksdk::Backplane::instance().install(kSlot, device);
  }
  void TearDown() override { zuksdk::Backplane::instance().install_default_population(); }

  // Identification registers, as the module presents them.
  void make_marden() {
    device->set(0, 0x32);
    device->set(45, 1);
  }
  void make_vorell(std::uint8_t firmware) {
    device->set(0, 0x32);
    device->set(45, 0);
    device->set(16, firmware);
  }

  static constexpr int kSlot = 3;
  std::shared_ptr<zuksdk::ScriptedRegisterFile> device;
};

}  // namespace trace
