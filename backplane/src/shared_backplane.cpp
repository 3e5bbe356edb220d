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
#include <optional>
#include <system_error>
#include <type_traits>

#include "zuksdk/emu/default_population.hpp"

namespace zuksdk {

namespace {
constexpr std::array<char, 8> kMagic = {'Q', 'B', 'P', 'L', 'A', 'N', 'E', '\0'};
// Owner and group may use the segment; see docs/backplane.md.
constexpr mode_t kSegmentMode = 0660;

struct SlotContent {
  std::uint8_t occupied;  // 0 or 1
  std::uint8_t plugged;   // 0 or 1; 0 when not occupied
  std::array<std::uint8_t, 14> reserved;
  emu::ModuleState module;
};
static_assert(std::is_trivially_copyable_v<SlotContent>);

// One copy of a slot: its content and the checksum of the content's bytes.
struct SlotCopy {
  std::uint64_t checksum;
  SlotContent content;
};

struct SlotRecord {
  std::uint32_t current;  // 0 or 1 (masked on every read): the copy that holds the slot
  std::array<SlotCopy, 2> copies;
};

// The checksum of a slot copy, taken while the copy is moved 16 bytes at a
// time (in on every access, out on every publish): a 64-bit Fletcher sum
// (a += word, b += a, both modulo 2^64) on each of the two 8-byte halves of
// the 16-byte blocks, run side by side. Any change of one block, and nearly
// every other change (a match is left to chance at about 2^-64), changes it;
// the seeds make an all-zero copy fail.
using Lanes = std::uint64_t __attribute__((vector_size(16)));
constexpr std::size_t kBlock = sizeof(Lanes);
static_assert(sizeof(SlotContent) % kBlock == 0);
constexpr std::size_t kContentBlocks = sizeof(SlotContent) / kBlock;

// Copies a slot content's bytes from `from` to `to` (not overlapping) and
// returns their checksum.
std::uint64_t copy_summing(const void *from, void *to) {
  const auto *in = static_cast<const unsigned char *>(from);
  auto *out = static_cast<unsigned char *>(to);
  Lanes a = {0x9E3779B97F4A7C15ULL, 0x165667B19E3779F9ULL};
  Lanes b = {0xC2B2AE3D27D4EB4FULL, 0x27D4EB2F165667C5ULL};
  for (std::size_t i = 0; i < kContentBlocks; ++i) {
    Lanes block;
    std::memcpy(&block, in + i * kBlock, kBlock);
    std::memcpy(out + i * kBlock, &block, kBlock);
    a += block;
    b += a;
  }
  const auto rotate = [](std::uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); };
  return a[0] ^ rotate(b[0], 17) ^ rotate(a[1], 31) ^ rotate(b[1], 47);
}

// Null when a copy's content (in process memory) holds what the service can
// run; else what is wrong with it.
const char *content_problem(const SlotContent &c) {
  if (c.occupied > 1 || c.plugged > 1 || (c.occupied == 0 && c.plugged != 0)) {
    return "its plugged-in flags are neither 0 nor 1";
  }
  if (c.occupied == 0) return nullptr;
  return emu::ModuleModel::check(c.module);
}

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
  return "simulated backplane " + path + ": " + reason + "; " + remedy(path);
}

std::string SharedBackplane::remedy(const std::string &path) {
  const bool named = path != kMachineSegment;
  const std::string variable = named ? "QUILLON_BACKPLANE=" + path + " " : std::string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return "a directory is in the way: set QUILLON_BACKPLANE to another path, or remove the "
           "directory";
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (::stat(directory.c_str(), &st) != 0) {
    return "its directory " + directory + " does not exist: create it (mkdir -p " + directory +
           ") or set QUILLON_BACKPLANE to another path";
  }
  if (!S_ISDIR(st.st_mode)) {
    return directory + " is not a directory: set QUILLON_BACKPLANE to another path";
  }
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    return "this user may not replace it (" + directory +
           " is not writable): ask its owner, or set QUILLON_BACKPLANE to another path";
  }
  return "replace it with: " + variable + "quillon-sim reset --force";
}

std::string SharedBackplane::damage_message(const std::string &path, int slot,
                                            const std::string &reason) {
  const bool named = path != kMachineSegment;
  return "slot " + std::to_string(slot) + " of the simulated backplane " + path + " is damaged (" +
         reason + "): it reads as empty until it is reset with: " +
         (named ? "QUILLON_BACKPLANE=" + path + " " : std::string()) + "quillon-sim reset --slot " +
         std::to_string(slot);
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
// Writes a slot's content into the copy that is not current and makes it
// current with one store; returns the copy's checksum.
std::uint64_t publish(SlotRecord &record, std::uint32_t index, const SlotContent &content) {
  SlotCopy &next = record.copies[index ^ 1u];
  const std::uint64_t checksum = copy_summing(&content, &next.content);
  next.checksum = checksum;
  std::atomic_ref<std::uint32_t>(record.current).store(index ^ 1u, std::memory_order_release);
  return checksum;
}

// A slot's content as it is to be after a new segment or a populate.
SlotContent content_of(const std::optional<emu::ModuleState> &module) {
  SlotContent content{};
  if (module) {
    content.occupied = 1;
    content.plugged = 1;
    content.module = *module;
  }
  return content;
}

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
    SlotRecord &record = segment->slots[slot];
    record.current = 1;
    publish(record, 1, content_of(population[slot]));  // into copy 0
    publish(record, 0, content_of(population[slot]));  // into copy 1, made current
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

namespace {
// Loads the slot's current copy into `content` (process memory) and checks
// it: null when it is intact and runnable, else what is wrong. The values
// are checked unless the checksum is `vouched`: the one this process gave
// the content it last published, made from a content that passed. Under the
// lock.
const char *load(SharedBackplane::Segment &segment, int slot, SlotContent &content,
                 std::uint32_t &index, const std::uint64_t *vouched = nullptr) {
  SlotRecord &record = segment.slots[static_cast<std::size_t>(slot) & 7u];
  index = std::atomic_ref<std::uint32_t>(record.current).load(std::memory_order_acquire) & 1u;
  const SlotCopy &copy = record.copies[index];
  std::uint64_t stored = 0;
  std::memcpy(&stored, &copy.checksum, sizeof stored);
  if (copy_summing(&copy.content, &content) != stored) return "its checksum does not match";
  if (vouched != nullptr && *vouched == stored) return nullptr;
  return content_problem(content);
}

// Puts `content` into the slot, whatever its current copy holds. Under the
// lock.
void replace(SharedBackplane::Segment &segment, int slot, const SlotContent &content) {
  SlotRecord &record = segment.slots[static_cast<std::size_t>(slot) & 7u];
  const std::uint32_t index =
      std::atomic_ref<std::uint32_t>(record.current).load(std::memory_order_acquire) & 1u;
  publish(record, index, content);
}

// A damaged slot gets a new module, powered up: of the generation and
// firmware level its damaged copy still names where those can be read, else
// the one the default population puts there (or none). Under the lock.
void repair(SharedBackplane::Segment &segment, int slot) {
  SlotRecord &record = segment.slots[static_cast<std::size_t>(slot) & 7u];
  const std::uint32_t index =
      std::atomic_ref<std::uint32_t>(record.current).load(std::memory_order_acquire) & 1u;
  SlotContent c;
  std::memcpy(&c, &record.copies[index].content, sizeof c);
  const emu::Nanoseconds now = monotonic_now();
  std::optional<emu::ModuleState> module;
  if (c.occupied == 1 && (c.module.generation == emu::Generation::Marden ||
                          c.module.generation == emu::Generation::Vorell)) {
    module = emu::ModuleModel::made(c.module.generation, c.module.firmware, now);
  } else if (c.occupied != 0) {
    module = emu::default_module_states(now)[static_cast<std::size_t>(slot) & 7u];
  }
  publish(record, index, content_of(module));
}

// Repairs the slot if it is damaged; true if it was.
bool repaired(SharedBackplane::Segment &segment, int slot) {
  SegmentLock lock(segment.header.mutex);
  SlotContent content;
  std::uint32_t index = 0;
  if (load(segment, slot, content, index) == nullptr) return false;
  repair(segment, slot);
  return true;
}
}  // namespace

// Runs f(SlotContent&, ModuleModel&) on a private copy of the slot's current
// content, brought up to now, and publishes the result with one store. If f
// throws, nothing changes. A damaged slot throws RefusedError naming it and
// its remedy, with nothing run.
template <typename F>
auto SharedBackplane::with_slot(int slot, F f) {
  SegmentLock lock(segment_->header.mutex);
  SlotContent content;
  std::uint32_t index = 0;
  const auto at = static_cast<std::size_t>(slot) & 7u;
  if (const char *damage = load(*segment_, slot, content, index, vouched(at))) {
    throw RefusedError(damage_message(path_, slot, damage));
  }
  emu::ModuleModel model(content.module);
  if (content.occupied != 0) model.sync(monotonic_now());
  SlotRecord &record = segment_->slots[at];
  if constexpr (std::is_void_v<decltype(f(content, model))>) {
    f(content, model);
    vouch(at, publish(record, index, content));
  } else {
    auto result = f(content, model);
    vouch(at, publish(record, index, content));
    return result;
  }
}

// The bus side: no exception, a damaged slot answers like an empty one.
template <typename F>
bool SharedBackplane::on_bus(int slot, F f) {
  SegmentLock lock(segment_->header.mutex);
  SlotContent content;
  std::uint32_t index = 0;
  const auto at = static_cast<std::size_t>(slot) & 7u;
  if (load(*segment_, slot, content, index, vouched(at)) != nullptr) return false;
  if (content.occupied == 0 || content.plugged == 0) return false;
  emu::ModuleModel model(content.module);
  model.sync(monotonic_now());
  f(model);
  vouch(at, publish(segment_->slots[at], index, content));
  return true;
}

const std::uint64_t *SharedBackplane::vouched(std::size_t slot) const {
  return (vouched_known_ & (1u << slot)) != 0 ? &vouched_[slot] : nullptr;
}

void SharedBackplane::vouch(std::size_t slot, std::uint64_t checksum) {
  vouched_[slot] = checksum;
  vouched_known_ |= static_cast<std::uint8_t>(1u << slot);
}

bool SharedBackplane::read(int slot, std::uint8_t offset, std::uint8_t &value) {
  return on_bus(slot, [&](emu::ModuleModel &m) { value = m.read(offset); });
}

bool SharedBackplane::write(int slot, std::uint8_t offset, std::uint8_t value) {
  return on_bus(slot, [&](emu::ModuleModel &m) { m.write(offset, value); });
}

std::string SharedBackplane::damage(int slot) {
  check_slot(slot);
  SegmentLock lock(segment_->header.mutex);
  SlotContent content;
  std::uint32_t index = 0;
  const char *damage = load(*segment_, slot, content, index);
  return damage == nullptr ? std::string() : damage_message(path_, slot, damage);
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
  if (std::string damage = this->damage(slot); !damage.empty()) {
    SlotStatus s{};
    s.damaged = true;
    s.damage = std::move(damage);
    return s;
  }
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
    SegmentLock lock(segment_->header.mutex);
    replace(*segment_, slot, content_of(population[static_cast<std::size_t>(slot)]));
  }
}

void SharedBackplane::populate(int slot, emu::Generation generation, std::uint8_t firmware) {
  check_slot(slot);
  SegmentLock lock(segment_->header.mutex);
  replace(*segment_, slot,
          content_of(emu::ModuleModel::made(generation, firmware, monotonic_now())));
}

void SharedBackplane::reset(int slot) {
  check_slot(slot);
  if (repaired(*segment_, slot)) return;
  with_slot(slot, [&](SlotContent &c, emu::ModuleModel &m) {
    require_module(c, slot);
    m.power_up_reset();
  });
}

void SharedBackplane::reset_all() {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (repaired(*segment_, slot)) continue;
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

std::array<emu::ChannelState, emu::kChannelCount> SharedBackplane::steer(
    int slot, const emu::Steering &steering) {
  check_slot(slot);
  std::array<emu::ChannelState, emu::kChannelCount> after{};
  with_slot(slot, [&](SlotContent &c, emu::ModuleModel &m) {
    require_plugged(c, slot);
    m.steer(steering);
    for (int ch = 0; ch < emu::kChannelCount; ++ch) {
      after[static_cast<std::size_t>(ch)] = m.channel_state(ch);
    }
  });
  return after;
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

std::pair<std::size_t, std::size_t> SharedBackplane::current_copy_range(int slot) {
  check_slot(slot);
  SegmentLock lock(segment_->header.mutex);
  SlotRecord &record = segment_->slots[static_cast<std::size_t>(slot)];
  const std::uint32_t index =
      std::atomic_ref<std::uint32_t>(record.current).load(std::memory_order_acquire) & 1u;
  const auto *base = reinterpret_cast<const unsigned char *>(segment_);
  const auto *copy = reinterpret_cast<const unsigned char *>(&record.copies[index]);
  return {static_cast<std::size_t>(copy - base), sizeof(SlotCopy)};
}

void SharedBackplane::run_locked(const std::function<void()> &f) {
  SegmentLock lock(segment_->header.mutex);
  f();
}

}  // namespace zuksdk
