// The application object: launch, suspension and navigation failure.
#pragma once

#include <QObject>
#include <QString>

#include "platform/frame.hpp"
#include "platform/page_registry.hpp"
#include "platform/window.hpp"

namespace quillon::platform {

struct LaunchActivatedEventArgs {
  bool prelaunch_activated = false;  // started in the background ahead of use
  QString arguments;                 // passed on to the page unchanged
};

class App : public QObject {
  Q_OBJECT
  Q_CLASSINFO("RuntimeClassName", "Quillon.App")

 public:
  static constexpr const char *kRuntimeClassName = "Quillon.App";
  static constexpr const char *kMainPageType = "Quillon.MainPage";

  // The window and the registry must outlive the App. Subscribes the
  // suspension handler.
  App(Window &window, const PageRegistry &registry, QObject *parent = nullptr);

  QString runtime_class_name() const { return QString::fromLatin1(kRuntimeClassName); }

  // Gives the window a frame showing the main page on the first launch that
  // is not a pre-launch; later launches only activate the window. Throws
  // PlatformError when the page cannot be loaded.
  void OnLaunched(const LaunchActivatedEventArgs &args);

  // Suspension keeps everything as it is: nothing to save, nothing to stop.
  void OnSuspending() {}

  // Raises the general failure "Failed to load Page <type name>".
  [[noreturn]] static void OnNavigationFailed(const NavigationFailedEventArgs &args);

 private:
  void on_application_state_changed(Qt::ApplicationState state);

  Window &window_;
  const PageRegistry &registry_;
};

}  // namespace quillon::platform
