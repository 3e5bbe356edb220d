// The C interface over the engine: the real monotonic clock, the reads
// through module_access's one-call functions, the module's presence check,
// real-time scheduling on request, and the CSV text.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine.hpp"
#include "quillon/driver_calls.hpp"
#include "quillon/latch_events.hpp"
#include "quillon/module.hpp"
#include "quillon/presence.hpp"
#include "quillon/utc_time.hpp"
#include "quillon_capture.h"
#include "scheduling.hpp"

using quillon::capture::Capture;
using quillon::capture::Clock;
using quillon::capture::End;
using quillon::capture::Sample;
using quillon::capture::Settings;
using quillon::capture::Source;

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
// The values that quillon_capture_info.generation carries over the C interface.
// quillon_capture_start maps the C++ enum onto them, and generation_name maps them back for the
// CSV header.
constexpr int kMarden = 1;
constexpr int kVorell = 0;

// Folds the two fields of a timespec into one signed 64-bit count, so that times can be subtracted
// directly: 12 s and 345 ns become 12000000345.
std::int64_t read_clock(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// CLOCK_MONOTONIC, slept on with absolute deadlines.
class MonotonicClock final : public Clock {
 public:
  std::int64_t now() override { return read_clock(CLOCK_MONOTONIC); }

  // Splits the time back into seconds and nanoseconds: 2500000000 becomes 2 s and 500000000 ns.
  // clock_nanosleep returns its error number instead of setting errno, hence the direct comparison
  // with EINTR. A deadline already past returns at once, so a late caller is not delayed further.
  void sleep_until(std::int64_t time_ns) override {
    const timespec deadline{static_cast<time_t>(time_ns / kNanosPerSecond),
                            static_cast<long>(time_ns % kNanosPerSecond)};
    // An absolute deadline survives a signal: sleep again until it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }

  // Takes the age of time_ns on the monotonic clock away from the wall clock read now: with the
  // monotonic clock at 5000 and time_ns at 3000, the result is 2000 ns before the present wall
  // time. The wall clock counts as it is set at the moment of the call, so a clock step after
  // time_ns shifts the result.
  std::int64_t unix_time_of(std::int64_t time_ns) override {
    return read_clock(CLOCK_REALTIME) - (now() - time_ns);
  }

  // The kernel may defer a timer by the thread's slack (50 us by default);
  // the smallest slack it takes is 1 ns.
  void prepare_sampling_thread() override { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }
};

// Runs one driver call; false when the driver refused it.
template <typename Call>
bool refused_not(Call call) {
  // A call that throws leaves before the assignment in its lambda is made, so the target field
  // keeps the value it had. Exceptions other than quillon::Refusal pass through to the caller.
  try {
    call();
    return true;
  } catch (const quillon::Refusal &) {
    return false;
  }
}

// Reads the chosen channels through module_access's one-call functions and
// checks that the module opened at the start still answers.
class DriverSource final : public Source {
 public:
  // `module_reset` is set when a check finds the module powered up.
  DriverSource(const quillon_capture_config &config, const quillon::SlotInfo &opened,
               std::atomic<bool> &module_reset)
      : config_(config), presence_(opened), module_reset_(module_reset) {
    // Packs the set bits into a dense list, so that read() need not test the mask at every
    // deadline: channels 5 (bits 0 and 2) gives channels_ {0, 2} and count_ 2.
    for (int c = 0; c < QUILLON_CAPTURE_CHANNELS; ++c) {
      if ((config.channels & (1U << c)) != 0) channels_[count_++] = c;
    }
  }

  // Writes only the fields of the chosen channels and options; the others stay as the caller
  // passed them in. One refused call makes the result false, but the readings that succeeded
  // remain in the sample.
  bool read(Sample &sample) override {
    namespace calls = quillon::calls;
    const int slot = config_.slot;
    bool ok = true;
    for (int i = 0; i < count_; ++i) {
      const int c = channels_[i];
      // The call stands to the left of "&& ok" on purpose: written the other way round, the first
      // refusal would short-circuit the reads that follow it.
      ok = refused_not([&] { sample.position[c] = calls::read_position(slot, c).position; }) && ok;
      if ((config_.options & QUILLON_CAPTURE_LATCHES) != 0) {
        ok = refused_not(
                 [&] { sample.index_latched[c] = calls::read_index_latched_position(slot, c); }) &&
             ok;
        ok = refused_not([&] {
               sample.trigger_latched[c] = calls::read_ex_trig_latched_position(slot, c);
             }) &&
             ok;
      }
      if ((config_.options & QUILLON_CAPTURE_LEVELS) != 0) {
        ok = refused_not([&] {
               // The three levels come from one driver call, so a refusal leaves all three fields
               // of the channel untouched.
               const quillon::LineLevels levels = calls::get_line_status(slot, c);
               sample.line_a[c] = static_cast<std::uint8_t>(levels.a);
               sample.line_b[c] = static_cast<std::uint8_t>(levels.b);
               sample.line_z[c] = static_cast<std::uint8_t>(levels.z);
             }) &&
             ok;
      }
    }
    return ok;
  }

  void warm_up() override {
    // Goes through the same calls as a timed sample and drops the result, so that first-use costs
    // such as page faults are paid here and not in a timed read.
    Sample thrown_away{};
    (void)read(thrown_away);
    // The condition has to stay: quillon_capture_check does not range-check start_channel for an
    // immediate start, and latch_reading() uses it as an array index.
    if (config_.start_on != QUILLON_CAPTURE_START_NOW) (void)latch_reading();
  }

  // Writes reason only when the check fails, and then returns false. Any state other than Present
  // counts as a failure; a power-up is told apart from a missing or replaced module through
  // module_reset_, because the bool result cannot carry the difference.
  bool present(std::string &reason) override {
    quillon::PresenceCheck::Result result = presence_.check();
    if (result.state == quillon::PresenceCheck::State::Present) return true;
    // Only the string is moved out; result.state is still needed for the detector below.
    reason = std::move(result.reason);
    // A power-up is the slot's module reset, as the one detector words it;
    // the samples' own readings are not compared for it.
    for (const quillon::LatchEvent &event : resets_.feed({}, result.state)) {
      if (event.kind != quillon::LatchEventKind::ModuleReset) continue;
      // Set before this method returns false, so that the flag is in place by the time the failed
      // check can end the capture. The acquire load in quillon_capture_get_end pairs with this
      // store.
      module_reset_.store(true, std::memory_order_release);
      std::string words(quillon::latch_event_words(event.kind));
      words += ": ";
      // Put in front of the check's own reason, so that the final text starts with the event's
      // words, as the header promises for a module reset.
      reason.insert(0, words);
    }
    return false;
  }

  // Takes the baseline that latched() compares with, so it must run before the first latched()
  // call.
  void arm() override { armed_ = latch_reading(); }

  // Compares a fresh reading with the one arm() took. armed_ is not updated here, so repeated
  // polls keep the same baseline. An event counts only when both its channel and its kind are the
  // ones the start waits on.
  bool latched() override {
    const quillon::LatchEventKind wanted = config_.start_on == QUILLON_CAPTURE_START_INDEX
                                               ? quillon::LatchEventKind::IndexLatched
                                               : quillon::LatchEventKind::ExtTrigLatched;
    const std::vector<quillon::LatchEvent> events = quillon::latch_events(armed_, latch_reading());
    return std::ranges::any_of(events, [&](const quillon::LatchEvent &event) {
      return event.channel == config_.start_channel && event.kind == wanted;
    });
  }

 private:
  // The start channel's latched position the start waits on (nothing where
  // the driver refuses it); a new latch changes it.
  quillon::SlotReading latch_reading() const {
    namespace calls = quillon::calls;
    // Entries of the other channels stay value-initialised in every reading made here, so two
    // readings can differ only at the start channel.
    quillon::SlotReading reading{};
    const int slot = config_.slot;
    const int c = config_.start_channel;
    // start_channel must be 0 to 2 here; quillon_capture_check has made sure of it for a latch
    // start.
    auto &channel = reading[static_cast<std::size_t>(c)];
    channel.channel = c;
    if (config_.start_on == QUILLON_CAPTURE_START_INDEX) {
      (void)refused_not(
          [&] { channel.index_latched_position = calls::read_index_latched_position(slot, c); });
    } else {
      (void)refused_not([&] {
        channel.ext_trig_latched_position = calls::read_ex_trig_latched_position(slot, c);
      });
    }
    return reading;
  }

  // A copy, because the sampling goes on after quillon_capture_start has returned and the caller's
  // structure may be gone by then.
  quillon_capture_config config_;
  quillon::PresenceCheck presence_;
  quillon::LatchEventDetector resets_;
  // Refers to the flag inside the quillon_capture handle, which therefore has to outlive this
  // source.
  std::atomic<bool> &module_reset_;
  int channels_[QUILLON_CAPTURE_CHANNELS] = {};
  int count_ = 0;
  quillon::SlotReading armed_{};
};

// Cuts the text to size - 1 characters and always terminates it. A null buffer or a zero size
// means that the caller does not want the text.
void copy_text(char *to, std::size_t size, const std::string &text) {
  if (to == nullptr || size == 0) return;
  std::snprintf(to, size, "%s", text.c_str());
}

std::string generation_name(int generation) {
  return quillon::generation_name(generation == kMarden ? quillon::Generation::Marden
                                                        : quillon::Generation::Vorell);
}

// Returns the length of the whole line even when it was cut or no buffer was given, so a caller
// can ask with a null text first and then allocate the result plus one byte for the NUL.
int put(char *text, std::size_t size, const std::string &line) {
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", line.c_str());
  return static_cast<int>(line.size());
}

}  // namespace

// The state behind the C handle. The engine's callbacks and its source hold the address of this
// object or of its members, so it lives on the heap and must not be moved or copied. The engine is
// declared last so that it is destroyed first: its threads end while the sink, the flag and
// writer_info still exist.
struct quillon_capture {
  quillon_capture_config config{};
  quillon::SlotInfo opened{};
  quillon_capture_info info{};         // fixed before the threads start
  // Filled by the begin callback and passed on by deliver. quillon_capture_get_info does not read
  // it but asks the engine for the start, so callers on other threads do not touch the writer's
  // copy.
  quillon_capture_info writer_info{};  // the writer thread's copy, with the start
  quillon_capture_sink sink = nullptr;
  void *user = nullptr;
  std::atomic<bool> module_reset{false};  // the module was found powered up
  std::unique_ptr<Capture> engine;
};

extern "C" {

// Tests the fields in turn and returns the reason for the first one that fails. The reasons are
// string literals, so the caller must not free them and may keep the pointer.
const char *quillon_capture_check(const quillon_capture_config *config) {
  if (config == nullptr) return "no configuration";
  if (config->slot < 0 || config->slot > 7) return "the slot must be 0 to 7";
  // channels is a bit mask: 7 has all three bits set, and 8 would already name a channel 3.
  if (config->channels == 0 || config->channels > 7) {
    return "the channels must be one or more of 0, 1 and 2";
  }
  if (config->rate < 1 || config->rate > QUILLON_CAPTURE_MAX_RATE) {
    return "the rate must be 1 to 10000 samples per second";
  }
  // The limit grows with the rate: at 1000 samples per second, 24 hours are 86400000 samples.
  if (config->count < 1 ||
      config->count > static_cast<std::uint64_t>(config->rate) * QUILLON_CAPTURE_MAX_SECONDS) {
    return "the capture must hold at least one sample and last at most 24 hours";
  }
  if ((config->options & ~(QUILLON_CAPTURE_LATCHES | QUILLON_CAPTURE_LEVELS |
                           QUILLON_CAPTURE_REALTIME | QUILLON_CAPTURE_PIN_CPU)) != 0) {
    return "unknown option bits";
  }
  // cpu is looked at only with the pin option, so a caller that does not pin may leave any value
  // in it.
  if ((config->options & QUILLON_CAPTURE_PIN_CPU) != 0 && config->cpu >= CPU_SETSIZE) {
    return "the CPU to pin the sampling thread to must be 0 to 1023";
  }
  if (config->start_on < QUILLON_CAPTURE_START_NOW ||
      config->start_on > QUILLON_CAPTURE_START_TRIGGER) {
    return "the start must be now, on an index latch or on an external-trigger latch";
  }
  if (config->start_on != QUILLON_CAPTURE_START_NOW &&
      (config->start_channel < 0 || config->start_channel > 2)) {
    return "the start channel must be 0 to 2";
  }
  return nullptr;
}

// Checks the configuration before touching the slot, then opens the slot, and builds the handle
// and starts the engine last. Until release() the unique_ptr owns the handle, so each early return
// after its creation frees it. error is not written on success: judge by the returned pointer.
quillon_capture *quillon_capture_start(const quillon_capture_config *config,
                                       quillon_capture_sink sink, void *user, char *error,
                                       std::size_t error_size, char *notice,
                                       std::size_t notice_size) {
  // Cleared ahead of the first early return, so that a failed start does not leave old text in the
  // caller's buffer.
  copy_text(notice, notice_size, "");
  if (const char *bad = quillon_capture_check(config)) {
    copy_text(error, error_size, bad);
    return nullptr;
  }
  const int slot = config->slot;
  std::optional<quillon::SlotInfo> opened;
  try {
    // Opening fails in two ways, each with its own text: a Refusal is thrown when the driver
    // declines, and an empty optional means that the slot holds no module.
    opened = quillon::attach_slot(slot);
  } catch (const quillon::Refusal &refusal) {
    copy_text(error, error_size,
              "slot " + std::to_string(slot) + " cannot be opened: " + quillon::describe(refusal));
    return nullptr;
  }
  if (!opened) {
    copy_text(error, error_size, quillon::empty_slot_text(slot));
    return nullptr;
  }
  auto capture = std::make_unique<quillon_capture>();
  capture->config = *config;
  capture->opened = *opened;
  capture->sink = sink;
  capture->user = user;
  capture->info.slot = slot;
  capture->info.generation = opened->generation == quillon::Generation::Marden ? kMarden : kVorell;
  capture->info.firmware = opened->firmware;
  // This cannot be part of quillon_capture_check, because the generation is known only once the
  // slot has been opened.
  const bool needs_marden = (config->options & QUILLON_CAPTURE_LATCHES) != 0 ||
                            config->start_on != QUILLON_CAPTURE_START_NOW;
  if (needs_marden && capture->info.generation != kMarden) {
    copy_text(error, error_size,
              "slot " + std::to_string(slot) +
                  " holds a Vorell: latched positions and a start on a latch need a Marden");
    return nullptr;
  }

  Settings settings;
  settings.rate = config->rate;
  settings.count = config->count;
  // The default has a floor of 1024 samples for low rates: 100 samples per second gives 1024
  // rather than 200, while 10000 gives 20000.
  settings.buffer_samples = config->buffer_samples != 0
                                ? config->buffer_samples
                                : std::max<std::size_t>(std::size_t{2} * config->rate, 1024);
  settings.latch_start = config->start_on != QUILLON_CAPTURE_START_NOW;
  // For example, 250 samples per second gives (250 + 99) / 100 = 3, a check after every third
  // sample.
  settings.presence_every = QUILLON_CAPTURE_PRESENCE_EVERY(config->rate);
  if (settings.latch_start) {
    // Widened before the multiplication, because 5000 ms is already 5000000000 ns, more than 32
    // bits hold.
    settings.start_timeout_ns =
        static_cast<std::int64_t>(config->start_timeout_ms) * (kNanosPerSecond / 1000);
  }
  // The callbacks take the plain address and leave ownership with the unique_ptr; release() hands
  // the caller this same address.
  quillon_capture *raw = capture.get();
  // Fills writer_info before any samples are delivered, since deliver passes that structure along
  // with each batch. It starts as a copy of info, so slot, generation and firmware must be set
  // before the engine starts.
  auto begin = [raw](std::int64_t start_unix_ns) {
    raw->writer_info = raw->info;
    raw->writer_info.start_unix_ns = start_unix_ns;
    raw->writer_info.started = 1;
    if (raw->sink != nullptr) raw->sink(raw->user, &raw->writer_info, nullptr, 0);
  };
  auto deliver = [raw](const Sample *samples, std::size_t count) {
    if (raw->sink != nullptr) raw->sink(raw->user, &raw->writer_info, samples, count);
  };
  try {
    capture->engine = std::make_unique<Capture>(
        settings, std::make_unique<MonotonicClock>(),
        std::make_unique<DriverSource>(*config, *opened, capture->module_reset), begin, deliver);
    quillon::capture::SchedulingRequest request;
    request.realtime = (config->options & QUILLON_CAPTURE_REALTIME) != 0;
    // request.cpu stays unset without the option; otherwise a zero-filled configuration would look
    // like a request for CPU 0.
    if ((config->options & QUILLON_CAPTURE_PIN_CPU) != 0) request.cpu = config->cpu;
    request.rate = config->rate;
    quillon::capture::SchedulingOutcome outcome;
    // Applied on the sampling thread itself, before its first deadline.
    capture->engine->start([&request, &outcome] {
      outcome = quillon::capture::apply_scheduling(quillon::capture::SchedulerCalls::system(),
                                                   pthread_self(), request);
    });
    copy_text(notice, notice_size, outcome.notice);
  } catch (const std::exception &failure) {
    // Failures such as a thread that cannot be created or memory running out become an error text
    // here, because an exception must not cross the C interface. The unique_ptr then frees the
    // handle with whatever was built.
    copy_text(error, error_size, std::string("cannot start the capture: ") + failure.what());
    return nullptr;
  }
  // From here the caller owns the handle and has to give it back to quillon_capture_close.
  return capture.release();
}

void quillon_capture_stop(quillon_capture *capture) {
  if (capture != nullptr) capture->engine->stop();
}

int quillon_capture_wait(quillon_capture *capture, int timeout_ms) {
  // A null handle counts as finished, so a loop that waits for the end does not spin on it.
  if (capture == nullptr) return 1;
  return capture->engine->wait(timeout_ms) ? 1 : 0;
}

void quillon_capture_get_info(const quillon_capture *capture, quillon_capture_info *info) {
  if (capture == nullptr || info == nullptr) return;
  *info = capture->info;
  // The copied info still has started at 0, as it is not written after the threads start; the two
  // fields that change during a capture come from the engine.
  info->started = capture->engine->started() ? 1 : 0;
  info->start_unix_ns = capture->engine->start_unix_ns();
}

void quillon_capture_get_summary(const quillon_capture *capture, quillon_capture_summary *summary) {
  if (capture == nullptr || summary == nullptr) return;
  *summary = capture->engine->summary();
}

// Translates the engine's ending into the C structure. The structure is cleared first, and text
// stays empty for a capture that is running or complete.
void quillon_capture_get_end(const quillon_capture *capture, quillon_capture_end *end) {
  if (capture == nullptr || end == nullptr) return;
  const quillon::capture::Ending ending = capture->engine->ending();
  *end = quillon_capture_end{};
  end->started = ending.started ? 1 : 0;
  end->samples = ending.samples;
  end->confirmed = ending.confirmed;
  std::string text;
  switch (ending.end) {
    case End::Running:
      end->reason = QUILLON_CAPTURE_END_RUNNING;
      break;
    case End::Complete:
      end->reason = QUILLON_CAPTURE_END_COMPLETE;
      break;
    case End::Stopped:
      end->reason = QUILLON_CAPTURE_END_STOPPED;
      text = ending.started ? "stopped after " + std::to_string(ending.samples) + " of " +
                                  std::to_string(capture->config.count) + " samples"
                            : "stopped while waiting for the start latch: no sample taken";
      break;
    case End::ModuleGone:
      // The engine knows a single ending for every failed presence check; the flag set by
      // DriverSource::present() splits it into reset and gone.
      end->reason = capture->module_reset.load(std::memory_order_acquire)
                        ? QUILLON_CAPTURE_END_MODULE_RESET
                        : QUILLON_CAPTURE_END_MODULE_GONE;
      // With 1250 samples handed over and 1200 confirmed, the text reports 50 samples after the
      // last good check.
      text = ending.gone_reason + " (capture ended after " + std::to_string(ending.samples) +
             " samples, " + std::to_string(ending.samples - ending.confirmed) +
             " of them after the last good check and flagged failed)";
      break;
    case End::StartTimeout:
      end->reason = QUILLON_CAPTURE_END_START_TIMEOUT;
      // Starts from a std::string so that the + operators join text; two plain literals cannot be
      // added.
      text =
          std::string("no ") +
          (capture->config.start_on == QUILLON_CAPTURE_START_INDEX ? "index" : "external-trigger") +
          " latch on channel " + std::to_string(capture->config.start_channel) + " within " +
          std::to_string(capture->config.start_timeout_ms) + " ms: no sample taken";
      break;
  }
  // A longer text is cut to the 255 characters that fit.
  copy_text(end->text, sizeof end->text, text);
}

void quillon_capture_close(quillon_capture *capture) {
  // Deleting null does nothing, so a null handle is allowed. Must not be called from the sink: the
  // sink runs on the writer thread, which would then have to join itself.
  delete capture;  // the engine stops and joins its threads
}

// The columns built here must stay in step with quillon_capture_csv_row: same order, same channel
// mask, same option tests.
int quillon_capture_csv_header(const quillon_capture_config *config,
                               const quillon_capture_info *info, char *text, std::size_t size) {
  if (config == nullptr || info == nullptr) return put(text, size, "");
  char firmware[16];
  // At most "0x", eight hex digits and the NUL, 11 bytes, so the buffer always suffices.
  std::snprintf(firmware, sizeof firmware, "0x%02X", static_cast<unsigned>(info->firmware));
  std::string header = "# slot: " + std::to_string(info->slot) + "\n";
  header += "# generation: " + generation_name(info->generation) + "\n";
  header += "# firmware: " + std::string(firmware) + "\n";
  header += "# start: " +
            (info->started != 0 ? quillon::utc_text(info->start_unix_ns)
                                : std::string("none (the capture did not start)")) +
            "\n";
  header += "# rate: " + std::to_string(config->rate) + "\n";
  // QUILLON_CAPTURE_UNCONFIRMED has no column of its own; such samples show in "failed", because
  // they carry QUILLON_CAPTURE_READ_FAILED as well.
  header += "sample,deadline_ns,wake_ns,done_ns,late,skipped,lost,failed";
  // Channels 5 with latches, for example, adds ch0_position, ch0_index_latched and
  // ch0_trigger_latched, then the same three for ch2.
  for (int c = 0; c < QUILLON_CAPTURE_CHANNELS; ++c) {
    if ((config->channels & (1U << c)) == 0) continue;
    const std::string ch = "ch" + std::to_string(c) + "_";
    header += "," + ch + "position";
    if ((config->options & QUILLON_CAPTURE_LATCHES) != 0) {
      header.append(",").append(ch).append("index_latched,").append(ch).append("trigger_latched");
    }
    if ((config->options & QUILLON_CAPTURE_LEVELS) != 0) {
      header.append(",").append(ch).append("a,").append(ch).append("b,").append(ch).append("z");
    }
  }
  return put(text, size, header + "\n");
}

int quillon_capture_csv_row(const quillon_capture_config *config,
                            const quillon_capture_sample *sample, char *text, std::size_t size) {
  if (config == nullptr || sample == nullptr) return put(text, size, "");
  // Built in a fixed buffer: the writer formats millions of rows.
  char row[512];
  std::size_t at = 0;
  // snprintf returns the length it wanted, so after a cut "at" may lie beyond the buffer. The test
  // then turns later calls into no-ops, and the length is clamped below. With three channels and
  // both options a row stays under 240 characters.
  const auto add = [&](const char *format, auto... values) {
    if (at < sizeof row) {
      const int n = std::snprintf(row + at, sizeof row - at, format, values...);
      if (n > 0) at += static_cast<std::size_t>(n);
    }
  };
  // Samples that were never read get empty cells, so that their zeros are not taken for positions.
  // A sample with a refused read still prints its values; the "failed" column marks it.
  const bool unread = (sample->flags & (QUILLON_CAPTURE_OVERFLOW | QUILLON_CAPTURE_SKIPPED)) != 0;
  add("%" PRIu64 ",%" PRId64, sample->index, sample->deadline_ns);
  // A negative time means there is none and becomes an empty cell, which keeps the column count
  // fixed.
  if (sample->wake_ns >= 0) {
    add(",%" PRId64, sample->wake_ns);
  } else {
    add(",");
  }
  if (sample->done_ns >= 0) {
    add(",%" PRId64, sample->done_ns);
  } else {
    add(",");
  }
  add(",%d,%d,%d,%d", (sample->flags & QUILLON_CAPTURE_LATE) != 0 ? 1 : 0,
      (sample->flags & QUILLON_CAPTURE_SKIPPED) != 0 ? 1 : 0,
      (sample->flags & QUILLON_CAPTURE_OVERFLOW) != 0 ? 1 : 0,
      (sample->flags & QUILLON_CAPTURE_READ_FAILED) != 0 ? 1 : 0);
  for (int c = 0; c < QUILLON_CAPTURE_CHANNELS; ++c) {
    if ((config->channels & (1U << c)) == 0) continue;
    if (unread) {
      // One comma per column of the header: with both options that is 1 + 2 + 3 = 6 empty cells
      // for the channel.
      add(",");
      if ((config->options & QUILLON_CAPTURE_LATCHES) != 0) add(",,");
      if ((config->options & QUILLON_CAPTURE_LEVELS) != 0) add(",,,");
      continue;
    }
    add(",%d", static_cast<int>(sample->position[c]));
    if ((config->options & QUILLON_CAPTURE_LATCHES) != 0) {
      add(",%d,%d", static_cast<int>(sample->index_latched[c]),
          static_cast<int>(sample->trigger_latched[c]));
    }
    if ((config->options & QUILLON_CAPTURE_LEVELS) != 0) {
      add(",%d,%d,%d", sample->line_a[c], sample->line_b[c], sample->line_z[c]);
    }
  }
  add("\n");
  row[sizeof row - 1] = '\0';
  const std::size_t length = std::min(at, sizeof row - 1);
  if (text != nullptr && size > 0) {
    // Leaves room for the NUL. The returned length is that of the whole row, so a result of size
    // or more tells the caller that the text was cut.
    const std::size_t copied = std::min(length, size - 1);
    std::memcpy(text, row, copied);
    text[copied] = '\0';
  }
  return static_cast<int>(length);
}

int quillon_capture_summary_text(const quillon_capture_summary *summary, char *text,
                                 std::size_t size) {
  if (summary == nullptr) return put(text, size, "");
  char line[320];
  std::snprintf(line, sizeof line,
                "samples: %" PRIu64 ", achieved rate: %.3f Hz, missed deadlines: %" PRIu64
                " (%" PRIu64 " skipped), stalls: %" PRIu64 " (longest %" PRIu64
                " rows), lost to a full buffer: %" PRIu64 ", wake-up lateness p50 %" PRId64
                " us, p99 %" PRId64 " us, max %" PRId64 " us",
                summary->samples, summary->achieved_rate, summary->missed, summary->skipped,
                summary->stalls, summary->longest_stall, summary->overflowed,
                summary->lateness_p50_us, summary->lateness_p99_us, summary->lateness_max_us);
  std::string result = line;
  // Appended only when there is something to report. The number counts samples flagged as failed,
  // not single driver calls, so it includes the unconfirmed samples at the end of a capture.
  if (summary->read_failures != 0) {
    result += ", refused reads: " + std::to_string(summary->read_failures);
  }
  return put(text, size, result);
}

}  // extern "C"
