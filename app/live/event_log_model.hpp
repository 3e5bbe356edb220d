// The latch event log: a table of events, oldest first, bounded channel by
// channel. Each channel keeps at most capacity() events of its own: when it
// has more, its own oldest rows go and are counted for it, so that a busy
// channel never pushes out the events of a quiet one. Times show in seconds
// since live monitoring started, as on the trend plot.
#pragma once

#include <QAbstractTableModel>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "live/live_events.hpp"
#include "live/sample_store.hpp"

namespace quillon::live {

class EventLogModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { TimeColumn, ChannelColumn, KindColumn, ValueColumn, ColumnCount };
  // Events kept per channel: one of each kind at every sample the store
  // can hold, so that every channel's events of the whole record are kept
  // however busy it is.
  static constexpr std::size_t kDefaultCapacity = SampleStore::capacity() * kEventKinds;
  // The bounds the log keeps: one per channel, and one more for an event of
  // no channel.
  static constexpr int kBounds = kChannels + 1;

  explicit EventLogModel(QObject *parent = nullptr);

  // Events kept per channel, at least one; a channel holding more drops its
  // oldest.
  void set_capacity(std::size_t capacity);
  std::size_t capacity() const { return capacity_; }

  void append(const std::vector<LiveEvent> &events);
  void clear();

  const std::deque<LiveEvent> &events() const { return events_; }
  // Rows dropped since the last clear() to keep within the capacity: in all,
  // and of one channel (kChannels: events of no channel).
  std::uint64_t dropped() const { return dropped_total_; }
  std::uint64_t dropped(int channel) const { return Bound(channel).dropped; }
  // Time of the newest row of the channel dropped, -1 when none was: the
  // log holds every event of the channel after it.
  std::int64_t dropped_through_ms(int channel) const { return Bound(channel).dropped_through_ms; }

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  int columnCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 signals:
  void droppedChanged(quint64 dropped);

 private:
  struct ChannelBound {
    std::size_t held = 0;
    std::uint64_t dropped = 0;
    std::int64_t dropped_through_ms = -1;
  };
  // The bound an event counts against.
  static std::size_t BoundOf(int channel);
  const ChannelBound &Bound(int channel) const { return bounds_[BoundOf(channel)]; }
  // Drops the oldest rows of every channel beyond the capacity; true when
  // one went.
  bool DropBeyondCapacity();

  std::size_t capacity_ = kDefaultCapacity;
  std::deque<LiveEvent> events_;
  std::array<ChannelBound, kBounds> bounds_{};
  std::uint64_t dropped_total_ = 0;
};

}  // namespace quillon::live
