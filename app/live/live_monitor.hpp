// Live monitoring: takes a reading of the three channels at a fixed rate,
// keeps the trend samples of the longest plot window and logs the latch
// events found between successive readings.
//
// The readings run on the thread that owns the monitor, from a timer. A
// reading that takes longer than the period makes the monitor skip the next
// one and count it, so readings never pile up behind a slow module.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "live/event_log_model.hpp"
#include "live/live_events.hpp"
#include "live/live_reading.hpp"
#include "live/sample_store.hpp"

class QTimer;

namespace quillon::live {

class LiveMonitor : public QObject {
  Q_OBJECT

 public:
  // Readings per second on offer.
  static constexpr std::array<int, 4> kRates{5, 10, 20, 50};
  static constexpr int kDefaultRate = 10;

  // Time since an arbitrary epoch, never going backwards.
  using Clock = std::function<std::chrono::nanoseconds()>;
  // Takes one reading; nothing when there is none to take (the monitor then
  // stops).
  using Source = std::function<std::optional<SlotReading>()>;
  // Checks, right after each reading, that the module read is the one
  // opened, and opens the slot again when it was powered up; gives the
  // check's state, which goes to the event detector with the reading (a
  // power-up is one module reset event, never latch events).
  using Presence = std::function<PresenceCheck::State()>;

  explicit LiveMonitor(QObject *parent = nullptr);
  ~LiveMonitor() override;

  void set_source(Source source) { source_ = std::move(source); }
  // Without one, every reading counts as taken from the module opened.
  void set_presence(Presence presence) { presence_ = std::move(presence); }
  // The steady clock unless replaced (tests move time by hand).
  void set_clock(Clock clock);

  // False, and nothing changes, for a rate not in kRates. A running monitor
  // takes the new rate at once.
  bool set_rate(int per_second);
  int rate() const { return rate_; }
  std::chrono::nanoseconds period() const;

  // Starts a new record (samples, event log, skipped count and time all
  // start again) and takes readings until stop(). False without a source.
  bool start();
  // Stops taking readings; the record stays for export until the next
  // start(). Emits stopped(reason) when it was running.
  void stop(const QString &reason);
  bool running() const { return running_; }
  // Empties the record (samples, marks, event log, skipped count) without
  // starting a new one; nothing while readings are taken.
  void clear_record();

  // Takes one reading now, as the timer does, and handles its result.
  // Public so that a caller can drive the monitor by hand.
  void run_cycle();

  // The operator changed latches on purpose: the next reading only becomes
  // the reference for event detection.
  void rebase() { detector_.reset(); }

  // When the current record started, in UTC (null before the first start).
  const QDateTime &started_utc() const { return started_utc_; }
  // Time of the record since it started, in milliseconds.
  std::int64_t record_time_ms() const;

  const SampleStore &samples() const { return samples_; }
  // The latch events of the newest minute, for the plot's marks.
  const MarkStore &marks() const { return marks_; }
  EventLogModel *log() { return &log_; }
  const EventLogModel *log() const { return &log_; }
  // Events of the latest reading (also in the log).
  const std::vector<LiveEvent> &latest_events() const { return latest_events_; }
  std::uint64_t cycles() const { return cycles_; }
  std::uint64_t skipped() const { return skipped_; }
  std::chrono::nanoseconds last_cycle_time() const { return last_cycle_time_; }

 signals:
  void started();
  void stopped(const QString &reason);
  // A reading was taken: samples().samples().back() and latest_events()
  // hold it. Listeners' work counts towards the cycle's time.
  void sampled();
  void skippedChanged(quint64 skipped);

 private:
  void OnTimeout();

  QTimer *timer_;
  Source source_;
  Presence presence_;
  Clock clock_;
  int rate_ = kDefaultRate;
  bool running_ = false;
  bool skip_next_ = false;
  std::chrono::nanoseconds started_at_{0};
  QDateTime started_utc_;
  std::chrono::nanoseconds last_cycle_time_{0};
  std::uint64_t cycles_ = 0;
  std::uint64_t skipped_ = 0;
  SampleStore samples_;
  MarkStore marks_;
  EventDetector detector_;
  EventLogModel log_;
  std::vector<LiveEvent> latest_events_;
};

}  // namespace quillon::live
