#include "platform/page_registry.hpp"

#include <utility>

namespace quillon::platform {

void PageRegistry::add(const QString &type_name, Factory factory) {
  factories_[type_name] = std::move(factory);
}

bool PageRegistry::knows(const QString &type_name) const {
  return factories_.find(type_name) != factories_.end();
}

QStringList PageRegistry::type_names() const {
  QStringList names;
  for (const auto &entry : factories_) names.append(entry.first);
  return names;
}

QWidget *PageRegistry::create(const QString &type_name) const {
  const auto found = factories_.find(type_name);
  if (found == factories_.end() || !found->second) return nullptr;
  try {
    return found->second();
  } catch (...) {
    // A page whose construction throws is a page that failed to load; the
    // frame reports it through its navigation-failed event.
    return nullptr;
  }
}

}  // namespace quillon::platform
