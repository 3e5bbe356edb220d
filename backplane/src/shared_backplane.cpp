// The shared backplane segment: see zuksdk/shared_backplane.hpp.
#include "zuksdk/shared_backplane.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <type_traits>

#include "zuksdk/emu/default_population.hpp"

namespace zuksdk {

namespace {
constexpr std::array<char, 8> kMagic = {'Q', 'B', 'P', 'L', 'A', 'N', 'E', '\0'};
// Owner and group may use the segment; see docs/backplane.md.
constexpr mode_t kSegmentMode = 0660;

struct SlotContent {
  std::uint8_t occupied;
  std::uint8_t plugged;
  emu::ModuleState module;
};
static_assert(std::is_trivially_copyable_v<SlotContent>);

struct SlotRecord {
  std::uint32_t current;  // 0 or 1 (masked on every read): the copy that holds the slot
  std::array<SlotContent, 2> copies;
};

struct Header {
  std::array<char, 8> magic;
  std::uint32_t version;
  std::uint32_t slot_count;
  std::uint64_t size;
  pthread_mutex_t mutex;
};

emu::Nanoseconds monotonic_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return emu::Nanoseconds(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec);
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The robust, process-shared mutex: whoever finds its holder dead marks it
// consistent and carries on; the slot copies need no repair.
class SegmentLock {
 public:
  explicit SegmentLock(pthread_mutex_t &mutex) : mutex_(mutex) {
    if (pthread_mutex_lock(&mutex_) == EOWNERDEAD) pthread_mutex_consistent(&mutex_);
  }
  ~SegmentLock() { pthread_mutex_unlock(&mutex_); }
  SegmentLock(const SegmentLock &) = delete;
  SegmentLock &operator=(const SegmentLock &) = delete;

 private:
  pthread_mutex_t &mutex_;
};

void check_slot(int slot) {
  if (slot < 0 || slot >= kSlotCount) throw std::out_of_range("slot must be 0 to 7");
}
void check_channel(int ch) {
  if (ch < 0 || ch >= emu::kChannelCount) throw std::out_of_range("channel must be 0, 1 or 2");
}

// Closes a descriptor when leaving scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

struct SharedBackplane::Segment {
  Header header;
  std::array<SlotRecord, kSlotCount> slots;
};

std::size_t SharedBackplane::segment_size() {
  return sizeof(Segment);
}

std::pair<std::size_t, std::size_t> SharedBackplane::lock_range() {
  return {offsetof(Header, mutex), sizeof(pthread_mutex_t)};
}

std::string SharedBackplane::message(const std::string &path, const std::string &reason) {
  const bool named = path != kMachineSegment;
  return "simulated backplane " + path + ": " + reason +
         "; replace it with: " + (named ? "QUILLON_BACKPLANE=" + path + " " : std::string()) +
         "quillon-sim reset --force";
}

std::string SharedBackplane::check_header(const void *data, std::size_t size) {
  if (size < sizeof(Header)) return "it is too short to be a backplane segment";
  Header header;
  std::memcpy(&header, data, sizeof header);  // one read of the untrusted bytes
  if (header.magic != kMagic) return "it is not a backplane segment (wrong magic)";
  if (header.version != kLayoutVersion) {
    return "it has layout version " + std::to_string(header.version) + ", this service reads " +
           std::to_string(kLayoutVersion);
  }
  if (header.slot_count != static_cast<std::uint32_t>(kSlotCount) ||
      header.size != sizeof(Segment)) {
    return "its header gives a size of " + std::to_string(header.size) + " bytes, expected " +
           std::to_string(sizeof(Segment));
  }
  if (size != sizeof(Segment)) {
    return "it is " + std::to_string(size) + " bytes long, expected " +
           std::to_string(sizeof(Segment));
  }
  return {};
}

namespace {
// Fills a freshly mapped, zeroed segment: population, mutex, then the header.
void fill(SharedBackplane::Segment *segment) {
  Header &h = segment->header;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&h.mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  const auto population = emu::default_module_states(monotonic_now());
  for (std::size_t slot = 0; slot < segment->slots.size(); ++slot) {
    SlotContent content{};
    if (population[slot]) {
      content.occupied = 1;
      content.plugged = 1;
      content.module = *population[slot];
    }
    segment->slots[slot].current = 0;
    segment->slots[slot].copies[0] = content;
    segment->slots[slot].copies[1] = content;
  }
  h.magic = kMagic;
  h.version = SharedBackplane::kLayoutVersion;
  h.slot_count = kSlotCount;
  h.size = sizeof(SharedBackplane::Segment);
}

// Creates a complete segment under a temporary name beside `path` and links
// it to `path` (replace: renames over it instead). Other processes never see
// a half-made segment.
void create(const std::string &path, bool replace) {
  const std::string temporary = path + ".new-" + std::to_string(::getpid());
  Fd file{::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kSegmentMode)};
  if (file.fd < 0) {
    throw SegmentError(
        SharedBackplane::message(path, "cannot create " + temporary + ": " + errno_text(errno)));
  }
  const auto fail = [&](const std::string &what) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw SegmentError(SharedBackplane::message(path, what + ": " + errno_text(error)));
  };
  ::fchmod(file.fd, kSegmentMode);  // whatever the umask
  if (::ftruncate(file.fd, static_cast<off_t>(sizeof(SharedBackplane::Segment))) != 0) {
    fail("cannot size it");
  }
  void *mapped = ::mmap(nullptr, sizeof(SharedBackplane::Segment), PROT_READ | PROT_WRITE,
                        MAP_SHARED, file.fd, 0);
  if (mapped == MAP_FAILED) fail("cannot map it");
  fill(static_cast<SharedBackplane::Segment *>(mapped));
  ::munmap(mapped, sizeof(SharedBackplane::Segment));
  if (replace) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace it");
    return;
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && error != EEXIST) {  // EEXIST: another process was first
    throw SegmentError(SharedBackplane::message(path, "cannot create it: " + errno_text(error)));
  }
}
}  // namespace

std::unique_ptr<SharedBackplane> SharedBackplane::open(const std::string &path) {
  for (int attempt = 0;; ++attempt) {
    Fd file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
    if (file.fd < 0) {
      const int error = errno;
      if (error == ENOENT && attempt < 3) {
        create(path, false);
        continue;
      }
      throw SegmentError(message(path, "cannot open it: " + errno_text(error)));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
      throw SegmentError(message(path, "cannot examine it: " + errno_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) throw SegmentError(message(path, "it is not a regular file"));
    // The size is checked before mapping: no page of the mapping lies beyond
    // the end of the file.
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size != sizeof(Segment)) {
      throw SegmentError(message(path, "it is " + std::to_string(size) + " bytes long, expected " +
                                           std::to_string(sizeof(Segment))));
    }
    void *mapped = ::mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
    if (mapped == MAP_FAILED)
      throw SegmentError(message(path, "cannot map it: " + errno_text(errno)));
    if (std::string reason = check_header(mapped, size); !reason.empty()) {
      ::munmap(mapped, sizeof(Segment));
      throw SegmentError(message(path, reason));
    }
    return std::unique_ptr<SharedBackplane>(
        new SharedBackplane(path, static_cast<Segment *>(mapped)));
  }
}

void SharedBackplane::recreate(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw SegmentError("simulated backplane " + path + ": it is a directory; not replaced");
  }
  create(path, true);
}

SharedBackplane::SharedBackplane(std::string path, Segment *segment)
    : path_(std::move(path)), segment_(segment) {}

SharedBackplane::~SharedBackplane() {
  ::munmap(segment_, sizeof(Segment));
}

// Runs f(SlotContent&) on a private copy of the slot's current content,
// brought up to now, and publishes the result with one store. If f throws,
// nothing changes.
template <typename F>
auto SharedBackplane::with_slot(int slot, F f) {
  SegmentLock lock(segment_->header.mutex);
  SlotRecord &record = segment_->slots[static_cast<std::size_t>(slot) & 7u];
  std::atomic_ref<std::uint32_t> current(record.current);
  const std::uint32_t index = current.load(std::memory_order_acquire) & 1u;
  SlotContent content;
  std::memcpy(&content, &record.copies[index], sizeof content);
  emu::ModuleModel::sanitize(content.module);
  emu::ModuleModel model(content.module);
  if (content.occupied != 0) model.sync(monotonic_now());
  const auto publish = [&] {
    std::memcpy(&record.copies[index ^ 1u], &content, sizeof content);
    current.store(index ^ 1u, std::memory_order_release);
  };
  if constexpr (std::is_void_v<decltype(f(content, model))>) {
    f(content, model);
    publish();
  } else {
    auto result = f(content, model);
    publish();
    return result;
  }
}

bool SharedBackplane::read(int slot, std::uint8_t offset, std::uint8_t &value) {
  return with_slot(slot, [&](SlotContent &c, emu::ModuleModel &m) {
    if (c.occupied == 0 || c.plugged == 0) return false;
    value = m.read(offset);
    return true;
  });
}

bool SharedBackplane::write(int slot, std::uint8_t offset, std::uint8_t value) {
  return with_slot(slot, [&](SlotContent &c, emu::ModuleModel &m) {
    if (c.occupied == 0 || c.plugged == 0) return false;
    m.write(offset, value);
    return true;
  });
}

namespace {
void require_module(const SlotContent &c, int slot) {
  if (c.occupied == 0) throw RefusedError("slot " + std::to_string(slot) + " holds no module");
}
void require_plugged(const SlotContent &c, int slot) {
  require_module(c, slot);
  if (c.plugged == 0) {
    throw RefusedError("slot " + std::to_string(slot) + " is unplugged; plug it in first");
  }
}
}  // namespace

SlotStatus SharedBackplane::status(int slot) {
  check_slot(slot);
  return with_slot(slot, [](SlotContent &c, emu::ModuleModel &m) {
    SlotStatus s{};
    s.occupied = c.occupied != 0;
    s.plugged = s.occupied && c.plugged != 0;
    if (!s.occupied) return s;
    s.generation = c.module.generation;
    s.firmware = c.module.firmware;
    for (int ch = 0; ch < emu::kChannelCount; ++ch) {
      s.channels[static_cast<std::size_t>(ch)] = m.channel_state(ch);
    }
    return s;
  });
}

void SharedBackplane::populate_default() {
  const auto population = emu::default_module_states(monotonic_now());
  for (int slot = 0; slot < kSlotCount; ++slot) {
    with_slot(slot, [&](SlotContent &c, emu::ModuleModel &) {
      const auto &made = population[static_cast<std::size_t>(slot)];
      c.occupied = made ? 1 : 0;
      c.plugged = c.occupied;
      c.module = made ? *made : emu::ModuleState{};
    });
  }
}

void SharedBackplane::populate(int slot, emu::Generation generation, std::uint8_t firmware) {
  check_slot(slot);
  with_slot(slot, [&](SlotContent &c, emu::ModuleModel &) {
    c.occupied = 1;
    c.plugged = 1;
    c.module = emu::ModuleModel::made(generation, firmware, monotonic_now());
  });
}

void SharedBackplane::reset(int slot) {
  check_slot(slot);
  with_slot(slot, [&](SlotContent &c, emu::ModuleModel &m) {
    require_module(c, slot);
    m.power_up_reset();
  });
}

void SharedBackplane::reset_all() {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    with_slot(slot, [](SlotContent &c, emu::ModuleModel &m) {
      if (c.occupied != 0) m.power_up_reset();
    });
  }
}

void SharedBackplane::unplug(int slot) {
  check_slot(slot);
  with_slot(slot, [&](SlotContent &c, emu::ModuleModel &) {
    require_module(c, slot);
    if (c.plugged == 0) {
      throw RefusedError("slot " + std::to_string(slot) + " is already unplugged");
    }
    c.plugged = 0;
  });
}

void SharedBackplane::plug(int slot) {
  check_slot(slot);
  with_slot(slot, [&](SlotContent &c, emu::ModuleModel &m) {
    require_module(c, slot);
    if (c.plugged != 0) {
      throw RefusedError("slot " + std::to_string(slot) + " is already plugged in");
    }
    m.power_up_reset();
    c.plugged = 1;
  });
}

void SharedBackplane::set_speed(int slot, int ch, std::int64_t counts_per_second) {
  check_slot(slot);
  check_channel(ch);
  with_slot(slot, [&](SlotContent &c, emu::ModuleModel &m) {
    require_plugged(c, slot);
    m.set_speed(ch, counts_per_second);
  });
}

void SharedBackplane::fire_index_pulse(int slot, int ch) {
  check_slot(slot);
  check_channel(ch);
  with_slot(slot, [&](SlotContent &c, emu::ModuleModel &m) {
    require_plugged(c, slot);
    m.fire_index_pulse(ch);
  });
}

void SharedBackplane::fire_external_trigger(int slot, int input) {
  check_slot(slot);
  if (input < 0 || input >= emu::kTriggerInputs) {
    throw std::out_of_range("trigger input must be 0 or 1");
  }
  with_slot(slot, [&](SlotContent &c, emu::ModuleModel &m) {
    require_plugged(c, slot);
    if (c.module.generation != emu::Generation::Marden) {
      throw RefusedError("slot " + std::to_string(slot) +
                         " holds a Vorell, which has no external trigger inputs");
    }
    m.fire_external_trigger(input);
  });
}

void SharedBackplane::run_locked(const std::function<void()> &f) {
  SegmentLock lock(segment_->header.mutex);
  f();
}

}  // namespace zuksdk
