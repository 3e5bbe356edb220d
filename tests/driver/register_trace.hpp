// Test support: put a scripted register file into a slot and compare the
// accesses it saw with an expected table, printed side by side on mismatch.
//
// Register offsets are written out in each test on purpose: a wrong offset
// shared by the driver and its tests must not pass unseen.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/scripted_register_file.hpp"
#include "zuksdk_uwp.h"

namespace trace {

using Op = zuksdk::ScriptedRegisterFile::Op;
inline constexpr Op R = Op::Read;
inline constexpr Op W = Op::Write;

struct Step {
  Op op;
  std::uint8_t reg;
  std::uint8_t value;
};

// Byte `byte` (0: the least significant) of a 32-bit value.
constexpr std::uint8_t byte_of(std::uint32_t value, int byte) {
  return static_cast<std::uint8_t>(value >> (8 * byte));
}
// The register `n` places above `reg`.
constexpr std::uint8_t plus(std::uint8_t reg, int n) {
  return static_cast<std::uint8_t>(reg + n);
}

inline std::string describe(Op op, std::uint8_t reg, std::uint8_t value) {
  std::ostringstream out;
  out << (op == R ? "R " : "W ") << static_cast<int>(reg) << " = 0x" << std::hex
      << static_cast<int>(value);
  return out.str();
}

// Fails with the full expected and actual traces when they differ.
inline ::testing::AssertionResult Matches(
    const std::vector<zuksdk::ScriptedRegisterFile::Access> &actual,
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
    std::string want =
        i < expected.size() ? describe(expected[i].op, expected[i].reg, expected[i].value) : "-";
    std::string got =
        i < actual.size() ? describe(actual[i].op, actual[i].reg, actual[i].value) : "-";
    out << "  " << i << (want == got ? "   " : " * ") << want
        << std::string(want.size() < 18 ? 18 - want.size() : 1, ' ') << got << "\n";
  }
  return ::testing::AssertionFailure() << out.str();
}

// What the slot holds when a case starts: a module that no Init has seen yet
// (the driver's slot stays uninitialised), or an initialised module of either
// generation, a Vorell with its firmware level.
struct SlotState {
  enum Kind { Uninitialised, Marden, Vorell } kind;
  std::uint8_t firmware = 0;
};
inline constexpr SlotState kUninitialised{SlotState::Uninitialised};
inline constexpr SlotState kMarden{SlotState::Marden};
inline constexpr SlotState Vorell(std::uint8_t firmware) {
  return {SlotState::Vorell, firmware};
}

// The slot the fixtures put their module in.
inline constexpr int kSlot = 3;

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

  // Puts the slot into the given state; the accesses of an Init are
  // forgotten.
  void prepare(SlotState state) {
    switch (state.kind) {
      case SlotState::Uninitialised:
        make_uninitialised();
        break;
      case SlotState::Marden:
        init_marden();
        break;
      case SlotState::Vorell:
        init_vorell(state.firmware);
        break;
    }
  }

  // Initialises the slot as the given generation, then forgets the accesses.
  void init_marden() {
    make_marden();
    ASSERT_EQ(zuk_Vorell_Init(kSlot), 0);
    forget();
  }
  void init_vorell(std::uint8_t firmware) {
    make_vorell(firmware);
    ASSERT_EQ(zuk_Vorell_Init(kSlot), 0);
    forget();
  }

  // The module in an uninitialised slot: one that looks like a Marden, so
  // that any Marden behaviour on it shows.
  virtual void make_uninitialised() { make_marden(); }
  // Forgets the accesses recorded so far.
  virtual void forget() { device->clear_trace(); }

  static constexpr int kSlot = trace::kSlot;
  std::shared_ptr<zuksdk::ScriptedRegisterFile> device;
};

// Every access the backplane carries out while the recorder lives, whichever
// slot it reached (slot -1: an address where no module answers). It sees what
// a slot's own register file cannot, such as an access made with the base of
// a slot number outside the backplane.
class BusRecorder {
 public:
  BusRecorder() {
    zuksdk::Backplane::instance().set_observer([this](const zuksdk::BusAccess &access) {
      std::lock_guard lock(mutex_);
      seen_.push_back(access);
    });
  }
  ~BusRecorder() { zuksdk::Backplane::instance().set_observer({}); }
  BusRecorder(const BusRecorder &) = delete;
  BusRecorder &operator=(const BusRecorder &) = delete;

  std::vector<zuksdk::BusAccess> accesses() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<zuksdk::BusAccess> seen_;
};

// Fails, listing what it saw, when the bus carried out any access at all.
inline ::testing::AssertionResult BusIsSilent(const BusRecorder &bus) {
  const auto seen = bus.accesses();
  if (seen.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << seen.size() << " bus access(es) where none was expected:";
  for (const auto &access : seen) {
    failure << "\n  slot " << access.slot << ": "
            << describe(access.kind == zuksdk::BusAccess::Kind::Read ? R : W, access.offset,
                        access.value);
  }
  return failure;
}

// Whether another thread can take the driver's lock now: runs a locked read
// on a slot that holds nothing and waits for it with a generous bound. A lock
// left held by this thread makes the other thread wait for ever; it is then
// left behind, detached, and the check fails instead of hanging the test.
inline ::testing::AssertionResult LockIsFree(int quiet_slot = 6) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, quiet_slot] {
    int position = 0;
    zuk_Vorell_Read32BitEncoder(quiet_slot, 0, &position);
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "another thread could not take the driver lock within 10 s";
}

// SlotFixture with a bus recorder.
class DriverSlotFixture : public SlotFixture {
 protected:
  // Identified as a Marden and showing a firmware level that unlocks every
  // Vorell feature, so that only the missing Init tells it apart.
  void make_uninitialised() override {
    make_marden();
    device->set(16, 4);
  }
  void forget() override {
    SlotFixture::forget();
    bus.clear();
  }

  BusRecorder bus;
};

// The same with the slot holding an initialised Marden from the start.
class MardenSlotFixture : public DriverSlotFixture {
 protected:
  void SetUp() override {
    DriverSlotFixture::SetUp();
    init_marden();
  }
};

// A position held in four registers: their bytes, most significant first,
// and the value the driver makes of them.
struct PositionBytes {
  const char *name;
  std::uint32_t bytes;
  int position;
};
inline void PrintTo(const PositionBytes &c, std::ostream *out) {
  *out << c.name;
}
inline constexpr PositionBytes kPositionBytes[] = {
    {"Positive", 0x12345678u, 0x12345678},
    {"MinusTwo", 0xFFFFFFFEu, -2},
    {"MostNegative", 0x80000000u, INT_MIN},
};

// The reads of a position whose least significant byte is at `base`, most
// significant byte first.
inline std::vector<Step> reads_msb_first(std::uint8_t base, std::uint32_t bytes) {
  return {{R, plus(base, 3), byte_of(bytes, 3)},
          {R, plus(base, 2), byte_of(bytes, 2)},
          {R, plus(base, 1), byte_of(bytes, 1)},
          {R, base, byte_of(bytes, 0)}};
}

// A test name for a (number, named case) parameter: the label, the number
// and the case's name, as in "Channel2_MinusTwo".
inline auto numbered_case_name(const char *label) {
  return [label](const auto &info) {
    return label + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
  };
}

}  // namespace trace

namespace trace {

// ---- Every call into the slot I/O service, in one order ------------------
//
// ServiceLog puts the driver's base-offset lookups beside the bus accesses of
// every slot, in the order they happened, so that a test sees where a
// function asks for the base offset and that a refused call reaches the
// service not at all. Bus accesses come from the backplane's observer, so
// a ServiceLog and a BusRecorder cannot record at the same time. Lookups are
// seen only in a test program that defines TRACE_RECORD_SLOT_LOOKUPS before
// including this header: that puts a recording _zuk_get_slot_offset in front
// of the service's own (one source file per program, as here).

enum class Call : std::uint8_t { Lookup, Read, Write };

struct ServiceCall {
  Call call;
  int slot;            // lookup: the slot number passed; access: slot reached, -1 for none
  std::uint8_t reg;    // accesses only
  std::uint8_t value;  // accesses only

  friend bool operator==(const ServiceCall &, const ServiceCall &) = default;
};

inline ServiceCall lookup_call(int slot) {
  return {Call::Lookup, slot, 0, 0};
}
inline ServiceCall read_call(int slot, std::uint8_t reg, std::uint8_t value) {
  return {Call::Read, slot, reg, value};
}
inline ServiceCall write_call(int slot, std::uint8_t reg, std::uint8_t value) {
  return {Call::Write, slot, reg, value};
}

// The calls on the fixtures' slot, for expected call lists.
namespace slot_calls {
inline ServiceCall L() {
  return lookup_call(kSlot);
}
inline ServiceCall R(std::uint8_t reg, std::uint8_t value) {
  return read_call(kSlot, reg, value);
}
inline ServiceCall W(std::uint8_t reg, std::uint8_t value) {
  return write_call(kSlot, reg, value);
}
}  // namespace slot_calls

// One list of calls followed by another.
inline std::vector<ServiceCall> operator+(std::vector<ServiceCall> a,
                                          const std::vector<ServiceCall> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string describe(const ServiceCall &call) {
  std::ostringstream out;
  if (call.call == Call::Lookup) {
    out << "lookup " << call.slot;
  } else {
    out << (call.call == Call::Read ? "R " : "W ") << call.slot << ":" << static_cast<int>(call.reg)
        << " = 0x" << std::hex << static_cast<int>(call.value);
  }
  return out.str();
}

class ServiceLog {
 public:
  static ServiceLog &instance() {
    static ServiceLog log;
    return log;
  }

  // Clears the log and records from now on.
  void start() {
    clear();
    zuksdk::Backplane::instance().set_observer([this](const zuksdk::BusAccess &access) {
      add({access.kind == zuksdk::BusAccess::Kind::Read ? Call::Read : Call::Write, access.slot,
           access.offset, access.value});
    });
    recording_.store(true);
  }
  void stop() {
    recording_.store(false);
    zuksdk::Backplane::instance().set_observer({});
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::vector<ServiceCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void note_lookup(unsigned char slot) {
    if (recording_.load()) add(lookup_call(slot));
  }

 private:
  void add(const ServiceCall &call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }

  mutable std::mutex mutex_;
  std::atomic<bool> recording_{false};
  std::vector<ServiceCall> calls_;
};

// Fails with the full expected and actual call lists when they differ.
inline ::testing::AssertionResult Matches(const std::vector<ServiceCall> &actual,
                                          const std::vector<ServiceCall> &expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::ostringstream out;
  out << "service calls differ\n  #   expected              actual\n";
  const std::size_t rows = std::max(actual.size(), expected.size());
  for (std::size_t i = 0; i < rows; ++i) {
    std::string want = i < expected.size() ? describe(expected[i]) : "-";
    std::string got = i < actual.size() ? describe(actual[i]) : "-";
    out << "  " << i << (want == got ? "   " : " * ") << want
        << std::string(want.size() < 22 ? 22 - want.size() : 1, ' ') << got << "\n";
  }
  return ::testing::AssertionFailure() << out.str();
}

// A name for test parameters: "Uninitialised", "Marden", "VorellFirmware4".
inline std::string state_name(SlotState state) {
  switch (state.kind) {
    case SlotState::Uninitialised:
      return "Uninitialised";
    case SlotState::Marden:
      return "Marden";
    case SlotState::Vorell:
      return "VorellFirmware" + std::to_string(state.firmware);
  }
  return "?";
}
inline void PrintTo(SlotState state, std::ostream *out) {
  *out << state_name(state);
}

// A slot fixture that logs every service call and, after each test, checks
// from another thread that the driver lock was left free.
class DriverFixture : public SlotFixture {
 protected:
  void SetUp() override {
    SlotFixture::SetUp();
    ServiceLog::instance().start();
  }
  void TearDown() override {
    EXPECT_TRUE(LockIsFree());
    ServiceLog::instance().stop();
    SlotFixture::TearDown();
  }

  void forget() override {
    SlotFixture::forget();
    ServiceLog::instance().clear();
  }
  static std::vector<ServiceCall> calls() { return ServiceLog::instance().calls(); }
};

}  // namespace trace

#ifdef TRACE_RECORD_SLOT_LOOKUPS
// Stands in front of the service's own function (the driver binds it by name
// at load time, and the program's definition comes first).
extern "C" ZUKSDK_API int _zuk_get_slot_offset(unsigned char slot) {
  trace::ServiceLog::instance().note_lookup(slot);
  return static_cast<int>(zuksdk::Backplane::slot_base(slot));
}
#endif
