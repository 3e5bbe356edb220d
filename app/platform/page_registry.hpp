// Page types that a navigation frame can create, by full type name.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <map>

namespace quillon::platform {

class PageRegistry {
 public:
  // Creates a page with its parameterless constructor. It may throw, or
  // return nullptr, when the page cannot be created.
  using Factory = std::function<QWidget *()>;

  // Adds a type, or replaces the factory of a type already known.
  void add(const QString &type_name, Factory factory);
  bool knows(const QString &type_name) const;
  QStringList type_names() const;

  // A new page of the type, or nullptr when the type is unknown or its
  // factory fails; no exception leaves this function.
  QWidget *create(const QString &type_name) const;

 private:
  std::map<QString, Factory> factories_;
};

}  // namespace quillon::platform
