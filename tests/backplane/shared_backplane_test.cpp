// The named shared backplane: processes that name the same segment share
// its modules, a process killed at any point leaves the bus working and the
// modules whole, and a segment that cannot be used gives one clear line and
// an empty bus instead of a crash.
#include "zuksdk/shared_backplane.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "process_harness.hpp"
#include "zuksdk/backplane.hpp"

namespace {

using harness::Child;
using harness::NamedBackplane;
using harness::run;
using zuksdk::SharedBackplane;

constexpr int kMarden = 0;  // slots of the default population
constexpr int kVorell4 = 1;

std::string client() {
  return BUS_CLIENT;
}

int read_in_child(const std::string &backplane, int slot, int reg) {
  const auto result = run({client(), "read", std::to_string(slot), std::to_string(reg)}, backplane);
  EXPECT_EQ(result.code, 0) << result.err;
  return std::stoi(result.out);
}

void write_in_child(const std::string &backplane, int slot, int reg, int value) {
  const auto result =
      run({client(), "write", std::to_string(slot), std::to_string(reg), std::to_string(value)},
          backplane);
  EXPECT_EQ(result.code, 0) << result.err;
}

TEST(PrivateByDefaultInTests, TheTestRunGivesEveryTestAPrivateBackplane) {
  EXPECT_EQ(zuksdk::Backplane::instance().kind(), zuksdk::Backplane::Kind::Private)
      << "QUILLON_BACKPLANE=private must be set for every test";
}

TEST(BackplaneChoice, EachFormOfTheVariable) {
  using Kind = zuksdk::Backplane::Kind;
  struct Case {
    const char *value;
    Kind kind;
    std::string segment;
  };
  const Case cases[] = {
      {nullptr, Kind::Shared, zuksdk::Backplane::kDefaultSegment},
      {"", Kind::Shared, zuksdk::Backplane::kDefaultSegment},
      {"private", Kind::Private, ""},
      {"/tmp/some-backplane", Kind::Shared, "/tmp/some-backplane"},
      {"relative/path", Kind::Unusable, ""},
      {"Private", Kind::Unusable, ""},
  };
  for (const auto &c : cases) {
    const auto choice = zuksdk::Backplane::choose(c.value);
    const std::string shown = c.value == nullptr ? "(unset)" : c.value;
    EXPECT_EQ(choice.kind, c.kind) << shown;
    EXPECT_EQ(choice.segment, c.segment) << shown;
    if (c.kind == Kind::Unusable) {
      EXPECT_NE(choice.problem.find("QUILLON_BACKPLANE='" + shown + "'"), std::string::npos)
          << choice.problem;
      EXPECT_NE(choice.problem.find("'private'"), std::string::npos) << choice.problem;
    }
  }
}

TEST(SharedBackplane, ASettingMadeInOneProcessIsSeenInAnother) {
  NamedBackplane backplane;
  // The first process creates the segment with the default population.
  EXPECT_EQ(read_in_child(backplane.path, kMarden, 0), 0x32);
  EXPECT_EQ(read_in_child(backplane.path, kMarden, 45), 1);
  EXPECT_EQ(read_in_child(backplane.path, kVorell4, 45), 0);
  // A Marden preset register and a control byte, written by one process...
  write_in_child(backplane.path, kMarden, 20, 0xA5);
  write_in_child(backplane.path, kMarden, 6, 2 << 3);  // channel 1: mode 2
  // ...read by others, and by this process through its own mapping.
  EXPECT_EQ(read_in_child(backplane.path, kMarden, 20), 0xA5);
  EXPECT_EQ(read_in_child(backplane.path, kMarden, 6) & 0x1F, 2 << 3);
  const auto shared = SharedBackplane::open(backplane.path);
  EXPECT_EQ(shared->status(kMarden).channels[1].mode, 2);
  // The control side's changes reach the bus of every process.
  shared->unplug(kVorell4);
  EXPECT_EQ(read_in_child(backplane.path, kVorell4, 0), 0xFF);
  shared->plug(kVorell4);
  EXPECT_EQ(read_in_child(backplane.path, kVorell4, 0), 0x32);
}

TEST(SharedBackplane, InstallingATestDeviceIsRefused) {
  NamedBackplane backplane;
  const auto result = run({client(), "install"}, backplane.path);
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.out.find("refused: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("QUILLON_BACKPLANE=private"), std::string::npos) << result.out;
}

TEST(SharedBackplane, AHolderKilledWithTheLockHeldLeavesTheBusWorking) {
  NamedBackplane backplane;
  auto shared = SharedBackplane::open(backplane.path);
  shared->set_speed(kVorell4, 2, 1234);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The child maps the segment itself and dies holding the lock.
    auto own = SharedBackplane::open(backplane.path);
    own->run_locked([] {
      ::kill(::getpid(), SIGKILL);
      ::pause();
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The next process takes the lock over and finds the modules whole.
  EXPECT_EQ(read_in_child(backplane.path, kVorell4, 0), 0x32);
  EXPECT_EQ(shared->status(kVorell4).channels[2].speed, 1234);
}

TEST(SharedBackplane, ProcessesKilledInTheMiddleOfBusTrafficLeaveTheOthersRunning) {
  NamedBackplane backplane;
  const auto shared = SharedBackplane::open(backplane.path);
  // One process keeps busy on the bus for the whole test...
  Child survivor({client(), "traffic", "0", "40000"}, backplane.path);
  ASSERT_TRUE(survivor.wait_for_line("running"));
  // ...while others on the same slot are killed in the middle of theirs.
  for (int round = 0; round < 12; ++round) {
    Child victim({client(), "traffic", "0", "1000000"}, backplane.path);
    ASSERT_TRUE(victim.wait_for_line("running"));
    ::usleep(static_cast<useconds_t>(2000 + 1000 * round));
    ::kill(victim.pid(), SIGKILL);
    EXPECT_EQ(victim.wait(), 128 + SIGKILL);
    // Every slot's module is whole after each death.
    const auto marden = shared->status(kMarden);
    EXPECT_TRUE(marden.occupied && marden.plugged);
    EXPECT_EQ(marden.generation, zuksdk::emu::Generation::Marden);
    EXPECT_EQ(marden.firmware, 0x21);
    EXPECT_EQ(marden.channels[2].speed, 1000);
  }
  EXPECT_EQ(survivor.wait(), 0) << survivor.err();
  EXPECT_EQ(read_in_child(backplane.path, kMarden, 82), 0x21);
}

// ---- Segments that cannot be used ----

struct BadSegment {
  const char *name;
  const char *reason;  // part of the message
  // Spoils a good segment of `size` bytes at `path`.
  void (*spoil)(const std::string &path, std::size_t size);
};

void patch(const std::string &path, std::size_t at, const void *bytes, std::size_t count) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes, count, static_cast<off_t>(at)), static_cast<ssize_t>(count));
  ::close(fd);
}

const BadSegment kBadSegments[] = {
    {"WrongMagic", "wrong magic",
     [](const std::string &path, std::size_t) { patch(path, 0, "NOTMINE!", 8); }},
    {"OtherVersion", "layout version 7",
     [](const std::string &path, std::size_t) {
       const std::uint32_t version = 7;
       patch(path, 8, &version, sizeof version);
     }},
    {"SizeFieldDisagrees", "header gives a size",
     [](const std::string &path, std::size_t) {
       const std::uint64_t size = 1u << 30;
       patch(path, 16, &size, sizeof size);
     }},
    {"Truncated", "bytes long",
     [](const std::string &path, std::size_t size) {
       ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size / 2)), 0);
     }},
    {"Empty", "bytes long",
     [](const std::string &path, std::size_t) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
    {"Longer", "bytes long",
     [](const std::string &path, std::size_t size) {
       ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size + 4096)), 0);
     }},
    {"ADirectory", "cannot open it",
     [](const std::string &path, std::size_t) {
       std::remove(path.c_str());
       ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
     }},
    {"NotPermitted", "Permission denied",
     [](const std::string &path, std::size_t) { ASSERT_EQ(::chmod(path.c_str(), 0), 0); }},
};

class BadSegmentTest : public ::testing::TestWithParam<BadSegment> {};

TEST_P(BadSegmentTest, GivesOneLineNamingTheFileAndTheResetAndAnEmptyBus) {
  if (std::strcmp(GetParam().name, "NotPermitted") == 0 && ::geteuid() == 0) {
    GTEST_SKIP() << "root may open any file";
  }
  NamedBackplane backplane;
  SharedBackplane::recreate(backplane.path);
  GetParam().spoil(backplane.path, SharedBackplane::segment_size());

  const auto result = run({client(), "read", "0", "0"}, backplane.path);
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "255\n");  // an empty bus
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find(backplane.path), std::string::npos) << result.err;
  EXPECT_NE(result.err.find(GetParam().reason), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("QUILLON_BACKPLANE=" + backplane.path + " quillon-sim reset --force"),
            std::string::npos)
      << result.err;

  // The same through the control side, and the reset makes it usable again
  // (a directory is never replaced).
  EXPECT_THROW(SharedBackplane::open(backplane.path), zuksdk::SegmentError);
  if (std::strcmp(GetParam().name, "ADirectory") == 0) {
    EXPECT_THROW(SharedBackplane::recreate(backplane.path), zuksdk::SegmentError);
    return;
  }
  SharedBackplane::recreate(backplane.path);
  EXPECT_EQ(read_in_child(backplane.path, kMarden, 0), 0x32);
}

INSTANTIATE_TEST_SUITE_P(Segments, BadSegmentTest, ::testing::ValuesIn(kBadSegments),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
