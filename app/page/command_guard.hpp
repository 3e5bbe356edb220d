// Runs an operator command so that no exception leaves its event handler.
#pragma once

#include <QString>
#include <functional>

class QLabel;

namespace quillon {

// Runs the command. An exception that escapes it stops the command there;
// the status line then says which command stopped and why. Returns true when
// the command ran to its end.
bool RunGuarded(const QString &command_name, QLabel *status,
                const std::function<void()> &command) noexcept;

}  // namespace quillon
