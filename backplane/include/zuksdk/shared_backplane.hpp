// A backplane whose eight slots live in one shared memory segment, so that
// every process that maps it sees the same modules.
//
// The segment is a file (on Linux's /dev/shm for the machine's backplane, or
// any path for a named one) holding a header and eight slot records:
//
//   header   magic "QBPLANE\0", layout version, slot count, total size, and
//            one process-shared robust mutex that serialises every access
//   slot     two copies of the slot's content (is a module there, is it
//            plugged in, its whole emulated state), each with a checksum of
//            its bytes, and the index of the current copy
//
// An access locks the mutex, copies the current copy into process memory
// while checking its checksum, checks that every value lies in the model's
// range (ModuleModel::check), lets the one module model (module_model.hpp)
// carry out the access on that private copy, writes the result with its new
// checksum into the other copy and makes it current with one 32-bit store.
// A process killed at any instant therefore loses at most the access it was
// making: the current copy is never half-written. The next process to take
// the mutex sees the holder's death (EOWNERDEAD), marks the mutex consistent
// and carries on. A slot whose current copy fails either check is damaged:
// it reads as empty, takes no request but a reset or a populate, and is
// named with `quillon-sim reset --slot S` (damage_message). (The value check
// is left out for a copy whose checksum is the one this process gave it when
// it published it: those bytes are the ones it made from a copy that passed.)
//
// Time is CLOCK_MONOTONIC, the same for every process on the machine.
//
// The contents are untrusted: whoever may write the file may put anything in
// it. Opening checks the file type, its size (with fstat, before mapping),
// the magic, the layout version, the slot count and the size field; after
// that only slot records are read, each through a masked index and into
// process memory before use. What cannot be guarded: a process that
// truncates the file while others have it mapped makes their next access
// fault (SIGBUS), as pulling the backplane would. The project's tools never
// truncate a segment in use: `quillon-sim reset --force` puts a new file in
// place of the old, and programs still running keep the old one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "zuksdk/device.hpp"
#include "zuksdk/emu/module_model.hpp"

namespace zuksdk {

// The segment of the machine's shared backplane.
inline constexpr const char *kMachineSegment = "/dev/shm/quillon-backplane";

// A segment that cannot be used; what() is one line naming the file, the
// reason and the command that replaces it.
class ZUKSDK_CXX_API SegmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A control request that the slot's content does not allow (no module there,
// a Vorell asked for an external trigger, ...); what() says why.
class ZUKSDK_CXX_API RefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a slot holds, as the control side sees it.
struct SlotStatus {
  bool occupied;  // a module sits in the slot
  bool plugged;   // ... and answers on the bus
  // The slot's state in the segment fails its checksum or holds values the
  // service cannot run: it reads as empty and takes no request but a reset
  // (occupied and plugged are false, the rest is zero).
  bool damaged;
  std::string damage;  // damage_message() when damaged, else ""
  emu::Generation generation;
  std::uint8_t firmware;
  std::array<emu::ChannelState, emu::kChannelCount> channels;
};

class ZUKSDK_CXX_API SharedBackplane {
 public:
  // Layout version of the segment; a segment of another one is refused.
  static constexpr std::uint32_t kLayoutVersion = 2;

  // Maps the segment at `path`, creating it with the default population when
  // the file does not exist. Throws SegmentError.
  static std::unique_ptr<SharedBackplane> open(const std::string &path);
  // Puts a new segment with the default population in place of whatever is
  // at `path` (a bad segment, another version, a directory is not replaced).
  // Throws SegmentError when that cannot be done.
  static void recreate(const std::string &path);
  // Size in bytes of a segment of this layout version.
  static std::size_t segment_size();
  // The checks made on the header of a mapped segment of `size` bytes:
  // empty when it is good, else the reason. Reads nothing beyond `size`.
  static std::string check_header(const void *data, std::size_t size);
  // Where in the segment the process-shared lock lies (offset, size). Its
  // bytes are the one part that opening cannot check: a lock word damaged
  // by hand can block the bus (never read outside the segment).
  static std::pair<std::size_t, std::size_t> lock_range();
  // Where in the segment a slot's current copy lies (offset, size), as of
  // now: for tests that damage it.
  std::pair<std::size_t, std::size_t> current_copy_range(int slot);
  // The one-line message for a segment that cannot be used: the file, the
  // reason and remedy(path).
  static std::string message(const std::string &path, const std::string &reason);
  // What makes `path` usable, where something does: `quillon-sim reset
  // --force` only where it can put a new segment there; for a missing
  // directory, creating it; for a directory in the way or one this user may
  // not write, another path.
  static std::string remedy(const std::string &path);
  // The one-line message for a damaged slot: the slot, the file, what is
  // wrong and `quillon-sim reset --slot S`.
  static std::string damage_message(const std::string &path, int slot, const std::string &reason);

  ~SharedBackplane();
  SharedBackplane(const SharedBackplane &) = delete;
  SharedBackplane &operator=(const SharedBackplane &) = delete;

  const std::string &path() const { return path_; }

  // ---- Bus side: slot 0..7, offset 0..95 (as decoded by the backplane) ----
  // False, with nothing carried out, where the slot is empty, unplugged or
  // damaged.
  bool read(int slot, std::uint8_t offset, std::uint8_t &value);
  bool write(int slot, std::uint8_t offset, std::uint8_t value);
  // damage_message() for a damaged slot, "" for an intact one.
  std::string damage(int slot);

  // ---- Control side ----
  // A slot outside 0..7 or a channel outside 0..2 throws std::out_of_range;
  // a request the slot cannot take throws RefusedError and changes nothing.
  // A damaged slot takes no request (RefusedError with damage_message())
  // but these: populate and populate_default replace what it holds; reset
  // and reset_all put a new module in it, powered up, of the generation and
  // firmware level its state still names where those can be read, else the
  // default population's module for that slot (or none).
  SlotStatus status(int slot);
  void populate_default();
  void populate(int slot, emu::Generation generation, std::uint8_t firmware);
  // Power cycle: registers to their power-up values, counts to 0; the
  // encoders keep turning. reset_all() power-cycles every module.
  void reset(int slot);
  void reset_all();
  void unplug(int slot);
  void plug(int slot);
  void set_speed(int slot, int ch, std::int64_t counts_per_second);
  void fire_index_pulse(int slot, int ch);
  void fire_external_trigger(int slot, int input);
  // One instant of a replay (Steering, module_model.hpp), whole under the
  // segment's lock; the channels as they stand afterwards.
  std::array<emu::ChannelState, emu::kChannelCount> steer(int slot, const emu::Steering &steering);

  // Runs f while holding the segment's lock; tests use it to make a process
  // die holding the lock.
  void run_locked(const std::function<void()> &f);

  struct Segment;

 private:
  SharedBackplane(std::string path, Segment *segment);
  template <typename F>
  auto with_slot(int slot, F f);
  template <typename F>
  bool on_bus(int slot, F f);
  // The checksum of what this process last published into a slot (under
  // the segment's lock): a copy that still has it needs no value check.
  const std::uint64_t *vouched(std::size_t slot) const;
  void vouch(std::size_t slot, std::uint64_t checksum);

  std::string path_;
  Segment *segment_;
  std::array<std::uint64_t, kSlotCount> vouched_{};
  std::uint8_t vouched_known_ = 0;  // bit s: vouched_[s] holds one
};

}  // namespace zuksdk
