// Export of a live record to a CSV file. The file starts with "# key: value"
// lines that say what the record holds and where it came from (slot, module,
// firmware, start time, rate, plot window, span, every setting read back from
// the module), then one header row, then one row per trend sample or latch
// event of the span, in time order (a sample before the events found with
// it). Numbers are signed decimal, times seconds since live monitoring
// started. docs/live.md describes every key and column.
//
//   # slot: 0
//   # generation: Marden
//   ...
//   time_s,record,position0,position1,position2,frequency0_hz,frequency1_hz,frequency2_hz,channel,event,value
//   1.200,sample,4800,-3600,12000,,,,,,
//   1.200,event,,,,,,,2,external trigger latched,11950
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "live/live_events.hpp"
#include "live/module_info.hpp"
#include "live/sample_store.hpp"

namespace quillon::live {

// Where a record came from and how it was taken.
struct RecordInfo {
  ModuleInfo module;  // slot -1 when not known
  QDateTime started_utc;
  int rate = 0;           // readings per second
  int plot_window_s = 0;  // span the plot showed
  std::vector<Setting> settings;
  std::int64_t settings_read_ms = 0;  // record time at which they were read
  // Channel by channel (the last: events of no channel), the event log
  // holds every event after this time (-1: every event of the record); see
  // EventLogModel::dropped_through_ms(). A channel whose events were dropped
  // inside the span says from when its events are complete; the span stays.
  std::array<std::int64_t, kChannels + 1> events_complete_after_ms = [] {
    std::array<std::int64_t, kChannels + 1> none{};
    none.fill(-1);
    return none;
  }();
};

// The span a file covers: from the oldest sample to the newest. Empty
// without samples.
struct ExportSpan {
  std::int64_t first_ms = 0;
  std::int64_t last_ms = -1;
  bool empty() const { return last_ms < first_ms; }
};
ExportSpan SpanOf(const std::deque<Sample> &samples);

// The header row, without its line end.
QString CsvHeader();

struct CsvRecord {
  QByteArray text;  // lines ended by "\n"
  std::size_t samples = 0;
  std::size_t events = 0;
};
CsvRecord MakeCsv(const RecordInfo &info, const std::deque<Sample> &samples,
                  const std::deque<LiveEvent> &events);

// Writes the text to the file at `path`, replacing it only once all of it
// is written. Nothing on success; otherwise a message for the operator that
// names the file and the reason.
std::optional<QString> WriteCsv(const QString &path, const QByteArray &text);

}  // namespace quillon::live
