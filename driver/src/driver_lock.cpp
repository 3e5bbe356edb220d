// DriverLock: the one re-entrant lock of the driver, shared by every process
// on the machine that uses the driver, so that a latch-and-read of one
// program never interleaves with another program's on the same module.
//
// Which lock a process takes is chosen once, at its first locked sequence,
// from QUILLON_BACKPLANE (the variable that also chooses the backplane of the
// simulated slot I/O service):
//   unset or empty   the machine-wide lock object kDefaultLockPath (or
//                    kFallbackLockPath where /run/lock does not exist);
//   "private"        a lock of this process only;
//   an absolute path P
//                    the lock object P.lock;
//   anything else    one line on stderr naming the variable and its forms,
//                    and a lock of this process only.
// QUILLON_TEST_LOCAL_DRIVER_LOCK=1 forces a lock of this process only, with
// one line on stderr; it exists so that tests can show what goes wrong
// without the shared lock, and has no use in production.
//
// The lock object is a small file mapped shared: a header (magic, layout
// version, size, the boot it was made in) and a pthread mutex that is
// process-shared, recursive, robust and priority-inheriting. A holder that
// dies leaves the mutex to the next taker with EOWNERDEAD; the taker marks it
// consistent and carries on (the sequences it guards are reads, so nothing
// is left half-done). An object made in an earlier boot is made anew, since
// its mutex may name a thread that no longer exists.
//
// Creation and validation run under flock() on the file: a shared flock while
// the header is checked, an exclusive one while an empty or stale object is
// initialised. The magic is written last, so an object whose maker died half
// way reads as empty and is initialised by the next opener. A file that is
// not such an object (another magic, version or size), or one that cannot be
// opened, is left alone: the process says so once on stderr and takes a lock
// of its own.
//
// The file is created with mode 0666 so that programs of every user share it.
// What validation cannot guard against: a process that truncates or
// overwrites the file while others have it mapped (the mapping may then fault
// or the mutex stop excluding); and processes in different PID namespaces
// (the mutex records thread ids).
//
// The mapping is kept until the process ends, also when the library is
// unloaded: a thread still inside a locked sequence must not lose its mutex.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver_core.hpp"

namespace zuk {
namespace {

constexpr const char *kDefaultLockPath = "/run/lock/quillon-driver.lock";
constexpr const char *kFallbackLockPath = "/dev/shm/quillon-driver.lock";
constexpr const char *kEnvironment = "QUILLON_BACKPLANE";
constexpr const char *kTestLocalEnvironment = "QUILLON_TEST_LOCAL_DRIVER_LOCK";

constexpr std::uint64_t kLockMagic = 0x4b434f4c56524451ULL;  // "QDRVLOCK", little-endian
constexpr std::uint32_t kLockVersion = 1;
constexpr std::size_t kBootIdSize = 40;

// The lock object as it lies in the file.
struct LockObject {
  std::uint64_t magic;  // kLockMagic once initialised, written last
  std::uint32_t version;
  std::uint32_t size;                  // sizeof(LockObject)
  std::array<char, kBootIdSize> boot;  // the kernel's boot id when it was made
  pthread_mutex_t mutex;
};

using BootId = std::array<char, kBootIdSize>;

BootId current_boot() {
  BootId boot{};
  if (std::FILE *file = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
    const std::size_t n = std::fread(boot.data(), 1, boot.size() - 1, file);
    std::fclose(file);
    while (n > 0 && boot[n - 1] == '\n') boot[n - 1] = '\0';
  }
  return boot;
}

void say(const std::string &line) {
  std::fprintf(stderr, "zuk_Vorell_UWP_x64: %s\n", line.c_str());
}

// Recursive and priority-inheriting; shared and robust for a lock object.
void init_mutex(pthread_mutex_t *mutex, bool shared) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  // A kernel without priority-inheriting futexes refuses this; the lock
  // then works without it.
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  if (shared) {
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  }
  pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// The lock of this process alone.
pthread_mutex_t *local_mutex() {
  static pthread_mutex_t mutex = [] {
    pthread_mutex_t m;
    init_mutex(&m, false);
    return m;
  }();
  return &mutex;
}

// What an opened file holds.
enum class Contents { Usable, NeedsInit, Foreign };

struct Check {
  Contents contents;
  std::string why;  // for Foreign
};

Check check(int fd, const BootId &boot, LockObject **mapped) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {Contents::Foreign, strerrordesc_np(errno)};
  if (!S_ISREG(st.st_mode)) return {Contents::Foreign, "not a regular file"};
  if (st.st_size == 0) return {Contents::NeedsInit, {}};
  if (st.st_size != static_cast<off_t>(sizeof(LockObject))) {
    return {Contents::Foreign, "size " + std::to_string(st.st_size) + " bytes, not " +
                                   std::to_string(sizeof(LockObject))};
  }
  if (*mapped == nullptr) {
    void *p = mmap(nullptr, sizeof(LockObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return {Contents::Foreign, std::string("mmap: ") + strerrordesc_np(errno)};
    *mapped = static_cast<LockObject *>(p);
  }
  const LockObject &object = **mapped;
  const std::uint64_t magic = __atomic_load_n(&object.magic, __ATOMIC_ACQUIRE);
  if (magic == 0) return {Contents::NeedsInit, {}};
  if (magic != kLockMagic) return {Contents::Foreign, "not a driver lock object"};
  if (object.version != kLockVersion) {
    return {Contents::Foreign, "layout version " + std::to_string(object.version) +
                                   ", this driver uses " + std::to_string(kLockVersion)};
  }
  if (object.size != sizeof(LockObject)) {
    return {Contents::Foreign, "recorded size " + std::to_string(object.size) + ", not " +
                                   std::to_string(sizeof(LockObject))};
  }
  if (object.boot != boot) return {Contents::NeedsInit, {}};  // made before this boot
  return {Contents::Usable, {}};
}

// Opens the lock object at path, creating or initialising it as needed.
// Returns its mutex, or nullptr after saying why on stderr.
pthread_mutex_t *open_lock_object(const std::string &path) {
  const auto refuse = [&path](const std::string &why) -> pthread_mutex_t * {
    say("driver lock " + path + ": " + why +
        "; using a lock of this process only, so its counter reads are not serialised with "
        "other programs' (remove the file when no program uses the driver)");
    return nullptr;
  };
  // Open without O_CREAT first: in a sticky world-writable directory an
  // O_CREAT open of another user's file is refused (fs.protected_regular).
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      fchmod(fd, 0666);  // whatever the umask: every user's programs share it
    } else if (errno == EEXIST) {
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
  }
  if (fd < 0) return refuse(strerrordesc_np(errno));

  const BootId boot = current_boot();
  LockObject *object = nullptr;
  const auto give_up = [&](const std::string &why) {
    flock(fd, LOCK_UN);
    if (object != nullptr) munmap(object, sizeof(LockObject));
    close(fd);
    return refuse(why);
  };
  if (flock(fd, LOCK_SH) != 0) return give_up(std::string("flock: ") + strerrordesc_np(errno));
  Check result = check(fd, boot, &object);
  if (result.contents == Contents::NeedsInit) {
    // Another opener may initialise it between the two flocks: check again.
    if (flock(fd, LOCK_EX) != 0) return give_up(std::string("flock: ") + strerrordesc_np(errno));
    result = check(fd, boot, &object);
    if (result.contents == Contents::NeedsInit) {
      if (object == nullptr) {
        if (ftruncate(fd, sizeof(LockObject)) != 0) {
          return give_up(std::string("ftruncate: ") + strerrordesc_np(errno));
        }
        result = check(fd, boot, &object);  // maps it
        if (object == nullptr) return give_up(result.why);
      }
      __atomic_store_n(&object->magic, 0, __ATOMIC_RELAXED);
      object->version = kLockVersion;
      object->size = sizeof(LockObject);
      object->boot = boot;
      init_mutex(&object->mutex, true);
      __atomic_store_n(&object->magic, kLockMagic, __ATOMIC_RELEASE);
      result = {Contents::Usable, {}};
    }
  }
  if (result.contents != Contents::Usable) return give_up(result.why);
  // Unlocked explicitly: the mapping keeps the open file alive, and with it
  // a flock that close() alone would leave in place.
  flock(fd, LOCK_UN);
  close(fd);
  return &object->mutex;
}

// The environment is read once, at the first locked sequence; a program that
// changes it from another thread at that very moment is on its own.
const char *environment(const char *name) {
  return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, see above
}

// The mutex this process locks, chosen at its first use.
pthread_mutex_t *choose_mutex() {
  if (const char *forced = environment(kTestLocalEnvironment);
      forced != nullptr && *forced != '\0' && std::strcmp(forced, "0") != 0) {
    say(std::string(kTestLocalEnvironment) +
        " is set: the driver lock covers this process only (for tests)");
    return local_mutex();
  }
  const char *value = environment(kEnvironment);
  std::string path;
  if (value == nullptr || *value == '\0') {
    struct stat st {};
    path =
        stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? kDefaultLockPath : kFallbackLockPath;
  } else if (std::strcmp(value, "private") == 0) {
    return local_mutex();
  } else if (value[0] == '/') {
    path = std::string(value) + ".lock";
  } else {
    say(std::string(kEnvironment) + "='" + value +
        "' is not unset, empty, 'private' or an absolute path; the driver lock covers this "
        "process only");
    return local_mutex();
  }
  pthread_mutex_t *shared = open_lock_object(path);
  return shared != nullptr ? shared : local_mutex();
}

// Chosen once; switched to the local mutex if the shared one fails for good.
std::atomic<pthread_mutex_t *> &current_mutex() {
  static std::atomic<pthread_mutex_t *> mutex{choose_mutex()};
  return mutex;
}

}  // namespace

DriverLockGuard::DriverLockGuard() {
  std::atomic<pthread_mutex_t *> &chosen = current_mutex();
  pthread_mutex_t *mutex = chosen.load(std::memory_order_acquire);
  const int result = pthread_mutex_lock(mutex);
  if (result == 0) {
    held_ = mutex;
    return;
  }
  if (result == EOWNERDEAD) {
    // Its holder died inside a locked sequence. The sequences are reads of
    // the module, so there is nothing to repair: take it over.
    pthread_mutex_consistent(mutex);
    held_ = mutex;
    return;
  }
  // The object no longer behaves as a mutex (overwritten, or made
  // unrecoverable by a holder that did not mark it consistent).
  pthread_mutex_t *local = local_mutex();
  if (chosen.exchange(local, std::memory_order_acq_rel) != local) {
    say(std::string("driver lock failed (") + strerrordesc_np(result) +
        "); this process goes on with a lock of its own");
  }
  pthread_mutex_lock(local);
  held_ = local;
}

DriverLockGuard::~DriverLockGuard() {
  pthread_mutex_unlock(held_);
}

}  // namespace zuk
