// The Loading event of a layout element: raised once, when the element is
// about to be shown for the first time, before it is painted or takes input.
#pragma once

#include <QObject>

class QWidget;

namespace quillon::platform {

class LoadingEvent : public QObject {
  Q_OBJECT

 public:
  // Watches the element; the watcher is a child of the element.
  explicit LoadingEvent(QWidget *element);

  bool raised() const { return raised_; }

 signals:
  void loading();

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QWidget *element_;
  bool raised_ = false;
};

}  // namespace quillon::platform
