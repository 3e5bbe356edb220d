/*
 * Turns the element's first show event into a single loading() signal, then stops filtering.
 */
#include "platform/loading_event.hpp"

#include <QEvent>
#include <QWidget>

namespace quillon::platform {

LoadingEvent::LoadingEvent(QWidget *element) : QObject(element), element_(element) {
  element_->installEventFilter(this);
}

bool LoadingEvent::eventFilter(QObject *watched, QEvent *event) {
  if (watched == element_ && event->type() == QEvent::Show && !raised_) {
    // Set before the emit, so slots already see raised() as true.
    raised_ = true;
    element_->removeEventFilter(this);
    emit loading();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quillon::platform
