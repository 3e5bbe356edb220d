/*
 * Samples a source on a fixed schedule in one thread and hands the samples, in index order, to a
 * sink in another. Capture owns both threads: Sampler::run pushes into the Ring and reports
 * progress through atomics, while write_loop polls those, drains the Ring through Writer and
 * publishes a snapshot under a mutex for callers. A sample waits in Writer until its index is
 * below the confirmed count, then passes through Statistics on its way to the sink. The sampler
 * stores a sample before it raises the counts, and the writer reads the confirmed count before it
 * drains.
 */
#include "engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

namespace quillon::capture {

namespace {
constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::size_t kBatch = 1024;
}  // namespace

// Whole seconds and the remainder are scaled apart, and only the remainder is rounded down. At
// rate 3, k = 7 gives 2 s plus 1 * 10^9 / 3, so 2333333333 ns. The rate must not be 0.
std::int64_t deadline_ns(std::uint64_t k, unsigned rate) {
  // k * 10^9 stays below 2^63 for k up to 9.2e9, far beyond 24 hours at the
  // highest rate; split anyway so that no k can overflow.
  const std::uint64_t whole = k / rate;
  const std::uint64_t part = k % rate;
  return static_cast<std::int64_t>(whole * kNanosPerSecond + part * kNanosPerSecond / rate);
}

// Multiplies instead of dividing, so the period is never rounded: at rate 3, 333333333 ns is not
// late (999999999) but 333333334 ns is. The sign test comes first because a negative value would
// turn huge in the unsigned cast.
bool later_than_a_period(std::int64_t after_ns, unsigned rate) {
  return after_ns > 0 &&
         static_cast<std::uint64_t>(after_ns) * rate > static_cast<std::uint64_t>(kNanosPerSecond);
}

// ---- Ring -------------------------------------------------------------------

Ring::Ring(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

bool Ring::push(const Sample &sample) {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  // Both counters only grow, so their difference is the fill level: head 6 and tail 2 fill a ring
  // of 4. The acquire pairs with the release in pop(), so a slot is reused only after the consumer
  // has copied it out.
  if (head - tail_.load(std::memory_order_acquire) >= slots_.size()) return false;
  slots_[head % slots_.size()] = sample;
  // Published after the slot is written; the other order would let pop() read a half-written
  // sample.
  head_.store(head + 1, std::memory_order_release);
  return true;
}

std::size_t Ring::pop(Sample *out, std::size_t max) {
  const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  const std::uint64_t available = head_.load(std::memory_order_acquire) - tail;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available, max));
  for (std::size_t i = 0; i < n; ++i) out[i] = slots_[(tail + i) % slots_.size()];
  tail_.store(tail + n, std::memory_order_release);
  return n;
}

// ---- Sampler ----------------------------------------------------------------

Sampler::Sampler(Clock &clock, Source &source, Ring &ring, unsigned rate, std::uint64_t count,
                 bool latch_start, std::uint64_t presence_every, std::int64_t start_timeout_ns)
    : clock_(clock),
      source_(source),
      ring_(ring),
      rate_(rate),
      count_(count),
      latch_start_(latch_start),
      presence_every_(presence_every),
      start_timeout_ns_(start_timeout_ns) {}

// finished_ goes last, so a thread that sees it set also sees the final end_, stopped_ and
// gone_reason_.
void Sampler::finish(End end) {
  if (end == End::Stopped) stopped_.store(true, std::memory_order_release);
  end_.store(end, std::memory_order_release);
  finished_.store(true, std::memory_order_release);
}

// Does not record the end itself: on false the caller must call finish(End::ModuleGone) and leave
// run().
bool Sampler::still_present() {
  if (presence_every_ == 0) return true;
  std::string reason;
  if (source_.present(reason)) return true;
  gone_reason_ = std::move(reason);
  return false;
}

void Sampler::confirm(std::uint64_t taken) {
  confirmed_.store(taken, std::memory_order_release);
}

void Sampler::run(const std::atomic<bool> &stop) {
  // Everything a first read costs is paid here, before deadline 0.
  source_.warm_up();
  // Ending here leaves started_ false, so the writer never calls the begin sink or drains the
  // ring.
  if (!still_present()) {
    finish(End::ModuleGone);
    return;
  }
  std::int64_t start = clock_.now();
  if (latch_start_) {
    // Look at the latch once a period until it fires; deadline 0 is the
    // wake-up that saw it.
    source_.arm();
    for (std::uint64_t k = 1;; ++k) {
      if (stop.load(std::memory_order_relaxed)) {
        finish(End::Stopped);
        return;
      }
      const std::int64_t wake = start + deadline_ns(k, rate_);
      // The timeout rarely falls on a period, so the last sleep is cut short and the latch gets
      // one final look. At 1000 Hz with a 2.5 ms timeout the looks come at 1, 2 and 2.5 ms.
      if (start_timeout_ns_ > 0 && wake - start > start_timeout_ns_) {
        clock_.sleep_until(start + start_timeout_ns_);
        if (!source_.latched()) {
          finish(End::StartTimeout);
          return;
        }
        break;
      }
      clock_.sleep_until(wake);
      if (source_.latched()) break;
      if (presence_every_ != 0 && k % presence_every_ == 0 && !still_present()) {
        finish(End::ModuleGone);
        return;
      }
    }
    start = clock_.now();
  }
  // The start time must be stored before started_, because the writer reads it as soon as it sees
  // the flag.
  start_ns_.store(start, std::memory_order_release);
  started_.store(true, std::memory_order_release);

  Sample sample;
  bool skipping = false;  // the previous deadline was skipped
  std::uint64_t taken = 0;
  for (std::uint64_t k = 0; k < count_; ++k) {
    // The flag is looked at once per deadline, so a stop that arrives during the sleep takes
    // effect after that sample.
    if (stop.load(std::memory_order_relaxed)) {
      // What was taken since the last check is confirmed by one more.
      if (!still_present()) {
        finish(End::ModuleGone);
        return;
      }
      confirm(taken);
      finish(End::Stopped);
      return;
    }
    // Computed from start each time rather than from the previous deadline, so lateness and
    // rounding do not add up.
    const std::int64_t deadline = start + deadline_ns(k, rate_);
    clock_.sleep_until(deadline);
    std::memset(&sample, 0, sizeof sample);
    sample.index = k;
    sample.deadline_ns = deadline - start;
    sample.wake_ns = clock_.now() - start;
    // Suppose that at 1000 Hz the thread wakes for deadline 5 at 8.5 ms. Deadlines 5, 6 and 7 are
    // then 3.5, 2.5 and 1.5 ms late and are skipped, while 8 is only 0.5 ms late and is read.
    if (later_than_a_period(sample.wake_ns - sample.deadline_ns, rate_)) {
      sample.flags = QUILLON_CAPTURE_LATE | QUILLON_CAPTURE_SKIPPED;
      // The first of a run keeps the time of the wake-up that was meant for
      // it; the others had no wake-up of their own.
      if (skipping) sample.wake_ns = -1;
      sample.done_ns = -1;
      skipping = true;
    } else {
      skipping = false;
      if (!source_.read(sample)) sample.flags |= QUILLON_CAPTURE_READ_FAILED;
      sample.done_ns = clock_.now() - start;
      // Measured again after the read, so a sample that woke in time but was read slowly is late
      // without being skipped.
      if (later_than_a_period(sample.done_ns - sample.deadline_ns, rate_)) {
        sample.flags |= QUILLON_CAPTURE_LATE;
      }
    }
    // A full ring loses this sample; the writer fills the gap with a lost one.
    (void)ring_.push(sample);
    taken = k + 1;
    // Counts samples the full ring refused as well, which is how Writer::finish learns of a gap at
    // the very end.
    taken_.store(taken, std::memory_order_release);
    // The check runs after the sample, in the rest of its period.
    if (presence_every_ == 0 || taken % presence_every_ == 0 || taken == count_) {
      if (!still_present()) {
        finish(End::ModuleGone);
        return;
      }
      confirm(taken);
    }
  }
  finish(End::Complete);
}

// ---- Statistics -------------------------------------------------------------

Statistics::Statistics()
    : fine_(static_cast<std::size_t>(kFineMicros), 0),
      coarse_(static_cast<std::size_t>(kCoarseMillis), 0) {}

void Statistics::add(const Sample &sample) {
  ++samples_;
  if ((sample.flags & QUILLON_CAPTURE_LATE) != 0) ++missed_;
  if ((sample.flags & QUILLON_CAPTURE_READ_FAILED) != 0) ++failures_;
  // A lost sample has no times to measure, so it leaves the histogram and the achieved rate alone.
  if ((sample.flags & QUILLON_CAPTURE_OVERFLOW) != 0) {
    ++overflowed_;
    run_ = 0;
    return;
  }
  if ((sample.flags & QUILLON_CAPTURE_SKIPPED) != 0) {
    ++skipped_;
    // A stall is a run of skipped samples; a sample read (or lost) ends it.
    if (run_++ == 0) ++stalls_;
    longest_stall_ = std::max(longest_stall_, run_);
  } else {
    run_ = 0;
  }
  if (sample.wake_ns < 0) return;
  // A wake-up before its deadline counts as 0 late, which also keeps the bucket index from going
  // negative.
  const std::int64_t lateness = std::max<std::int64_t>(sample.wake_ns - sample.deadline_ns, 0);
  max_lateness_ns_ = std::max(max_lateness_ns_, lateness);
  const std::int64_t micros = lateness / 1000;
  // 99999 us lands in the last fine bucket, 100000 us in coarse bucket 100, and 100 s or more in
  // beyond_.
  if (micros < kFineMicros) {
    ++fine_[static_cast<std::size_t>(micros)];
  } else if (micros / 1000 < kCoarseMillis) {
    ++coarse_[static_cast<std::size_t>(micros / 1000)];
  } else {
    ++beyond_;
  }
  ++wake_ups_;
  // The first wake-up of a stall therefore counts towards lateness but not towards the achieved
  // rate.
  if ((sample.flags & QUILLON_CAPTURE_SKIPPED) != 0) return;
  // The achieved rate counts the samples read.
  if (wakes_ == 0) first_wake_ = sample.wake_ns;
  last_wake_ = sample.wake_ns;
  ++wakes_;
}

std::int64_t Statistics::percentile_us(unsigned percent) const {
  if (wake_ups_ == 0) return 0;
  // Adding 99 rounds the rank up: with 250 wake-ups the 99th percentile is rank 248. The minimum
  // of 1 keeps percent 0 from matching an empty first bucket.
  const std::uint64_t rank = std::max<std::uint64_t>((wake_ups_ * percent + 99) / 100, 1);
  std::uint64_t seen = 0;
  for (std::size_t us = 0; us < fine_.size(); ++us) {
    seen += fine_[us];
    if (seen >= rank) return static_cast<std::int64_t>(us);
  }
  for (std::size_t ms = 0; ms < coarse_.size(); ++ms) {
    seen += coarse_[ms];
    // Gives the lower edge of the millisecond bucket, so a result of 100 ms or more can be under
    // the true value by less than 1 ms.
    if (seen >= rank) return static_cast<std::int64_t>(ms) * 1000;
  }
  // Reached when the rank falls among the values in beyond_, for which only the maximum is known.
  return max_lateness_ns_ / 1000;
}

void Statistics::fill(quillon_capture_summary &summary) const {
  summary.samples = samples_;
  summary.missed = missed_;
  summary.overflowed = overflowed_;
  summary.skipped = skipped_;
  summary.stalls = stalls_;
  summary.longest_stall = longest_stall_;
  summary.read_failures = failures_;
  // Divides intervals, not samples, by the time they span: 1001 reads with 1 s from first to last
  // wake-up give 1000. Fewer than two reads span nothing and give 0.
  summary.achieved_rate =
      wakes_ < 2 || last_wake_ <= first_wake_
          ? 0.0
          : static_cast<double>(wakes_ - 1) * 1e9 / static_cast<double>(last_wake_ - first_wake_);
  summary.lateness_p50_us = percentile_us(50);
  summary.lateness_p99_us = percentile_us(99);
  summary.lateness_max_us = max_lateness_ns_ / 1000;
}

// ---- Writer -----------------------------------------------------------------

Writer::Writer(unsigned rate, Sink sink)
    : rate_(rate), sink_(std::move(sink)), input_(kBatch), output_(kBatch) {}

// Samples must arrive in index order, since next_ moves to one past the sample given. Flushing as
// soon as the batch is full leaves room for the next call.
void Writer::emit(const Sample &sample) {
  statistics_.add(sample);
  output_[output_count_++] = sample;
  next_ = sample.index + 1;
  if (output_count_ == output_.size()) flush();
}

// Ends because emit() advances next_: with next_ at 5 and index 8 it emits 5, 6 and 7. An index at
// or below next_ does nothing.
void Writer::lost_until(std::uint64_t index) {
  while (next_ < index) {
    Sample lost{};
    lost.index = next_;
    lost.deadline_ns = deadline_ns(next_, rate_);
    lost.wake_ns = -1;
    lost.done_ns = -1;
    lost.flags = QUILLON_CAPTURE_OVERFLOW;
    emit(lost);
  }
}

void Writer::flush() {
  if (output_count_ == 0) return;
  // The same buffer is filled again afterwards, so the sink must copy what it wants to keep.
  if (sink_) sink_(output_.data(), output_count_);
  output_count_ = 0;
}

std::size_t Writer::drain(Ring &ring, std::uint64_t confirmed) {
  std::size_t total = 0;
  for (;;) {
    const std::size_t n = ring.pop(input_.data(), input_.size());
    held_.insert(held_.end(), input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    total += n;
    // A short batch means the ring had run empty; a full one may have left more behind.
    if (n < input_.size()) break;
  }
  // Indexes rise through held_, so the first unconfirmed sample ends the loop. With 98 to 105 held
  // and confirmed at 100, 98 and 99 go out.
  while (!held_.empty() && held_.front().index < confirmed) {
    lost_until(held_.front().index);
    emit(held_.front());
    held_.pop_front();
  }
  flush();
  return total;
}

void Writer::finish(std::uint64_t taken, std::uint64_t confirmed, bool gone) {
  for (Sample &sample : held_) {
    lost_until(sample.index);
    // Skipped samples carry no readings that could be doubted, so they keep their flags.
    if (gone && sample.index >= confirmed && (sample.flags & QUILLON_CAPTURE_SKIPPED) == 0) {
      sample.flags |= QUILLON_CAPTURE_READ_FAILED | QUILLON_CAPTURE_UNCONFIRMED;
    }
    emit(sample);
  }
  held_.clear();
  // No later sample exists to reveal a gap at the end, so it is filled from the count of deadlines
  // passed.
  lost_until(taken);
  flush();
}

// ---- Capture ----------------------------------------------------------------

Capture::Capture(const Settings &settings, std::unique_ptr<Clock> clock,
                 std::unique_ptr<Source> source, BeginSink begin, Sink sink)
    : clock_(std::move(clock)),
      source_(std::move(source)),
      ring_(settings.buffer_samples),
      sampler_(*clock_, *source_, ring_, settings.rate, settings.count, settings.latch_start,
               settings.presence_every, settings.start_timeout_ns),
      begin_(std::move(begin)),
      writer_(settings.rate, std::move(sink)) {}

// Both threads use the members, so they must be joined before any member is destroyed. The writer
// leaves its loop only after the sampler has finished, hence the stop first.
Capture::~Capture() {
  stop();
  if (sampling_.joinable()) sampling_.join();
  if (writing_.joinable()) writing_.join();
}

void Capture::start(const std::function<void()> &prepare) {
  writing_ = std::thread([this] { write_loop(); });
  std::promise<void> prepared;
  std::future<void> ready = prepared.get_future();
  sampling_ = std::thread([this, &prepare, &prepared] {
    clock_->prepare_sampling_thread();
    if (prepare) prepare();
    prepared.set_value();  // `prepare` and `prepared` are not touched after this
    sampler_.run(stop_);
  });
  ready.wait();
}

void Capture::publish(bool finished) {
  quillon_capture_summary summary{};
  writer_.statistics().fill(summary);
  summary.stopped = sampler_.stopped() ? 1 : 0;
  summary.finished = finished ? 1 : 0;
  Ending ending;
  ending.started = sampler_.started();
  ending.samples = writer_.handed_over();
  // The sampler may have confirmed samples the writer has not handed over yet: 300 confirmed with
  // 200 handed over is reported as 200.
  ending.confirmed = std::min(sampler_.confirmed(), ending.samples);
  if (finished) {
    ending.end = sampler_.end();
    // gone_reason is a plain string without a lock, so it may be read only once the sampler is
    // finished.
    if (ending.end == End::ModuleGone) ending.gone_reason = sampler_.gone_reason();
  }
  {
    const std::lock_guard lock(mutex_);
    summary_ = summary;
    ending_ = std::move(ending);
    finished_ = finished;
  }
  if (finished) finished_changed_.notify_all();
}

void Capture::write_loop() {
  bool begun = false;
  for (;;) {
    // Read before draining: once the sampler is seen finished, one more
    // drain takes every sample it stored.
    const bool finished = sampler_.finished();
    // The sampler sets started_ before finished_, so even a capture that is already over when
    // first seen here still gets its begin call and its samples.
    if (!begun && sampler_.started()) {
      const std::int64_t start_unix = clock_->unix_time_of(sampler_.start_ns());
      {
        const std::lock_guard lock(mutex_);
        start_unix_ns_ = start_unix;
        begun_ = true;
      }
      // Called before the first drain, so the sink sees no sample earlier, and outside the lock,
      // so the callback can use summary() or started() without deadlock.
      if (begin_) begin_(start_unix);
      begun = true;
    }
    // Read before draining too: a sample is confirmed only after it is in
    // the ring.
    const std::uint64_t confirmed = sampler_.confirmed();
    std::size_t taken = 0;
    if (begun) taken = writer_.drain(ring_, confirmed);
    if (finished) {
      if (begun) {
        writer_.finish(sampler_.taken(), sampler_.confirmed(), sampler_.end() == End::ModuleGone);
      }
      break;
    }
    publish(false);
    // Sleeps only after an empty pass, so a backlog is drained without pause. The ring has to hold
    // what arrives meanwhile, about 20 samples at 10 kHz.
    if (taken == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Comes after the last flush, so when wait() returns true the sink has been given everything.
  publish(true);
}

// A negative timeout waits without limit, and 0 just reports the current state. False means the
// time ran out, not that the capture failed.
bool Capture::wait(int timeout_ms) {
  std::unique_lock lock(mutex_);
  if (timeout_ms < 0) {
    finished_changed_.wait(lock, [this] { return finished_; });
    return true;
  }
  return finished_changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [this] { return finished_; });
}

quillon_capture_summary Capture::summary() const {
  const std::lock_guard lock(mutex_);
  return summary_;
}

Ending Capture::ending() const {
  const std::lock_guard lock(mutex_);
  return ending_;
}

bool Capture::started() const {
  const std::lock_guard lock(mutex_);
  return begun_;
}

std::int64_t Capture::start_unix_ns() const {
  const std::lock_guard lock(mutex_);
  return start_unix_ns_;
}

}  // namespace quillon::capture
