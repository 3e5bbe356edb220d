// The capture engine behind the C interface: the deadline schedule, the
// buffer between the sampling thread and the writer thread, the sampling
// loop, the writer's hand-over with its timing statistics, and the capture
// that runs the two threads. The clock and the reads are interfaces, so that
// tests drive the engine on a clock they move by hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon_capture.h"

namespace quillon::capture {

using Sample = quillon_capture_sample;

// Deadline k of a capture at the rate: floor(k * 10^9 / rate) nanoseconds
// after deadline 0. Exact for every k of a 24-hour capture.
std::int64_t deadline_ns(std::uint64_t k, unsigned rate);

// True when a read that finished `after_ns` past its deadline came more than
// one period (10^9 / rate ns, not rounded) late.
bool later_than_a_period(std::int64_t after_ns, unsigned rate);

// Monotonic time in nanoseconds and a sleep until an absolute time on it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now() = 0;
  virtual void sleep_until(std::int64_t time_ns) = 0;
  // Wall-clock time (nanoseconds since 1970) of the monotonic time.
  virtual std::int64_t unix_time_of(std::int64_t time_ns) = 0;
  // Called once at the top of the sampling thread.
  virtual void prepare_sampling_thread() {}
};

// The reads of one sample, run in the sampling thread: no allocation, no
// I/O, no lock but the driver's own.
class Source {
 public:
  virtual ~Source() = default;
  // Fills the readings of the sample; false when a read was refused.
  virtual bool read(Sample &sample) = 0;
  // Before a latch start: remembers the latch as it is now.
  virtual void arm() {}
  // True once the start latch has fired since arm() (always for no latch).
  virtual bool latched() { return true; }
  // Before deadline 0: whatever the first reads cost once (the driver's
  // lock, the backplane's mapping, the code's pages), so that sample 0 is
  // read as fast as the others. Its readings are thrown away.
  virtual void warm_up() {}
  // True while the module the capture opened still answers; otherwise false
  // with a one-line reason. Not part of a sample's read: it runs between
  // samples, every few of them (Settings::presence_every).
  virtual bool present(std::string & /*reason*/) { return true; }
};

// Why the sampling loop ended.
enum class End : std::uint8_t {
  Running,       // not yet
  Complete,      // every deadline was sampled
  Stopped,       // the stop flag ended it
  ModuleGone,    // a presence check failed
  StartTimeout,  // the start latch did not fire in time
};

// Single-producer, single-consumer buffer of samples, allocated once.
class Ring {
 public:
  explicit Ring(std::size_t capacity);
  std::size_t capacity() const { return slots_.size(); }
  // Producer: false when full (the sample is not stored).
  bool push(const Sample &sample);
  // Consumer: moves up to max samples into out; returns how many.
  std::size_t pop(Sample *out, std::size_t max);

 private:
  std::vector<Sample> slots_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next write
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next read
};

// The sampling loop: deadline k at start + deadline_ns(k), never moved; one
// sample per deadline, read as soon as its deadline has passed. A deadline
// the thread gets to more than one period after it is not read but flagged
// (late and skipped), so that a stall is followed by one read at the current
// deadline rather than a burst of late ones.
//
// The module's presence is checked before deadline 0, while waiting for a
// latch start (every presence_every periods), after every presence_every-th
// sample, after the last one and after a stop. A check that passes confirms
// every sample taken before it (confirmed()); one that fails ends the loop
// with End::ModuleGone, and the samples after the last confirmed one are
// suspect. With presence_every 0 nothing is checked and every sample counts
// as confirmed once taken.
class Sampler {
 public:
  Sampler(Clock &clock, Source &source, Ring &ring, unsigned rate, std::uint64_t count,
          bool latch_start, std::uint64_t presence_every = 0, std::int64_t start_timeout_ns = 0);

  // Runs the whole capture on the calling thread; ends early (between two
  // samples, or while waiting for the start latch) once stop is set.
  void run(const std::atomic<bool> &stop);

  // Published by run() with release ordering, for the writer.
  bool started() const { return started_.load(std::memory_order_acquire); }
  std::int64_t start_ns() const { return start_ns_.load(std::memory_order_acquire); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Deadlines passed (read or lost); final once finished().
  std::uint64_t taken() const { return taken_.load(std::memory_order_acquire); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Samples with an index below this are confirmed by a presence check.
  std::uint64_t confirmed() const { return confirmed_.load(std::memory_order_acquire); }
  // Why run() ended (End::Running until finished()), and for
  // End::ModuleGone the check's reason; read them once finished().
  End end() const { return end_.load(std::memory_order_acquire); }
  const std::string &gone_reason() const { return gone_reason_; }

 private:
  // Checks presence; false (with the end recorded) when the module is gone.
  bool still_present();
  void confirm(std::uint64_t taken);
  void finish(End end);

  Clock &clock_;
  Source &source_;
  Ring &ring_;
  unsigned rate_;
  std::uint64_t count_;
  bool latch_start_;
  std::uint64_t presence_every_;
  std::int64_t start_timeout_ns_;
  std::string gone_reason_;  // written before finished_ is published
  std::atomic<End> end_{End::Running};
  std::atomic<std::uint64_t> confirmed_{0};
  std::atomic<bool> started_{false};
  std::atomic<std::int64_t> start_ns_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> taken_{0};
};

// Lateness histogram and counts of the samples handed over.
class Statistics {
 public:
  // Lateness is counted in 1 us buckets below kFineMicros (100 ms), in 1 ms
  // buckets below kCoarseMillis (100 s), and beyond that with the maximum.
  static constexpr std::int64_t kFineMicros = 100000;
  static constexpr std::int64_t kCoarseMillis = 100000;

  Statistics();
  void add(const Sample &sample);
  void fill(quillon_capture_summary &summary) const;
  // Nearest-rank percentile of the wake-up lateness in whole microseconds;
  // 0 without samples.
  std::int64_t percentile_us(unsigned percent) const;

 private:
  std::vector<std::uint64_t> fine_;
  std::vector<std::uint64_t> coarse_;
  std::uint64_t beyond_ = 0;
  std::uint64_t samples_ = 0;
  std::uint64_t missed_ = 0;
  std::uint64_t overflowed_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t stalls_ = 0;         // runs of skipped samples
  std::uint64_t run_ = 0;            // skipped samples in the current run
  std::uint64_t longest_stall_ = 0;  // samples in the longest run
  std::uint64_t failures_ = 0;
  std::uint64_t wake_ups_ = 0;  // lateness values counted
  std::uint64_t wakes_ = 0;     // samples read
  std::int64_t first_wake_ = 0;
  std::int64_t last_wake_ = 0;
  std::int64_t max_lateness_ns_ = 0;
};

using Sink = std::function<void(const Sample *samples, std::size_t count)>;

// The writer's side: takes samples from the ring in order, holds them until
// a presence check has confirmed them, puts a lost sample in each gap the
// full ring left, hands batches to the sink and keeps the statistics.
class Writer {
 public:
  static constexpr std::uint64_t kAllConfirmed = std::numeric_limits<std::uint64_t>::max();

  Writer(unsigned rate, Sink sink);
  // Takes what the ring holds now and hands over the samples with an index
  // below `confirmed`; returns how many samples it took from the ring.
  std::size_t drain(Ring &ring, std::uint64_t confirmed = kAllConfirmed);
  // After the sampler has finished with `taken` deadlines passed: hands over
  // the samples held back, and the lost samples at the end. Those at or
  // after `confirmed` that were read are flagged READ_FAILED and UNCONFIRMED
  // when `gone` (the module left after the last check that passed).
  void finish(std::uint64_t taken, std::uint64_t confirmed = kAllConfirmed, bool gone = false);
  std::uint64_t handed_over() const { return next_; }
  const Statistics &statistics() const { return statistics_; }

 private:
  void emit(const Sample &sample);
  void lost_until(std::uint64_t index);
  void flush();

  unsigned rate_;
  Sink sink_;
  std::vector<Sample> input_;
  std::deque<Sample> held_;  // taken from the ring, not yet confirmed
  std::vector<Sample> output_;
  std::size_t output_count_ = 0;
  std::uint64_t next_ = 0;
  Statistics statistics_;
};

struct Settings {
  unsigned rate = 1000;
  std::uint64_t count = 1000;
  std::size_t buffer_samples = 2000;
  bool latch_start = false;
  std::uint64_t presence_every = 0;   // 0: no presence check
  std::int64_t start_timeout_ns = 0;  // 0: a latch start waits without limit
};

// How a capture ended, as the writer last published it.
struct Ending {
  End end = End::Running;
  bool started = false;
  std::uint64_t samples = 0;    // handed over
  std::uint64_t confirmed = 0;  // of those, confirmed by a presence check
  std::string gone_reason;      // End::ModuleGone: the check's line
};

// One capture: the sampling thread, the writer thread, and what the caller
// may ask while they run.
class Capture {
 public:
  using BeginSink = std::function<void(std::int64_t start_unix_ns)>;

  Capture(const Settings &settings, std::unique_ptr<Clock> clock, std::unique_ptr<Source> source,
          BeginSink begin, Sink sink);
  ~Capture();
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Starts both threads. `prepare` runs first thing on the sampling thread
  // (its scheduling: see scheduling.hpp), before the warm-up and deadline 0;
  // start() returns once it has run.
  void start(const std::function<void()> &prepare = {});
  void stop() { stop_.store(true, std::memory_order_relaxed); }
  bool wait(int timeout_ms);
  quillon_capture_summary summary() const;
  Ending ending() const;
  // True once deadline 0 is fixed and the begin sink has been called.
  bool started() const;
  std::int64_t start_unix_ns() const;

 private:
  void write_loop();
  void publish(bool finished);

  std::unique_ptr<Clock> clock_;
  std::unique_ptr<Source> source_;
  Ring ring_;
  Sampler sampler_;
  BeginSink begin_;
  std::atomic<bool> stop_{false};
  std::thread sampling_;
  std::thread writing_;

  Writer writer_;  // the writer thread's own

  mutable std::mutex mutex_;
  std::condition_variable finished_changed_;
  quillon_capture_summary summary_{};  // the writer's latest, under mutex_
  Ending ending_;                      // likewise
  bool finished_ = false;
  bool begun_ = false;
  std::int64_t start_unix_ns_ = 0;
};

}  // namespace quillon::capture
