// The latch event log: a table of at most capacity() events, oldest first,
// that drops the oldest rows to make room and counts what it dropped. Times
// show in seconds since live monitoring started, as on the trend plot.
#pragma once

#include <QAbstractTableModel>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "live/live_events.hpp"

namespace quillon::live {

class EventLogModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { TimeColumn, ChannelColumn, KindColumn, ValueColumn, ColumnCount };
  static constexpr std::size_t kDefaultCapacity = 1000;

  explicit EventLogModel(QObject *parent = nullptr);

  // At least one row; a smaller capacity than the rows held drops the oldest.
  void set_capacity(std::size_t capacity);
  std::size_t capacity() const { return capacity_; }

  void append(const std::vector<LiveEvent> &events);
  void clear();

  const std::deque<LiveEvent> &events() const { return events_; }
  // Rows dropped since the last clear() to keep within the capacity.
  std::uint64_t dropped() const { return dropped_; }
  // Time of the newest row dropped, -1 when none was: the log holds every
  // event after it.
  std::int64_t dropped_through_ms() const { return dropped_through_ms_; }

  int rowCount(const QModelIndex &parent = QModelIndex()) const override;
  int columnCount(const QModelIndex &parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 signals:
  void droppedChanged(quint64 dropped);

 private:
  void DropOldest(std::size_t count);

  std::size_t capacity_ = kDefaultCapacity;
  std::deque<LiveEvent> events_;
  std::uint64_t dropped_ = 0;
  std::int64_t dropped_through_ms_ = -1;
};

}  // namespace quillon::live
