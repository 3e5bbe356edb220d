/*
 * Keeps one content widget in a margin-free layout and mirrors its title.
 */
#include "platform/window.hpp"

#include <QVBoxLayout>

namespace quillon::platform {

Window::Window(QWidget *parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
}

void Window::set_content(QWidget *content) {
  // Without this, setting the current element again would delete it.
  if (content == content_) return;
  if (content_ != nullptr) {
    layout_->removeWidget(content_);
    disconnect(content_, &QWidget::windowTitleChanged, this, &QWidget::setWindowTitle);
    // Deletion waits for the event loop, so the old content may itself trigger this call.
    content_->deleteLater();
  }
  content_ = content;
  if (content_ == nullptr) return;
  layout_->addWidget(content_);
  setWindowTitle(content_->windowTitle());
  connect(content_, &QWidget::windowTitleChanged, this, &QWidget::setWindowTitle);
}

void Window::activate() {
  ++activation_count_;
  show();
  raise();
  activateWindow();
}

}  // namespace quillon::platform
