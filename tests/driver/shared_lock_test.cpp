// The driver lock across processes: a named lock object excludes other
// processes, is re-entrant, survives a holder killed while holding it, is
// created for every user, and a file that is not a lock object of this
// layout is left alone with one line on stderr while the process goes on
// with a lock of its own. A lock object from an earlier boot, or one whose
// maker died before finishing it, is made anew.
//
// This program is built from the lock's own source, so it takes the guard
// directly. The lock is chosen at a process's first guard: ctest runs every
// case in a process of its own, and children are forked before their first
// guard where they need a choice of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_core.hpp"

namespace {

// The lock object's layout, as the file holds it.
constexpr std::size_t kObjectSize = 96;
constexpr std::size_t kMagicAt = 0;    // 8 bytes, "QDRVLOCK"
constexpr std::size_t kVersionAt = 8;  // 4 bytes
constexpr std::size_t kSizeAt = 12;    // 4 bytes
constexpr std::size_t kBootAt = 16;    // 40 bytes, the kernel's boot id
constexpr std::size_t kMutexAt = 56;   // 40 bytes
constexpr char kMagic[] = "QDRVLOCK";
constexpr std::uint32_t kVersion = 1;

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::string current_boot() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(in, boot);
  return boot;
}

// A lock object as a valid one of this layout looks, with its mutex bytes
// set to `fill` (0: an unlocked mutex of these attributes is not all zero,
// but every byte 0xFF is a mutex that no one can take).
std::vector<unsigned char> object_bytes(const std::string &boot, unsigned char fill) {
  std::vector<unsigned char> bytes(kObjectSize, 0);
  std::memcpy(&bytes[kMagicAt], kMagic, 8);
  std::memcpy(&bytes[kVersionAt], &kVersion, 4);
  const auto size = static_cast<std::uint32_t>(kObjectSize);
  std::memcpy(&bytes[kSizeAt], &size, 4);
  std::memcpy(&bytes[kBootAt], boot.data(), std::min<std::size_t>(boot.size(), 39));
  std::memset(&bytes[kMutexAt], fill, kObjectSize - kMutexAt);
  return bytes;
}

// A pipe for one byte at a time between a parent and its child.
class Signal {
 public:
  Signal() { EXPECT_EQ(pipe(fds_), 0); }
  ~Signal() {
    close(fds_[0]);
    close(fds_[1]);
  }
  Signal(const Signal &) = delete;
  Signal &operator=(const Signal &) = delete;
  void send() const { (void)!write(fds_[1], "x", 1); }
  bool wait() const {
    char c = 0;
    return read(fds_[0], &c, 1) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Each case names its own lock: QUILLON_BACKPLANE=<tmp>/quillon-test-<case>-<pid>,
// whose lock object is that path plus ".lock". Both files are removed after.
class SharedLock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tmp = std::getenv("TMPDIR");
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');  // parameterised: "Case/Param"
    base_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillon-test-" + name +
            "-" + std::to_string(getpid());
    lock_path_ = base_ + ".lock";
    unlink(lock_path_.c_str());
    setenv("QUILLON_BACKPLANE", base_.c_str(), 1);
    unsetenv("QUILLON_TEST_LOCAL_DRIVER_LOCK");
  }
  void TearDown() override {
    unlink(lock_path_.c_str());
    rmdir(lock_path_.c_str());
    unlink(base_.c_str());
  }

  // Forks a child that takes the lock, says so, and holds it until told to
  // let go (or until it is killed).
  pid_t holder(const Signal &held, const Signal &release) {
    const pid_t pid = fork();
    if (pid == 0) {
      {
        zuk::DriverLockGuard guard;
        held.send();
        release.wait();
      }
      _exit(0);
    }
    return pid;
  }

  // Whether this process gets the lock while the child holds it. A thread
  // tries; it must still be waiting after a while (a lock that excludes
  // keeps it waiting however long we look), and must get the lock once the
  // child lets go.
  void expect_excluded_until_released(const Signal &release, pid_t child) {
    std::atomic<bool> got{false};
    std::thread taker([&got] {
      zuk::DriverLockGuard guard;
      got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got.load()) << "this process took the lock while another process held it";
    release.send();
    taker.join();
    EXPECT_TRUE(got.load());
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string base_;
  std::string lock_path_;
};

TEST_F(SharedLock, AnotherProcessWaitsForTheHolder) {
  Signal held, release;
  const pid_t child = holder(held, release);
  ASSERT_TRUE(held.wait());
  expect_excluded_until_released(release, child);
  struct stat st {};
  ASSERT_EQ(stat(lock_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kObjectSize));
}

// Opening the lock object takes a flock for a moment; a process that has
// the object mapped must not keep it (the mapping keeps the open file alive,
// and with it a flock that was not undone explicitly).
TEST_F(SharedLock, ProcessWithTheObjectMappedDoesNotKeepOthersOut) {
  Signal opened, release;
  const pid_t child = fork();
  if (child == 0) {
    { zuk::DriverLockGuard guard; }  // makes and maps the object, then lets go
    opened.send();
    release.wait();
    _exit(0);
  }
  ASSERT_TRUE(opened.wait());
  std::atomic<bool> got{false};
  std::thread taker([&got] {
    zuk::DriverLockGuard guard;
    got = true;
  });
  for (int i = 0; i < 1000 && !got.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(got.load())
      << "the lock was not free within 10 s while another process had it mapped";
  release.send();
  taker.join();
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
}

TEST_F(SharedLock, IsReentrant) {
  zuk::DriverLockGuard outer;
  zuk::DriverLockGuard inner;  // would wait for ever on a lock that is not re-entrant
  SUCCEED();
}

TEST_F(SharedLock, HolderKilledWhileHoldingLeavesItUsable) {
  Signal held, release;
  const pid_t child = holder(held, release);
  ASSERT_TRUE(held.wait());
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  ::testing::internal::CaptureStderr();
  { zuk::DriverLockGuard guard; }  // taken over from the dead holder
  { zuk::DriverLockGuard guard; }  // and consistent again
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Still the shared lock: the next holder excludes this process again.
  Signal held2, release2;
  const pid_t second = holder(held2, release2);
  ASSERT_TRUE(held2.wait());
  expect_excluded_until_released(release2, second);
}

TEST_F(SharedLock, ObjectIsCreatedForEveryUser) {
  const mode_t old = umask(077);
  { zuk::DriverLockGuard guard; }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(lock_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Objects that are made anew, silently: the process then shares them.
struct RenewCase {
  const char *name;
  std::vector<unsigned char> (*contents)();
};
void PrintTo(const RenewCase &c, std::ostream *out) {
  *out << c.name;
}

class Renewed : public SharedLock, public ::testing::WithParamInterface<RenewCase> {};

TEST_P(Renewed, ObjectIsInitialisedAndShared) {
  write_file(lock_path_, GetParam().contents());
  ::testing::internal::CaptureStderr();
  { zuk::DriverLockGuard guard; }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::vector<unsigned char> now = read_file(lock_path_);
  ASSERT_EQ(now.size(), kObjectSize);
  EXPECT_EQ(std::memcmp(&now[kMagicAt], kMagic, 8), 0);
  const std::string boot = current_boot();
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&now[kBootAt])), boot);

  Signal held, release;
  const pid_t child = holder(held, release);
  ASSERT_TRUE(held.wait());
  expect_excluded_until_released(release, child);
}

const RenewCase kRenewCases[] = {
    // Its maker died before setting the size.
    {"Empty", [] { return std::vector<unsigned char>{}; }},
    // Its maker died before writing the magic.
    {"NoMagicYet", [] { return std::vector<unsigned char>(kObjectSize, 0); }},
    // Left from an earlier boot with a mutex that no one could take now.
    {"EarlierBoot", [] { return object_bytes("00000000-0000-0000-0000-000000000000", 0xFF); }},
};
INSTANTIATE_TEST_SUITE_P(Objects, Renewed, ::testing::ValuesIn(kRenewCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Files left alone: one line on stderr naming the file and the reason, a lock
// of this process only, and the file unchanged.
struct ForeignCase {
  const char *name;
  std::vector<unsigned char> (*contents)();
  const char *reason;
};
void PrintTo(const ForeignCase &c, std::ostream *out) {
  *out << c.name;
}

class Foreign : public SharedLock, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(Foreign, FileIsLeftAloneAndTheProcessUsesItsOwnLock) {
  const ForeignCase &c = GetParam();
  const std::vector<unsigned char> before = c.contents();
  write_file(lock_path_, before);
  ::testing::internal::CaptureStderr();
  { zuk::DriverLockGuard guard; }
  { zuk::DriverLockGuard guard; }  // said once only
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find(lock_path_), std::string::npos) << said;
  EXPECT_NE(said.find(c.reason), std::string::npos) << said;
  EXPECT_NE(said.find("this process only"), std::string::npos) << said;
  EXPECT_EQ(read_file(lock_path_), before);
}

const ForeignCase kForeignCases[] = {
    {"OtherMagic",
     [] {
       auto bytes = object_bytes(current_boot(), 0);
       bytes[kMagicAt] = 'X';
       return bytes;
     },
     "not a driver lock object"},
    {"OtherVersion",
     [] {
       auto bytes = object_bytes(current_boot(), 0);
       bytes[kVersionAt] = 2;
       return bytes;
     },
     "layout version 2"},
    {"OtherRecordedSize",
     [] {
       auto bytes = object_bytes(current_boot(), 0);
       bytes[kSizeAt] = 64;
       return bytes;
     },
     "recorded size 64"},
    {"Truncated", [] { return std::vector<unsigned char>(40, 0x51); }, "size 40 bytes"},
    {"Longer", [] { return std::vector<unsigned char>(4096, 0); }, "size 4096 bytes"},
};
INSTANTIATE_TEST_SUITE_P(Files, Foreign, ::testing::ValuesIn(kForeignCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SharedLock, DirectoryInItsPlaceIsRefusedWithAMessage) {
  ASSERT_EQ(mkdir(lock_path_.c_str(), 0700), 0);
  ::testing::internal::CaptureStderr();
  { zuk::DriverLockGuard guard; }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(lock_path_), std::string::npos) << said;
  EXPECT_NE(said.find("this process only"), std::string::npos) << said;
}

TEST_F(SharedLock, MalformedVariableIsNamedAndNoObjectIsMade) {
  setenv("QUILLON_BACKPLANE", "relative/name", 1);
  ::testing::internal::CaptureStderr();
  { zuk::DriverLockGuard guard; }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("QUILLON_BACKPLANE='relative/name'"), std::string::npos) << said;
  EXPECT_NE(said.find("absolute path"), std::string::npos) << said;
  EXPECT_NE(access("relative/name.lock", F_OK), 0);
}

TEST_F(SharedLock, TestOverrideKeepsTheLockInTheProcess) {
  setenv("QUILLON_TEST_LOCAL_DRIVER_LOCK", "1", 1);
  ::testing::internal::CaptureStderr();
  { zuk::DriverLockGuard guard; }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("QUILLON_TEST_LOCAL_DRIVER_LOCK"), std::string::npos) << said;
  EXPECT_NE(access(lock_path_.c_str(), F_OK), 0) << "a lock object was made";
  // Another process holding a lock of its own does not hold this one up.
  Signal held, release;
  const pid_t child = holder(held, release);
  ASSERT_TRUE(held.wait());
  { zuk::DriverLockGuard guard; }
  release.send();
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
}

TEST_F(SharedLock, PrivateKeepsTheLockInTheProcess) {
  setenv("QUILLON_BACKPLANE", "private", 1);
  ::testing::internal::CaptureStderr();
  { zuk::DriverLockGuard guard; }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(access(lock_path_.c_str(), F_OK), 0) << "a lock object was made";
}

}  // namespace
