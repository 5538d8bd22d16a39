#pragma once

#include <cstdint>
#include <vector>

#include "platform/desktop/desktop_queries.hpp"
#include "platform/error.hpp"

namespace trelvanix::platform::desktop {

// Whether a compositing manager draws the default screen of $DISPLAY (the
// owner of its _NET_WM_CM_Sn selection): without one, a translucent window
// shows black where the desktop should be.
PlatformResult<bool> compositing_manager_running();

// A still picture of part of the desktop: 0xAARRGGBB pixels (alpha 0xFF), row
// after row.
struct ScreenStill {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;
};

// What the desktop shows in `area` now (the part of it on the screen; an
// area off the screen fails).
PlatformResult<ScreenStill> take_screen_still(const DesktopRect& area);

}  // namespace trelvanix::platform::desktop
