/*
 * Holds the events in one deque in arrival order and shows them as table rows, with a tally per
 * channel of the rows held and dropped. append() and set_capacity() both end in
 * DropBeyondCapacity(), which trims the rows and the tallies together, and droppedChanged follows
 * once the rows are gone. The tallies must match the deque, since trimming relies on them to find
 * its rows.
 */
#include "live/event_log_model.hpp"

#include <algorithm>

namespace quillon::live {

EventLogModel::EventLogModel(QObject *parent) : QAbstractTableModel(parent) {}

// A capacity of 0 becomes 1. Lowering it trims the log at once; raising it brings no dropped row
// back.
void EventLogModel::set_capacity(std::size_t capacity) {
  capacity_ = std::max<std::size_t>(capacity, 1);
  if (DropBeyondCapacity()) emit droppedChanged(dropped_total_);
}

// Maps a negative or too large channel to the extra last bound, so the result is a valid index
// into bounds_.
std::size_t EventLogModel::BoundOf(int channel) {
  return channel >= 0 && channel < kChannels ? static_cast<std::size_t>(channel)
                                             : static_cast<std::size_t>(kChannels);
}

void EventLogModel::append(const std::vector<LiveEvent> &events) {
  if (events.empty()) return;
  const int first = static_cast<int>(events_.size());
  // The last row is inclusive: 3 events added to 5 rows announce rows 5 to 7. An empty batch has
  // no such range, hence the early return.
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(events.size()) - 1);
  events_.insert(events_.end(), events.begin(), events.end());
  endInsertRows();
  for (const LiveEvent &event : events) ++bounds_[BoundOf(event.channel)].held;
  if (DropBeyondCapacity()) emit droppedChanged(dropped_total_);
}

bool EventLogModel::DropBeyondCapacity() {
  std::array<std::size_t, kBounds> excess{};
  std::size_t remaining = 0;
  for (std::size_t k = 0; k < bounds_.size(); ++k) {
    // Tested before subtracting, as the counts are unsigned and would wrap below zero.
    excess[k] = bounds_[k].held > capacity_ ? bounds_[k].held - capacity_ : 0;
    remaining += excess[k];
  }
  if (remaining == 0) return false;
  // Each channel's oldest rows beyond its bound, in row order.
  std::vector<std::size_t> rows;
  rows.reserve(remaining);
  // Needs no end check because held counts the rows really present, so the excess is used up
  // before the rows run out.
  for (std::size_t row = 0; remaining > 0; ++row) {
    const LiveEvent &event = events_[row];
    const std::size_t k = BoundOf(event.channel);
    if (excess[k] == 0) continue;
    --excess[k];
    --remaining;
    ChannelBound &bound = bounds_[k];
    --bound.held;
    ++bound.dropped;
    bound.dropped_through_ms = std::max(bound.dropped_through_ms, event.time_ms);
    rows.push_back(row);
  }
  dropped_total_ += rows.size();
  // Runs of adjacent rows, from the last, so that the rows before keep
  // their numbers.
  std::size_t end = rows.size();
  // Rows 0, 1 and 4 go as two removals, first 4 and then 0 to 1, because beginRemoveRows() takes
  // one unbroken range.
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && rows[begin - 1] + 1 == rows[begin]) --begin;
    const std::size_t first = rows[begin];
    const std::size_t last = rows[end - 1];
    beginRemoveRows(QModelIndex(), static_cast<int>(first), static_cast<int>(last));
    events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(first),
                  events_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    endRemoveRows();
    end = begin;
  }
  return true;
}

void EventLogModel::clear() {
  beginResetModel();
  events_.clear();
  endResetModel();
  bounds_ = {};
  // Signals only when the count really changes, so clearing a log that dropped nothing stays
  // quiet.
  if (dropped_total_ != 0) {
    dropped_total_ = 0;
    emit droppedChanged(dropped_total_);
  }
}

int EventLogModel::rowCount(const QModelIndex &parent) const {
  // A valid parent is a cell, and cells of a flat table have no children.
  return parent.isValid() ? 0 : static_cast<int>(events_.size());
}

int EventLogModel::columnCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant EventLogModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const LiveEvent &event = events_[static_cast<std::size_t>(index.row())];
  // Answered before the display role check below, which returns nothing for other roles.
  if (role == Qt::TextAlignmentRole) {
    return index.column() == KindColumn ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                                        : QVariant(Qt::AlignRight | Qt::AlignVCenter);
  }
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case TimeColumn:
      return SecondsText(event.time_ms);
    case ChannelColumn:
      return QString::number(event.channel);
    case KindColumn:
      return EventKindText(event.kind);
    case ValueColumn:
      return QString::number(event.value);
    default:
      return {};
  }
}

QVariant EventLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical) return {};
  switch (section) {
    case TimeColumn:
      return tr("Time (s)");
    case ChannelColumn:
      return tr("Ch");
    case KindColumn:
      return tr("Event");
    case ValueColumn:
      return tr("Value");
    default:
      return {};
  }
}

}  // namespace quillon::live
