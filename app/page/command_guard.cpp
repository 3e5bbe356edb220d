/*
 * Calls the command inside a catch-all and turns whatever it throws into one line of text for the
 * status label and the log.
 */
#include "page/command_guard.hpp"

#include <QLabel>
#include <QtGlobal>
#include <exception>

namespace quillon {

namespace {

// Runs inside the handlers of a noexcept function, so an exception thrown while building the text
// must end here or it would terminate the program.
void report(const QString &command_name, QLabel *status, const char *why) noexcept {
  try {
    const QString text = command_name + QStringLiteral(" stopped: ") + QString::fromLocal8Bit(why);
    if (status != nullptr) status->setText(text);
    qWarning("%s", qPrintable(text));
  } catch (...) {
    // Nothing is left to tell the operator with.
  }
}

}  // namespace

bool RunGuarded(const QString &command_name, QLabel *status,
                const std::function<void()> &command) noexcept {
  try {
    command();
    return true;
  } catch (const std::exception &error) {
    report(command_name, status, error.what());
  } catch (...) {
    report(command_name, status, "unexpected error");
  }
  return false;
}

}  // namespace quillon
