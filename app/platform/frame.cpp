/*
 * Shows one page at a time, created by type name from the registry. navigate replaces the page and
 * passes its title on; a type that cannot be created goes to the subscribed handlers instead.
 */
#include "platform/frame.hpp"

#include <QVBoxLayout>
#include <utility>

namespace quillon::platform {

Frame::Frame(const PageRegistry &registry, QWidget *parent)
    : QWidget(parent), registry_(registry), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
}

bool Frame::navigate(const QString &type_name, const QString &parameter) {
  QWidget *page = registry_.create(type_name);
  if (page == nullptr) {
    const NavigationFailedEventArgs args{type_name};
    // The current page is still in place here. A handler that throws skips the later handlers and
    // the return of false.
    for (const auto &handler : failed_handlers_) handler(args);
    return false;
  }
  if (content_ != nullptr) {
    layout_->removeWidget(content_);
    // Deferred, so a page may ask for navigation from its own event handler.
    content_->deleteLater();
  }
  content_ = page;
  parameter_ = parameter;
  layout_->addWidget(page);
  // The page names the window: its title travels up to whoever shows the frame.
  setWindowTitle(page->windowTitle());
  connect(page, &QWidget::windowTitleChanged, this, &QWidget::setWindowTitle);
  return true;
}

void Frame::subscribe_navigation_failed(NavigationFailedHandler handler) {
  failed_handlers_.push_back(std::move(handler));
}

}  // namespace quillon::platform
