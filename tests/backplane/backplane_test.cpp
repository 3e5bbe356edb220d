// The simulated backplane behind the three service functions: where each
// slot's window lies, and what an address that reaches no module does.
#include "zuksdk/backplane.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "zuksdk/scripted_register_file.hpp"
#include "zuksdk_uwp.h"

namespace {

constexpr int kSlots = 8;
constexpr int kWindow = 96;  // registers 0..95 of a module

// The library takes the slot as an unsigned char, so only 0 to 255 make sense here; a larger
// number would wrap round to another slot.
std::uint32_t base(unsigned slot) {
  return static_cast<std::uint32_t>(_zuk_get_slot_offset(static_cast<unsigned char>(slot)));
}

// A register file in every slot, so that a stray access shows up somewhere.
class Backplane : public ::testing::Test {
 protected:
  // The backplane is a single object shared by the whole process, so each test fills all eight
  // slots anew before it starts to listen.
  void SetUp() override {
    for (int slot = 0; slot < kSlots; ++slot) {
      files[static_cast<std::size_t>(slot)] = std::make_shared<zuksdk::ScriptedRegisterFile>();
      zuksdk::Backplane::instance().install(slot, files[static_cast<std::size_t>(slot)]);
    }
    zuksdk::Backplane::instance().set_observer([this](const zuksdk::BusAccess &access) {
      seen.push_back(access);  // the observer runs under the backplane's lock
    });
  }
  // The observer points into this fixture, which is destroyed after each test, so it is removed
  // before anything else happens to the backplane.
  void TearDown() override {
    zuksdk::Backplane::instance().set_observer({});
    zuksdk::Backplane::instance().install_default_population();
  }

  // Zero means that no module was touched, whichever slot a stray access might have hit.
  std::size_t accesses_in_files() const {
    std::size_t total = 0;
    for (const auto &file : files) total += file->trace().size();
    return total;
  }

  std::array<std::shared_ptr<zuksdk::ScriptedRegisterFile>, kSlots> files;
  std::vector<zuksdk::BusAccess> seen;
};

// Everything is written before anything is read back, so two addresses that shared a register
// would show up as an overwritten value.
TEST_F(Backplane, EachRegisterOfEachSlotReachesThatSlotAlone) {
  for (int slot = 0; slot < kSlots; ++slot) {
    for (int reg = 0; reg < kWindow; ++reg) {
      // The largest value is 7 * 16 + 95 = 207, which fits in a byte. Values do repeat between
      // slots (slot 0 register 16 and slot 1 register 0 both hold 16), so each slot's own trace is
      // checked as well.
      const auto value = static_cast<std::uint8_t>(slot * 16 + reg);
      _zuk_outp(base(static_cast<unsigned>(slot)) + static_cast<std::uint32_t>(reg), value);
    }
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    // A copy, taken before the reads below, so it holds the writes alone: one for each of the 96
    // registers, in order.
    const auto trace = files[static_cast<std::size_t>(slot)]->trace();
    ASSERT_EQ(trace.size(), static_cast<std::size_t>(kWindow)) << "slot " << slot;
    for (int reg = 0; reg < kWindow; ++reg) {
      const auto &access = trace[static_cast<std::size_t>(reg)];
      EXPECT_EQ(access.reg, reg);
      EXPECT_EQ(access.value, static_cast<std::uint8_t>(slot * 16 + reg));
      EXPECT_EQ(_zuk_inp(base(static_cast<unsigned>(slot)) + static_cast<std::uint32_t>(reg)),
                slot * 16 + reg)
          << "slot " << slot << " register " << reg;
    }
  }
}

TEST_F(Backplane, SlotBasesAreDistinctAndStable) {
  std::set<std::uint32_t> bases;
  // Covers every value the slot argument can take, not just the eight real slots.
  for (unsigned slot = 0; slot < 256; ++slot) {
    EXPECT_EQ(base(slot), base(slot));
    bases.insert(base(slot));
  }
  // A set drops duplicates, so 256 entries mean that no two slots share a base.
  EXPECT_EQ(bases.size(), 256u);
}

TEST_F(Backplane, EmptySlotsReadFFAndDropWrites) {
  // Installing a null module empties the slot.
  zuksdk::Backplane::instance().install(3, nullptr);
  for (int reg = 0; reg < kWindow; ++reg) {
    const std::uint32_t address = base(3) + static_cast<std::uint32_t>(reg);
    _zuk_outp(address, 0x00);
    EXPECT_EQ(_zuk_inp(address), 0xFF) << "register " << reg;
  }
  EXPECT_EQ(accesses_in_files(), 0u);
  // One write and one read for each register, 2 * 96 = 192. The observer hears of them although no
  // module answers, with slot -1.
  ASSERT_EQ(seen.size(), 2u * kWindow);
  for (const auto &access : seen) EXPECT_EQ(access.slot, -1);

  // clear() empties the other slots too, so slot 0 now reads as empty.
  zuksdk::Backplane::instance().clear();
  EXPECT_EQ(_zuk_inp(base(0)), 0xFF);
}

TEST_F(Backplane, SlotNumbersBeyondTheEightReachNothing) {
  for (unsigned slot = kSlots; slot < 256; ++slot) {
    // Both ends of the window and one register inside it.
    for (std::uint32_t reg : {0u, 45u, 95u}) {
      _zuk_outp(base(slot) + reg, 0x00);
      EXPECT_EQ(_zuk_inp(base(slot) + reg), 0xFF) << "slot " << slot << " register " << reg;
    }
  }
  EXPECT_EQ(accesses_in_files(), 0u);
}

TEST_F(Backplane, OffsetsPastTheWindowReachNothing) {
  for (unsigned slot = 0; slot < kSlots; ++slot) {
    // Walks the gap from the first offset past the window up to the next slot's base, taking the
    // distance between slots 0 and 1 as the spacing. ASSERT stops at the first miss, so a wrong
    // gap does not flood the output.
    for (std::uint32_t reg = kWindow; reg < base(1) - base(0); ++reg) {
      _zuk_outp(base(slot) + reg, 0x00);
      ASSERT_EQ(_zuk_inp(base(slot) + reg), 0xFF) << "slot " << slot << " offset " << reg;
    }
  }
  // Addresses outside the slots: the lowest, the one just below slot 0 and the highest.
  EXPECT_EQ(_zuk_inp(0), 0xFF);
  EXPECT_EQ(_zuk_inp(base(0) - 1), 0xFF);
  EXPECT_EQ(_zuk_inp(0xFFFFFFFFu), 0xFF);
  EXPECT_EQ(accesses_in_files(), 0u);
}

TEST_F(Backplane, ObserverSeesEveryAccessInOrder) {
  // Written and read back through the same register file, so both accesses carry 0x5A and only
  // their kind tells them apart.
  _zuk_outp(base(2) + 7, 0x5A);
  EXPECT_EQ(_zuk_inp(base(2) + 7), 0x5A);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, zuksdk::BusAccess::Kind::Write);
  EXPECT_EQ(seen[1].kind, zuksdk::BusAccess::Kind::Read);
  for (const auto &access : seen) {
    EXPECT_EQ(access.slot, 2);
    EXPECT_EQ(access.offset, 7);
    EXPECT_EQ(access.value, 0x5A);
  }
}

}  // namespace
