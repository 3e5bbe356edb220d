/*
 * Runs timed reading cycles and builds one record from them. A timer tick is either dropped,
 * because the cycle before it overran, or runs a cycle: source, sample store, presence check,
 * event detector, log and marks, then the sampled() signal. start() empties the old record and
 * sets the start time from which sample and event times are measured; stop() leaves the record in
 * place.
 */
#include "live/live_monitor.hpp"

#include <QTimer>
#include <algorithm>

namespace quillon::live {

namespace {

std::chrono::nanoseconds SteadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

}  // namespace

LiveMonitor::LiveMonitor(QObject *parent)
    : QObject(parent), timer_(new QTimer(this)), clock_(&SteadyNow) {
  timer_->setTimerType(Qt::PreciseTimer);
  timer_->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(period()));
  connect(timer_, &QTimer::timeout, this, &LiveMonitor::OnTimeout);
}

LiveMonitor::~LiveMonitor() = default;

void LiveMonitor::set_clock(Clock clock) {
  // An empty clock falls back to the steady one, since clock_ is called without a check.
  clock_ = clock ? std::move(clock) : Clock(&SteadyNow);
}

bool LiveMonitor::set_rate(int per_second) {
  if (std::find(kRates.begin(), kRates.end(), per_second) == kRates.end()) return false;
  rate_ = per_second;
  skip_next_ = false;
  // Restarts a running timer with the new period.
  timer_->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(period()));
  return true;
}

std::chrono::nanoseconds LiveMonitor::period() const {
  // The rates on offer give 200, 100, 50 and 20 ms, so the cast to whole milliseconds for the
  // timer loses nothing.
  return std::chrono::nanoseconds(std::chrono::seconds(1)) / rate_;
}

void LiveMonitor::clear_record() {
  if (running_) return;
  samples_.clear();
  marks_.clear();
  detector_.reset();
  log_.clear();
  latest_events_.clear();
  cycles_ = 0;
  skipped_ = 0;
  skip_next_ = false;
  last_cycle_time_ = std::chrono::nanoseconds(0);
  started_utc_ = QDateTime();
  emit skippedChanged(skipped_);
}

bool LiveMonitor::start() {
  if (!source_) return false;
  clear_record();
  started_at_ = clock_();
  started_utc_ = QDateTime::currentDateTimeUtc();
  running_ = true;
  timer_->start();
  emit started();
  return true;
}

std::int64_t LiveMonitor::record_time_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - started_at_).count();
}

void LiveMonitor::stop(const QString &reason) {
  timer_->stop();
  skip_next_ = false;
  if (!running_) return;
  running_ = false;
  emit stopped(reason);
}

void LiveMonitor::OnTimeout() {
  if (skip_next_) {
    skip_next_ = false;
    ++skipped_;
    emit skippedChanged(skipped_);
    return;
  }
  run_cycle();
}

void LiveMonitor::run_cycle() {
  const std::chrono::nanoseconds begin = clock_();
  std::optional<SlotReading> reading = source_ ? source_() : std::nullopt;
  if (!reading) {
    stop(tr("Live stopped: no module to read"));
    return;
  }
  // Counted from before the read, so a slow module does not shift the time; the sample and its
  // events share it.
  const std::int64_t time_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(begin - started_at_).count();
  samples_.append(MakeSample(time_ms, *reading));
  latest_events_.clear();
  const PresenceCheck::State presence = presence_ ? presence_() : PresenceCheck::State::Present;
  detector_.feed(time_ms, *reading, latest_events_, presence);
  log_.append(latest_events_);
  marks_.append(latest_events_, time_ms);
  ++cycles_;
  emit sampled();

  last_cycle_time_ = clock_() - begin;
  // At 50 readings a second, a cycle of 25 ms exceeds 20 ms and drops the next tick. A listener of
  // sampled() may have called stop(), which cleared the flag; testing running_ keeps it cleared.
  if (running_ && last_cycle_time_ > period()) skip_next_ = true;
}

}  // namespace quillon::live
