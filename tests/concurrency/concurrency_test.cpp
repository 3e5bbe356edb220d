// Several threads drive the driver at once over emulated modules whose clock
// stands still, so that everything a thread sees is decided by the calls
// alone. Two properties are checked:
//
//  1. Locked sequences never interleave. The backplane observer records
//     every bus access with the call that made it. Each multi-register read
//     the driver must make under its lock (latch write and four count reads,
//     the four bytes of a latched or next position, the firmware and status
//     reads, the period count) is matched against its register pattern, and
//     no access of another locked sequence may fall between its first and
//     last access. Unlocked accesses (configuration writes, presets, resets)
//     may.
//  2. Results match a sequential run. The same per-thread scripts run once
//     one after another and once all at the same time, each on a fresh set of
//     modules. Every result of a thread on the channel it configures, every
//     read of a channel nobody changes, and the final state of all channels
//     must come out the same. Each channel and each shared register (external
//     trigger control, distance selector, index-latch control) is changed by
//     one thread only, since the driver documents that concurrent
//     configuration of one register may lose an update.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zuk_Vorell_UWP_x64.h"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/marden_module.hpp"
#include "zuksdk/emu/vorell_module.hpp"
#include "zuksdk_uwp.h"

// ---- Between the driver and the slot I/O service --------------------------
//
// The driver binds the service's functions by name, so the two below, which
// this program exports, take the place of the service library's own. They
// forward to the backplane and then, during the concurrent run, give the CPU
// away. The backplane serialises accesses with a lock that one thread can
// take again and again before a waiting thread wakes; yielding between two
// accesses of one driver call is what lets another thread's access land
// there, where only the driver's own lock may keep it out.
namespace {
std::atomic<bool> yield_between_accesses{false};
std::atomic<std::uint64_t> forwarded{0};

void after_access() {
  forwarded.fetch_add(1, std::memory_order_relaxed);
  if (yield_between_accesses.load(std::memory_order_relaxed)) std::this_thread::yield();
}
}  // namespace

extern "C" {
int _zuk_inp(unsigned int address) {
  const int value = zuksdk::Backplane::instance().read(address);
  after_access();
  return value;
}
void _zuk_outp(unsigned int address, unsigned char value) {
  zuksdk::Backplane::instance().write(address, value);
  after_access();
}
}  // extern "C"

namespace {

using zuksdk::BusAccess;
using namespace std::chrono_literals;

// Slots of the test population.
constexpr int kMardenA = 0;  // configured on channels 0 and 1 by two threads
constexpr int kVorell4 = 1;  // firmware level 4: index latch and frequency
constexpr int kVorell3 = 2;  // firmware level 3: frequency, no index latch
constexpr int kMardenB = 3;  // configured on channel 2 by one thread
constexpr int kSlotsUsed = 4;
constexpr int kChannels = 3;

constexpr int kIterations = 150;

// Register offsets of the module, as the bus shows them.
constexpr std::uint8_t kVorellFirmware = 16;
constexpr std::uint8_t kIndexLatchControl = 29;
constexpr std::uint8_t kIndexLatchClear = 30;
constexpr std::uint8_t control_reg(int ch) {
  return static_cast<std::uint8_t>(ch * 5 + 1);
}
constexpr std::uint8_t count_reg(int ch) {
  return static_cast<std::uint8_t>(ch * 5 + 2);
}
constexpr std::uint8_t period_reg(int ch) {
  return static_cast<std::uint8_t>(ch * 4 + 17);
}
constexpr std::uint8_t ex_trig_latch_reg(int ch) {
  return static_cast<std::uint8_t>(ch * 4 + 33);
}
constexpr std::uint8_t next_position_reg(int ch) {
  return static_cast<std::uint8_t>(ch * 12 + 54);
}
constexpr std::uint8_t index_latch_reg(int ch) {
  return static_cast<std::uint8_t>(ch * 4 + 83);
}

enum class Fn {
  Read32BitEncoder,
  ResetEncoder,
  SetPresetValue,
  GetPresetValue,
  SetMode,
  GetMode,
  SetXOR,
  GetXOR,
  GetLineStatus,
  GetIndex,
  ReadFreq,
  SetLowPassFilter,
  GetLowPassFilter,
  SetIndexLatchStatus,
  GetIndexLatchStatus,
  ClearLatchedIndex,
  ReadIndexLatchedPosition,
  SetExTrigMode,
  GetExTrigMode,
  ReadExTrigLatchedPosition,
  ReadNextPosition,
  SetFirstTrigPosition,
  GetFirstTrigPosition,
  SetTrigDistance,
  GetTrigDistance,
  ConfigTriggerOut,
  GetTriggerOutConfig,
};

const char *name_of(Fn fn) {
  static const char *const names[] = {
      "Read32BitEncoder",
      "ResetEncoder",
      "SetPresetValue",
      "GetPresetValue",
      "SetMode",
      "GetMode",
      "SetXOR",
      "GetXOR",
      "GetLineStatus",
      "GetIndex",
      "ReadFreq",
      "SetLowPassFilter",
      "GetLowPassFilter",
      "SetIndexLatchStatus",
      "GetIndexLatchStatus",
      "ClearLatchedIndex",
      "ReadIndexLatchedPosition",
      "SetExTrigMode",
      "GetExTrigMode",
      "ReadExTrigLatchedPosition",
      "ReadNextPosition",
      "SetFirstTrigPosition",
      "GetFirstTrigPosition",
      "SetTrigDistance",
      "GetTrigDistance",
      "ConfigTriggerOut",
      "GetTriggerOutConfig",
  };
  return names[static_cast<int>(fn)];
}

struct Step {
  Fn fn;
  int slot;
  int ch;
  int a = 0;             // value, mode, level, selector...
  int b = 0;             // distance
  bool compared = true;  // must equal the sequential run
  int expect = 0;        // when has_expect: the first output the call must give
  bool has_expect = false;
};

struct Outcome {
  int result = 0;
  std::int64_t out[3] = {0, 0, 0};
  bool operator==(const Outcome &o) const {
    return result == o.result && out[0] == o.out[0] && out[1] == o.out[1] && out[2] == o.out[2];
  }
};

std::string describe(const Step &s, const Outcome &o) {
  std::ostringstream text;
  text << name_of(s.fn) << "(slot " << s.slot << ", ch " << s.ch << ", " << s.a << ", " << s.b
       << ") -> " << o.result << " [" << o.out[0] << ", " << o.out[1] << ", " << o.out[2] << "]";
  return text.str();
}

Outcome call(const Step &s) {
  Outcome o;
  int i[3] = {-7, -7, -7};
  unsigned char u = 0xEE;
  float f = -1.0F;
  switch (s.fn) {
    case Fn::Read32BitEncoder:
      o.result = zuk_Vorell_Read32BitEncoder(s.slot, s.ch, &i[0]);
      break;
    case Fn::ResetEncoder:
      o.result = zuk_Vorell_ResetEncoder(s.slot, s.ch);
      break;
    case Fn::SetPresetValue:
      o.result = zuk_Vorell_SetPresetValue(s.slot, s.ch, s.a);
      break;
    case Fn::GetPresetValue:
      o.result = zuk_Vorell_GetPresetValue(s.slot, s.ch, &i[0]);
      break;
    case Fn::SetMode:
      o.result = zuk_Vorell_SetMode(s.slot, s.ch, s.a);
      break;
    case Fn::GetMode:
      o.result = zuk_Vorell_GetMode(s.slot, s.ch, &i[0]);
      break;
    case Fn::SetXOR:
      o.result = zuk_Vorell_SetXOR(s.slot, s.ch, s.a);
      break;
    case Fn::GetXOR:
      o.result = zuk_Vorell_GetXOR(s.slot, s.ch, &i[0]);
      break;
    case Fn::GetLineStatus:
      o.result = zuk_Vorell_GetLineStatus(s.slot, s.ch, &i[0], &i[1], &i[2]);
      break;
    case Fn::GetIndex:
      o.result = zuk_Vorell_GetIndex(s.slot, s.ch, &i[0]);
      break;
    case Fn::ReadFreq:
      o.result = zuk_Vorell_ReadFreq(s.slot, s.ch, &f);
      i[0] = static_cast<int>(f * 1000.0F);
      break;
    case Fn::SetLowPassFilter:
      o.result = zuk_Vorell_SetLowPassFilter(s.slot, s.ch, s.a);
      break;
    case Fn::GetLowPassFilter:
      o.result = zuk_Vorell_GetLowPassFilter(s.slot, s.ch, &i[0]);
      break;
    case Fn::SetIndexLatchStatus:
      o.result = zuk_Vorell_SetIndexLatchStatus(s.slot, s.ch, s.a);
      break;
    case Fn::GetIndexLatchStatus:
      o.result = zuk_Vorell_GetIndexLatchStatus(s.slot, s.ch, &i[0], &i[1]);
      break;
    case Fn::ClearLatchedIndex:
      o.result = zuk_Vorell_ClearLatchedIndex(s.slot, s.ch);
      break;
    case Fn::ReadIndexLatchedPosition:
      o.result = zuk_Vorell_ReadIndexLatchedPosition(s.slot, s.ch, &i[0]);
      break;
    case Fn::SetExTrigMode:
      o.result = zuk_Vorell_SetExTrigMode(s.slot, s.ch, static_cast<unsigned char>(s.a));
      break;
    case Fn::GetExTrigMode:
      o.result = zuk_Vorell_GetExTrigMode(s.slot, s.ch, &u);
      i[0] = u;
      break;
    case Fn::ReadExTrigLatchedPosition:
      o.result = zuk_Vorell_ReadExTrigLatchedPosition(s.slot, s.ch, &i[0]);
      break;
    case Fn::ReadNextPosition:
      o.result = zuk_Vorell_ReadNextPosition(s.slot, s.ch, &i[0]);
      break;
    case Fn::SetFirstTrigPosition:
      o.result = zuk_Vorell_SetFirstTrigPosition(s.slot, s.ch, s.a);
      break;
    case Fn::GetFirstTrigPosition:
      o.result = zuk_Vorell_GetFirstTrigPosition(s.slot, s.ch, &i[0]);
      break;
    case Fn::SetTrigDistance:
      o.result = zuk_Vorell_SetTrigDistance(s.slot, s.ch, s.a, s.b);
      break;
    case Fn::GetTrigDistance:
      o.result = zuk_Vorell_GetTrigDistance(s.slot, s.ch, &i[0], &i[1]);
      break;
    case Fn::ConfigTriggerOut:
      o.result = zuk_Vorell_ConfigTriggerOut(s.slot, s.ch, static_cast<unsigned char>(s.a));
      break;
    case Fn::GetTriggerOutConfig:
      o.result = zuk_Vorell_GetTriggerOutConfig(s.slot, s.ch, &u);
      i[0] = u;
      break;
  }
  for (int k = 0; k < 3; ++k) o.out[k] = i[k];
  return o;
}

// ---- What each locked read must look like on the bus ----------------------

struct Expected {
  BusAccess::Kind kind;
  std::uint8_t offset;
};
struct Segment {
  bool locked;
  std::vector<Expected> accesses;
};
using Pattern = std::vector<Segment>;

constexpr auto R = BusAccess::Kind::Read;
constexpr auto W = BusAccess::Kind::Write;

// Four reads of a little-endian value, most significant byte first.
std::vector<Expected> msb_first(std::uint8_t low) {
  return {{R, static_cast<std::uint8_t>(low + 3)},
          {R, static_cast<std::uint8_t>(low + 2)},
          {R, static_cast<std::uint8_t>(low + 1)},
          {R, low}};
}
Segment latch_and_read(int ch) {
  std::vector<Expected> a = {{W, count_reg(ch)}};
  for (const auto &e : msb_first(count_reg(ch))) a.push_back(e);
  return {true, a};
}

enum class Kind { Marden, Vorell4, Vorell3 };
Kind kind_of(int slot) {
  if (slot == kVorell4) return Kind::Vorell4;
  if (slot == kVorell3) return Kind::Vorell3;
  return Kind::Marden;
}

// The bus pattern of a call that takes the driver's lock; empty optional-like
// flag when the call is not one of them.
bool locked_pattern(const Step &s, Pattern &p) {
  const Kind k = kind_of(s.slot);
  const bool vorell = k != Kind::Marden;
  const int ch = s.ch;
  switch (s.fn) {
    case Fn::Read32BitEncoder:
      p = {latch_and_read(ch)};
      if (k == Kind::Vorell4) p.push_back({true, {{R, kVorellFirmware}, {R, kIndexLatchControl}}});
      if (k == Kind::Vorell3) p.push_back({true, {{R, kVorellFirmware}}});
      return true;
    case Fn::GetLineStatus:
    case Fn::GetIndex:
      p = {{true, {{R, control_reg(ch)}}}};
      return true;
    case Fn::ReadFreq:
      if (!vorell) {
        p = {};
        return true;
      }
      p = {{true,
            {{R, kVorellFirmware},
             {R, period_reg(ch)},
             {R, static_cast<std::uint8_t>(period_reg(ch) + 1)},
             {R, static_cast<std::uint8_t>(period_reg(ch) + 2)},
             {R, static_cast<std::uint8_t>(period_reg(ch) + 3)}}}};
      return true;
    case Fn::GetIndexLatchStatus:
      if (k == Kind::Vorell4) p = {{true, {{R, kVorellFirmware}, {R, kIndexLatchControl}}}};
      if (k == Kind::Vorell3) p = {{true, {{R, kVorellFirmware}}}};
      if (k == Kind::Marden) p = {};
      return true;
    case Fn::ClearLatchedIndex:
      if (k == Kind::Vorell4) {
        p = {{false,
              {{R, kVorellFirmware},
               {R, kIndexLatchControl},
               {W, kIndexLatchClear},
               {W, kIndexLatchClear},
               {R, kIndexLatchControl}}},
             latch_and_read(ch)};
      } else if (k == Kind::Vorell3) {
        p = {{false, {{R, kVorellFirmware}}}};
      } else {
        p = {{false, {{W, index_latch_reg(ch)}}}};
      }
      return true;
    case Fn::ReadIndexLatchedPosition:
      p = vorell ? Pattern{} : Pattern{{true, msb_first(index_latch_reg(ch))}};
      return true;
    case Fn::ReadExTrigLatchedPosition: {
      if (vorell) {
        p = {};
        return true;
      }
      std::vector<Expected> a = {{W, ex_trig_latch_reg(ch)}};
      for (const auto &e : msb_first(ex_trig_latch_reg(ch))) a.push_back(e);
      p = {{true, a}};
      return true;
    }
    case Fn::ReadNextPosition:
      p = vorell ? Pattern{} : Pattern{{true, msb_first(next_position_reg(ch))}};
      return true;
    default:
      return false;
  }
}

// ---- Scripts ---------------------------------------------------------------

// A value whose four bytes all differ from run to run of i.
int varied(int i, int salt) {
  return static_cast<int>(0x01030507u * static_cast<std::uint32_t>(i + 1) ^
                          (static_cast<std::uint32_t>(salt) << 24));
}

// A thread that owns one channel: sets it up, reads it back, resets it, and
// reads its latches. `shared_registers` adds the calls that rewrite a
// register shared by the slot's channels (only one thread per slot has it).
std::vector<Step> owner_script(int slot, int ch, bool shared_registers, int salt) {
  std::vector<Step> s;
  const bool marden = kind_of(slot) == Kind::Marden;
  for (int i = 0; i < kIterations; ++i) {
    const int preset = varied(i, salt);
    const int mode = i % 4;
    const int inversion = marden ? i % 8 : i % 2;
    // After a preset (and after any mode or inversion change, which resets
    // the count) the position reads as the preset on both generations.
    s.push_back({Fn::SetPresetValue, slot, ch, preset});
    s.push_back({Fn::Read32BitEncoder, slot, ch, 0, 0, true, preset, true});
    s.push_back({Fn::SetMode, slot, ch, mode});
    s.push_back({Fn::SetXOR, slot, ch, inversion});
    s.push_back({Fn::GetMode, slot, ch, 0, 0, true, mode, true});
    s.push_back({Fn::GetXOR, slot, ch, 0, 0, true, inversion, true});
    s.push_back({Fn::GetPresetValue, slot, ch, 0, 0, true, preset, true});
    s.push_back({Fn::Read32BitEncoder, slot, ch, 0, 0, true, preset, true});
    s.push_back({Fn::GetLineStatus, slot, ch});
    s.push_back({Fn::ResetEncoder, slot, ch});
    s.push_back({Fn::Read32BitEncoder, slot, ch});
    s.push_back({Fn::ClearLatchedIndex, slot, ch});
    if (marden) {
      const int level = i % 9;
      s.push_back({Fn::SetLowPassFilter, slot, ch, level});
      s.push_back({Fn::GetLowPassFilter, slot, ch, 0, 0, true, level, true});
      s.push_back({Fn::ConfigTriggerOut, slot, ch, i % 2});
      s.push_back({Fn::SetFirstTrigPosition, slot, ch, varied(i, salt + 1)});
      s.push_back({Fn::GetFirstTrigPosition, slot, ch, 0, 0, true, varied(i, salt + 1), true});
      s.push_back({Fn::GetTriggerOutConfig, slot, ch, 0, 0, true, i % 2, true});
      s.push_back({Fn::ReadNextPosition, slot, ch});
      s.push_back({Fn::ReadIndexLatchedPosition, slot, ch, 0, 0, true, 0, true});
      s.push_back({Fn::ReadExTrigLatchedPosition, slot, ch});
      if (shared_registers) {
        s.push_back({Fn::SetExTrigMode, slot, ch, i % 3});
        s.push_back({Fn::GetExTrigMode, slot, ch, 0, 0, true, i % 3, true});
        s.push_back({Fn::SetTrigDistance, slot, ch, i % 2, varied(i, salt + 2)});
        s.push_back({Fn::GetTrigDistance, slot, ch, 0, 0, true, i % 2, true});
      }
    } else {
      s.push_back({Fn::ReadFreq, slot, ch});
      if (shared_registers) {
        s.push_back({Fn::SetIndexLatchStatus, slot, ch, i % 2});
        s.push_back({Fn::GetIndexLatchStatus, slot, ch});
      }
    }
  }
  return s;
}

// Channels that no thread changes: their reads must give the same value
// every time.
struct Fixed {
  int slot;
  int ch;
};
constexpr Fixed kFixedChannels[] = {{kMardenA, 2}, {kVorell4, 1}, {kVorell4, 2}, {kVorell3, 0},
                                    {kVorell3, 2}, {kMardenB, 0}, {kMardenB, 1}};

// A thread that only reads, with every locked read the module has: compared
// on channels nobody changes, unchecked (but still watched on the bus) on the
// channels the owners configure.
std::vector<Step> reader_script(int offset) {
  constexpr Fn fixed_reads[] = {Fn::Read32BitEncoder,
                                Fn::GetLineStatus,
                                Fn::GetIndex,
                                Fn::ReadFreq,
                                Fn::GetIndexLatchStatus,
                                Fn::ReadIndexLatchedPosition,
                                Fn::ReadExTrigLatchedPosition,
                                Fn::ReadNextPosition};
  constexpr Fn owned_reads[] = {Fn::Read32BitEncoder, Fn::GetLineStatus, Fn::GetIndex, Fn::ReadFreq,
                                Fn::ReadNextPosition};
  std::vector<Step> s;
  for (int i = 0; i < kIterations; ++i) {
    for (std::size_t k = 0; k < std::size(fixed_reads); ++k) {
      const Fixed &c =
          kFixedChannels[(static_cast<std::size_t>(i + offset) + k) % std::size(kFixedChannels)];
      s.push_back({fixed_reads[(k + static_cast<std::size_t>(offset)) % std::size(fixed_reads)],
                   c.slot, c.ch});
    }
    for (int slot = 0; slot < kSlotsUsed; ++slot) {
      for (int ch = 0; ch < kChannels; ++ch) {
        const Fn fn =
            owned_reads[static_cast<std::size_t>(i + slot + ch + offset) % std::size(owned_reads)];
        s.push_back({fn, slot, ch, 0, 0, /*compared=*/false});
      }
    }
  }
  return s;
}

std::vector<std::vector<Step>> all_scripts() {
  return {
      owner_script(kMardenA, 0, /*shared_registers=*/true, 0x10),  // same slot as the next
      owner_script(kMardenA, 1, false, 0x20),
      owner_script(kVorell4, 0, true, 0x30),
      owner_script(kMardenB, 2, true, 0x40),
      owner_script(kVorell3, 1, true, 0x50),
      reader_script(0),
      reader_script(3),
  };
}

// Everything the driver can tell about every channel, read at the end.
std::vector<Step> final_state_script() {
  std::vector<Step> s;
  for (int slot = 0; slot < kSlotsUsed; ++slot) {
    for (int ch = 0; ch < kChannels; ++ch) {
      for (Fn fn : {Fn::Read32BitEncoder, Fn::GetPresetValue, Fn::GetMode, Fn::GetXOR,
                    Fn::GetLowPassFilter, Fn::GetIndexLatchStatus, Fn::ReadIndexLatchedPosition,
                    Fn::GetExTrigMode, Fn::GetFirstTrigPosition, Fn::GetTrigDistance,
                    Fn::GetTriggerOutConfig, Fn::ReadNextPosition}) {
        s.push_back({fn, slot, ch});
      }
    }
  }
  return s;
}

// ---- The run ---------------------------------------------------------------

struct Event {
  BusAccess access;
  std::int64_t call;  // -1: made outside a recorded call
};

thread_local std::int64_t current_call = -1;

class ConcurrencyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    zuksdk::Backplane::instance().set_observer(nullptr);
    zuksdk::Backplane::instance().install_default_population();
  }

  // A fresh population on a clock that never moves. Channels nobody
  // configures are turned to counts with four distinct bytes and given an
  // index pulse, so that torn or stale reads would show.
  void install_population() {
    auto clock = std::make_shared<zuksdk::emu::ManualClock>(1s);
    auto marden_a = std::make_shared<zuksdk::emu::MardenModule>(clock);
    auto vorell4 = std::make_shared<zuksdk::emu::VorellModule>(clock, 4);
    auto vorell3 = std::make_shared<zuksdk::emu::VorellModule>(clock, 3);
    auto marden_b = std::make_shared<zuksdk::emu::MardenModule>(clock);
    zuksdk::emu::EmulatedModule *modules[kSlotsUsed] = {marden_a.get(), vorell4.get(),
                                                        vorell3.get(), marden_b.get()};
    auto &backplane = zuksdk::Backplane::instance();
    backplane.clear();
    backplane.install(kMardenA, marden_a);
    backplane.install(kVorell4, vorell4);
    backplane.install(kVorell3, vorell3);
    backplane.install(kMardenB, marden_b);
    for (int slot = 0; slot < kSlotsUsed; ++slot) {
      ASSERT_EQ(zuk_Vorell_Init(slot), ZUK_OK);
      // The driver keeps mode, inversion and the Vorell preset per channel
      // across runs: start every run from the same values.
      for (int ch = 0; ch < kChannels; ++ch) {
        ASSERT_EQ(zuk_Vorell_SetMode(slot, ch, 0), ZUK_OK);
        ASSERT_EQ(zuk_Vorell_SetXOR(slot, ch, 0), ZUK_OK);
        ASSERT_EQ(zuk_Vorell_SetPresetValue(slot, ch, 0), ZUK_OK);
      }
    }
    // Index latch on for the Vorell channels nobody configures.
    for (int ch = 1; ch < kChannels; ++ch) {
      ASSERT_EQ(zuk_Vorell_SetIndexLatchStatus(kVorell4, ch, 1), ZUK_OK);
    }
    for (int slot = 0; slot < kSlotsUsed; ++slot) {
      for (int ch = 0; ch < kChannels; ++ch) {
        modules[slot]->set_speed(ch, 1000 + 100 * (slot * kChannels + ch));  // for the period
        modules[slot]->turn_by(ch, 0x12345678 + 0x01010101 * (slot * kChannels + ch));
        modules[slot]->fire_index_pulse(ch);
      }
    }
  }

  struct Run {
    std::vector<std::vector<Outcome>> outcomes;  // per script, per step
    std::vector<Outcome> final_state;
    std::vector<Event> events;
  };

  // Runs the scripts one after another on this thread, or each on its own
  // thread all at once.
  Run run(const std::vector<std::vector<Step>> &scripts, bool concurrently) {
    Run r;
    install_population();
    r.outcomes.resize(scripts.size());
    r.events.reserve(400'000);
    zuksdk::Backplane::instance().set_observer([&r](const BusAccess &a) {
      r.events.push_back({a, current_call});
    });
    const auto body = [&](std::size_t t) {
      auto &out = r.outcomes[t];
      out.reserve(scripts[t].size());
      for (std::size_t k = 0; k < scripts[t].size(); ++k) {
        current_call = static_cast<std::int64_t>(t << 32 | k);
        out.push_back(call(scripts[t][k]));
      }
      current_call = -1;
    };
    if (concurrently) {
      yield_between_accesses = true;
      std::barrier start(static_cast<std::ptrdiff_t>(scripts.size()));
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < scripts.size(); ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          body(t);
        });
      }
      for (auto &thread : threads) thread.join();
      yield_between_accesses = false;
    } else {
      for (std::size_t t = 0; t < scripts.size(); ++t) body(t);
    }
    zuksdk::Backplane::instance().set_observer(nullptr);
    for (const Step &s : final_state_script()) r.final_state.push_back(call(s));
    return r;
  }

  // Checks every locked call's accesses against its pattern and that no two
  // locked sequences overlap on the bus. Returns how many locked sequences
  // had another thread's unlocked access inside them.
  int check_locked_sequences(const std::vector<std::vector<Step>> &scripts,
                             const std::vector<Event> &events) {
    // Global indices of each call's accesses, in bus order.
    std::vector<std::vector<std::vector<std::size_t>>> by_call(scripts.size());
    for (std::size_t t = 0; t < scripts.size(); ++t) by_call[t].resize(scripts[t].size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::int64_t id = events[i].call;
      if (id < 0) {
        ADD_FAILURE() << "bus access outside any call";
        continue;
      }
      by_call[static_cast<std::size_t>(id >> 32)][static_cast<std::size_t>(id & 0xFFFFFFFF)]
          .push_back(i);
    }
    std::vector<std::int64_t> owner(events.size(), -1);  // locked sequence of each access
    struct Span {
      std::size_t first, last;
      std::int64_t id;
    };
    std::vector<Span> spans;
    std::int64_t next_id = 0;
    for (std::size_t t = 0; t < scripts.size(); ++t) {
      for (std::size_t k = 0; k < scripts[t].size(); ++k) {
        const Step &s = scripts[t][k];
        const auto &idx = by_call[t][k];
        for (std::size_t i : idx) {
          if (events[i].access.slot != s.slot) {
            ADD_FAILURE() << name_of(s.fn) << " on slot " << s.slot << " reached slot "
                          << events[i].access.slot;
            return 0;
          }
        }
        Pattern pattern;
        if (!locked_pattern(s, pattern)) continue;
        std::size_t n = 0;
        for (const Segment &seg : pattern) {
          const std::size_t begin = n;
          for (const Expected &e : seg.accesses) {
            if (n >= idx.size() || events[idx[n]].access.kind != e.kind ||
                events[idx[n]].access.offset != e.offset) {
              ADD_FAILURE() << name_of(s.fn) << " on slot " << s.slot << " channel " << s.ch
                            << ": access " << n << " is not the expected "
                            << (e.kind == R ? "read" : "write") << " of register " << int{e.offset};
              return 0;
            }
            ++n;
          }
          if (seg.locked && n > begin) {
            for (std::size_t j = begin; j < n; ++j) owner[idx[j]] = next_id;
            spans.push_back({idx[begin], idx[n - 1], next_id});
            ++next_id;
          }
        }
        if (n != idx.size()) {
          ADD_FAILURE() << name_of(s.fn) << " on slot " << s.slot << " made " << idx.size()
                        << " accesses, expected " << n;
          return 0;
        }
      }
    }
    int with_foreign_unlocked = 0;
    for (const Span &span : spans) {
      bool foreign = false;
      for (std::size_t j = span.first; j <= span.last; ++j) {
        if (owner[j] != -1 && owner[j] != span.id) {
          const Event &a = events[span.first];
          const Event &b = events[j];
          ADD_FAILURE() << "locked sequence starting with register " << int{a.access.offset}
                        << " of slot " << a.access.slot
                        << " was interleaved with a locked access to register "
                        << int{b.access.offset} << " of slot " << b.access.slot;
          return with_foreign_unlocked;
        }
        foreign = foreign || owner[j] == -1;
      }
      if (foreign) ++with_foreign_unlocked;
    }
    return with_foreign_unlocked;
  }
};

TEST_F(ConcurrencyTest, LockedReadsNeverInterleaveAndResultsMatchSequentialRun) {
  const auto scripts = all_scripts();
  const Run sequential = run(scripts, /*concurrently=*/false);
  ASSERT_FALSE(HasFatalFailure());
  check_locked_sequences(scripts, sequential.events);
  ASSERT_FALSE(HasFailure()) << "the sequential run already breaks the bus patterns";

  const std::uint64_t forwarded_before = forwarded.load();
  const Run concurrent = run(scripts, /*concurrently=*/true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(forwarded.load() - forwarded_before, concurrent.events.size())
      << "the driver's bus accesses did not pass through this test's service functions";
  const int overlapped = check_locked_sequences(scripts, concurrent.events);

  // The threads really ran at the same time: the bus saw them take turns
  // many times, and unlocked accesses fell inside locked sequences.
  std::size_t switches = 0;
  for (std::size_t i = 1; i < concurrent.events.size(); ++i) {
    switches += concurrent.events[i].access.thread != concurrent.events[i - 1].access.thread;
  }
  RecordProperty("thread_switches", static_cast<int>(switches));
  RecordProperty("locked_sequences_with_unlocked_accesses_inside", overlapped);
  std::printf(
      "%zu accesses, %zu thread switches on the bus, %d locked sequences with another "
      "thread's unlocked access inside\n",
      concurrent.events.size(), switches, overlapped);
  EXPECT_GT(switches, 100u) << "the threads hardly overlapped; the run proves little";
  EXPECT_GT(overlapped, 0) << "no locked sequence ever had another thread's access inside it";

  for (std::size_t t = 0; t < scripts.size(); ++t) {
    for (std::size_t k = 0; k < scripts[t].size(); ++k) {
      const Step &s = scripts[t][k];
      const Outcome &got = concurrent.outcomes[t][k];
      const Outcome &want = sequential.outcomes[t][k];
      if (s.has_expect) {
        ASSERT_EQ(got.out[0], s.expect)
            << "thread " << t << " step " << k << ": " << describe(s, got);
      }
      if (s.compared) {
        ASSERT_EQ(got, want) << "thread " << t << " step " << k << ": concurrent "
                             << describe(s, got) << ", sequential " << describe(s, want);
      }
    }
  }
  const auto final_steps = final_state_script();
  for (std::size_t k = 0; k < final_steps.size(); ++k) {
    EXPECT_EQ(concurrent.final_state[k], sequential.final_state[k])
        << "final state: concurrent " << describe(final_steps[k], concurrent.final_state[k])
        << ", sequential " << describe(final_steps[k], sequential.final_state[k]);
  }
}

}  // namespace
