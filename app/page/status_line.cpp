/*
 * Shows the newest message on one line and keeps a bounded history behind it. post stamps the
 * message, stores it and sets label text and tooltip from the same line; paintEvent then draws as
 * much as fits. A left click emits historyRequested, leaving it to the receiver to show the
 * history.
 */
#include "page/status_line.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace quillon {

StatusLine::StatusLine(QWidget *parent)
    : QLabel(parent), clock_([] { return QDateTime::currentDateTimeUtc(); }) {
  setCursor(Qt::PointingHandCursor);
  // Ignored horizontally, so a long message does not widen the window.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QString StatusLine::TimeText(const QDateTime &time) {
  return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

QString StatusLine::Line(const Message &message) {
  return TimeText(message.time) + QStringLiteral("  ") + message.text;
}

void StatusLine::post(const QString &text, Severity severity) {
  // Added before trimming, so back() is the new message; the 51st pushes out the oldest.
  history_.push_back({clock_().toUTC(), text, severity});
  while (history_.size() > kHistory) history_.pop_front();
  const QString line = Line(history_.back());
  setText(line);
  setToolTip(line + QStringLiteral("\n(click for the last messages)"));
  const bool error = severity == Severity::Error;
  // A style sheet rule on a property is not evaluated again by itself; unpolish and polish force
  // it. This is skipped while the severity stays the same.
  if (property("error").toBool() != error) {
    setProperty("error", error);
    style()->unpolish(this);
    style()->polish(this);
  }
  update();
}

QString StatusLine::message() const {
  return history_.empty() ? QString() : history_.back().text;
}

StatusLine::Severity StatusLine::severity() const {
  return history_.empty() ? Severity::Info : history_.back().severity;
}

QSize StatusLine::sizeHint() const {
  // The width is counted in average characters and does not depend on the message.
  return {fontMetrics().averageCharWidth() * 40, QLabel::sizeHint().height()};
}

QSize StatusLine::minimumSizeHint() const {
  return {fontMetrics().averageCharWidth() * 12, QLabel::minimumSizeHint().height()};
}

void StatusLine::paintEvent(QPaintEvent * /*event*/) {
  QPainter painter(this);
  QStyleOption option;
  option.initFrom(this);
  // QLabel's own painting is not called, so the style's background and border are drawn here
  // first, beneath the text.
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  style()->drawItemText(&painter, area, static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter),
                        palette(), isEnabled(), shown, foregroundRole());
}

void StatusLine::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) emit historyRequested();
  QLabel::mouseReleaseEvent(event);
}

}  // namespace quillon
