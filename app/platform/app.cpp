/*
 * Brings up the main page on launch and turns a failed navigation into an exception. OnLaunched
 * reuses the window's Frame or builds one, with OnNavigationFailed subscribed before the first
 * navigate so that a failure there is thrown to the caller. Suspension arrives through Qt's
 * application state signal.
 */
#include "platform/app.hpp"

#include <QGuiApplication>
#include <memory>

#include "platform/platform_error.hpp"

namespace quillon::platform {

App::App(Window &window, const PageRegistry &registry, QObject *parent)
    : QObject(parent), window_(window), registry_(registry) {
  setObjectName(QString::fromLatin1(kRuntimeClassName));
  // The cast gives null under a plain QCoreApplication, which has no such signal; suspension is
  // then not followed.
  if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    connect(gui, &QGuiApplication::applicationStateChanged, this,
            &App::on_application_state_changed);
  }
}

void App::on_application_state_changed(Qt::ApplicationState state) {
  if (state == Qt::ApplicationSuspended) OnSuspending();
}

void App::OnLaunched(const LaunchActivatedEventArgs &args) {
  // Null when the window has no content or its content is not a Frame; both lead to a new frame.
  auto *root_frame = qobject_cast<Frame *>(window_.content());
  const QString page_type = QString::fromLatin1(kMainPageType);

  if (root_frame == nullptr) {
    // Held here until the window takes it, so that a pre-launch drops it and
    // a failed navigation that throws does not leak it.
    auto frame = std::make_unique<Frame>(registry_);
    frame->subscribe_navigation_failed(&App::OnNavigationFailed);
    if (args.prelaunch_activated) return;
    if (frame->content() == nullptr) frame->navigate(page_type, args.arguments);
    window_.set_content(frame.release());
    window_.activate();
    return;
  }

  if (args.prelaunch_activated) return;
  // A frame left without a page is navigated again; otherwise the launch arguments are not used.
  if (root_frame->content() == nullptr) root_frame->navigate(page_type, args.arguments);
  window_.activate();
}

void App::OnNavigationFailed(const NavigationFailedEventArgs &args) {
  throw PlatformError(kGeneralFailure,
                      QStringLiteral("Failed to load Page ") + args.source_page_type);
}

}  // namespace quillon::platform
