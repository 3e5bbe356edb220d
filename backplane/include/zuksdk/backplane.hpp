// Control side of the simulated backplane behind the slot I/O service.
//
// The three C functions of zuksdk_uwp.h are the only way the driver reaches a
// module. This interface is for tests and the simulator tool: it puts
// devices into slots and lets a caller watch every access in global order.
// It is not part of the service's C ABI.
//
// Which backplane a process gets is chosen once, when the service is first
// used, by the environment variable QUILLON_BACKPLANE:
//
//   unset or empty   the machine's shared backplane, segment kDefaultSegment
//   private          a backplane of this process alone (test devices allowed)
//   /absolute/path   a named shared backplane whose segment is that file,
//                    created with the default population when missing
//   anything else    refused: one line on stderr naming the variable and its
//                    forms, and an empty bus (every slot reads 0xFF)
//
// A shared segment that cannot be used (another layout version, truncated,
// not a segment, not permitted, a missing directory, a directory in the way)
// gives one line on stderr naming the file and what makes it usable where
// something does, and an empty bus. Tools ask usable() or require_usable()
// and exit 1 on an unusable backplane rather than show eight empty slots.
//
// A slot whose state in a shared segment is damaged (SharedBackplane) reads
// as empty; the first access to it gives one line on stderr naming the slot
// and `quillon-sim reset --slot S`, and slot_damage() gives the same line.
// docs/backplane.md says where the segment lives and what logout and reboot
// do to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "zuksdk/device.hpp"
#include "zuksdk/shared_backplane.hpp"

namespace zuksdk {

// One access as the backplane saw it, in the order it was carried out.
struct BusAccess {
  enum class Kind : std::uint8_t { Read, Write };
  Kind kind;
  int slot;             // -1 when the address reached no module
  std::uint8_t offset;  // register offset inside the slot window
  std::uint8_t value;   // byte read or written
  std::thread::id thread;
};

// The backplane this process was given cannot be used; what() is
// Backplane::problem(), one line naming what and, where something does,
// what makes it usable.
class ZUKSDK_CXX_API BackplaneUnusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ZUKSDK_CXX_API Backplane {
 public:
  // The segment of the machine's shared backplane.
  static constexpr const char *kDefaultSegment = kMachineSegment;

  enum class Kind : std::uint8_t {
    Private,  // this process alone
    Shared,   // the machine's or a named shared segment
    Unusable  // refused variable or bad segment: an empty bus
  };
  struct Choice {
    Kind kind;
    std::string segment;  // the file of a shared backplane
    std::string problem;  // why it is unusable (one line)
  };
  // What QUILLON_BACKPLANE (null: unset) asks for. A shared choice is not
  // opened here.
  static Choice choose(const char *variable);

  // The process-wide backplane that the three service functions use.
  static Backplane &instance();

  Kind kind() const;
  // The segment file ("" for a private backplane).
  const std::string &segment() const;
  // Why the backplane is unusable ("" otherwise).
  const std::string &problem() const;
  // False when QUILLON_BACKPLANE is refused or its segment cannot be used:
  // the bus is then empty, and a tool should say problem() and exit 1.
  bool usable() const;
  // Throws BackplaneUnusable with problem() unless usable().
  void require_usable() const;
  // For a slot whose state in the shared segment is damaged, the line naming
  // it and its remedy (SharedBackplane::damage_message); "" for any other
  // slot, and on a private or unusable backplane.
  std::string slot_damage(int slot);
  // The shared segment's control side; null unless kind() is Shared.
  SharedBackplane *shared();

  // For programs that compare both kinds in one process (the benchmarks):
  // a private backplane switches to the named shared one at `path` (throws
  // SegmentError if it cannot be used, std::logic_error unless private), and
  // back. Only while no other thread uses the service.
  void use_segment(const std::string &path);
  void use_private();

  // Base I/O offset of a slot (the same value _zuk_get_slot_offset returns).
  static std::uint32_t slot_base(unsigned char slot);

  // Puts a device into slot 0..7 (replacing what was there); nullptr empties
  // it. Only a private backplane takes C++ devices: on any other this throws
  // std::logic_error, as do clear() and install_default_population().
  void install(int slot, std::shared_ptr<Device> device);
  // Null on a shared or unusable backplane.
  std::shared_ptr<Device> device(int slot) const;
  // Empties every slot.
  void clear();
  // Restores the population the service starts with.
  void install_default_population();

  // Called for every access, under the backplane's lock, in bus order.
  // Pass an empty function to stop watching.
  using Observer = std::function<void(const BusAccess &)>;
  void set_observer(Observer observer);

  // Bus side, used by the service functions.
  std::uint8_t read(std::uint32_t address);
  void write(std::uint32_t address, std::uint8_t value);

  Backplane(const Backplane &) = delete;
  Backplane &operator=(const Backplane &) = delete;

 private:
  Backplane();
  ~Backplane();
  std::uint8_t shared_read(int slot, std::uint8_t offset);
  void shared_write(int slot, std::uint8_t offset, std::uint8_t value);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zuksdk
