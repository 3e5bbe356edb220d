// Replay of a recorded move: the emulated encoders of one slot follow the
// positions of a CSV record (a capture written by `quillon-cli capture`, or
// any CSV with a time column and position columns), linear between its
// rows, in real time or faster or slower, once or in a loop. Where the
// record shows a latch (an index-latched or external-trigger-latched
// position that changed, or the Z line rising when no index-latched column
// is there) the matching input is fired with the channel standing at the
// latched count.
//
// The record's positions are the module's counts (32 bits, wrapping); the
// shaft is moved by the same number of counts, so a channel counting in
// quadrature x4 without inversion (as the driver's Init leaves it) counts
// them one to one. The play is relative: the count moves as the record's
// does from wherever it stands when the play begins. During the play the
// played channels' own index marks are held off (their shaft is moved far
// from every mark, uncounted, and the revolution made as long as it may
// be), so that the record alone says where an index pulse comes; the end
// puts both back. docs/backplane.md describes the CSV forms.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zuksdk/device.hpp"
#include "zuksdk/emu/module_model.hpp"

namespace zuksdk {
class Backplane;
}

namespace zuksdk::replay {

// A record that cannot be played; what() names the line and what is wrong.
class ZUKSDK_CXX_API ReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One position column and the channel it drives.
struct ColumnChoice {
  std::string column;  // a header name, such as ch0_position or axis_x
  int channel;         // 0..2
};

// "--channels" text: comma-separated COLUMN:C, where COLUMN is a recorded
// channel number (meaning the column chN_position and its latch columns) or
// a column name, and C the channel it drives; each channel once. Throws
// ReplayError with a one-line reason.
ZUKSDK_CXX_API std::vector<ColumnChoice> parse_channel_map(const std::string &text);

// A latch the record shows, at play speed 1.
struct LatchEvent {
  std::int64_t time_ns;  // since the first row
  bool trigger;          // an external trigger pulse; else an index pulse on `channel`
  int channel;           // index: the channel
  // The latched count of each channel it concerns (relative, unwrapped as
  // the positions are): the index's channel, or every channel whose
  // external-trigger-latched position changed.
  std::array<bool, emu::kChannelCount> at{};
  std::array<std::int64_t, emu::kChannelCount> position{};
};

struct Record {
  // Since the first row, strictly increasing.
  std::vector<std::int64_t> times_ns;
  std::array<bool, emu::kChannelCount> played{};
  // Per played channel, the count of each row relative to the first row,
  // unwrapped (each step the shorter way round 2^32).
  std::array<std::vector<std::int64_t>, emu::kChannelCount> positions;
  std::vector<LatchEvent> events;  // in time order
};

// Rows kept from one record at most: about 17 minutes at 10 kHz.
inline constexpr std::size_t kMaxRows = 10'000'000;
// The longest record from its first row to its last: 2^50 ns, about 13
// days. Played at the slowest speed it still ends within the clock's range.
inline constexpr std::int64_t kMaxSpanNs = std::int64_t{1} << 50;

// Reads a record. `channels` empty: every chN_position column drives
// channel N. Throws ReplayError naming the line.
ZUKSDK_CXX_API Record read_record(std::istream &in, const std::vector<ColumnChoice> &channels = {});

struct PlayOptions {
  double speed = 1.0;  // 2 plays twice as fast
  bool loop = false;   // start again at the end, the counts jumping back
};

// Where a player acts: one module, and its clock.
class ZUKSDK_CXX_API Target {
 public:
  virtual ~Target();
  virtual std::int64_t now_ns() = 0;
  virtual std::array<emu::ChannelState, emu::kChannelCount> steer(const emu::Steering &s) = 0;
};

// The target for `slot` of a backplane: a shared one's segment (on
// CLOCK_MONOTONIC), or on a private one the emulated module in the slot (on
// its clock). Throws RefusedError for an empty slot or one without an
// emulated module.
ZUKSDK_CXX_API std::unique_ptr<Target> slot_target(Backplane &backplane, int slot);

// Plays a record on a target, driven by whoever calls advance(): a real
// time loop (play() below) or a test that moves a manual clock.
class ZUKSDK_CXX_API Player {
 public:
  // Throws ReplayError for a speed outside 0.001..1000 and for a loop over
  // a record of one row.
  Player(const Record &record, const PlayOptions &options, Target &target);

  // At the target's time now: holds the played channels' index marks off
  // and stops them where they stand; the play's time 0.
  void begin();
  // Carries out what is due at the target's time now (the latches passed
  // since the last call, then the course of the present row); returns the
  // target time of the next thing to do, or nothing once the play has
  // reached its end (the channels stand at the last row's count).
  std::optional<std::int64_t> advance();
  // Stops the channels where they are now and gives them back their index
  // marks. After the end that is the last row's count.
  void finish();

  std::uint64_t latches_fired() const { return fired_; }
  std::uint64_t cycles_begun() const { return cycle_ + 1; }

 private:
  std::int64_t play_time(std::int64_t record_ns) const;
  emu::Steering course(std::size_t row, std::uint64_t cycle) const;

  const Record &record_;
  PlayOptions options_;
  Target &target_;
  std::vector<std::int64_t> times_;  // play time of each row
  std::vector<std::int64_t> event_times_;
  std::array<std::vector<std::int64_t>, emu::kChannelCount> speeds_;  // per row, to the next
  std::int64_t length_ = 0;                                           // play time of a cycle
  std::int64_t start_ = 0;
  std::array<std::int64_t, emu::kChannelCount> base_{};
  std::array<std::int64_t, emu::kChannelCount> revolution_{};
  std::uint64_t cycle_ = 0;
  std::size_t next_event_ = 0;
  std::optional<std::pair<std::uint64_t, std::size_t>> applied_;  // (cycle, row) on course
  std::uint64_t fired_ = 0;
  bool begun_ = false;
  bool ended_ = false;
};

struct PlayResult {
  bool stopped = false;  // `stop` ended it
  std::uint64_t cycles = 0;
  std::uint64_t latches = 0;
};

// Plays in real time on `slot` of the backplane (sleeping on
// CLOCK_MONOTONIC) until the end, or until `stop` is set (looked at every
// 50 ms at most); either way the channels stand where the play left them.
// The library call behind `quillon-sim play`.
ZUKSDK_CXX_API PlayResult play(Backplane &backplane, int slot, const Record &record,
                               const PlayOptions &options, const std::atomic<bool> &stop);

}  // namespace zuksdk::replay
