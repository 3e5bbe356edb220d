/*
 * Builds one CSV text from samples and events, then writes it to disk as a separate step.
 * MakeCsv() puts "# key: value" lines first, then the column names, then samples and events merged
 * by time. The first and last sample set the span, and events outside it are left out. Both deques
 * must be in time order, as the span and the merge rely on it.
 */
#include "live/live_csv.hpp"

#include <QDir>
#include <QSaveFile>
#include <algorithm>
#include <cmath>

namespace quillon::live {

namespace {

// A missing or non-finite frequency becomes empty text; the caller has already written the comma,
// so later cells keep their places.
QString Frequency(const std::optional<float> &hertz) {
  if (!hertz || !std::isfinite(*hertz)) return {};
  return QString::number(static_cast<double>(*hertz), 'f', 3);
}

void AppendKey(QString &out, const QString &key, const QString &value) {
  out += QLatin1String("# ");
  out += key;
  out += QLatin1String(": ");
  out += value;
  out += QLatin1Char('\n');
}

void AppendSample(QString &out, const Sample &sample) {
  out += SecondsText(sample.time_ms);
  out += QLatin1String(",sample");
  for (const std::int32_t position : sample.position) {
    out += QLatin1Char(',');
    out += QString::number(position);
  }
  for (const std::optional<float> &hertz : sample.frequency) {
    out += QLatin1Char(',');
    out += Frequency(hertz);
  }
  // Leaves the channel, event and value cells empty.
  out += QLatin1String(",,,\n");
}

void AppendEvent(QString &out, const LiveEvent &event) {
  out += SecondsText(event.time_ms);
  // The commas skip the six position and frequency cells, so the channel lands under its own
  // heading. A change to the columns in CsvHeader() must be made here and in AppendSample() too.
  out += QLatin1String(",event,,,,,,,");
  out += QString::number(event.channel);
  out += QLatin1Char(',');
  out += EventKindText(event.kind);
  out += QLatin1Char(',');
  out += QString::number(event.value);
  out += QLatin1Char('\n');
}

}  // namespace

ExportSpan SpanOf(const std::deque<Sample> &samples) {
  ExportSpan span;
  if (samples.empty()) return span;
  span.first_ms = samples.front().time_ms;
  span.last_ms = samples.back().time_ms;
  return span;
}

QString CsvHeader() {
  return QStringLiteral(
      "time_s,record,position0,position1,position2,frequency0_hz,frequency1_hz,frequency2_hz,"
      "channel,event,value");
}

CsvRecord MakeCsv(const RecordInfo &info, const std::deque<Sample> &samples,
                  const std::deque<LiveEvent> &events) {
  const ExportSpan span = SpanOf(samples);
  // Both ends count: with samples from 1000 to 5000 ms, an event at 5000 is in and one at 5001 is
  // out.
  const auto in_span = [&span](std::int64_t time_ms) {
    return time_ms >= span.first_ms && time_ms <= span.last_ms;
  };
  CsvRecord record;
  // Counted ahead of the merge because the totals stand in the key lines above the rows.
  record.samples = static_cast<std::size_t>(
      std::count_if(samples.begin(), samples.end(),
                    [&](const Sample &sample) { return in_span(sample.time_ms); }));
  record.events = static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(),
                    [&](const LiveEvent &event) { return in_span(event.time_ms); }));

  const QString unknown = QStringLiteral("--");
  const ModuleInfo &module = info.module;
  QString out;
  AppendKey(out, QStringLiteral("slot"), module.slot >= 0 ? QString::number(module.slot) : unknown);
  AppendKey(out, QStringLiteral("generation"), GenerationText(module.generation));
  AppendKey(out, QStringLiteral("firmware"),
            module.generation ? QString::fromStdString(firmware_text(module.firmware)) : unknown);
  AppendKey(out, QStringLiteral("start_time"),
            info.started_utc.isValid()
                ? info.started_utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))
                : unknown);
  AppendKey(out, QStringLiteral("rate_per_s"), QString::number(info.rate));
  AppendKey(out, QStringLiteral("plot_window_s"), QString::number(info.plot_window_s));
  AppendKey(out, QStringLiteral("span_start_s"),
            span.empty() ? unknown : SecondsText(span.first_ms));
  AppendKey(out, QStringLiteral("span_end_s"), span.empty() ? unknown : SecondsText(span.last_ms));
  AppendKey(out, QStringLiteral("samples"), QString::number(record.samples));
  AppendKey(out, QStringLiteral("events"), QString::number(record.events));
  // A busy channel's oldest events may have gone from the log: the file
  // says from when that channel's events are complete, and keeps its span.
  for (std::size_t k = 0; k < info.events_complete_after_ms.size(); ++k) {
    const std::int64_t after = info.events_complete_after_ms[k];
    // A channel whose missing events all lie before the span gets no line, since its events within
    // the span are complete.
    if (span.empty() || after < span.first_ms) continue;
    const QString owner = k < static_cast<std::size_t>(kChannels) ? QStringLiteral("ch%1").arg(k)
                                                                  : QStringLiteral("no_channel");
    // Events at that very millisecond may be missing, so completeness starts one later: 1200 gives
    // 1.201 s as the start.
    AppendKey(out, owner + QStringLiteral(".events_from_s"), SecondsText(after + 1));
  }
  AppendKey(out, QStringLiteral("settings_read_at_s"), SecondsText(info.settings_read_ms));
  for (const Setting &setting : info.settings) AppendKey(out, setting.first, setting.second);

  out += CsvHeader();
  out += QLatin1Char('\n');
  auto sample = std::find_if(samples.begin(), samples.end(),
                             [&](const Sample &one) { return one.time_ms >= span.first_ms; });
  auto event = std::find_if(events.begin(), events.end(),
                            [&](const LiveEvent &one) { return one.time_ms >= span.first_ms; });
  const auto sample_end = samples.end();
  // The first event past the span ends the merge, so the rows written match the count taken above.
  const auto event_end = std::find_if(
      event, events.end(), [&](const LiveEvent &one) { return one.time_ms > span.last_ms; });
  while (sample != sample_end || event != event_end) {
    // The end checks come before the times are read, so neither iterator is dereferenced at its
    // end. On equal times the sample goes first: samples at 1000 and 1010 with events at 1000 and
    // 1005 give sample, event, event, sample.
    if (event == event_end || (sample != sample_end && sample->time_ms <= event->time_ms)) {
      AppendSample(out, *sample++);
    } else {
      AppendEvent(out, *event++);
    }
  }
  record.text = out.toUtf8();
  return record;
}

// Returns nothing on success, otherwise a message for the user with the path in the platform's own
// separators.
std::optional<QString> WriteCsv(const QString &path, const QByteArray &text) {
  const QString shown = QDir::toNativeSeparators(path);
  // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
  // export leaves an existing file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    return QObject::tr("Could not write %1: %2").arg(shown, file.errorString());
  }
  // A short write skips commit(), and the partial data is discarded when the file object goes.
  if (file.write(text) != text.size() || !file.commit()) {
    return QObject::tr("Could not write %1: %2").arg(shown, file.errorString());
  }
  return std::nullopt;
}

}  // namespace quillon::live
