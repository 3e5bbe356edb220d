/*
 * Damages a copy of a known good segment as the input directs, writes it over the process's one
 * segment file, and opens that file through SharedBackplane. A refusal is checked for its message;
 * an opened bus is read, written and driven in each slot that answers. Each run begins from the
 * stored image, so damage does not carry over, but the shared path means that runs in one process
 * must not overlap.
 */
#include "harness/segment_checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "zuksdk/shared_backplane.hpp"

namespace fuzzing {

namespace {
// One segment file per process, and the good image it starts each run from.
struct Pristine {
  std::string path;
  std::vector<std::uint8_t> image;

  // Creates the segment file and keeps its bytes in memory. No run can start without that image,
  // hence the abort.
  Pristine() {
    const char *tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillon-fuzz-segment-" +
           std::to_string(::getpid());
    zuksdk::SharedBackplane::recreate(path);
    image.resize(zuksdk::SharedBackplane::segment_size());
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 ||
        ::pread(fd, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) {
      std::abort();
    }
    ::close(fd);
  }
  ~Pristine() { ::unlink(path.c_str()); }
};

Pristine &pristine() {
  static Pristine p;
  return p;
}
}  // namespace

void RunOverSegment(const std::uint8_t *data, std::size_t size, const SegmentFailure &failure) {
  Pristine &p = pristine();
  std::vector<std::uint8_t> image = p.image;
  std::size_t at = 0;
  std::size_t file_size = image.size();
  if (size >= 3 && (data[0] & 1) != 0) {
    // Bytes 0x10 and 1 give 4 * (16 + 256) = 1088 bytes. An input of one or two bytes keeps the
    // full size whatever its first bit.
    file_size = 4 * (std::size_t{data[1]} + 256 * std::size_t{data[2]});
    at = 3;
  } else if (size >= 1) {
    at = 1;
  }
  const auto [lock_at, lock_size] = zuksdk::SharedBackplane::lock_range();
  while (at + 3 <= size) {
    std::size_t offset = (std::size_t{data[at]} | (std::size_t{data[at + 1]} << 8)) % image.size();
    const std::size_t length = data[at + 2];
    at += 3;
    for (std::size_t i = 0; i < length && at < size; ++i, ++at, ++offset) {
      // A skipped byte still moves the read position forward, so the next patch header is taken
      // from the right place.
      if (offset >= image.size()) continue;
      if (offset >= lock_at && offset < lock_at + lock_size) continue;
      image[offset] = data[at];
    }
  }

  const int fd = ::open(p.path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  // A file longer than the image is filled up with zeros by ftruncate; a shorter one gets just the
  // image's first bytes.
  const std::size_t written = std::min(file_size, image.size());
  if (::pwrite(fd, image.data(), written, 0) != static_cast<ssize_t>(written) ||
      ::ftruncate(fd, static_cast<off_t>(file_size)) != 0) {
    std::abort();
  }
  ::close(fd);

  std::unique_ptr<zuksdk::SharedBackplane> bus;
  try {
    bus = zuksdk::SharedBackplane::open(p.path);
  } catch (const zuksdk::SegmentError &error) {
    const std::string what = error.what();
    if (what.find(p.path) == std::string::npos ||
        what.find("quillon-sim reset --force") == std::string::npos ||
        what.find('\n') != std::string::npos) {
      failure("the message must be one line naming the file and the reset: " + what);
    }
    return;
  }
  for (int slot = 0; slot < zuksdk::kSlotCount; ++slot) {
    const zuksdk::SlotStatus status = bus->status(slot);
    std::uint8_t value = 0;
    const bool answered = bus->read(slot, 0, value);
    if (answered != (status.occupied && status.plugged)) {
      failure("slot " + std::to_string(slot) + " answers unlike its status");
    }
    if (!answered) continue;
    if (value != 0x32) failure("slot " + std::to_string(slot) + " does not identify itself");
    const int firmware_register = status.generation == zuksdk::emu::Generation::Marden ? 82 : 16;
    bus->read(slot, static_cast<std::uint8_t>(firmware_register), value);
    if (value != status.firmware) failure("slot " + std::to_string(slot) + ": firmware differs");
    for (int reg = 0; reg < 96; ++reg) {
      bus->read(slot, static_cast<std::uint8_t>(reg), value);
      // Registers 2, 7, 12 and so on are written with 0, the others with the value from the read
      // above.
      bus->write(slot, static_cast<std::uint8_t>(reg), reg % 5 == 2 ? 0 : value);
    }
    for (int ch = 0; ch < zuksdk::emu::kChannelCount; ++ch) {
      // Even slots get a positive speed and odd ones a negative, so both directions are driven.
      bus->set_speed(slot, ch, (slot % 2 == 0 ? 1 : -1) * 1'000'000'000);
      bus->fire_index_pulse(slot, ch);
    }
    try {
      bus->fire_external_trigger(slot, slot % 2);
    } catch (const zuksdk::RefusedError &) {
      // a Vorell
    }
    bus->reset(slot);
  }
}

}  // namespace fuzzing
