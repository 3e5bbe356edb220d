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
#include <thread>
#include <vector>

#include "process_harness.hpp"
#include "zuksdk/backplane.hpp"
#include "zuksdk/emu/encoder.hpp"
#include "zuksdk/emu/module_model.hpp"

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

TEST(SharedBackplane, ThreadsOfOneProcessTakeTheSameLock) {
  NamedBackplane backplane;
  const auto shared = SharedBackplane::open(backplane.path);
  constexpr int kRounds = 2000;
  // Each thread owns one preset register of the Marden and counts it up; the
  // control side and the bus run beside each other.
  const auto count_up = [&](int reg) {
    for (int round = 0; round < kRounds; ++round) {
      std::uint8_t value = 0;
      ASSERT_TRUE(shared->read(kMarden, static_cast<std::uint8_t>(reg), value));
      ASSERT_TRUE(shared->write(kMarden, static_cast<std::uint8_t>(reg),
                                static_cast<std::uint8_t>(value + 1)));
    }
  };
  std::thread a(count_up, 20);
  std::thread b(count_up, 24);
  std::thread control([&] {
    for (int round = 0; round < kRounds / 10; ++round) {
      shared->set_speed(kVorell4, round % 3, round);
      (void)shared->status(kMarden);
    }
  });
  a.join();
  b.join();
  control.join();
  std::uint8_t value = 0;
  ASSERT_TRUE(shared->read(kMarden, 20, value));
  EXPECT_EQ(value, static_cast<std::uint8_t>(kRounds));
  ASSERT_TRUE(shared->read(kMarden, 24, value));
  EXPECT_EQ(value, static_cast<std::uint8_t>(kRounds));
}

// ---- Segments that cannot be used ----

struct BadSegment {
  const char *name;
  const char *reason;  // part of the message
  bool replaceable;    // quillon-sim reset --force puts a good segment there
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
    {"WrongMagic", "wrong magic", true,
     [](const std::string &path, std::size_t) { patch(path, 0, "NOTMINE!", 8); }},
    {"OtherVersion", "layout version 7", true,
     [](const std::string &path, std::size_t) {
       const std::uint32_t version = 7;
       patch(path, 8, &version, sizeof version);
     }},
    {"SizeFieldDisagrees", "header gives a size", true,
     [](const std::string &path, std::size_t) {
       const std::uint64_t size = 1u << 30;
       patch(path, 16, &size, sizeof size);
     }},
    {"Truncated", "bytes long", true,
     [](const std::string &path, std::size_t size) {
       ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size / 2)), 0);
     }},
    {"Empty", "bytes long", true,
     [](const std::string &path, std::size_t) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
    {"Longer", "bytes long", true,
     [](const std::string &path, std::size_t size) {
       ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size + 4096)), 0);
     }},
    {"ADirectory", "cannot open it", false,
     [](const std::string &path, std::size_t) {
       std::remove(path.c_str());
       ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
     }},
    {"NotPermitted", "Permission denied", true,
     [](const std::string &path, std::size_t) { ASSERT_EQ(::chmod(path.c_str(), 0), 0); }},
};

class BadSegmentTest : public ::testing::TestWithParam<BadSegment> {};

TEST_P(BadSegmentTest, GivesOneLineNamingTheFileAndTheRemedyAndAnEmptyBus) {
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
  const std::string reset = "QUILLON_BACKPLANE=" + backplane.path + " quillon-sim reset --force";
  // The reset is offered only where it works.
  EXPECT_EQ(result.err.find(reset) != std::string::npos, GetParam().replaceable) << result.err;

  // The same through the control side, and the reset makes it usable again
  // (a directory is never replaced: another path is the way out).
  EXPECT_THROW(SharedBackplane::open(backplane.path), zuksdk::SegmentError);
  if (!GetParam().replaceable) {
    EXPECT_NE(result.err.find("a directory is in the way: set QUILLON_BACKPLANE to another path"),
              std::string::npos)
        << result.err;
    EXPECT_THROW(SharedBackplane::recreate(backplane.path), zuksdk::SegmentError);
    return;
  }
  SharedBackplane::recreate(backplane.path);
  EXPECT_EQ(read_in_child(backplane.path, kMarden, 0), 0x32);
}

INSTANTIATE_TEST_SUITE_P(Segments, BadSegmentTest, ::testing::ValuesIn(kBadSegments),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The backplane as a tool asks about it ----

struct UnusableCase {
  const char *name;
  // The value of QUILLON_BACKPLANE, made from a fresh named backplane's path.
  std::string (*variable)(const std::string &path);
  const char *says;   // part of the line
  bool offers_reset;  // the line proposes quillon-sim reset --force
};

const UnusableCase kUnusable[] = {
    {"RelativePath", [](const std::string &) { return std::string("relative/backplane"); },
     "QUILLON_BACKPLANE='relative/backplane' is not one of", false},
    {"MissingDirectory", [](const std::string &path) { return path + "/missing/backplane"; },
     "does not exist: create it (mkdir -p ", false},
    {"ADirectoryInTheWay",
     [](const std::string &path) {
       EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
       return path;
     },
     "a directory is in the way", false},
    {"TruncatedFile",
     [](const std::string &path) {
       SharedBackplane::recreate(path);
       EXPECT_EQ(::truncate(path.c_str(), 100), 0);
       return path;
     },
     "it is 100 bytes long", true},
};

class UnusableTest : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableTest, IsReportedAsUnusableWithARemedyOnlyWhereOneWorks) {
  NamedBackplane backplane;
  const std::string variable = GetParam().variable(backplane.path);
  const auto result = run({client(), "usable"}, variable);
  EXPECT_EQ(result.code, 1) << result.out << result.err;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  EXPECT_NE(result.out.find(GetParam().says), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("quillon-sim reset --force") != std::string::npos,
            GetParam().offers_reset)
      << result.out;
}

INSTANTIATE_TEST_SUITE_P(Backplanes, UnusableTest, ::testing::ValuesIn(kUnusable),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(UsableBackplane, AGoodNamedOneIsUsable) {
  NamedBackplane backplane;
  const auto result = run({client(), "usable"}, backplane.path);
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "usable\n");
}

// ---- A damaged slot ----

// Writes `count` bytes of noise into slot's current copy, `skip` bytes in.
void damage_slot(const std::string &path, int slot, std::size_t skip, std::size_t count) {
  const auto shared = SharedBackplane::open(path);
  const auto [at, size] = shared->current_copy_range(slot);
  ASSERT_LE(skip + count, size);
  std::vector<unsigned char> noise(count);
  unsigned state = 12345;
  for (auto &byte : noise) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(state >> 16);
  }
  patch(path, at + skip, noise.data(), noise.size());
}

constexpr int kVorell3 = 2;

TEST(DamagedSlot, ReadsAsEmptyIsNamedWithItsResetAndLeavesTheOthersAlone) {
  NamedBackplane backplane;
  EXPECT_EQ(read_in_child(backplane.path, kVorell3, 0), 0x32);
  // 256 bytes of noise over the channels; the slot flags, generation and
  // firmware level before them stay as they were.
  damage_slot(backplane.path, kVorell3, 8 + 24, 256);

  const auto result = run({client(), "read", "2", "0"}, backplane.path);
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.out, "255\n") << "a damaged slot reads as an empty bus";
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  const std::string remedy = "QUILLON_BACKPLANE=" + backplane.path + " quillon-sim reset --slot 2";
  EXPECT_NE(result.err.find("slot 2 of the simulated backplane " + backplane.path +
                            " is damaged (its checksum does not match)"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(remedy), std::string::npos) << result.err;
  const auto asked = run({client(), "damage", "2"}, backplane.path);
  EXPECT_NE(asked.out.find(remedy), std::string::npos) << asked.out;
  EXPECT_EQ(run({client(), "damage", "1"}, backplane.path).out, "\n");

  const auto shared = SharedBackplane::open(backplane.path);
  const zuksdk::SlotStatus status = shared->status(kVorell3);
  EXPECT_TRUE(status.damaged);
  EXPECT_FALSE(status.occupied);
  EXPECT_NE(status.damage.find(remedy), std::string::npos) << status.damage;
  // No request but a reset or a populate.
  try {
    shared->set_speed(kVorell3, 0, 100);
    ADD_FAILURE() << "a damaged slot took a speed";
  } catch (const zuksdk::RefusedError &error) {
    EXPECT_NE(std::string(error.what()).find(remedy), std::string::npos) << error.what();
  }
  EXPECT_THROW(shared->unplug(kVorell3), zuksdk::RefusedError);
  std::uint8_t value = 0;
  EXPECT_FALSE(shared->write(kVorell3, 1, 0));
  EXPECT_FALSE(shared->read(kVorell3, 0, value));
  // The other slots carry on.
  EXPECT_EQ(read_in_child(backplane.path, kVorell4, 16), 4);
  EXPECT_FALSE(shared->status(kVorell4).damaged);

  // The reset puts a new module of the same kind in, powered up.
  shared->reset(kVorell3);
  const zuksdk::SlotStatus repaired = shared->status(kVorell3);
  EXPECT_FALSE(repaired.damaged);
  EXPECT_TRUE(repaired.occupied && repaired.plugged);
  EXPECT_EQ(repaired.generation, zuksdk::emu::Generation::Vorell);
  EXPECT_EQ(repaired.firmware, 3);
  EXPECT_EQ(read_in_child(backplane.path, kVorell3, 16), 3);
}

TEST(DamagedSlot, NoiseOverTheWholeCopyIsRepairedWithTheDefaultModule) {
  NamedBackplane backplane;
  EXPECT_EQ(read_in_child(backplane.path, kMarden, 0), 0x32);
  const auto shared = SharedBackplane::open(backplane.path);
  const std::size_t size = shared->current_copy_range(kMarden).second;
  damage_slot(backplane.path, kMarden, 0, size);
  EXPECT_TRUE(shared->status(kMarden).damaged);
  shared->reset_all();
  const zuksdk::SlotStatus repaired = shared->status(kMarden);
  EXPECT_FALSE(repaired.damaged);
  EXPECT_TRUE(repaired.occupied);
  EXPECT_EQ(repaired.generation, zuksdk::emu::Generation::Marden);
  EXPECT_EQ(repaired.firmware, 0x21);
}

TEST(DamagedSlot, APopulateReplacesIt) {
  NamedBackplane backplane;
  EXPECT_EQ(read_in_child(backplane.path, kVorell4, 0), 0x32);
  damage_slot(backplane.path, kVorell4, 100, 8);
  const auto shared = SharedBackplane::open(backplane.path);
  EXPECT_TRUE(shared->status(kVorell4).damaged);
  shared->populate(kVorell4, zuksdk::emu::Generation::Marden, 0x22);
  EXPECT_EQ(read_in_child(backplane.path, kVorell4, 82), 0x22);
}

// The values the model refuses to run on, whatever the checksum says.
struct OutOfRange {
  const char *name;
  void (*spoil)(zuksdk::emu::ModuleState &);
};

const OutOfRange kOutOfRange[] = {
    {"Generation7",
     [](zuksdk::emu::ModuleState &s) { s.generation = static_cast<zuksdk::emu::Generation>(7); }},
    {"NegativeTime", [](zuksdk::emu::ModuleState &s) { s.synced_to_ns = -1; }},
    {"Mode4", [](zuksdk::emu::ModuleState &s) { s.channels[1].mode = 4; }},
    {"Inversion8", [](zuksdk::emu::ModuleState &s) { s.channels[2].inversion = 8; }},
    {"CountBeyondTheLimit",
     [](zuksdk::emu::ModuleState &s) { s.channels[0].count = std::int64_t{1} << 62; }},
    {"DistanceOver24Bits",
     [](zuksdk::emu::ModuleState &s) { s.marden.trigger[0].distance = 1u << 24; }},
    {"NegativeInputPeriod", [](zuksdk::emu::ModuleState &s) { s.marden.inputs[1].period_ns = -5; }},
};

class OutOfRangeTest : public ::testing::TestWithParam<OutOfRange> {};

TEST_P(OutOfRangeTest, IsRefusedByTheModelCheck) {
  zuksdk::emu::ModuleState state = zuksdk::emu::ModuleModel::made(
      zuksdk::emu::Generation::Marden, 0x21, zuksdk::emu::Nanoseconds(1'000'000));
  EXPECT_EQ(zuksdk::emu::ModuleModel::check(state), nullptr);
  GetParam().spoil(state);
  EXPECT_NE(zuksdk::emu::ModuleModel::check(state), nullptr);
}

INSTANTIATE_TEST_SUITE_P(States, OutOfRangeTest, ::testing::ValuesIn(kOutOfRange),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OutOfRange, AnEncoderOutsideItsRangeIsRefused) {
  zuksdk::emu::ModuleState state = zuksdk::emu::ModuleModel::made(zuksdk::emu::Generation::Vorell,
                                                                  4, zuksdk::emu::Nanoseconds(0));
  // Every way to put an encoder out of range goes through its bytes: a speed
  // beyond the limit, written where the model keeps it.
  zuksdk::emu::ModuleModel model(state);
  model.set_speed(0, zuksdk::emu::SimulatedEncoder::kMaxSpeed);
  EXPECT_EQ(zuksdk::emu::ModuleModel::check(state), nullptr);
  std::int64_t speed = 0;
  std::memcpy(&speed, reinterpret_cast<const unsigned char *>(&state.channels[0].encoder) + 16,
              sizeof speed);
  ASSERT_EQ(speed, zuksdk::emu::SimulatedEncoder::kMaxSpeed) << "the encoder's layout changed";
  speed += 1;
  std::memcpy(reinterpret_cast<unsigned char *>(&state.channels[0].encoder) + 16, &speed,
              sizeof speed);
  EXPECT_NE(zuksdk::emu::ModuleModel::check(state), nullptr);
}

}  // namespace
