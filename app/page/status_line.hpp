// The page's status line: one message at a time, each with its time, and the
// last messages kept for the operator to look back at.
#pragma once

#include <QDateTime>
#include <QLabel>
#include <QString>
#include <deque>

namespace quillon {

class StatusLine : public QLabel {
  Q_OBJECT

 public:
  enum class Severity { Info, Error };

  struct Message {
    QDateTime time;  // UTC
    QString text;
    Severity severity = Severity::Info;
  };

  // Messages kept for the history.
  static constexpr std::size_t kHistory = 50;

  explicit StatusLine(QWidget *parent = nullptr);

  // Shows the message with the current time and keeps it in the history.
  void post(const QString &text, Severity severity = Severity::Info);
  // The latest message without its time; empty before the first.
  QString message() const;
  Severity severity() const;
  const std::deque<Message> &history() const { return history_; }

  // ISO 8601 UTC with milliseconds and Z, as every program of the project
  // writes times.
  static QString TimeText(const QDateTime &time);
  // "<time>  <text>", as the line and the history show a message.
  static QString Line(const Message &message);
  // The clock the line reads; the system clock unless replaced.
  using Clock = QDateTime (*)();
  void set_clock(Clock clock) { clock_ = clock; }

  // A line that does not fit is elided; its whole text is the tooltip and
  // one click away in the history.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void historyRequested();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  std::deque<Message> history_;
  Clock clock_;
};

}  // namespace quillon
