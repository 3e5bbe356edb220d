// Several programs reading the same fast-moving channel of one module at
// once, over a named shared backplane: the driver's lock spans the processes,
// so no program ever gets a position put together from another program's
// latch. Each reader (driver_torn_read_reader) checks that the positions it
// reads only move forward, and by no more than the encoder's speed allows.
//
// The same test run with QUILLON_TEST_LOCAL_DRIVER_LOCK=1 (each process then
// has a lock of its own) shows torn positions: steps back and jumps of about
// 256 counts.
#include <memory>
#include <string>
#include <vector>

#include "../backplane/process_harness.hpp"
#include "zuksdk/shared_backplane.hpp"

namespace {

constexpr int kReaders = 3;
// Counts per second: the low count byte rolls over about every 100 us.
constexpr std::int64_t kSpeed = 2'500'000;
constexpr int kMilliseconds = 1500;

struct TornReadCase {
  const char *name;
  int slot;  // of the default population
  int channel;
};
void PrintTo(const TornReadCase &c, std::ostream *out) {
  *out << c.name;
}

class TornRead : public ::testing::TestWithParam<TornReadCase> {};

TEST_P(TornRead, ReadersOfOneChannelNeverSeeATornPosition) {
  const TornReadCase &c = GetParam();
  harness::NamedBackplane backplane;
  {
    auto shared = zuksdk::SharedBackplane::open(backplane.path);
    shared->set_speed(c.slot, c.channel, kSpeed);
  }
  std::vector<std::unique_ptr<harness::Child>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<harness::Child>(
        std::vector<std::string>{READER, std::to_string(c.slot), std::to_string(c.channel),
                                 std::to_string(kSpeed), std::to_string(kMilliseconds)},
        backplane.path));
    ASSERT_GT(readers.back()->pid(), 0);
  }
  for (int i = 0; i < kReaders; ++i) {
    const std::string out = readers[i]->out();
    const std::string err = readers[i]->err();
    EXPECT_EQ(readers[i]->wait(), 0) << "reader " << i << ":\n" << out << err;
    // It did read: a run that reads next to nothing proves nothing.
    const std::size_t at = out.rfind("reads ");
    ASSERT_NE(at, std::string::npos) << "reader " << i << ":\n" << out << err;
    EXPECT_GE(std::stol(out.substr(at + 6)), 1000) << "reader " << i << ":\n" << out << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, TornRead,
                         ::testing::Values(TornReadCase{"Marden", 0, 1},
                                           TornReadCase{"Vorell", 1, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
