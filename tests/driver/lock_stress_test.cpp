// Two threads reading the counters of one slot at once. The latch write and
// the four count reads that follow it run under the driver's lock, and so
// does a Vorell's status read: in the module's access record no access of
// the other thread may fall inside either sequence.
#include <latch>
#include <sstream>
#include <string>
#include <thread>

#include "register_trace.hpp"

namespace {

using trace::SlotState;
using Access = zuksdk::ScriptedRegisterFile::Access;

// Registers, offsets from the slot's base.
// Count byte 0 (bits 0-7) to 3 (bits 24-31); a write of 0 to byte 0 latches.
constexpr std::uint8_t count(int ch, int byte) {
  return static_cast<std::uint8_t>(ch * 5 + 2 + byte);
}
constexpr std::uint8_t kVorellFirmware = 16;
constexpr std::uint8_t kIndexLatch = 29;

constexpr int kReadsPerThread = 5000;

std::uint32_t count_of(int ch) {
  return 0x80A0C0E0u + 0x01010101u * static_cast<unsigned>(ch);
}

std::string describe(const std::vector<Access> &accesses, std::size_t from, std::size_t to) {
  std::ostringstream out;
  for (std::size_t i = from; i < to && i < accesses.size(); ++i) {
    out << "\n  " << i << ": thread " << accesses[i].thread << "  "
        << trace::describe(accesses[i].op, accesses[i].reg, accesses[i].value);
  }
  return out.str();
}

class LockStress : public trace::DriverFixture, public ::testing::WithParamInterface<SlotState> {};

TEST_P(LockStress, LatchAndReadNeverInterleavesWithTheOtherThread) {
  const bool vorell = GetParam().kind == SlotState::Vorell;
  prepare(GetParam());
  // Latch-enable and latched flags such that channels 0, 1, 2 report 1, 2, 0.
  device->set(kIndexLatch, 0x21);
  const int status[3] = {vorell ? 1 : 0, vorell ? 2 : 0, 0};
  for (int ch = 0; ch < 3; ++ch) {
    for (int byte = 0; byte < 4; ++byte) {
      device->hold(count(ch, byte), static_cast<std::uint8_t>(count_of(ch) >> (8 * byte)));
    }
  }
  forget();

  std::latch start(2);
  std::atomic<int> wrong_results{0};
  auto reader = [&](int first_channel) {
    start.arrive_and_wait();
    for (int i = 0; i < kReadsPerThread; ++i) {
      const int ch = (first_channel + i) % 3;
      int position = 0;
      const int result = zuk_Vorell_Read32BitEncoder(kSlot, ch, &position);
      if (position != static_cast<std::int32_t>(count_of(ch)) || result != status[ch]) {
        ++wrong_results;
      }
      // Give the other thread its turn between calls, so that the two
      // alternate often rather than in long runs.
      std::this_thread::yield();
    }
  };
  std::thread first(reader, 0);
  std::thread second(reader, 1);
  first.join();
  second.join();
  EXPECT_EQ(wrong_results.load(), 0);

  // Walk the record: it must consist of whole latch-and-read sequences and,
  // on a Vorell, whole status reads, each made by one thread alone.
  const std::vector<Access> accesses = device->trace();
  int latches = 0, status_reads = 0, faults = 0;
  std::size_t i = 0;
  while (i < accesses.size() && faults < 5) {
    const Access &head = accesses[i];
    std::vector<trace::Step> expected;
    for (int ch = 0; ch < 3; ++ch) {
      if (head.op == trace::W && head.reg == count(ch, 0) && head.value == 0) {
        for (int byte = 3; byte >= 0; --byte) {
          expected.push_back(
              {trace::R, count(ch, byte), static_cast<std::uint8_t>(count_of(ch) >> (8 * byte))});
        }
        ++latches;
      }
    }
    if (vorell && head.op == trace::R && head.reg == kVorellFirmware) {
      expected.push_back({trace::R, kIndexLatch, 0x21});
      ++status_reads;
    }
    if (expected.empty()) {
      ADD_FAILURE() << "access outside any sequence" << describe(accesses, i, i + 1);
      ++faults;
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const std::size_t at = i + 1 + k;
      const bool same = at < accesses.size() && accesses[at].thread == head.thread &&
                        accesses[at].op == expected[k].op && accesses[at].reg == expected[k].reg &&
                        accesses[at].value == expected[k].value;
      if (!same) {
        ADD_FAILURE() << "sequence broken at " << at
                      << describe(accesses, i, i + 1 + expected.size());
        ++faults;
        break;
      }
    }
    i += 1 + expected.size();
  }
  EXPECT_EQ(latches, 2 * kReadsPerThread);
  EXPECT_EQ(status_reads, vorell ? 2 * kReadsPerThread : 0);

  // The check means something only if the threads did run side by side.
  int switches = 0;
  for (std::size_t k = 1; k < accesses.size(); ++k) {
    if (accesses[k].thread != accesses[k - 1].thread) ++switches;
  }
  EXPECT_GT(switches, 0) << "the two threads never overlapped";
  RecordProperty("thread_switches", switches);
}

INSTANTIATE_TEST_SUITE_P(Stress, LockStress, ::testing::Values(trace::kMarden, trace::Vorell(4)),
                         [](const auto &info) { return trace::state_name(info.param); });

}  // namespace
