/*
 * Decides from two environment variables alone: a session type of exactly "wayland" settles it,
 * otherwise any non-empty WAYLAND_DISPLAY does.
 */
#include "platform/session_type.hpp"

#include <cstdlib>
#include <string_view>

namespace trelvanix::platform {

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr && std::string_view(type) == "wayland") return true;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display != nullptr && *display != '\0';
}

}  // namespace trelvanix::platform
