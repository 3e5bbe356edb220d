#include "live/event_log_model.hpp"

#include <algorithm>

namespace quillon::live {

EventLogModel::EventLogModel(QObject *parent) : QAbstractTableModel(parent) {}

void EventLogModel::set_capacity(std::size_t capacity) {
  capacity_ = std::max<std::size_t>(capacity, 1);
  if (events_.size() > capacity_) {
    DropOldest(events_.size() - capacity_);
    emit droppedChanged(dropped_);
  }
}

void EventLogModel::append(const std::vector<LiveEvent> &events) {
  if (events.empty()) return;
  // Of a batch larger than the whole log only its newest rows are kept.
  const std::size_t skipped_in_batch = events.size() > capacity_ ? events.size() - capacity_ : 0;
  const std::size_t incoming = events.size() - skipped_in_batch;
  const std::size_t room = capacity_ - events_.size();
  if (incoming > room) DropOldest(incoming - room);
  dropped_ += skipped_in_batch;
  if (skipped_in_batch > 0) {
    dropped_through_ms_ = std::max(dropped_through_ms_, events[skipped_in_batch - 1].time_ms);
  }

  const int first = static_cast<int>(events_.size());
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(incoming) - 1);
  events_.insert(events_.end(), events.end() - static_cast<std::ptrdiff_t>(incoming), events.end());
  endInsertRows();
  if (incoming > room || skipped_in_batch > 0) emit droppedChanged(dropped_);
}

void EventLogModel::DropOldest(std::size_t count) {
  dropped_through_ms_ = std::max(dropped_through_ms_, events_[count - 1].time_ms);
  beginRemoveRows(QModelIndex(), 0, static_cast<int>(count) - 1);
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(count));
  endRemoveRows();
  dropped_ += count;
}

void EventLogModel::clear() {
  beginResetModel();
  events_.clear();
  endResetModel();
  dropped_through_ms_ = -1;
  if (dropped_ != 0) {
    dropped_ = 0;
    emit droppedChanged(dropped_);
  }
}

int EventLogModel::rowCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : static_cast<int>(events_.size());
}

int EventLogModel::columnCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant EventLogModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const LiveEvent &event = events_[static_cast<std::size_t>(index.row())];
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
