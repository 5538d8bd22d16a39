#include "platform/error.hpp"

#include <cstdio>
#include <cstring>

namespace trelvanix::platform {

std::string PlatformError::text() const {
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "0x%08X", static_cast<unsigned>(code));
  return message + " (" + code_text + ")";
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in the buffer.
  const char* message = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace trelvanix::platform
