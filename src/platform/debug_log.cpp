#include "platform/debug_log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace trelvanix::platform {

bool debug_log_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("TRELVANIX_DEBUG");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void debug_log(std::string_view text) {
  if (!debug_log_enabled()) return;
  std::string line = "trelvanix-debug: ";
  line.append(text);
  line.push_back('\n');
  // One write a line, so lines of several threads never interleave.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace trelvanix::platform
