// The simulated backplane: eight slot windows on one I/O address space.
//
// Slot s has its base at kFirstBase + s * kSlotStride; a window covers the
// module's registers 0..95. Slot numbers 8..255 get bases beyond the eight
// windows, where nothing answers. On a private backplane all accesses go
// through one lock, so the devices see them strictly one at a time and an
// observer sees them in the order they were carried out; a shared backplane
// serialises them across processes with its segment's lock.
#include "zuksdk/backplane.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "zuksdk/emu/clock.hpp"
#include "zuksdk/emu/default_population.hpp"

namespace zuksdk {

namespace {
constexpr std::uint32_t kFirstBase = 0x1000;
constexpr std::uint32_t kSlotStride = 0x100;
constexpr std::uint8_t kEmptyBus = 0xFF;
}  // namespace

struct Backplane::State {
  Kind kind = Kind::Private;
  std::string segment;
  std::string problem;
  std::unique_ptr<SharedBackplane> shared;
  std::atomic<bool> problem_told{false};
  bool switched = false;  // a private backplane on a named segment for now

  mutable std::mutex mutex;
  std::array<std::shared_ptr<Device>, kSlotCount> slots;
  Observer observer;
  std::atomic<bool> observed{false};

  std::atomic<unsigned> damage_told{0};  // bit s: slot s's damage was told

  // The one line about an unusable backplane, on the first bus access.
  void tell_problem() {
    if (!problem_told.exchange(true)) std::fprintf(stderr, "zuksdk_uwp: %s\n", problem.c_str());
  }

  // The one line about a damaged slot, on the first access to it that found
  // it silent.
  void tell_damage(int slot) {
    const unsigned bit = 1u << static_cast<unsigned>(slot);
    if ((damage_told.load(std::memory_order_relaxed) & bit) != 0) return;
    const std::string damage = shared->damage(slot);
    if (damage.empty()) return;  // empty or unplugged
    if ((damage_told.fetch_or(bit) & bit) == 0) {
      std::fprintf(stderr, "zuksdk_uwp: %s\n", damage.c_str());
    }
  }
};

Backplane::Choice Backplane::choose(const char *variable) {
  const std::string value = variable == nullptr ? std::string() : std::string(variable);
  if (value.empty()) return {Kind::Shared, kDefaultSegment, {}};
  if (value == "private") return {Kind::Private, {}, {}};
  if (value.front() == '/') return {Kind::Shared, value, {}};
  return {Kind::Unusable,
          {},
          "QUILLON_BACKPLANE='" + value +
              "' is not one of: unset or empty (the machine's backplane), 'private', or an "
              "absolute path of a named backplane; the bus is empty"};
}

Backplane::Backplane() : state_(std::make_unique<State>()) {
  // Read once, under the guard of instance()'s static.
  Choice choice = choose(std::getenv("QUILLON_BACKPLANE"));  // NOLINT(concurrency-mt-unsafe)
  state_->kind = choice.kind;
  state_->segment = std::move(choice.segment);
  state_->problem = std::move(choice.problem);
  if (state_->kind == Kind::Private) {
    install_default_population();
  } else if (state_->kind == Kind::Shared) {
    try {
      state_->shared = SharedBackplane::open(state_->segment);
    } catch (const SegmentError &error) {
      state_->kind = Kind::Unusable;
      state_->problem = error.what();
    }
  }
}

Backplane::Kind Backplane::kind() const {
  return state_->kind;
}
const std::string &Backplane::segment() const {
  return state_->segment;
}
const std::string &Backplane::problem() const {
  return state_->problem;
}
SharedBackplane *Backplane::shared() {
  return state_->shared.get();
}
bool Backplane::usable() const {
  return state_->kind != Kind::Unusable;
}
void Backplane::require_usable() const {
  if (!usable()) throw BackplaneUnusable(state_->problem);
}
std::string Backplane::slot_damage(int slot) {
  if (state_->shared == nullptr || slot < 0 || slot >= kSlotCount) return {};
  return state_->shared->damage(slot);
}

void Backplane::use_segment(const std::string &path) {
  if (state_->kind != Kind::Private) {
    throw std::logic_error("only a private backplane switches to a named one");
  }
  state_->shared = SharedBackplane::open(path);
  state_->segment = path;
  state_->kind = Kind::Shared;
  state_->switched = true;
}

void Backplane::use_private() {
  if (!state_->switched) return;
  state_->switched = false;
  state_->shared.reset();
  state_->segment.clear();
  state_->kind = Kind::Private;
}

namespace {
void require_private(Backplane::Kind kind, const char *what) {
  if (kind != Backplane::Kind::Private) {
    throw std::logic_error(std::string(what) +
                           " needs a private backplane (QUILLON_BACKPLANE=private); this "
                           "process runs on a shared one");
  }
}
}  // namespace

Backplane::~Backplane() = default;

Backplane &Backplane::instance() {
  // Never destroyed: other libraries' static destructors may still reach the
  // service while the process ends.
  static Backplane *backplane = new Backplane();
  return *backplane;
}

std::uint32_t Backplane::slot_base(unsigned char slot) {
  return kFirstBase + slot * kSlotStride;
}

void Backplane::install(int slot, std::shared_ptr<Device> device) {
  require_private(state_->kind, "installing a device");
  if (slot < 0 || slot >= kSlotCount) return;
  std::lock_guard lock(state_->mutex);
  state_->slots[static_cast<std::size_t>(slot)] = std::move(device);
}

std::shared_ptr<Device> Backplane::device(int slot) const {
  if (slot < 0 || slot >= kSlotCount) return nullptr;
  std::lock_guard lock(state_->mutex);
  return state_->slots[static_cast<std::size_t>(slot)];
}

void Backplane::clear() {
  require_private(state_->kind, "emptying the slots");
  std::lock_guard lock(state_->mutex);
  for (auto &slot : state_->slots) slot.reset();
}

void Backplane::install_default_population() {
  require_private(state_->kind, "installing the default devices");
  auto population = emu::make_default_modules(emu::SteadyClock::shared());
  std::lock_guard lock(state_->mutex);
  for (std::size_t slot = 0; slot < state_->slots.size(); ++slot) {
    state_->slots[slot] = std::move(population[slot]);
  }
}

void Backplane::set_observer(Observer observer) {
  std::lock_guard lock(state_->mutex);
  state_->observed.store(static_cast<bool>(observer));
  state_->observer = std::move(observer);
}

namespace {
struct Decoded {
  int slot;  // -1 when no window holds the address
  std::uint8_t offset;
};

Decoded decode(std::uint32_t address) {
  if (address < kFirstBase) return {-1, 0};
  const std::uint32_t relative = address - kFirstBase;
  const std::uint32_t slot = relative / kSlotStride;
  const std::uint32_t offset = relative % kSlotStride;
  if (slot >= static_cast<std::uint32_t>(kSlotCount) || offset >= kRegistersPerSlot) {
    return {-1, static_cast<std::uint8_t>(offset)};
  }
  return {static_cast<int>(slot), static_cast<std::uint8_t>(offset)};
}
}  // namespace

std::uint8_t Backplane::read(std::uint32_t address) {
  const Decoded where = decode(address);
  if (state_->kind != Kind::Private) return shared_read(where.slot, where.offset);
  std::lock_guard lock(state_->mutex);
  std::uint8_t value = kEmptyBus;
  int slot = -1;
  if (where.slot >= 0) {
    if (const auto &device = state_->slots[static_cast<std::size_t>(where.slot)]) {
      value = device->read(where.offset);
      slot = where.slot;
    }
  }
  if (state_->observer) {
    state_->observer(
        {BusAccess::Kind::Read, slot, where.offset, value, std::this_thread::get_id()});
  }
  return value;
}

void Backplane::write(std::uint32_t address, std::uint8_t value) {
  const Decoded where = decode(address);
  if (state_->kind != Kind::Private) {
    shared_write(where.slot, where.offset, value);
    return;
  }
  std::lock_guard lock(state_->mutex);
  int slot = -1;
  if (where.slot >= 0) {
    if (const auto &device = state_->slots[static_cast<std::size_t>(where.slot)]) {
      device->write(where.offset, value);
      slot = where.slot;
    }
  }
  if (state_->observer) {
    state_->observer(
        {BusAccess::Kind::Write, slot, where.offset, value, std::this_thread::get_id()});
  }
}

// ---- Shared or unusable ----
// The observer, when there is one, is called under the process's own lock
// right after the access; the slot's module is reached under the segment's.

std::uint8_t Backplane::shared_read(int slot, std::uint8_t offset) {
  std::uint8_t value = kEmptyBus;
  bool answered = false;
  const auto access = [&] {
    if (state_->shared == nullptr) {
      state_->tell_problem();
    } else if (slot >= 0) {
      answered = state_->shared->read(slot, offset, value);
      if (!answered) state_->tell_damage(slot);
    }
  };
  if (!state_->observed.load(std::memory_order_relaxed)) {
    access();
    return value;
  }
  std::lock_guard lock(state_->mutex);
  access();
  if (state_->observer) {
    state_->observer(
        {BusAccess::Kind::Read, answered ? slot : -1, offset, value, std::this_thread::get_id()});
  }
  return value;
}

void Backplane::shared_write(int slot, std::uint8_t offset, std::uint8_t value) {
  bool answered = false;
  const auto access = [&] {
    if (state_->shared == nullptr) {
      state_->tell_problem();
    } else if (slot >= 0) {
      answered = state_->shared->write(slot, offset, value);
      if (!answered) state_->tell_damage(slot);
    }
  };
  if (!state_->observed.load(std::memory_order_relaxed)) {
    access();
    return;
  }
  std::lock_guard lock(state_->mutex);
  access();
  if (state_->observer) {
    state_->observer(
        {BusAccess::Kind::Write, answered ? slot : -1, offset, value, std::this_thread::get_id()});
  }
}

}  // namespace zuksdk
