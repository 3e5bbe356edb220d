// What every plot of Quillon shares, so that a channel looks the same in
// the live trend plot and in the Capture window: its colour, and numbers on
// an axis written short (k, M, G), and how each kind of curve is drawn.
#pragma once

#include <QColor>
#include <QLatin1String>
#include <QString>
#include <array>
#include <cmath>

namespace quillon::plot_style {

// Channels 0, 1, 2: blue, orange, green.
inline QColor ChannelColour(int channel) {
  static const std::array<QColor, 3> kColours{QColor(0x1f, 0x5f, 0xb4), QColor(0xd6, 0x5f, 0x00),
                                              QColor(0x2c, 0x8c, 0x3c)};
  return kColours.at(static_cast<std::size_t>(channel));
}

// A value as an axis shows it: a few significant digits, k, M or G for
// large ones ("-1.5k", "12M", "4.9k").
inline QString AxisText(double value) {
  const double magnitude = std::abs(value);
  if (magnitude >= 1e9) return QString::number(value / 1e9, 'g', 3) + QLatin1Char('G');
  if (magnitude >= 1e6) return QString::number(value / 1e6, 'g', 3) + QLatin1Char('M');
  if (magnitude >= 1e4) return QString::number(value / 1e3, 'g', 3) + QLatin1Char('k');
  return QString::number(value, 'g', 4);
}

// A value with its unit, the prefix joined to the unit as SI writes it:
// "150 MHz", "4.9 kHz", "0 Hz".
inline QString AxisText(double value, const QString &unit) {
  const double magnitude = std::abs(value);
  const auto with = [&unit](double scaled, const char *prefix) {
    return QString::number(scaled, 'g', 3) + QLatin1Char(' ') + QLatin1String(prefix) + unit;
  };
  if (magnitude >= 1e9) return with(value / 1e9, "G");
  if (magnitude >= 1e6) return with(value / 1e6, "M");
  if (magnitude >= 1e4) return with(value / 1e3, "k");
  return QString::number(value, 'g', 4) + QLatin1Char(' ') + unit;
}

// How a kind of curve is drawn, in the plot and in its legend alike.
inline constexpr Qt::PenStyle kPositionLine = Qt::SolidLine;
inline constexpr Qt::PenStyle kFrequencyLine = Qt::SolidLine;

}  // namespace quillon::plot_style
