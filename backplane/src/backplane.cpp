// The simulated backplane: eight slot windows on one I/O address space.
//
// Slot s has its base at kFirstBase + s * kSlotStride; a window covers the
// module's registers 0..95. Slot numbers 8..255 get bases beyond the eight
// windows, where nothing answers. All accesses go through one lock, so the
// devices see them strictly one at a time and an observer sees them in the
// order they were carried out.
#include "zuksdk/backplane.hpp"

#include <array>
#include <mutex>

#include "default_population.hpp"

namespace zuksdk {

namespace {
constexpr std::uint32_t kFirstBase = 0x1000;
constexpr std::uint32_t kSlotStride = 0x100;
constexpr std::uint8_t kEmptyBus = 0xFF;
}  // namespace

Device::~Device() = default;

struct Backplane::State {
  mutable std::mutex mutex;
  std::array<std::shared_ptr<Device>, kSlotCount> slots;
  Observer observer;
};

Backplane::Backplane() : state_(std::make_unique<State>()) {
  install_default_population();
}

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
  std::lock_guard lock(state_->mutex);
  for (auto &slot : state_->slots) slot.reset();
}

void Backplane::install_default_population() {
  auto population = make_default_population();
  std::lock_guard lock(state_->mutex);
  for (std::size_t slot = 0; slot < state_->slots.size(); ++slot) {
    state_->slots[slot] = std::move(population[slot]);
  }
}

void Backplane::set_observer(Observer observer) {
  std::lock_guard lock(state_->mutex);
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

}  // namespace zuksdk
