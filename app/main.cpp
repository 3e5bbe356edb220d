// Process entry of the operator application.
#include <QApplication>
#include <QString>
#include <QStringList>
#include <cstdio>

#include "capture/capture_view.hpp"
#include "page/main_page.hpp"
#include "page/session_memory.hpp"
#include "platform/app.hpp"
#include "platform/page_registry.hpp"
#include "platform/platform_error.hpp"
#include "platform/window.hpp"

int main(int argc, char *argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillon"));
  // Where QSettings keeps what the program remembers between runs.
  QApplication::setOrganizationName(QStringLiteral("Quillon"));
  QApplication::setApplicationVersion(QStringLiteral(QUILLON_VERSION));
  // Command-line arguments are accepted; nothing reads them.
  const QStringList arguments = QApplication::arguments();
  Q_UNUSED(arguments);

  quillon::platform::PageRegistry registry;
  quillon::RegisterPageTypes(registry);
  quillon::platform::Window window;
  quillon::platform::App app(window, registry);

  try {
    app.OnLaunched({/*prelaunch_activated=*/false, /*arguments=*/QString()});
  } catch (const quillon::platform::PlatformError &error) {
    // Nothing in the program handles a page that cannot be loaded: say so and end.
    std::fprintf(stderr, "Quillon: unhandled error 0x%08X: %s\n",
                 static_cast<unsigned>(error.code()), error.what());
    return 1;
  }
  auto *page = window.findChild<quillon::MainPage *>();
  if (page != nullptr) {
    quillon::capture_view::add_capture_action(page->view_menu(),
                                              [page] { return page->selected_slot(); });
    quillon::RestoreSession(window, *page);
    QObject::connect(&application, &QApplication::aboutToQuit, &window,
                     [&window, page] { quillon::SaveSession(window, *page); });
  }
  return QApplication::exec();
}
