/*
 * Builds the text the operator reads about a field from its description: title, list entries and
 * tooltip. FieldToolTip reuses the entries of FieldEntries, one per line, for fields whose codes
 * have meanings.
 */
#include "page/field_text.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quillon {

namespace {

QString FromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QString FieldTitle(const Field &field) {
  return FromView(field.title);
}

QStringList FieldEntries(const Field &field) {
  const std::span<const std::string_view> meanings = code_meanings(field);
  QStringList entries;
  for (long long code = field.min; code <= field.max; ++code) {
    const auto k = static_cast<std::size_t>(code);
    // The sign is tested first because a negative code wraps to a huge index. With min -1, max 1
    // and two meanings the entries are "-1", "0: ..." and "1: ...", so an entry's row is its code
    // minus min.
    entries << (code >= 0 && k < meanings.size()
                    ? QStringLiteral("%1: %2").arg(code).arg(FromView(meanings[k]))
                    : QString::number(code));
  }
  return entries;
}

QString FieldToolTip(const Field &field, int channel) {
  QString tip = channel >= 0
                    ? QStringLiteral("%1 of channel %2").arg(FieldTitle(field)).arg(channel)
                    : QStringLiteral("%1 of the slot").arg(FieldTitle(field));
  // An on/off field counts as not listed even when its codes have meanings.
  const bool listed = !code_meanings(field).empty() && !field.on_off;
  if (!listed) {
    tip += QStringLiteral(": ") + (field.on_off ? QStringLiteral("on or off")
                                                : QString::fromStdString(allowed_values(field)));
  }
  if (field.feature != Feature::Counter) {
    tip += QStringLiteral(" (%1)").arg(QString::fromStdString(availability_text(field)));
  }
  if (listed) tip += QLatin1Char('\n') + FieldEntries(field).join(QLatin1Char('\n'));
  return tip;
}

QString FieldTitles(const std::vector<const Field *> &fields) {
  QStringList titles;
  for (const Field *field : fields) titles << FieldTitle(*field);
  // Returns early for none or one, as takeLast needs an element. Three titles give "A, B and C".
  if (titles.size() < 2) return titles.join(QString());
  const QString last = titles.takeLast();
  return titles.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

}  // namespace quillon
