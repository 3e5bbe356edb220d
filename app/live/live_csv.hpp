// Export of a live record to a CSV file: one header line, then one row per
// trend sample or latch event in time order (a sample before the events
// found with it). Numbers are written as signed decimal.
//
//   time_ms,record,position0,position1,position2,frequency0_hz,frequency1_hz,frequency2_hz,channel,event,value
//   1200,sample,4800,-3600,12000,,,,,,
//   1200,event,,,,,,,2,external trigger latched,11950
#pragma once

#include <QString>
#include <deque>
#include <optional>

#include "live/live_events.hpp"
#include "live/sample_store.hpp"

namespace quillon::live {

// The header line, without its line end.
QString CsvHeader();

// The whole file's text, lines ended by "\n".
QByteArray CsvText(const std::deque<Sample> &samples, const std::deque<LiveEvent> &events);

// Writes the text to the file at `path`, replacing it only once all of it
// is written. Nothing on success; otherwise a message for the operator that
// names the file and the reason.
std::optional<QString> WriteCsv(const QString &path, const std::deque<Sample> &samples,
                                const std::deque<LiveEvent> &events);

}  // namespace quillon::live
