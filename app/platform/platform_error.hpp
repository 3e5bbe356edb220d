// Failure raised by a platform operation: a status code and a message.
#pragma once

#include <QString>
#include <cstdint>
#include <stdexcept>

namespace quillon::platform {

// Status of the general failure.
inline constexpr std::int32_t kGeneralFailure = static_cast<std::int32_t>(0x80004005u);

class PlatformError : public std::runtime_error {
 public:
  PlatformError(std::int32_t code, const QString &message)
      : std::runtime_error(message.toStdString()), code_(code), message_(message) {}

  std::int32_t code() const { return code_; }
  const QString &message() const { return message_; }

 private:
  std::int32_t code_;
  QString message_;
};

}  // namespace quillon::platform
