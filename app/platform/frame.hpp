// Navigation frame: shows one page, created by type name from a registry.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "platform/page_registry.hpp"

class QVBoxLayout;

namespace quillon::platform {

struct NavigationFailedEventArgs {
  QString source_page_type;  // full type name of the page that failed to load
};

class Frame : public QWidget {
  Q_OBJECT

 public:
  // Handlers run in the order they were subscribed, on the UI thread, inside
  // navigate(); an exception a handler throws leaves navigate() to its caller.
  using NavigationFailedHandler = std::function<void(const NavigationFailedEventArgs &)>;

  explicit Frame(const PageRegistry &registry, QWidget *parent = nullptr);

  // Creates a page of the type and makes it the content. Returns false when
  // the type is unknown or the page cannot be created; the failure handlers
  // have run by then and the content is unchanged.
  bool navigate(const QString &type_name, const QString &parameter);

  // The page shown, or nullptr before the first successful navigation.
  QWidget *content() const { return content_; }
  // The parameter of the navigation that created the content.
  const QString &parameter() const { return parameter_; }

  void subscribe_navigation_failed(NavigationFailedHandler handler);
  std::size_t navigation_failed_handler_count() const { return failed_handlers_.size(); }

 private:
  const PageRegistry &registry_;
  QVBoxLayout *layout_;
  QWidget *content_ = nullptr;
  QString parameter_;
  std::vector<NavigationFailedHandler> failed_handlers_;
};

}  // namespace quillon::platform
