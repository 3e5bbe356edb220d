#include "live/live_csv.hpp"

#include <QDir>
#include <QSaveFile>
#include <cmath>

namespace quillon::live {

namespace {

QString Frequency(const std::optional<float> &hertz) {
  if (!hertz || !std::isfinite(*hertz)) return {};
  return QString::number(static_cast<double>(*hertz), 'f', 3);
}

void AppendSample(QString &out, const Sample &sample) {
  out += QString::number(sample.time_ms);
  out += QLatin1String(",sample");
  for (const std::int32_t position : sample.position) {
    out += QLatin1Char(',');
    out += QString::number(position);
  }
  for (const std::optional<float> &hertz : sample.frequency) {
    out += QLatin1Char(',');
    out += Frequency(hertz);
  }
  out += QLatin1String(",,,\n");
}

void AppendEvent(QString &out, const LiveEvent &event) {
  out += QString::number(event.time_ms);
  out += QLatin1String(",event,,,,,,,");
  out += QString::number(event.channel);
  out += QLatin1Char(',');
  out += EventKindText(event.kind);
  out += QLatin1Char(',');
  out += QString::number(event.value);
  out += QLatin1Char('\n');
}

}  // namespace

QString CsvHeader() {
  return QStringLiteral(
      "time_ms,record,position0,position1,position2,frequency0_hz,frequency1_hz,frequency2_hz,"
      "channel,event,value");
}

QByteArray CsvText(const std::deque<Sample> &samples, const std::deque<LiveEvent> &events) {
  QString out = CsvHeader();
  out += QLatin1Char('\n');
  auto sample = samples.begin();
  auto event = events.begin();
  while (sample != samples.end() || event != events.end()) {
    if (event == events.end() || (sample != samples.end() && sample->time_ms <= event->time_ms)) {
      AppendSample(out, *sample++);
    } else {
      AppendEvent(out, *event++);
    }
  }
  return out.toUtf8();
}

std::optional<QString> WriteCsv(const QString &path, const std::deque<Sample> &samples,
                                const std::deque<LiveEvent> &events) {
  const QString shown = QDir::toNativeSeparators(path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    return QObject::tr("Could not write %1: %2").arg(shown, file.errorString());
  }
  const QByteArray text = CsvText(samples, events);
  if (file.write(text) != text.size() || !file.commit()) {
    return QObject::tr("Could not write %1: %2").arg(shown, file.errorString());
  }
  return std::nullopt;
}

}  // namespace quillon::live
